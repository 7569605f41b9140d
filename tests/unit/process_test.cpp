/*
 * Runs real shell scripts, written into a temporary directory, through PosixRunner. The tests pin
 * down error texts for failed execs, exit codes and signals, argument and input passing, inherited
 * descriptors, output draining, and the time limit that ends a tool and its children. The last
 * tests drive LinkAgent, StartAgent and RestartAgent through the global configuration, which each
 * of them resets first.
 */
#include "orvane/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "orvane/agent.hpp"
#include "orvane/config.hpp"
#include "test_support.hpp"

namespace orvane::process {
namespace {

// Tool writes a script with the given mode and returns its path. Run wraps that path in a RunSpec
// whose input bytes are y and runs it on a new PosixRunner with the given time limit.
class RunnerTest : public ::testing::Test {
 protected:
  std::string Tool(const std::string& name, const std::string& body, unsigned mode = 0755) {
    const std::string path = dir_ / name;
    testing::WriteFile(path, body, mode);
    return path;
  }
  Status Run(const std::string& path, std::vector<std::string> args = {}, Input input = Input::kNullDevice,
             Output out = Output::kDrain, Output err = Output::kDrain,
             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    RunSpec tool{path, std::move(args), input, "y", out, err};
    return PosixRunner(limit).Run(tool);
  }
  testing::TempDir dir_;
  PosixRunner runner;
};

// Exec failures read fork/exec <path>: <reason>, nonzero exits read exit status N, and signals
// read signal: <name>. A script with no #! line is not handed to a shell, so it gives exec format
// error. Mode 0600 sets no execute bit for anyone, so even a root run gets permission denied.
TEST_F(RunnerTest, DetailTexts) {
  const std::string missing = dir_ / "missing";
  EXPECT_EQ(Run(missing).error().message, "fork/exec " + missing + ": no such file or directory");
  const std::string noexec = Tool("noexec", "#!/bin/sh\nexit 0\n", 0644);
  EXPECT_EQ(Run(noexec).error().message, "fork/exec " + noexec + ": permission denied");
  const std::string noexec_root = Tool("noexec-any", "#!/bin/sh\nexit 0\n", 0600);
  EXPECT_EQ(Run(noexec_root).error().message, "fork/exec " + noexec_root + ": permission denied");
  const std::string script = Tool("script", "echo no interpreter line\nexit 0\n");
  EXPECT_EQ(Run(script).error().message, "fork/exec " + script + ": exec format error");
  EXPECT_EQ(Run(Tool("exit1", "#!/bin/sh\nexit 1\n")).error().message, "exit status 1");
  EXPECT_EQ(Run(Tool("exit200", "#!/bin/sh\nexit 200\n")).error().message, "exit status 200");
  EXPECT_EQ(Run(Tool("kill", "#!/bin/sh\nkill -KILL $$\n")).error().message, "signal: killed");
  EXPECT_EQ(Run(Tool("term", "#!/bin/sh\nkill -TERM $$\n")).error().message, "signal: terminated");
  EXPECT_TRUE(Run(Tool("ok", "#!/bin/sh\necho out; echo err >&2\nexit 0\n")).ok());
}

// The low seven bits carry the signal and 0x80 marks a core dump, so SIGSEGV | 0x80 adds core
// dumped. 0x0300 is a normal exit whose status, 3, sits in the second byte.
TEST(DescribeWaitStatus, CoreDumps) {
  EXPECT_EQ(DescribeWaitStatus(SIGSEGV | 0x80), "signal: segmentation fault (core dumped)");
  EXPECT_EQ(DescribeWaitStatus(SIGABRT), "signal: aborted");
  EXPECT_EQ(DescribeWaitStatus(0x0300), "exit status 3");
}

// Arguments reach the tool as separate argv entries with no shell in between: quotes, $( ) and
// backticks stay literal, the empty argument survives, and $0 is the tool's path.
TEST_F(RunnerTest, ArgumentsArriveUnchanged) {
  const std::string out = dir_ / "argv";
  const std::string tool =
      Tool("argv", "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '[%s]' \"$a\"; done > " + out + "\n");
  ASSERT_TRUE(Run(tool, {"-i", "a b $(touch x) ; `id` '\"", ""}).ok());
  EXPECT_EQ(testing::ReadFile(out), "[" + tool + "][-i][a b $(touch x) ; `id` '\"][]");
}

// With Input::kBytes the tool's stdin yields exactly the spec's bytes, here y, and then end of
// file, so cat writes one byte.
TEST_F(RunnerTest, InputIsOneByteThenEnd) {
  const std::string out = dir_ / "stdin";
  const std::string tool = Tool("stdin", "#!/bin/sh\ncat > " + out + "\n");
  ASSERT_TRUE(Run(tool, {}, Input::kBytes).ok());
  EXPECT_EQ(testing::ReadFile(out), "y");
}

// A tool that closes its input must not fail the run. The quick tool runs twenty times because
// whether it exits before the byte is written depends on timing.
TEST_F(RunnerTest, ToolThatClosesItsInputIsNoError) {
  EXPECT_TRUE(Run(Tool("close", "#!/bin/sh\nexec 0<&-\nsleep 0.2\nexit 0\n"), {}, Input::kBytes).ok());
  // A tool gone before the byte is written: the write meets a closed pipe.
  const std::string quick = Tool("quick", "#!/bin/sh\nexec 0<&-\nexit 0\n");
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(Run(quick, {}, Input::kBytes).ok());
}

// The expected four entries are stdin, stdout, stderr and the descriptor ls opens. The /dev/null
// descriptor opened here, numbered 3 or above, would add a fifth entry if it reached the tool.
TEST_F(RunnerTest, NoDescriptorOfOursLeaks) {
  const int fd = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(fd, 3);
  const std::string out = dir_ / "fds";
  const std::string tool = Tool("fds", "#!/bin/sh\nls /proc/self/fd > " + out + "\n");
  ASSERT_TRUE(Run(tool, {}, Input::kBytes, Output::kNullDevice, Output::kInherit).ok());
  ::close(fd);
  // ls itself opens one descriptor for the listing.
  std::string listing = testing::ReadFile(out);
  int count = 0;
  for (char c : listing) count += c == '\n';
  EXPECT_EQ(count, 4) << listing;
}

// The script writes 64 MiB (67108864 bytes) to stdout in the background and at the same time 64
// MiB to stderr, so both pipes fill together. ru_maxrss is in KiB, so the bound allows 16 MiB of
// growth.
TEST_F(RunnerTest, DrainsFloodsWithFlatMemory) {
  struct rusage before {};
  getrusage(RUSAGE_SELF, &before);
  const std::string tool =
      Tool("flood", "#!/bin/sh\nhead -c 67108864 /dev/zero &\nhead -c 67108864 /dev/zero >&2\nwait\n");
  ASSERT_TRUE(Run(tool).ok());
  struct rusage after {};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024);  // KiB: nowhere near the 128 MiB written
}

// Whether the process is still running (a zombie has ended), after up to
// two seconds for a SIGKILL to land.
bool StillRunning(pid_t pid) {
  // This polls up to 40 times, 50 ms apart, for two seconds in all. The state letter is read after
  // the last ') ' because the command name in parentheses before it may itself hold ') '. A stat
  // with no ') ' counts as ended.
  for (int i = 0; i < 40; ++i) {
    const std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(") ");
    if (end == std::string::npos || stat[end + 2] == 'Z') return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A tool held at the limit ends there, and so does what it started: a child
// that keeps the output pipe open after the tool exits, or that runs beside a
// hung tool. Each child writes its pid, so the test can look for it.
TEST_F(RunnerTest, AToolAndItsChildrenEndAtTheLimit) {
  struct Case {
    std::string name;
    std::string script;  // $1: where the child's pid goes
    Output out;
  };
  const Case cases[] = {
      {"hung tool", "exec sleep 600", Output::kDrain},
      {"exited, a child holding the output", "sleep 600 & echo $! > \"$1\"; exit 0", Output::kDrain},
      {"hung, beside a child", "sleep 600 & echo $! > \"$1\"; exec sleep 600", Output::kNullDevice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pid_file = dir_ / "child.pid";
    // The pid file is removed so a pid left by an earlier case is not read as this case's child.
    std::filesystem::remove(pid_file);
    const auto start = std::chrono::steady_clock::now();
    // With sh -c, the word after the script becomes $0 and pid_file becomes $1. The 500 ms limit
    // is far below the 600 s sleeps, and the 20 s check shows the run returned at the limit.
    const Status s = Run("/bin/sh", {"-c", c.script, "sh", pid_file}, Input::kNullDevice, c.out, c.out,
                         std::chrono::milliseconds(500));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ASSERT_FALSE(s.ok());
    // The limit is shown in whole seconds, so 500 ms appears as 0 s.
    EXPECT_EQ(s.error().message.rfind("time limit of 0 s reached (", 0), 0u) << s.error().message;
    const std::string child = testing::ReadFile(pid_file);
    // The hung tool case starts no child, so its pid file stays empty.
    if (child.empty()) continue;
    const pid_t pid = std::stoi(child);
    const bool running = StillRunning(pid);
    // The child is killed here so a failing case does not leave a sleep running.
    if (running) ::kill(pid, SIGKILL);
    EXPECT_FALSE(running) << "the tool's child " << pid << " was left running";
  }
}

// The manager path names no file, and the control tool prints noise and exits with 3. Each
// operation returns only its fixed sentence, and the detail, the exec error or the exit status,
// goes to a debug line. The tool's own output appears in neither.
TEST_F(RunnerTest, AgentOperationsLogTheDetailAndReturnTheirSentence) {
  config::Current() = config::Config{};
  config::Current().WazuhManagerBinLocation = dir_ / "absent-manage_agents";
  config::Current().WazuhAgentBin = Tool("ossec-control", "#!/bin/sh\necho noisy; echo noisy >&2; exit 3\n");
  testing::LogCapture capture;
  EXPECT_EQ(agent::LinkAgent(runner, "key").error().message, "Failed to link the Orvane Agent and manager");
  EXPECT_EQ(agent::StartAgent(runner).error().message, "Failed to start the Orvane Agent");
  EXPECT_EQ(agent::RestartAgent(runner).error().message, "Failed to restart the Orvane Agent");
  EXPECT_EQ(capture.Text(), "[debug] Failed to link the agent to the manager: fork/exec " +
                                (dir_ / "absent-manage_agents") +
                                ": no such file or directory\n"
                                "[debug] Failed to start the Orvane Agent: exit status 3\n"
                                "[debug] Failed to restart the Orvane Agent: exit status 3\n");
}

// The configuration names ossec-control, which is not among the copied files. Start and restart
// still succeed, with only the other control tool present in that bin directory.
TEST_F(RunnerTest, StandInManageAgentsImportsTheKey) {
  // The stand-in tools as the real ones are laid out: <dir>/bin/<tool>.
  const std::string root = dir_ / "ossec";
  const std::string src = testing::SourceDir() + "/tests/standin/wazuh/";
  std::filesystem::create_directories(root + "/bin");
  for (const char* f : {"manage_agents", "wazuh-control", "common.py"}) {
    std::filesystem::copy_file(src + f, root + "/bin/" + f);
  }
  // The control tool tests the configuration before it starts anything.
  testing::WriteFile(root + "/etc/ossec.conf",
                     "<ossec_config><client><server><address>logs.example</address><port>1514</port></server>"
                     "</client></ossec_config>\n");
  config::Current() = config::Config{};
  config::Current().WazuhManagerBinLocation = root + "/bin/manage_agents";
  config::Current().WazuhAgentBin = root + "/bin/ossec-control";  // 4.x has only wazuh-control
  // "001 web-01 any <key>" in base64.
  const std::string key = "MDAxIHdlYi0wMSBhbnkgMGEwYjBjMGQwZTBmMTAxMTEyMTMxNDE1MTYxNzE4MTkxYTFiMWMxZDFlMWY=";
  ASSERT_TRUE(agent::LinkAgent(runner, key).ok());
  EXPECT_EQ(testing::ReadFile(root + "/etc/client.keys"),
            "001 web-01 any 0a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n");
  ASSERT_TRUE(agent::StartAgent(runner).ok());
  ASSERT_TRUE(agent::RestartAgent(runner).ok());
  EXPECT_EQ(testing::ReadFile(root + "/var/run/agent.state"), "start\nrestart\n");
}

// The real manage_agents ends with status 0 also when it rejects the key or
// the answer; only client.keys tells whether the agent is linked.
TEST_F(RunnerTest, LinkAgentSucceedsOnlyWhenClientKeysHoldsTheAgent) {
  const std::string root = dir_ / "ossec";
  const std::string src = testing::SourceDir() + "/tests/standin/wazuh/";
  std::filesystem::create_directories(root + "/bin");
  for (const char* f : {"manage_agents", "common.py"})
    std::filesystem::copy_file(src + f, root + "/bin/" + f);
  config::Current() = config::Config{};
  config::Current().WazuhManagerBinLocation = root + "/bin/manage_agents";
  const std::string keys = root + "/etc/client.keys";
  const std::string good = "MDAxIHdlYi0wMSBhbnkgMGEwYjBjMGQwZTBmMTAxMTEyMTMxNDE1MTYxNzE4MTkxYTFiMWMxZDFlMWY=";
  // old_keys is written to client.keys before the run, and "-" leaves no such file at all.
  struct Case {
    std::string name;
    std::string key;
    const char* confirmed;  // OSSEC_ACTION_CONFIRMED, when set
    std::string old_keys;
    std::string debug;  // empty: linked
  };
  const std::string not_imported =
      "[debug] Failed to link the agent to the manager: the key was not imported: ";
  // Only a client.keys line with the agent's ID and the same key counts as linked. A different key
  // for that ID, or an entry whose name starts with !, fails the link. A key wrapped over lines or
  // ending in a line break still links.
  const Case cases[] = {
      {"normal", good, nullptr, "", ""},
      {"answer from the environment", good, "y", "", ""},
      {"malformed", "not base64!", nullptr, "",
       not_imported + "the linking key has fewer than four fields\n"},
      {"empty", "", nullptr, "", not_imported + "the linking key is empty\n"},
      {"three fields", "MDAxIHdlYi0wMSBhbnk=", nullptr, "",
       not_imported + "the linking key has fewer than four fields\n"},
      {"answer n", good, "n", "", not_imported + keys + " holds no key for agent 001\n"},
      {"answer n, another agent's key kept", good, "n", "002 old any 00ff\n",
       not_imported + keys + " holds no key for agent 001\n"},
      {"answer n, no client.keys", good, "n", "-",
       not_imported + "open " + keys + ": no such file or directory\n"},
      // A host enrolled before holds the same agent ID from another manager.
      {"answer n, a stale key of the same ID", good, "n", "001 oldhost any 00ff\n",
       not_imported + keys + " holds another key for agent 001\n"},
      {"answer n, the agent removed", good, "n",
       "001 !web-01 any 0a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n",
       not_imported + keys + " holds another key for agent 001\n"},
      {"a removed agent's key", "MDAxICF3ZWItMDEgYW55IDAwZmY=", nullptr, "",
       not_imported + keys + " holds the key for agent 001 only as an entry the agent skips\n"},
      {"wrapped at 76 columns", good.substr(0, 40) + "\n" + good.substr(40) + "\n", nullptr,
       "001 oldhost any 00ff\n", ""},
      {"a trailing line break", good + "\n", nullptr, "", ""},
      {"a stale key replaced", good, nullptr, "001 oldhost any 00ff\n", ""},
  };
  for (const Case& c : cases) {
    // Each row starts with no etc directory, so client.keys holds only that row's old_keys.
    std::filesystem::remove_all(root + "/etc");
    if (c.old_keys != "-") testing::WriteFile(keys, c.old_keys, 0640);
    if (c.confirmed != nullptr) ::setenv("OSSEC_ACTION_CONFIRMED", c.confirmed, 1);
    testing::LogCapture capture;
    const Status s = agent::LinkAgent(runner, c.key);
    ::unsetenv("OSSEC_ACTION_CONFIRMED");
    EXPECT_EQ(capture.Text(), c.debug) << c.name;
    EXPECT_EQ(s.ok(), c.debug.empty()) << c.name;
    if (!s.ok()) {
      EXPECT_EQ(s.error().message, "Failed to link the Orvane Agent and manager") << c.name;
    }
    if (!c.key.empty()) {
      // The linking key must never appear in the log, not even when linking fails.
      EXPECT_EQ(capture.Text().find(c.key), std::string::npos) << "the key was logged";
    }
  }
}

}  // namespace
}  // namespace orvane::process
