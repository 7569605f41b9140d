#pragma once
// The installation API: request rules (URL, headers, success by the whole
// status text), the JSON records and their wire form, the two reachability
// checks and the four agent calls.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/http.hpp"
#include "orvane/result.hpp"

namespace orvane::api {

struct RegisterPayload {
  std::string HardwareId;
  bool ThreatResponse = false;
  std::string FriendlyName;
  std::string HostingType;
  std::string Os;
  std::int64_t Sid = 0;
};

struct RegisterAgentResponse {
  struct {
    std::string Id;
  } Data;
  struct {
    std::string Location;
  } Meta;
};

struct Agent {
  struct {
    std::string Id;
    std::string Status;
    bool ThreatResponseEnabled = false;
    std::string LinkingKey;
    std::string CreatedAt;
    std::string UpdatedAt;
  } Data;
};

struct AgentGroups {
  std::vector<std::string> Groups;
};

struct UpdatePayload {
  std::string Status;
};

// A JSON string literal: quotes and backslashes escaped, \n \r \t short,
// other control bytes as \u00xx, < > & and U+2028/U+2029 escaped, each
// invalid UTF-8 byte as \ufffd.
std::string JsonString(std::string_view s);

std::string Encode(const RegisterPayload& p);
std::string Encode(const AgentGroups& g);
std::string Encode(const UpdatePayload& u);

// Reads one JSON value into the record (exact key first, then ignoring
// ASCII case; unknown keys skipped; null leaves a field as it is).
Status Decode(std::string_view body, RegisterAgentResponse& out);
Status Decode(std::string_view body, Agent& out);

// The ping, as a value: fails with the detail for the debug line.
Status PingApi();
// "host:port", or "[host]:port" when the host holds a ":".
std::string LogCollectorAddress(const std::string& host, const std::string& port);

// Ends the process with "Unable to connect to the installation API" unless
// the API answers its ping with "200 OK".
void CheckApiConnection();
// Ends the process with "Unable to connect to the Log Collection service"
// unless the collector accepts a TCP connection within one second.
void CheckLogPort();

Result<RegisterAgentResponse> registerAgent();
Result<Agent> GetAgent(const std::string& id);
Status AddGroups(const std::string& token, const Agent& agent, const std::vector<std::string>& groups);
Result<Agent> updateAgentStatus(const std::string& id, const std::string& status);

}  // namespace orvane::api
