#pragma once
// The action "setup-agent": the ordered steps that register, configure, link,
// start, restart, group and report the agent, and the fatal exit `fail`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "orvane/http.hpp"
#include "orvane/process.hpp"

namespace orvane::setup {

// The blocking wait between start and restart.
using Sleeper = std::function<void(std::chrono::nanoseconds)>;
inline constexpr std::chrono::nanoseconds kRestartWait{30'000'000'000};

// What the sequence does to the world outside its own files: the network
// (every API call and the log-collector dial), the Wazuh tool runs and the
// wait. The installer passes its one HTTP client, the posix_spawn runner and
// a real sleep; tests pass fakes.
struct Effects {
  http::Transport& transport;
  process::Runner& runner;
  Sleeper sleep;
  // Put before every fixed host path (orvane.yml, os-release, the machine
  // ids, the template, the Wazuh tools). Empty in the installer.
  std::string root;
};

// Runs the whole sequence; returns after the success line or ends the
// process with status 1 after exactly one fatal line.
void setupWazuhAgent(const std::string& token, const std::string& hosting_type, bool threat_response,
                     const std::string& friendly_name, std::int64_t server_id, const Effects& effects);

// Reports "Failed" for `agent_id` through `transport` when asked, then ends
// the run with the fatal line `message`.
[[noreturn]] void fail(http::Transport& transport, const std::string& message, bool report_status,
                       const std::string& agent_id);

}  // namespace orvane::setup
