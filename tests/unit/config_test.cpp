/*
 * Table-driven tests for the YAML settings decoder and for loading a settings file through
 * NewConfigFrom. Each YamlCase feeds its text to DecodeYaml over a Config whose ApiUrl is preset.
 * That lets a case tell a key that is absent, where ApiUrl stays "preset", from a key set to null,
 * where ApiUrl becomes empty. Expect compares the decoder's success with the case and only then
 * runs the case's check. The NewConfigTest fixture writes the text to a temporary orvane.yml,
 * loads it for a platform and reads the outcome back through the shared Current() record, so each
 * test reads Current() right after the Load it means to inspect.
 */
#include "orvane/config.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace orvane::config {
namespace {
using namespace std::string_literals;

// One decoder input with its expected outcome; name labels every failure message and trace that
// the case produces.
struct YamlCase {
  std::string name;
  std::string yaml;
  // Whether DecodeYaml must succeed; every failing case leaves check as nullptr, and Expect never
  // calls it then.
  bool ok;
  // Checked only when ok.
  std::function<void(const Config&)> check;
};

// Declared ahead of the two table tests that call it; its definition follows them.
void Expect(const YamlCase& c);

// Covers text fields kept exactly as written, YAML 1.1 booleans, prefixed integers and the ways a
// decode must fail. A single bad value fails the whole decode, even when a later key would be
// valid. 9223372036854775808 is one past the largest signed 64-bit value, so it must overflow
// rather than wrap.
TEST(DecodeYaml, FieldsTypesAndErrors) {
  // Empty text, comments only, a lone ~ and a lone --- all decode as an empty document, so ApiUrl
  // keeps its preset.
  const YamlCase cases[] = {
      {"empty", "", true, [](const Config& c) { EXPECT_EQ(c.ApiUrl, "preset"); }},
      {"comments only", "# nothing\n   # here\n", true,
       [](const Config& c) { EXPECT_EQ(c.ApiUrl, "preset"); }},
      {"lone null", "~\n", true, [](const Config& c) { EXPECT_EQ(c.ApiUrl, "preset"); }},
      {"lone document marker", "---\n", true, [](const Config& c) { EXPECT_EQ(c.ApiUrl, "preset"); }},
      {"real settings",
       "api_url: https://api.example/\nlog_url: logs.example\nlog_port: 1514\n"
       "environment: production\nwazuh_config_path: /var/ossec/etc/ossec.conf\n",
       true,
       [](const Config& c) {
         EXPECT_EQ(c.ApiUrl, "https://api.example/");
         EXPECT_EQ(c.LogUrl, "logs.example");
         EXPECT_EQ(c.LogPort, "1514");
         EXPECT_EQ(c.Environment, "production");
         EXPECT_EQ(c.WazuhConfigPath, "/var/ossec/etc/ossec.conf");
       }},
      {"scalars stay as written",
       "log_port: 01514\nhostname: 0x10\nfriendlyname: yes\ndistro: 1.50\n"
       "hardwareid: 2001-12-14\nos: 1_000\n",
       true,
       [](const Config& c) {
         // As integers 01514 would be octal and 0x10 hex, but text fields must keep the digits as
         // written, leading zero included, and must not turn yes, 1.50 or a date into another
         // type.
         EXPECT_EQ(c.LogPort, "01514");
         EXPECT_EQ(c.Hostname, "0x10");
         EXPECT_EQ(c.FriendlyName, "yes");
         EXPECT_EQ(c.Distro, "1.50");
         EXPECT_EQ(c.HardwareId, "2001-12-14");
         EXPECT_EQ(c.Os, "1_000");
       }},
      {"null empties text", "api_url:\nenvironment: ~\nlog_url: null\nos: NULL\n", true,
       [](const Config& c) {
         // An empty value, ~, null and NULL each clear a text field to the empty string; they do
         // not leave the field's earlier value.
         EXPECT_EQ(c.ApiUrl, "");
         EXPECT_EQ(c.Environment, "");
         EXPECT_EQ(c.LogUrl, "");
         EXPECT_EQ(c.Os, "");
       }},
      {"quoted tilde is text", "api_url: \"~\"\n", true, [](const Config& c) { EXPECT_EQ(c.ApiUrl, "~"); }},
      {"later key wins", "api_url: first\napi_url: second\n", true,
       [](const Config& c) { EXPECT_EQ(c.ApiUrl, "second"); }},
      {"later null empties", "api_url: first\napi_url:\n", true,
       [](const Config& c) { EXPECT_EQ(c.ApiUrl, ""); }},
      {"keys match exactly", "API_URL: x\nApi_url: y\nunknown: z\nSid: nope\n", true,
       [](const Config& c) { EXPECT_EQ(c.ApiUrl, "preset"); }},
      {"booleans of YAML 1.1", "threatresponse: on\n", true,
       [](const Config& c) { EXPECT_TRUE(c.ThreatResponse); }},
      {"boolean Y", "threatresponse: Y\n", true, [](const Config& c) { EXPECT_TRUE(c.ThreatResponse); }},
      {"boolean OFF", "threatresponse: OFF\n", true, [](const Config& c) { EXPECT_FALSE(c.ThreatResponse); }},
      {"boolean null", "threatresponse:\n", true, [](const Config& c) { EXPECT_FALSE(c.ThreatResponse); }},
      {"int hex", "sid: 0x10\n", true, [](const Config& c) { EXPECT_EQ(c.Sid, 16); }},
      {"int octal", "sid: 010\n", true, [](const Config& c) { EXPECT_EQ(c.Sid, 8); }},
      {"int 0o", "sid: 0o10\n", true, [](const Config& c) { EXPECT_EQ(c.Sid, 8); }},
      {"int binary", "sid: 0b101\n", true, [](const Config& c) { EXPECT_EQ(c.Sid, 5); }},
      {"int negative hex", "sid: -0x10\n", true, [](const Config& c) { EXPECT_EQ(c.Sid, -16); }},
      {"int underscores", "sid: 1_000\n", true, [](const Config& c) { EXPECT_EQ(c.Sid, 1000); }},
      {"int null", "sid: ~\n", true, [](const Config& c) { EXPECT_EQ(c.Sid, 0); }},
      {"only first document", "api_url: one\n---\napi_url: two\n", true,
       [](const Config& c) { EXPECT_EQ(c.ApiUrl, "one"); }},
      {"anchor and alias", "a: &x https://api/\napi_url: *x\n", true,
       [](const Config& c) { EXPECT_EQ(c.ApiUrl, "https://api/"); }},
      {"boolean 1", "threatresponse: 1\n", false, nullptr},
      {"boolean t", "threatresponse: t\n", false, nullptr},
      {"boolean quoted", "threatresponse: \"true\"\n", false, nullptr},
      {"int word", "sid: abc\n", false, nullptr},
      {"int quoted", "sid: \"5\"\n", false, nullptr},
      {"int bool", "sid: true\n", false, nullptr},
      {"int float", "sid: 1.5\n", false, nullptr},
      {"int timestamp", "sid: 2001-12-14\n", false, nullptr},
      {"int too big", "sid: 9223372036854775808\n", false, nullptr},
      {"mapping into text", "api_url:\n  nested: x\n", false, nullptr},
      {"sequence into text", "api_url: [a, b]\n", false, nullptr},
      {"bad value anywhere fails", "api_url: ok\nsid: x\napi_url: later\n", false, nullptr},
      {"top-level sequence", "- a\n- b\n", false, nullptr},
      {"top-level scalar", "just text\n", false, nullptr},
      {"top-level number", "42\n", false, nullptr},
      {"not YAML", "api_url: [unclosed\n", false, nullptr},
      {"tab indentation", "api_url:\n\tnested: x\n", false, nullptr},
      {"invalid UTF-8", "api_url: \xff\xfe\n", false, nullptr},
      {"NUL byte", std::string("api_url: a\0b\n", 13), false, nullptr},
      {"control character",
       "api_url: a\x01"
       "b\n",
       false, nullptr},
  };
  // Every case runs even after one fails, because Expect reports through non-fatal EXPECT macros.
  for (const auto& c : cases) Expect(c);
}

// Breaks, encodings, tags, escapes and directives as a YAML 1.1 reader (the
// service's own tooling) takes them.
TEST(DecodeYaml, Yaml11Parity) {
  // Builds the check shared by the line-break cases, which all expect ApiUrl and LogUrl to be
  // split onto separate keys.
  const auto both = [](const std::string& api, const std::string& log) {
    return [api, log](const Config& c) {
      EXPECT_EQ(c.ApiUrl, api);
      EXPECT_EQ(c.LogUrl, log);
    };
  };
  // Encodes ASCII text as UTF-16 after a byte order mark: each character becomes two bytes, with
  // the zero byte after it for little-endian and before it for big-endian. For example "a:" with
  // le gives a, 0, :, 0.
  const auto utf16 = [](const std::string& ascii, bool le) {
    std::string out = le ? "\xff\xfe" : "\xfe\xff";
    for (const char ch : ascii) out += le ? std::string{ch, '\0'} : std::string{'\0', ch};
    return out;
  };
  // Every YAML 1.1 line break ends a line, and a byte order mark selects UTF-8 or UTF-16;
  // malformed UTF-16 fails. !!bool accepts only boolean words, quoted ones included, and !!str on
  // a boolean field fails. The \/ escape, which YAML 1.1 lacks, fails inside double quotes but
  // stays literal when single-quoted or plain. Only a %YAML 1.1 directive is accepted. !!null
  // accepts only a null word or no value at all.
  const YamlCase cases[] = {
      {"lone CR breaks", "api_url: a\rlog_url: b\r", true, both("a", "b")},
      {"CRLF breaks", "api_url: a\r\nlog_url: b\r\n", true, both("a", "b")},
      {"NEL breaks", "api_url: a\xc2\x85log_url: b", true, both("a", "b")},
      {"LINE SEPARATOR breaks", "api_url: a\xe2\x80\xa8log_url: b", true, both("a", "b")},
      {"PARAGRAPH SEPARATOR breaks", "api_url: a\xe2\x80\xa9log_url: b", true, both("a", "b")},
      {"UTF-8 with its mark",
       "\xef\xbb\xbf"
       "api_url: a\nlog_url: b\n",
       true, both("a", "b")},
      {"UTF-16 LE with its mark", utf16("api_url: a\nlog_url: b\n", true), true, both("a", "b")},
      {"UTF-16 BE with its mark", utf16("api_url: a\nlog_url: b\n", false), true, both("a", "b")},
      {"UTF-16 non-ASCII",
       "\xff\xfe"
       "o\0s\0:\0 \0\xe9\0\x3d\xd8\x00\xde"s,
       true, [](const Config& c) { EXPECT_EQ(c.Os, "\xc3\xa9\xf0\x9f\x98\x80"); }},
      {"UTF-16 odd length",
       "\xff\xfe"
       "a\0:"s,
       false, nullptr},
      {"UTF-16 lone surrogate",
       "\xff\xfe"
       "a\0:\0 \0\x00\xd8"s,
       false, nullptr},
      {"!!bool yes", "threatresponse: !!bool yes\n", true,
       [](const Config& c) { EXPECT_TRUE(c.ThreatResponse); }},
      {"!!bool Off", "threatresponse: !!bool Off\n", true,
       [](const Config& c) { EXPECT_FALSE(c.ThreatResponse); }},
      {"!!bool quoted y", "threatresponse: !!bool \"y\"\n", true,
       [](const Config& c) { EXPECT_TRUE(c.ThreatResponse); }},
      {"!!bool on a non-boolean word", "threatresponse: !!bool maybe\n", false, nullptr},
      {"!!str on a boolean word", "threatresponse: !!str yes\n", false, nullptr},
      {"escape \\/ in double quotes", "api_url: \"https:\\/\\/api\"\n", false, nullptr},
      {"escape \\/ in a tagged key", "!!str \"a\\/b\": x\n", false, nullptr},
      {"other escapes stay", "api_url: \"a\\\\/b\\x41\"\n", true,
       [](const Config& c) { EXPECT_EQ(c.ApiUrl, "a\\/bA"); }},
      {"backslash slash single-quoted", "api_url: 'a\\/b'\n", true,
       [](const Config& c) { EXPECT_EQ(c.ApiUrl, "a\\/b"); }},
      {"backslash slash plain", "api_url: a\\/b\n", true,
       [](const Config& c) { EXPECT_EQ(c.ApiUrl, "a\\/b"); }},
      {"%YAML 1.1", "%YAML 1.1\n---\napi_url: a\n", true, [](const Config& c) { EXPECT_EQ(c.ApiUrl, "a"); }},
      {"%YAML 1.2", "%YAML 1.2\n---\napi_url: a\n", false, nullptr},
      {"%YAML 2.0", "# first\n%YAML 2.0\n---\napi_url: a\n", false, nullptr},
      {"!!null on text", "api_url: !!null text\n", false, nullptr},
      {"!!null on a null word", "api_url: !!null ~\n", true,
       [](const Config& c) { EXPECT_EQ(c.ApiUrl, ""); }},
      {"!!null on nothing", "api_url: !!null\n", true, [](const Config& c) { EXPECT_EQ(c.ApiUrl, ""); }},
  };
  for (const auto& c : cases) Expect(c);
}

// Each case gets a fresh record with ApiUrl set to "preset", so an untouched field shows. On a
// mismatch the failure names the case and, when decoding failed, adds the decoder's message. The
// check runs only when the case and the decoder both report success. SCOPED_TRACE tags any failure
// inside the check with the case name.
void Expect(const YamlCase& c) {
  {
    Config record;
    record.ApiUrl = "preset";
    const Status s = DecodeYaml(c.yaml, record);
    EXPECT_EQ(s.ok(), c.ok) << c.name << (s.ok() ? "" : ": " + s.error().message);
    if (c.ok && s.ok() && c.check) {
      SCOPED_TRACE(c.name);
      c.check(record);
    }
  }
}

// Builds nine levels of anchors, each a list of nine aliases to the level before. Expanding *i in
// full would give 9^9, that is 387,420,489, copies of "lol". The decode must fail rather than
// expand them.
TEST(DecodeYaml, AnchorBombEndsQuickly) {
  std::string yaml = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  // c runs from b to i, and each level aliases the anchor named by the letter before it.
  for (char c = 'b'; c <= 'i'; ++c) {
    const char prev = static_cast<char>(c - 1);
    yaml += std::string(1, c) + ": &" + c + " [*" + prev + ",*" + prev + ",*" + prev + ",*" + prev + ",*" +
            prev + ",*" + prev + ",*" + prev + ",*" + prev + ",*" + prev + "]\n";
  }
  yaml += "api_url: *i\n";
  Config record;
  EXPECT_FALSE(DecodeYaml(yaml, record).ok());
}

// Opens 100,000 brackets and closes none; the decoder must report an error for this depth.
TEST(DecodeYaml, DeepNestingIsAnError) {
  Config record;
  EXPECT_FALSE(DecodeYaml("api_url: " + std::string(100000, '[') + "\n", record).ok());
}

// Each Load overwrites the same file, so one test may call it several times. The platform argument
// defaults to linux.
class NewConfigTest : public ::testing::Test {
 protected:
  Status Load(const std::string& yaml, std::string_view platform = "linux") {
    testing::WriteFile(dir_ / "orvane.yml", yaml);
    return NewConfigFrom(dir_ / "orvane.yml", platform);
  }
  testing::TempDir dir_;
};

TEST_F(NewConfigTest, AnOversizedFileIsRefusedUnread) {
  const std::string settings = "api_url: https://api/\nlog_url: logs\n";
  // Exactly kMaxConfigBytes bytes in total, the settings padded with one comment line of '#'
  // characters; this must load.
  EXPECT_TRUE(Load(settings + std::string(kMaxConfigBytes - settings.size(), '#')).ok());
  // Now settings.size() bytes over the limit. The load must fail with the size message and not
  // decode the settings.
  const Status s = Load(settings + std::string(kMaxConfigBytes, '#'));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message.find("file is larger than 1048576 bytes"), std::string::npos)
      << s.error().message;
}

