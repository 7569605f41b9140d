/*
 * Unit tests for the agent setup steps. The tests check placeholder rendering of the configuration
 * template, how AddConfigWithTemplate and replaceConfigFile put the rendered file in place (file
 * modes, symbolic links, directories, write failures), the fallback between ossec-control and
 * wazuh-control, and reading linking keys and matching them in client.keys. EnableAtBoot is driven
 * against a fake root directory through a Runner that only records calls. The fixture tests share
 * the process-wide config::Current() record and the umask, so SetUp resets both and TearDown
 * restores the umask.
 */
#include "orvane/agent.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <vector>

#include "orvane/config.hpp"
#include "test_support.hpp"

namespace orvane::agent {
namespace fs = std::filesystem;
namespace {

struct RenderCase {
  std::string tmpl;
  std::string host;
  std::string port;
  std::string out;
};

// The cases show that the host is replaced first and the port second. A host containing WAZUH_PORT
// therefore gets that placeholder filled ("x-WAZUH_PORT" becomes "x-1514"), while a port holding
// WAZUH_HOST stays literal. Matching is case-sensitive. "WAZUH_HOSWAZUH_HOSTT" giving
// "WAZUH_HOShT" shows that the text around a replacement never forms a new match.
TEST(RenderTemplate, HostPassThenPortPass) {
  const RenderCase cases[] = {
      {"<address>WAZUH_HOST</address><port>WAZUH_PORT</port>", "logs.example", "1514",
       "<address>logs.example</address><port>1514</port>"},
      {"WAZUH_HOST WAZUH_HOST WAZUH_PORTWAZUH_PORT", "h", "p", "h h pp"},
      {"wazuh_host Wazuh_Port", "h", "p", "wazuh_host Wazuh_Port"},
      {"WAZUH_HOST", "x-WAZUH_PORT", "1514", "x-1514"},
      {"WAZUH_PORT", "h", "WAZUH_HOST", "WAZUH_HOST"},
      {"[WAZUH_HOST][WAZUH_PORT]", "", "", "[][]"},
      {"WAZUH_HOSWAZUH_HOSTT", "h", "p", "WAZUH_HOShT"},
      {"", "h", "p", ""},
      {"no placeholders\r\n\x00\xff", "h", "p", "no placeholders\r\n\x00\xff"},
  };
  // Streaming the template into the failure message names the case that failed.
  for (const auto& c : cases) EXPECT_EQ(RenderTemplate(c.tmpl, c.host, c.port), c.out) << c.tmpl;
}

class AddConfigTest : public ::testing::Test {
 protected:
  // Each test starts from an empty Config so that no value set by another test leaks in. The umask
  // is fixed at 022 so that the expected file modes are known; it is process-wide, so TearDown
  // puts the old value back.
  void SetUp() override {
    config::Current() = config::Config{};
    config::Current().LogUrl = "logs.example";
    config::Current().LogPort = "1514";
    testing::WriteFile(tmpl_, "<server>WAZUH_HOST:WAZUH_PORT</server>\n");
    old_umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(old_umask_); }
  // The target path reaches AddConfigWithTemplate only through the global config, so each call
  // sets it first.
  Status Run(const std::string& path) {
    config::Current().WazuhConfigPath = path;
    return AddConfigWithTemplate(tmpl_);
  }
  static constexpr const char* kRendered = "<server>logs.example:1514</server>\n";
  testing::TempDir dir_;
  std::string tmpl_ = dir_ / "template/agent.conf";
  mode_t old_umask_ = 0;
};

TEST_F(AddConfigTest, NoEntryGetsANewFile) {
  const std::string path = dir_ / "ossec.conf";
  ASSERT_TRUE(Run(path).ok());
  EXPECT_EQ(testing::ReadFile(path), kRendered);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0666 less the umask
}

// The old file is longer than the new text and has mode 0600. Reading back exactly kRendered with
// mode 0644 shows that neither the old tail nor the old mode survives.
TEST_F(AddConfigTest, ExistingFileIsReplacedNotInherited) {
  const std::string path = dir_ / "ossec.conf";
  testing::WriteFile(path, std::string(10000, 'o'), 0600);
  ASSERT_TRUE(Run(path).ok());
  EXPECT_EQ(testing::ReadFile(path), kRendered);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A link to an existing file is replaced by a regular file and its target is left untouched. A
// link that points to nothing is written through and stays a link.
TEST_F(AddConfigTest, SymbolicLinks) {
  const std::string target = dir_ / "target.conf";
  const std::string link = dir_ / "link.conf";
  testing::WriteFile(target, "target");
  fs::create_symlink(target, link);
  ASSERT_TRUE(Run(link).ok());
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(testing::ReadFile(link), kRendered);
  EXPECT_EQ(testing::ReadFile(target), "target");

  const std::string dangling = dir_ / "dangling.conf";
  const std::string missing_target = dir_ / "created-through-link.conf";
  fs::create_symlink(missing_target, dangling);
  ASSERT_TRUE(Run(dangling).ok());
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(testing::ReadFile(missing_target), kRendered);
}

// An empty directory at the path is removed and replaced by the file. A directory with entries
// makes the call fail and keeps the entry.
TEST_F(AddConfigTest, Directories) {
  const std::string empty = dir_ / "empty-dir";
  fs::create_directory(empty);
  ASSERT_TRUE(Run(empty).ok());
  EXPECT_EQ(testing::ReadFile(empty), kRendered);

  const std::string full = dir_ / "full-dir";
  testing::WriteFile(full + "/entry", "x");
  EXPECT_EQ(Run(full).error().message, "Failed to remove the existing agent config file");
  EXPECT_TRUE(fs::exists(full + "/entry"));
}

// A missing parent directory and an empty path each fail at creation and log one debug line. A
// path below a regular file fails earlier, at the removal step.
TEST_F(AddConfigTest, PathProblems) {
  testing::LogCapture capture;
  EXPECT_EQ(Run(dir_ / "no/such/dir/ossec.conf").error().message,
            "Failed to create the Orvane Agent config file");
  EXPECT_EQ(Run("").error().message, "Failed to create the Orvane Agent config file");
  EXPECT_EQ(capture.Text(),
            "[debug] Failed to create the Orvane Agent config file\n"
            "[debug] Failed to create the Orvane Agent config file\n");
  testing::WriteFile(dir_ / "plainfile", "x");
  EXPECT_EQ(Run(dir_ / "plainfile/ossec.conf").error().message,
            "Failed to remove the existing agent config file");
}

// A directory the installer may not write to: the black-box fault table's
// rows "configuration directory read-only" and "... without write
// permission" (root without CAP_DAC_OVERRIDE), as the unit tests run as root.

TEST_F(AddConfigTest, EmptyTemplateGivesAnEmptyFile) {
  // An empty template is valid input: the old content is replaced by an empty file.
  testing::WriteFile(tmpl_, "");
  const std::string path = dir_ / "ossec.conf";
  testing::WriteFile(path, "old");
  ASSERT_TRUE(Run(path).ok());
  EXPECT_EQ(testing::ReadFile(path), "");
}

// Both template failures happen before the target is touched, so the old configuration stays.
TEST_F(AddConfigTest, UnreadableTemplateLeavesTheOldFileAlone) {
  fs::remove(tmpl_);
  const std::string path = dir_ / "ossec.conf";
  testing::WriteFile(path, "old configuration");
  EXPECT_EQ(Run(path).error().message, "Failed to read the agent config template");
  EXPECT_EQ(testing::ReadFile(path), "old configuration");

  fs::create_directories(tmpl_);  // a directory cannot be read as a template
  EXPECT_EQ(Run(path).error().message, "Failed to read the agent config template");
  EXPECT_EQ(testing::ReadFile(path), "old configuration");
}

// Only the old file stays in the directory, byte for byte, whatever fails.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Sorting makes the comparisons below independent of the order the directory lists its entries
  // in.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(AddConfigTest, AFailedWriteKeepsTheOldFileWhole) {
  const std::string etc = dir_ / "etc";
  testing::WriteFile(etc + "/ossec.conf", "old configuration");
  // A write past the file size limit fails, as on a full disk.
  ::signal(SIGXFSZ, SIG_IGN);
  // SIGXFSZ is ignored because by default going past RLIMIT_FSIZE kills the process. With the
  // signal ignored, the write fails with EFBIG instead. An 8-byte limit makes the 4096-byte write
  // fail.
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Status s = replaceConfigFile(etc + "/ossec.conf", std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, SIG_DFL);
  // The limit and the signal are restored before this ASSERT, because an ASSERT failure returns
  // from the test and would otherwise leave the 8-byte limit on the rest of the run.
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "Failed to write the agent config to the buffer");
  EXPECT_EQ(testing::ReadFile(etc + "/ossec.conf"), "old configuration");
  // Only the old file is left, so nothing written for the failed attempt remains beside it.
  EXPECT_EQ(Entries(etc), std::vector<std::string>{"ossec.conf"});

