#pragma once
// The action "setup-agent": the ordered steps that register, configure, link,
// start, restart, group and report the agent, and the fatal exit `fail`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace orvane::setup {

// The blocking wait between start and restart; tests pass their own.
using Sleeper = std::function<void(std::chrono::nanoseconds)>;
inline constexpr std::chrono::nanoseconds kRestartWait{30'000'000'000};

// Runs the whole sequence; returns after the success line or ends the
// process with status 1 after exactly one fatal line.
void setupWazuhAgent(const std::string& token, const std::string& hosting_type, bool threat_response,
                     const std::string& friendly_name, std::int64_t server_id);

void setupWazuhAgentWith(const std::string& token, const std::string& hosting_type, bool threat_response,
                         const std::string& friendly_name, std::int64_t server_id, const Sleeper& sleep);

// Reports "Failed" for `agent_id` when asked, then ends the run with the
// fatal line `message`.
[[noreturn]] void fail(const std::string& message, bool report_status, const std::string& agent_id);

}  // namespace orvane::setup
