#include "orvane/setup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "orvane/fileio.hpp"
#include "test_support.hpp"

// The whole setup sequence against a fake world: a fake transport answers the
// API and the log-collector dial, a fake runner plays the Wazuh tools, a fake
// sleeper stands for the 30-second wait, and the host files live under a
// temporary root. Every fake writes one line per call into a shared record,
// so each run reads as the ordered list of what the installer did.
namespace orvane::setup {
namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kApi = "https://api.test/orvane/";
// "7 web-01 any 0a0b0c0d" in base64: the agent of the linking key is "7".
constexpr const char* kLinkingKey = "NyB3ZWItMDEgYW55IDBhMGIwYzBk";

// A successful run, the order of the whole sequence at a glance. The wait
// comes once, between start and restart; a run that fails earlier never
// waits.
const std::vector<std::string> kSuccessLines = {
    "[info] Checking connections",
    "[info] Connection checks successful",
    "[info] Registering the Orvane Agent",
    "[info] Orvane Agent registered successfully",
    "[info] Writing the Orvane Agent config file",
    "[info] Orvane Agent config file written successfully",
    "[info] Linking the Orvane Agent to the manager",
    "[info] Orvane Agent linked successfully",
    "[info] Starting the Orvane Agent...",
    "[info] Orvane Agent started successfully",
    "[info] Gathering data to apply groups to the Orvane Agent",
    "[info] Success! Your Orvane Agent is configured and working",
};
const std::vector<std::string> kSuccessCalls = {
    "GET ping",
    "POST v1/agents",
    "dial logs.test:1514 within 1000 ms",
    "GET v1/agents/7?linking_key=true",
    std::string("run manage_agents -i ") + kLinkingKey,
    "run wazuh-control start",
    "sleep 30s",
    "run wazuh-control restart",
    R"(POST v1/agents/7/groups {"groups":["default","ubuntu-debian"]})",
    R"(PATCH v1/agents/7 {"status":"Completed"})",
};
const std::string kFailedReport = R"(PATCH v1/agents/7 {"status":"Failed"})";

struct Answer {
  std::string status_text;
  std::string body;
};

// What the fakes answer; a row changes one thing.
struct World {
  std::string token = kToken;
  std::map<std::string, Answer> answers = {
      {"GET ping", {"200 OK", ""}},
      {"POST v1/agents", {"200 OK", R"({"data":{"id":"7"}})"}},
      {"GET v1/agents/7?linking_key=true",
       {"200 OK", std::string(R"({"data":{"id":"7","linking_key":")") + kLinkingKey + "\"}}"}},
      {"POST v1/agents/7/groups", {"200 OK", "{}"}},
      {"PATCH v1/agents/7", {"200 OK", R"({"data":{"id":"7","status":"Completed"}})"}},
  };
  std::string dial_error;                          // non-empty: the collector refuses
  std::map<std::string, std::string> tool_errors;  // "manage_agents", "start", "restart"
  bool manage_agents_imports = true;               // writes the key into client.keys
};

// The fakes run in the child, where a gtest assertion would fail nothing:
// a record that cannot be written ends the child with a status of its own,
// which the parent's check of the exit status reports.
constexpr int kRecordFailed = 97;

void Record(int fd, const std::string& line) {
  if (!fileio::WriteAll(fd, line + "\n")) ::_exit(kRecordFailed);
}

class FakeTransport final : public http::Transport {
 public:
  FakeTransport(const World& world, int record) : world_(world), record_(record) {}
  Result<http::Response> Send(const http::Request& request) override {
    const std::string path = request.url.substr(std::string(kApi).size());
    const std::string call = request.method + " " + path;
    // The registration body carries host facts; the others are short enough
    // to show.
    const bool show_body = request.body.has_value() && path != "v1/agents";
    Record(record_, call + (show_body ? " " + *request.body : ""));
    const auto it = world_.answers.find(call);
    if (it == world_.answers.end()) return Fail("no route to " + call);
    http::Response r;
    r.status_text = it->second.status_text;
    r.body = it->second.body;
    return r;
  }
  Status Dial(const std::string& address, std::chrono::milliseconds limit) override {
    Record(record_, "dial " + address + " within " + std::to_string(limit.count()) + " ms");
    if (!world_.dial_error.empty()) return Fail(world_.dial_error);
    return Ok();
  }

 private:
  const World& world_;
  int record_;
};

// Plays manage_agents and wazuh-control as the real tools behave at this
// interface: manage_agents puts the key's agent into client.keys.
class FakeRunner final : public process::Runner {
 public:
  FakeRunner(const World& world, int record, std::string root)
      : world_(world), record_(record), root_(std::move(root)) {}
  Status Run(const process::RunSpec& tool) override {
    const std::string name = std::filesystem::path(tool.path).filename();
    std::string call = "run " + name;
    for (const auto& a : tool.args) call += " " + a;
    Record(record_, call);
    const std::string key = name == "manage_agents" ? "manage_agents" : tool.args.at(0);
    if (const auto it = world_.tool_errors.find(key); it != world_.tool_errors.end()) return Fail(it->second);
    if (name == "manage_agents" && world_.manage_agents_imports && tool.input_bytes == "y") {
      testing::WriteFile(root_ + "/var/ossec/etc/client.keys", "7 web-01 any 0a0b0c0d\n", 0640);
    }
    return Ok();
  }