  // A directory with entries cannot give way: the new file is dropped too.
  testing::WriteFile(etc + "/full/entry", "x");
  EXPECT_EQ(replaceConfigFile(etc + "/full", "new").error().message,
            "Failed to remove the existing agent config file");
  EXPECT_EQ(Entries(etc), (std::vector<std::string>{"full", "ossec.conf"}));

  // Success leaves the one file and nothing beside it.
  ASSERT_TRUE(replaceConfigFile(etc + "/ossec.conf", "new").ok());
  EXPECT_EQ(testing::ReadFile(etc + "/ossec.conf"), "new");
  EXPECT_EQ(Entries(etc), (std::vector<std::string>{"full", "ossec.conf"}));
}

TEST(AgentControlPath, FallsBackToWazuhControlOnlyWhenTheConfiguredToolIsMissing) {
  struct Case {
    bool ossec, wazuh;
    std::string expected;
  };
  const Case cases[] = {
      {true, true, "ossec-control"},
      {true, false, "ossec-control"},
      {false, true, "wazuh-control"},
      {false, false, "ossec-control"},
  };
  // Each case gets a fresh TempDir, so the files of one case never affect the next.
  for (const Case& c : cases) {
    testing::TempDir bin;
    if (c.ossec) testing::WriteFile(bin / "ossec-control", "", 0755);
    if (c.wazuh) testing::WriteFile(bin / "wazuh-control", "", 0755);
    EXPECT_EQ(AgentControlPath(bin / "ossec-control"), bin / c.expected) << c.ossec << c.wazuh;
  }
  // A tool that exists but cannot be run is still the one that runs (and
  // fails with its own reason).
  testing::TempDir bin;
  // Existence alone decides: a non-executable ossec-control is still chosen over an executable
  // wazuh-control.
  testing::WriteFile(bin / "ossec-control", "", 0644);
  testing::WriteFile(bin / "wazuh-control", "", 0755);
  EXPECT_EQ(AgentControlPath(bin / "ossec-control"), bin / "ossec-control");
}

// Unlike replaceConfigFile, writeConfigFile does not create the file. Writing to /dev/full fails
// with "no space left", which is how the write error is reached.
TEST_F(AddConfigTest, WriteConfigFileNeedsAnExistingFile) {
  EXPECT_EQ(writeConfigFile(dir_ / "absent", "x").error().message,
            "Failed to open the agent config file for writing");
  EXPECT_EQ(writeConfigFile("/dev/full", "x").error().message,
            "Failed to write the agent config to the buffer");
}

// Each key goes through the lenient Base64 reading, so line breaks are skipped and the line ends
// at a NUL byte. A line is accepted with four or more space-separated fields. agent_id is the text
// before the first space, which is "" when the line starts with a space. Empty input and text that
// is not Base64 are both refused.
TEST(LinkingKey, DecodedAsManageAgentsDecodesIt) {
  struct Case {
    std::string key;
    std::string line;  // empty: refused
    std::string agent_id;
  };
  const Case cases[] = {
      {"MDTiGCemNq3qBVQuglika5JemmI1", "001 web-01 any secret", "001"},
      {"MDJxJUytRj2iXZAxrdvyc2DetiJ8HXQ6uYYp", "001 web-01 any secret extra", "001"},  // a fifth field
      {"MDAxICB3ZWIgYW55IHM=", "001  web any s", "001"},  // an empty name, as the tool takes it
      {"IDAwMSB3ZWIgYW55IHM=", " 001 web any s", ""},     // no ID: FindKeyEntry skips it
      {"MDTiGCemNq3qBVQu\nglika5JemmI1\n", "001 web-01 any secret", "001"},  // wrapped, a final break
      {"MDTiGCemNq3qBVQuglika5JemmI1\r\n", "001 web-01 any secret", "001"},
      {"MDAxIHdlYiBhbnkgcwB4", "001 web any s", "001"},  // up to a NUL byte
      {"MDAxIHdlYi0wMSBhbnk=", "", ""},                  // three fields
      {"", "", ""},
      {"not base64!", "", ""},
  };
  for (const Case& c : cases) {
    const auto key = DecodeLinkingKey(c.key);
    // An empty expected line marks a refused key, so ok() must be its opposite.
    EXPECT_EQ(key.ok(), !c.line.empty()) << c.key;
    if (!key.ok()) continue;
    EXPECT_EQ(key.value().line, c.line) << c.key;
    EXPECT_EQ(key.value().agent_id, c.agent_id) << c.key;
  }
}

// kActive needs the key's exact line as a whole line, with or without a final newline, and that
// wins over other lines with the same ID. A line with the same ID but any other bytes, including a
// trailing "\r", gives kOtherKey. Other IDs, longer or shorter IDs, comment lines and lines with a
// leading space give kMissing.
TEST(LinkingKey, OnlyTheExactLineAsAnActiveEntryCounts) {
  const KeyLine key{"001 web-01 any secret", "001"};
  struct Case {
    std::string keys;
    KeyEntry entry;
  };
  const Case cases[] = {
      {"001 web-01 any secret\n", KeyEntry::kActive},
      {"001 web-01 any secret", KeyEntry::kActive},
      {"002 a any s\n001 web-01 any secret\n", KeyEntry::kActive},
      {"001 oldhost any oldsecret\n001 web-01 any secret\n", KeyEntry::kActive},
      {"", KeyEntry::kMissing},
      {"0011 web any s\n", KeyEntry::kMissing},
      {"01 web any s\n", KeyEntry::kMissing},
      {"001\n", KeyEntry::kMissing},
      {"x 001 web any s\n", KeyEntry::kMissing},
      {"#001 web-01 any secret\n", KeyEntry::kMissing},
      {" 001 web-01 any secret\n", KeyEntry::kMissing},
      // A host enrolled before: the same ID from another manager.
      {"001 oldhost any oldsecret\n", KeyEntry::kOtherKey},
      {"001 web-01 any othersecret\n", KeyEntry::kOtherKey},
      {"001 !web-01 any secret\n", KeyEntry::kOtherKey},
      {"001 web-01 any secret extra\n", KeyEntry::kOtherKey},
      {"001 web-01 any secret\r\n", KeyEntry::kOtherKey},
  };
  for (const Case& c : cases) EXPECT_EQ(FindKeyEntry(c.keys, key), c.entry) << c.keys;

  // A key whose own line is one the agent's key reader skips.
  for (const char* line : {"001 !web any s", "001 #web any s", " 001 web any s", "#001 web any s"}) {
    // The ID is the text up to the first space, which is "" for " 001 web any s". Each such line,
    // looked up as its own key, must give kSkipped rather than kActive.
    const KeyLine skipped{line, std::string(line).substr(0, std::string(line).find(' '))};
    EXPECT_EQ(FindKeyEntry(std::string(line) + "\n", skipped), KeyEntry::kSkipped) << line;
  }
}

TEST(LinkingKey, ClientKeysBesideTheTool) {
  // The keys file is etc/client.keys beside the directory that holds the tool.
  EXPECT_EQ(ClientKeysPath("/var/ossec/bin/manage_agents"), "/var/ossec/etc/client.keys");
  EXPECT_EQ(ClientKeysPath("/opt/wazuh/bin/manage_agents"), "/opt/wazuh/etc/client.keys");
}

// The expected modes equal 0644 with the umask bits removed. For example umask 002 gives 0644, not
// 0664, and 027 gives 0640. An existing file with mode 0666 does not keep its mode.
TEST_F(AddConfigTest, NeverWritableByGroupOrOthers) {
  struct Case {
    mode_t umask;
    unsigned mode;
  };
  const Case cases[] = {{022, 0644}, {077, 0600}, {002, 0644}, {000, 0644}, {027, 0640}};
  for (const Case& c : cases) {
    ::umask(c.umask);
    for (const bool existing : {false, true}) {
      const std::string path = dir_ / "ossec.conf";
      std::filesystem::remove(path);
      if (existing) testing::WriteFile(path, "old", 0666);
      ASSERT_TRUE(Run(path).ok());
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, c.mode) << std::oct << c.umask << " existing " << existing;
    }
    // A link to nothing: the file is created where it points, with the same bits.
    const std::string link = dir_ / "dangling.conf";
    // Each case gets its own target so that the file is newly created through the link. to_string
    // prints the umask in decimal, so 022 gives "target-18.conf".
    const std::string target = dir_ / "target-" + std::to_string(c.umask) + ".conf";
    std::filesystem::remove(link);
    std::filesystem::create_symlink(target, link);
    ASSERT_TRUE(Run(link).ok());
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode) << std::oct << c.umask << " through a link";
  }
}