// On linux the platform table replaces OperatingSystem and the Wazuh binary paths even when the
// file sets them. With no environment or os key in the file, Environment becomes dev and Os
// becomes linux. LogPort stays empty, and keys the table does not own, such as hostname, keep the
// file's value.
TEST_F(NewConfigTest, LinuxTableOverridesTheFile) {
  ASSERT_TRUE(Load("api_url: https://api/\nlog_url: logs\noperatingsystem: Windows\n"
                   "wazuhagentbin: /tmp/x\nhostname: kept\n")
                  .ok());
  const Config& c = Current();
  EXPECT_EQ(c.OperatingSystem, "Linux");
  EXPECT_EQ(c.WazuhManagerBinLocation, "/var/ossec/bin/manage_agents");
  EXPECT_EQ(c.WazuhAgentBin, "/var/ossec/bin/ossec-control");
  EXPECT_EQ(c.Environment, "dev");
  EXPECT_EQ(c.Os, "linux");
  EXPECT_EQ(c.LogPort, "");
  EXPECT_EQ(c.Hostname, "kept");
}

// A null environment is expected to stay empty, unlike the absent key in the linux test, which
// yields dev.
TEST_F(NewConfigTest, EmptyEnvironmentStaysEmpty) {
  ASSERT_TRUE(Load("api_url: https://api\nlog_url: logs\nenvironment:\n").ok());
  EXPECT_EQ(Current().Environment, "");
  EXPECT_EQ(Current().ApiUrl, "https://api");
}

