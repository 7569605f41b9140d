/*
 * Runs the agent setup in two phases. Register stores the token and settings on the shared
 * config::Current(), checks the host and the API, registers the agent and fetches its record.
 * Install reads that same configuration to write, link, start, restart, enable, group and report
 * the agent. Every failed step goes through setup::fail, which does not return, so each step runs
 * only when all before it passed. Failures before registration report nothing to the API; later
 * ones report "Failed" against the registration id.
 */
#include "orvane/setup.hpp"

#include <utility>
#include <vector>

#include "orvane/agent.hpp"
#include "orvane/api.hpp"
#include "orvane/config.hpp"
#include "orvane/host.hpp"
#include "orvane/log.hpp"

namespace orvane::setup {

// The status report is best effort: if it fails, that is only logged at debug level, and the fatal
// line below still ends the run.
void fail(http::Transport& transport, const std::string& message, bool report_status,
          const std::string& agent_id) {
  if (report_status) {
    auto reported = api::updateAgentStatus(transport, agent_id, "Failed");
    if (!reported) log::Debug("Failed to set the Orvane Agent status to Failed: " + reported.error().message);
  }
  log::Fatal(message);
}

namespace {

// What the first half of the sequence hands the second: the id the API
// gave at registration (where "Failed" goes) and the agent's record.
struct Registered {
  std::string registration_id;
  api::Agent agent;
};

// Token, configuration, host facts, the API check, registration, the
// log-collector check and the agent's record with its linking key.
Registered Register(const std::string& token, const std::string& hosting_type, bool threat_response,
                    const std::string& friendly_name, std::int64_t server_id, const Effects& effects) {
  http::Transport& net = effects.transport;
  // Shadows setup::fail so each check passes only its message, status flag and id. Since
  // setup::fail never returns, a line such as name.value() below runs only when its check passed.
  const auto fail = [&net](const std::string& message, bool report_status, const std::string& agent_id) {
    setup::fail(net, message, report_status, agent_id);
  };
  // The length counts bytes; the content is not examined.
  if (token.size() != 32) fail("Invalid access token provided", false, "");

  // NewConfig must succeed before Current() is read. The caller's values are stored on that shared
  // object, where Install later reads ApiToken and ThreatResponse.
  if (Status s = config::NewConfig(effects.root); !s) fail("Could not initialise configuration", false, "");
  config::Config& c = config::Current();
  c.ApiToken = token;
  c.HostingType = hosting_type;
  c.ThreatResponse = threat_response;
  c.Sid = server_id;

  // Any other OperatingSystem value skips the OS step.
  if (c.OperatingSystem == "Linux") {
    if (Status s = host::ProcessOsConfig(effects.root); !s)
      fail("Failed to process the OS config", false, "");
  }

  log::Info("Checking connections");
  api::CheckApiConnection(net);
  log::Info("Connection checks successful");

  // A given friendly name wins; only an empty one falls back to the host name.
  if (!friendly_name.empty()) {
    c.FriendlyName = friendly_name;
  } else {
    auto name = host::getHostname();
    if (!name) fail("Failed to get the Hostname of the machine", false, "");
    c.FriendlyName = name.value();
  }

  auto hardware_id = host::generateHwID(effects.root);
  if (!hardware_id) fail("Failed to generate a hardware id for the host machine", false, "");
  c.HardwareId = hardware_id.value();

  log::Info("Registering the Orvane Agent");
  auto registration = api::registerAgent(net);
  // No id exists yet, so this failure reports no status to the API.
  if (!registration) {
    log::Debug("Failed to register the Orvane Agent: " + registration.error().message);
    fail("Failed to register the Orvane Agent", false, "");
  }
  const std::string registration_id = registration.value().Data.Id;

  api::CheckLogPort(net);

  // From here on the registration id is known, so a failure reports "Failed" for it.
  auto agent = api::GetAgent(net, registration_id);
  if (!agent) {
    log::Debug("Failed to get the Orvane Agent details: " + agent.error().message);
    fail("Failed to retrieve the Orvane Agent details", true, registration_id);
  }
  log::Info("Orvane Agent registered successfully");
  return {registration_id, std::move(agent.value())};
}

// The agent configuration, the link, start, wait and restart, the groups and
// the "Completed" report.
void Install(const Registered& registered, const Effects& effects) {
  http::Transport& net = effects.transport;
  const std::string& registration_id = registered.registration_id;
  const api::Agent& agent = registered.agent;
  // Every failure in this phase reports "Failed" for the registration id before the run ends.
  const auto fail = [&net, &registration_id](const std::string& message) {
    setup::fail(net, message, true, registration_id);
  };
  const config::Config& c = config::Current();

  log::Info("Writing the Orvane Agent config file");
  if (Status s = agent::AddConfig(effects.root); !s) {
    log::Debug("Failed to write the Orvane Agent config file: " + s.error().message);
    fail("Failed to write the Orvane Agent config");
  }
  log::Info("Orvane Agent config file written successfully");

  log::Info("Linking the Orvane Agent to the manager");
  if (Status s = agent::LinkAgent(effects.runner, agent.Data.LinkingKey); !s) {
    log::Debug("Failed to link the Orvane Agent to the manager: " + s.error().message);
    fail("Failed to link the Orvane Agent to the manager");
  }
  log::Info("Orvane Agent linked successfully");

  log::Info("Starting the Orvane Agent...");
  if (Status s = agent::StartAgent(effects.runner); !s) {
    log::Debug("Failed to start the Orvane Agent: " + s.error().message);
    fail("Failed to start the Orvane Agent");
  }
  log::Info("Orvane Agent started successfully");

  log::Info("Gathering data to apply groups to the Orvane Agent");
  // kRestartWait is 30 s, spent through effects.sleep, which tests replace with a fake; the
  // restart only follows once it returns.
  effects.sleep(kRestartWait);

  if (Status s = agent::RestartAgent(effects.runner); !s) {
    log::Debug("Failed to restart the Orvane Agent: " + s.error().message);
    fail("Failed to restart the Orvane Agent");
  }
  // The agent runs: a unit that cannot be enabled costs the next boot, not
  // this run, and changes neither the report nor the exit status.
  if (Status s = agent::EnableAtBoot(effects.runner, effects.root); !s) {
    log::Debug("Failed to enable the Orvane Agent at boot: " + s.error().message);
  }

  // A Distro value D gives {"default", D}, and threat response appends "ThreatResponseAgents" as a
  // third group.
  std::vector<std::string> groups = {"default", c.Distro};
  if (c.ThreatResponse) groups.emplace_back("ThreatResponseAgents");

  if (Status s = api::AddGroups(net, c.ApiToken, agent, groups); !s) {
    log::Debug("Unable to add the groups to the Orvane Agent: " + s.error().message);
    fail("Failed to add the groups to the Orvane Agent");
  }

  // "Completed" goes to agent.Data.Id, while a failure here still reports "Failed" through the
  // registration id.
  if (auto done = api::updateAgentStatus(net, agent.Data.Id, "Completed"); !done) {
    log::Debug("Failed to update the status of the Orvane Agent: " + done.error().message);
    fail("Failed to update the status of the Orvane Agent");
  }
}

}  // namespace

// Register's result goes straight into Install, so the success line is logged only when every
// fatal step passed.
void setupWazuhAgent(const std::string& token, const std::string& hosting_type, bool threat_response,
                     const std::string& friendly_name, std::int64_t server_id, const Effects& effects) {
  Install(Register(token, hosting_type, threat_response, friendly_name, server_id, effects), effects);
  log::Info("Success! Your Orvane Agent is configured and working");
}

}  // namespace orvane::setup