// kMaxTemplateBytes is the largest template accepted, and one byte more is refused without
// touching the old file.
TEST_F(AddConfigTest, TemplateMustBeARegularFileOfAtMostOneMebibyte) {
  const std::string path = dir_ / "ossec.conf";
  testing::WriteFile(path, "old configuration");
  testing::WriteFile(tmpl_, std::string(kMaxTemplateBytes, 'x'));
  ASSERT_TRUE(Run(path).ok());
  testing::WriteFile(tmpl_, std::string(kMaxTemplateBytes + 1, 'x'));
  testing::WriteFile(path, "old configuration");
  EXPECT_EQ(Run(path).error().message, "Failed to read the agent config template");
  EXPECT_EQ(testing::ReadFile(path), "old configuration");
  // A device or a FIFO is never read (nor waited on).
  for (const std::string special : {"/dev/zero", "fifo"}) {
    std::filesystem::remove(tmpl_);
    if (special == "fifo") {
      ASSERT_EQ(::mkfifo(tmpl_.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(special, tmpl_);
    }
    EXPECT_EQ(Run(path).error().message, "Failed to read the agent config template") << special;
    EXPECT_EQ(testing::ReadFile(path), "old configuration");
  }
}

}  // namespace
}  // namespace orvane::agent

namespace orvane::agent {
namespace {

// Records each systemctl run; `is-enabled` and `enable` end as a row says.
class SystemctlRecorder final : public process::Runner {
 public:
  SystemctlRecorder(bool enabled, bool enable_fails) : enabled_(enabled), enable_fails_(enable_fails) {}
  // A call is recorded as the tool path followed by its arguments, separated by spaces. is-enabled
  // fails only when the row says the unit is not enabled, and enable fails only when the row says
  // so; every other call succeeds.
  Status Run(const process::RunSpec& tool) override {
    std::string call = tool.path;
    for (const auto& a : tool.args) call += " " + a;
    calls.push_back(call);
    // This extra entry makes the comparison of calls fail if systemctl is allowed to write to the
    // console.
    if (tool.stdout_mode == process::Output::kInherit || tool.stderr_mode == process::Output::kInherit)
      calls.push_back("inherits a console stream");
    // at(0) throws on a call without arguments, which also makes the test fail.
    if (tool.args.at(0) == "is-enabled" && !enabled_) return Fail("exit status 1");
    if (tool.args.at(0) == "enable" && enable_fails_) return Fail("exit status 1");
    return Ok();
  }
  std::vector<std::string> calls;