// The API URL is checked before the log URL, and both before the platform name. An empty file and
// a lone ~ both count as missing the API URL. A bad value fails even when both URLs are present.
TEST_F(NewConfigTest, ErrorsInOrder) {
  EXPECT_EQ(Load("").error().message, "Missing API Url");
  EXPECT_EQ(Load("~").error().message, "Missing API Url");
  EXPECT_EQ(Load("log_url: logs\n").error().message, "Missing API Url");
  EXPECT_EQ(Load("api_url: https://api/\n").error().message, "Missing Log Url");
  EXPECT_FALSE(Load("sid: nope\napi_url: a\nlog_url: b\n").ok());
  EXPECT_EQ(Load("api_url: a\nlog_url: b\n", "solaris").error().message,
            "Unsupported platform provided: solaris");
  // Called directly with the default platform argument, on a file that does not exist.
  EXPECT_FALSE(NewConfigFrom(dir_ / "missing.yml").ok());
}

// With os set to windows and environment production, the Windows table sets both URLs, port 443
// and the Windows paths, overriding the file. Keys the table does not own, such as distro, keep
// the file's value.
TEST_F(NewConfigTest, WindowsTable) {
  ASSERT_TRUE(Load("os: windows\nenvironment: production\napi_url: file\nlog_url: file\nlog_port: 9\n"
                   "wazuh_config_path: /x\ndistro: kept\n")
                  .ok());
  const Config& c = Current();
  EXPECT_EQ(c.ApiUrl.rfind("https://", 0), 0u);
  EXPECT_EQ(c.ApiUrl.substr(c.ApiUrl.size() - 8), "/orvane/");
  EXPECT_NE(c.LogUrl, "file");
  EXPECT_EQ(c.LogPort, "443");
  EXPECT_EQ(c.OperatingSystem, "Windows");
  EXPECT_EQ(c.WazuhConfigPath, "C:\\Program Files (x86)\\ossec-agent\\ossec.conf");
  EXPECT_EQ(c.WazuhManageAgentsExe, "C:\\Program Files (x86)\\ossec-agent\\manage_agents.exe");
  EXPECT_EQ(c.RestartOssecCmd,
            "C:\\Program Files (x86)\\ossec-agent\\active-response\\bin\\restart-ossec.cmd");
  EXPECT_EQ(c.InstallerLocation, "C:\\Windows\\Temp\\wazuh-agent.msi");
  EXPECT_EQ(c.WazuhDownload.substr(c.WazuhDownload.size() - 37), "/3.x/windows/wazuh-agent-3.11.4-1.msi");
  EXPECT_EQ(c.Distro, "kept");

  // With no environment, the API URL is expected to end in "/" without containing "/orvane/", so
  // it differs from the production URL.
  ASSERT_TRUE(Load("os: windows\n").ok());
  EXPECT_EQ(Current().ApiUrl.substr(Current().ApiUrl.size() - 1), "/");
  EXPECT_EQ(Current().ApiUrl.find("/orvane/"), std::string::npos);

  // Environment names match case-sensitively: Production is not production, so no table entry is
  // found and the load fails.
  EXPECT_EQ(Load("os: windows\nenvironment: Production\n").error().message,
            "Failed to load the correct config for the envronment");
}

// Only the exact lowercase windows selects the Windows table. Windows gets the linux table, and Os
// keeps the file's text.
TEST_F(NewConfigTest, OtherOsValuesOnlyGetTheLinuxTable) {
  ASSERT_TRUE(Load("os: Windows\napi_url: a\nlog_url: b\n").ok());
  EXPECT_EQ(Current().OperatingSystem, "Linux");
  EXPECT_EQ(Current().Os, "Windows");
}

}  // namespace
}  // namespace orvane::config