 private:
  const World& world_;
  int record_;
  std::string root_;
};

// A host as the installer expects it: orvane.yml, os-release, a machine id,
// the template and the Wazuh tree.
void MakeHost(const std::string& root) {
  testing::WriteFile(root + "/opt/orvane/orvane.yml",
                     std::string("api_url: ") + kApi +
                         "\nlog_url: logs.test\nlog_port: 1514\nenvironment: production\n"
                         "wazuh_config_path: " +
                         root + "/var/ossec/etc/ossec.conf\n");
  testing::WriteFile(root + "/etc/os-release", "NAME=\"Ubuntu\"\nID=ubuntu\n");
  testing::WriteFile(root + "/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  testing::WriteFile(
      root + "/opt/orvane/templates/wazuh/agent.conf",
      "<client><server><address>WAZUH_HOST</address><port>WAZUH_PORT</port></server></client>\n");
  // The tools of a 4.x agent: the control tool is wazuh-control.
  testing::WriteFile(root + "/var/ossec/bin/manage_agents", "", 0755);
  testing::WriteFile(root + "/var/ossec/bin/wazuh-control", "", 0755);
  testing::WriteFile(root + "/var/ossec/etc/ossec.conf", "old\n");
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The list up to and including `last`; empty when `last` is empty.
std::vector<std::string> Through(const std::vector<std::string>& all, const std::string& last) {
  if (last.empty()) return {};
  const auto it = std::find(all.begin(), all.end(), last);
  EXPECT_NE(it, all.end()) << last;
  return {all.begin(), it == all.end() ? all.end() : it + 1};
}

struct Outcome {
  int exit_status = -1;
  std::vector<std::string> lines;
  std::vector<std::string> calls;
};

// Runs the sequence in a child process, as a failing step ends the process.
Outcome RunSetup(const World& world, const std::string& root) {
  testing::TempDir scratch;
  const int record = ::open((scratch / "calls").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  EXPECT_GE(record, 0);
  Outcome out;
  {
    testing::LogCapture capture(false);
    const pid_t pid = ::fork();
    if (pid == 0) {
      FakeTransport transport(world, record);
      FakeRunner runner(world, record, root);
      const Effects effects{transport, runner,
                            [record](std::chrono::nanoseconds d) {
                              Record(record, "sleep " + std::to_string(d.count() / 1'000'000'000) + "s");
                            },
                            root};
      setupWazuhAgent(world.token, "External", false, "web-01", 0, effects);
      ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    out.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    out.lines = Lines(capture.Text());
  }
  ::close(record);
  out.calls = Lines(testing::ReadFile(scratch / "calls"));
  return out;
}

struct Row {
  std::string name;
  std::function<void(World&, const std::string& root)> change;
  std::string last_line;  // the last progress line before the fatal one
  std::string fatal;      // empty: the run succeeds
  std::string last_call;  // the last call of the step that failed
  bool reports_failed;    // "Failed" is reported for agent 7 after it
};

TEST(SetupSequence, EachStepThatFailsEndsTheRunThere) {
  const auto answer = [](const std::string& call, Answer a) {
    return [call, a](World& w, const std::string&) { w.answers[call] = a; };
  };
  const auto tool_fails = [](const std::string& tool) {
    return [tool](World& w, const std::string&) { w.tool_errors[tool] = "exit status 1"; };
  };
  const auto remove = [](std::vector<std::string> paths) {
    return [paths](World&, const std::string& root) {
      for (const auto& p : paths) std::filesystem::remove(root + p);
    };
  };
  const Row rows[] = {
      {"success", [](World&, const std::string&) {}, "", "", "", false},
      {"token of 31 bytes", [](World& w, const std::string&) { w.token.pop_back(); }, "",
       "Invalid access token provided", "", false},
      {"no orvane.yml", remove({"/opt/orvane/orvane.yml"}), "", "Could not initialise configuration", "",
       false},
      {"os-release names another distribution",
       [](World&, const std::string& root) { testing::WriteFile(root + "/etc/os-release", "ID=debian\n"); },
       "", "Failed to process the OS config", "", false},
      {"ping answered 503", answer("GET ping", {"503 Service Unavailable", ""}),
       "[info] Checking connections", "Unable to connect to the installation API", "GET ping", false},
      {"no machine id", remove({"/etc/machine-id"}), "[info] Connection checks successful",
       "Failed to generate a hardware id for the host machine", "GET ping", false},
      {"registration answered 402", answer("POST v1/agents", {"402 Payment Required", ""}),
       "[info] Registering the Orvane Agent", "Failed to register the Orvane Agent", "POST v1/agents", false},
      {"registration body that is not JSON", answer("POST v1/agents", {"200 OK", "<html>"}),
       "[info] Registering the Orvane Agent", "Failed to register the Orvane Agent", "POST v1/agents", false},
      {"log collector refuses", [](World& w, const std::string&) { w.dial_error = "connection refused"; },
       "[info] Registering the Orvane Agent", "Unable to connect to the Log Collection service",
       "dial logs.test:1514 within 1000 ms", false},
      {"agent lookup answered 404", answer("GET v1/agents/7?linking_key=true", {"404 Not Found", ""}),
       "[info] Registering the Orvane Agent", "Failed to retrieve the Orvane Agent details",
       "GET v1/agents/7?linking_key=true", true},
      {"no template", remove({"/opt/orvane/templates/wazuh/agent.conf"}),
       "[info] Writing the Orvane Agent config file", "Failed to write the Orvane Agent config",
       "GET v1/agents/7?linking_key=true", true},
      {"manage_agents fails", tool_fails("manage_agents"), "[info] Linking the Orvane Agent to the manager",
       "Failed to link the Orvane Agent to the manager", kSuccessCalls[4], true},
      {"manage_agents imports nothing", [](World& w, const std::string&) { w.manage_agents_imports = false; },
       "[info] Linking the Orvane Agent to the manager", "Failed to link the Orvane Agent to the manager",
       kSuccessCalls[4], true},
      {"wazuh-control start fails", tool_fails("start"), "[info] Starting the Orvane Agent...",
       "Failed to start the Orvane Agent", "run wazuh-control start", true},
      {"wazuh-control restart fails", tool_fails("restart"),
       "[info] Gathering data to apply groups to the Orvane Agent", "Failed to restart the Orvane Agent",
       "run wazuh-control restart", true},
      {"groups answered 500", answer("POST v1/agents/7/groups", {"500 Internal Server Error", ""}),
       "[info] Gathering data to apply groups to the Orvane Agent",
       "Failed to add the groups to the Orvane Agent", kSuccessCalls[8], true},
      {"Completed report answered 500", answer("PATCH v1/agents/7", {"500 Internal Server Error", ""}),
       "[info] Gathering data to apply groups to the Orvane Agent",
       "Failed to update the status of the Orvane Agent", kSuccessCalls[9], true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir root;
    MakeHost(root.path().string());
    World world;
    row.change(world, root.path().string());

    const Outcome got = RunSetup(world, root.path().string());

    std::vector<std::string> lines = kSuccessLines;
    std::vector<std::string> calls = kSuccessCalls;
    if (!row.fatal.empty()) {
      lines = Through(kSuccessLines, row.last_line);
      lines.push_back("[fatal] " + row.fatal);
      calls = Through(kSuccessCalls, row.last_call);
      if (row.reports_failed) calls.push_back(kFailedReport);
    }
    EXPECT_NE(got.exit_status, kRecordFailed) << "a fake could not record a call";
    EXPECT_EQ(got.exit_status, row.fatal.empty() ? 0 : 1);
    EXPECT_EQ(got.lines, lines);
    EXPECT_EQ(got.calls, calls);
    // The configuration is replaced only from the config step on.
    const bool written = std::find(lines.begin(), lines.end(),
                                   "[info] Orvane Agent config file written successfully") != lines.end();
    EXPECT_EQ(testing::ReadFile(root / "var/ossec/etc/ossec.conf"),
              written ? "<client><server><address>logs.test</address><port>1514</port></server></client>\n"
                      : "old\n");
  }
}

// Where systemd is the init and the agent's unit is not enabled, the run
// enables it after the restart; when that fails the run still succeeds, with
// the same lines and the same report.
TEST(SetupSequence, TheAgentIsEnabledAtBootAfterTheRestart) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "enable refused" : "enabled");
    testing::TempDir root;
    const std::string r = root.path().string();
    MakeHost(r);
    std::filesystem::create_directories(r + "/run/systemd/system");
    testing::WriteFile(r + "/lib/systemd/system/wazuh-agent.service", "[Unit]\n");
    testing::WriteFile(r + "/usr/bin/systemctl", "#!/bin/sh\n", 0755);
    World world;
    world.tool_errors["is-enabled"] = "exit status 1";
    if (refused) world.tool_errors["enable"] = "exit status 1";

    const Outcome got = RunSetup(world, r);

    std::vector<std::string> calls = kSuccessCalls;
    const auto restart = std::find(calls.begin(), calls.end(), "run wazuh-control restart");
    ASSERT_NE(restart, calls.end());
    calls.insert(restart + 1,
                 {"run systemctl is-enabled --quiet wazuh-agent", "run systemctl enable wazuh-agent"});
    EXPECT_EQ(got.exit_status, 0);
    EXPECT_EQ(got.lines, kSuccessLines);
    EXPECT_EQ(got.calls, calls);
  }
}

}  // namespace
}  // namespace orvane::setup