 private:
  bool enabled_;
  bool enable_fails_;
};

// Each row builds a fake root. /run/systemd/system marks systemd as the init, the unit file goes
// in one of three directories, and systemctl goes in /usr/bin or /bin. The rows show that
// /bin/systemctl is used when it is the only one. A masked unit, a missing unit or another init
// makes no calls, and only a missing systemctl is an error.
TEST(EnableAtBoot, OnlyAnInstalledUnitThatIsNotEnabledWhereSystemdIsTheInit) {
  struct Case {
    std::string name;
    bool systemd;
    std::string unit_dir;  // where wazuh-agent.service is; empty: nowhere
    bool masked;           // /etc/systemd/system/wazuh-agent.service -> /dev/null
    std::string systemctl;
    bool enabled;
    bool enable_fails;
    std::vector<std::string> calls;  // relative to the root
    std::string error;
  };
  const std::vector<std::string> check = {"/usr/bin/systemctl is-enabled --quiet wazuh-agent"};
  const std::vector<std::string> enable = {"/usr/bin/systemctl is-enabled --quiet wazuh-agent",
                                           "/usr/bin/systemctl enable wazuh-agent"};
  const Case cases[] = {
      {"package unit, not enabled", true, "/usr/lib/systemd/system", false, "/usr/bin/systemctl", false,
       false, enable, ""},
      {"Debian's /lib", true, "/lib/systemd/system", false, "/usr/bin/systemctl", false, false, enable, ""},
      {"the source installer's /etc", true, "/etc/systemd/system", false, "/usr/bin/systemctl", false, false,
       enable, ""},
      {"only /bin/systemctl",
       true,
       "/lib/systemd/system",
       false,
       "/bin/systemctl",
       false,
       false,
       {"/bin/systemctl is-enabled --quiet wazuh-agent", "/bin/systemctl enable wazuh-agent"},
       ""},
      {"enabled already", true, "/usr/lib/systemd/system", false, "/usr/bin/systemctl", true, false, check,
       ""},
      {"enabling fails", true, "/usr/lib/systemd/system", false, "/usr/bin/systemctl", false, true, enable,
       "/usr/bin/systemctl enable wazuh-agent: exit status 1"},
      {"no unit", true, "", false, "/usr/bin/systemctl", false, false, {}, ""},
      {"masked", true, "/usr/lib/systemd/system", true, "/usr/bin/systemctl", false, false, {}, ""},
      {"another init", false, "/usr/lib/systemd/system", false, "/usr/bin/systemctl", false, false, {}, ""},
      {"no systemctl",
       true,
       "/usr/lib/systemd/system",
       false,
       "",
       false,
       false,
       {},
       "no systemctl in /bin or /usr/bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    const std::string r = root.path().string();
    if (c.systemd) fs::create_directories(r + "/run/systemd/system");
    if (!c.unit_dir.empty()) testing::WriteFile(r + c.unit_dir + "/wazuh-agent.service", "[Unit]\n");
    if (c.masked) {
      fs::create_directories(r + "/etc/systemd/system");
      fs::create_symlink("/dev/null", r + "/etc/systemd/system/wazuh-agent.service");
    }
    // The runner never executes the script; it only has to exist at that path to be found.
    if (!c.systemctl.empty()) testing::WriteFile(r + c.systemctl, "#!/bin/sh\n", 0755);
    SystemctlRecorder runner(c.enabled, c.enable_fails);
    const Status s = EnableAtBoot(runner, r);
    std::vector<std::string> expected;
    // Expected calls are written relative to the root, so the root path is put in front of each
    // one here.
    for (const auto& call : c.calls) expected.push_back(r + call);
    EXPECT_EQ(runner.calls, expected);
    EXPECT_EQ(s.ok(), c.error.empty());
    if (!s.ok()) {
      // An error that starts with "/" names a tool path and so gets the root in front. The "no
      // systemctl" message is compared as written.
      EXPECT_EQ(s.error().message, c.error.rfind("/", 0) == 0 ? r + c.error : c.error);
    }
  }
}

}  // namespace
}  // namespace orvane::agent
