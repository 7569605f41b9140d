#pragma once
// The installation API: request rules (URL, headers, success by the whole
// status text), the two reachability checks and the four agent calls.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/http.hpp"
#include "orvane/json.hpp"
#include "orvane/result.hpp"

namespace orvane::api {

// The records sent and read; their JSON form is the json module's.
using json::Agent;
using json::AgentGroups;
using json::Decode;
using json::Encode;
using json::JsonString;
using json::RegisterAgentResponse;
using json::RegisterPayload;
using json::UpdatePayload;

// Every call goes through the transport it is handed: the process's one
// client in the installer, a fake in tests.

// The ping, as a value: fails with the detail for the debug line.
Status PingApi(http::Transport& transport);
// "host:port", or "[host]:port" when the host holds a ":".
std::string LogCollectorAddress(const std::string& host, const std::string& port);

// Ends the process with "Unable to connect to the installation API" unless
// the API answers its ping with "200 OK".
void CheckApiConnection(http::Transport& transport);
// Ends the process with "Unable to connect to the Log Collection service"
// unless the collector accepts a TCP connection within one second.
void CheckLogPort(http::Transport& transport);

Result<RegisterAgentResponse> registerAgent(http::Transport& transport);
Result<Agent> GetAgent(http::Transport& transport, const std::string& id);
Status AddGroups(http::Transport& transport, const std::string& token, const Agent& agent,
                 const std::vector<std::string>& groups);
Result<Agent> updateAgentStatus(http::Transport& transport, const std::string& id, const std::string& status);

}  // namespace orvane::api
