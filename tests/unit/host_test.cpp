/*
 * Tests for reading host facts: os-release lines and files, the distribution label stored in the
 * shared config record, the machine id and the host name. osParseLine handles one line, and
 * osReadFile builds a key-to-value map from a whole file. osRead chooses between the etc and
 * usr/lib copies under a root, and ProcessOsConfig turns that map into config::Current().Distro.
 * OsReleaseTest writes its files under a temporary directory that acts as the filesystem root, so
 * no system file is read.
 */
#include "orvane/host.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "orvane/config.hpp"
#include "test_support.hpp"

namespace orvane::host {
namespace {

// The expected outcome of parsing one line: key and value when ok, otherwise the exact error
// message.
struct LineCase {
  std::string line;
  bool ok;
  std::string key;
  std::string value;
  std::string error;
};

// Empty lines and comments are skipped with their own messages, and a line without '=' is an
// error. Only a '#' in the first column makes a comment. Spaces around the key and value are
// trimmed but tabs are kept, and the line splits at the first '='. A value wholly in double quotes
// loses them, a value only in single quotes keeps them, and an unbalanced quote stays. Backslash
// escapes of quote, dollar, backslash and backquote are undone.
TEST(OsParseLine, RulesInOrder) {
  const LineCase cases[] = {
      {"", false, "", "", "Skipping: zero-length"},
      {"# comment=x", false, "", "", "Skipping: comment"},
      {"no equals", false, "", "", "Can not extract key=value"},
      {"   ", false, "", "", "Can not extract key=value"},
      {"ID=centos", true, "ID", "centos", ""},
      {"ID=", true, "ID", "", ""},
      {"=value", true, "", "value", ""},
      {" #ID=x", true, "#ID", "x", ""},
      {"  KEY  =  spaced  ", true, "KEY", "spaced", ""},
      {"KEY\t=\tv\t", true, "KEY\t", "\tv\t", ""},
      {"ID=\"centos\"", true, "ID", "centos", ""},
      {"ID=  \"centos\"  ", true, "ID", "centos", ""},
      {"ID='centos'", true, "ID", "'centos'", ""},
      {"NAME='say \"hi\"'", true, "NAME", "say \"hi", ""},
      {"NAME=\"'inner'\"", true, "NAME", "'inner'", ""},
      {"NAME='\"both\"'", true, "NAME", "both", ""},
      {"NAME=\"open", true, "NAME", "\"open", ""},
      {"NAME=close\"", true, "NAME", "close\"", ""},
      {"NAME=\"", true, "NAME", "", ""},
      {"NAME=\"quoted\"\t", true, "NAME", "\"quoted\"\t", ""},
      {"A=b=c=d", true, "A", "b=c=d", ""},
      {"V=\"a \\\"q\\\" \\$HOME \\\\ \\`cmd\\`\"", true, "V", "a \"q\" $HOME \\ `cmd`", ""},
      {"V=\\\\\\$", true, "V", "\\$", ""},
  };
  for (const auto& c : cases) {
    const auto r = osParseLine(c.line);
    EXPECT_EQ(r.ok(), c.ok) << c.line;
    if (r.ok()) {
      EXPECT_EQ(r.value().key, c.key) << c.line;
      EXPECT_EQ(r.value().value, c.value) << c.line;
    } else {
      EXPECT_EQ(r.error().message, c.error) << c.line;
    }
  }
}

class OsReleaseTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& rel, const std::string& content) {
    testing::WriteFile(dir_ / rel, content);
    return dir_ / rel;
  }
  testing::TempDir dir_;
};

// LF and CRLF files must give the same map. Blank and comment lines are skipped, the later ID
// replaces the earlier one, and a final line with no newline still counts, which leaves three
// keys.
TEST_F(OsReleaseTest, LineEndsAndLastValueWins) {
  const auto lf = osReadFile(Write("lf", "NAME=\"CentOS Linux\"\nID=\"centos\"\n\n# c\nID=ubuntu\nlast=x"));
  const auto crlf =
      osReadFile(Write("crlf", "NAME=\"CentOS Linux\"\r\nID=\"centos\"\r\n\r\n# c\r\nID=ubuntu\r\nlast=x\r"));
  ASSERT_TRUE(lf.ok());
  ASSERT_TRUE(crlf.ok());
  EXPECT_EQ(lf.value(), crlf.value());
  EXPECT_EQ(lf.value().at("ID"), "ubuntu");
  EXPECT_EQ(lf.value().at("last"), "x");
  EXPECT_EQ(lf.value().size(), 3u);
}

// A line of exactly kMaxLineBytes, "K=" plus padding, is read with or without a newline. One byte
// more fails the whole file: an extra value byte, a CR before the newline, or a last line without
// a newline.
TEST_F(OsReleaseTest, LineLimitMakesTheFileUnreadable) {
  const std::string max_line = "K=" + std::string(kMaxLineBytes - 2, 'v');
  EXPECT_TRUE(osReadFile(Write("max", max_line + "\n")).ok());
  EXPECT_TRUE(osReadFile(Write("max-no-newline", max_line)).ok());
  EXPECT_FALSE(osReadFile(Write("over", max_line + "v\n")).ok());
  EXPECT_FALSE(osReadFile(Write("over-cr", max_line + "\r\n")).ok());
  EXPECT_FALSE(osReadFile(Write("over-last", max_line + "v")).ok());
}

// etc/os-release is tried first and usr/lib/os-release second. A missing first file, or one with
// an over-long line, falls back to the second. A readable empty first file is used as it is and
// gives an empty map.
TEST_F(OsReleaseTest, FallsBackToTheSecondLocation) {
  const std::string root = dir_.path().string();
  Write("usr/lib/os-release", "ID=ubuntu\n");
  EXPECT_EQ(osRead(root).value().at("ID"), "ubuntu");  // first missing

  Write("etc/os-release", "ID=centos\n" + std::string(70000, 'x') + "\n");
  EXPECT_EQ(osRead(root).value().at("ID"), "ubuntu");  // first over the limit

  Write("etc/os-release", "");
  ASSERT_TRUE(osRead(root).ok());
  EXPECT_TRUE(osRead(root).value().empty());  // first empty: second not read

  Write("etc/os-release", "ID=centos\n");
  EXPECT_EQ(osRead(root).value().at("ID"), "centos");
}

// A million short lines must still be read, and values must keep NUL bytes and invalid UTF-8
// unchanged.
TEST_F(OsReleaseTest, ManyLinesAndOddBytes) {
  std::string big;
  for (int i = 0; i < 1000000; ++i) big += "K=v\n";
  big += std::string("NUL=a\0b\n", 8) + "BAD=\xff\xfe\n";
  const auto r = osReadFile(Write("big", big));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().at("NUL"), std::string("a\0b", 3));
  EXPECT_EQ(r.value().at("BAD"), "\xff\xfe");
}

struct DistroCase {
  std::string os_release;
  bool ok;
  std::string distro_or_error;
};

// Only an ID of exactly centos or ubuntu is supported, after double quotes are stripped and spaces
// trimmed. Anything else fails with the NAME value in the message, or nothing after the colon when
// NAME is absent. A single-quoted ID keeps its quotes and so fails.
TEST_F(OsReleaseTest, ProcessOsConfigClassifies) {
  const DistroCase cases[] = {
      {"ID=centos\n", true, "RHEL-CentOS"},
      {"ID=\"centos\"\n", true, "RHEL-CentOS"},
      {"ID=ubuntu\nNAME=Ubuntu\n", true, "ubuntu-debian"},
      {"ID='centos'\nNAME=CentOS\n", false, "Unsupported OS: CentOS"},
      {"ID=CentOS\nNAME=\"CentOS Linux\"\n", false, "Unsupported OS: CentOS Linux"},
      {"ID=debian\nNAME=\"Debian GNU/Linux\"\n", false, "Unsupported OS: Debian GNU/Linux"},
      {"ID=ubuntu \n", true, "ubuntu-debian"},
      {"ID=ubuntu1\n", false, "Unsupported OS: "},
      {"NAME=x\n", false, "Unsupported OS: x"},
      {"\n", false, "Unsupported OS: "},
  };
  for (const auto& c : cases) {
    Write("etc/os-release", c.os_release);
    // Seeded before each case, so a failing case can be shown to leave Distro unchanged.
    config::Current().Distro = "before";
    const Status s = ProcessOsConfig(dir_.path().string());
    EXPECT_EQ(s.ok(), c.ok) << c.os_release;
    if (c.ok)
      EXPECT_EQ(config::Current().Distro, c.distro_or_error) << c.os_release;
    else {
      EXPECT_EQ(s.error().message, c.distro_or_error) << c.os_release;
      EXPECT_EQ(config::Current().Distro, "before");
    }
  }
}

// With neither file present, the debug log records only the open error for the second location,
// and the returned message is a general one.
TEST_F(OsReleaseTest, ProcessOsConfigWithNoFileLogsTheSecondError) {
  testing::LogCapture capture;
  const Status s = ProcessOsConfig(dir_.path().string());
  EXPECT_EQ(s.error().message, "Failed to load the OS information");
  EXPECT_EQ(capture.Text(), "[debug] Failed to read OS release information: open " +
                                (dir_ / "usr/lib/os-release") + ": no such file or directory\n");
}

// Line feeds are removed first, then white space at both ends. A space inside, a character the
// test marks as not white space and an invalid byte are all kept. Empty input gives empty output.
TEST(TrimMachineId, LineFeedsThenWhiteSpace) {
  EXPECT_EQ(TrimMachineId("abc\n"), "abc");
  EXPECT_EQ(TrimMachineId("\n\n abc \t\r\n"), "abc");
  EXPECT_EQ(TrimMachineId("\xc2\xa0\xe3\x80\x80"
                          "abc\xe2\x80\x83\xc2\x85"),
            "abc");
  EXPECT_EQ(TrimMachineId("a b"), "a b");
  EXPECT_EQ(TrimMachineId("\xe2\x80\x8b"
                          "abc"),
            "\xe2\x80\x8b"
            "abc");  // zero-width space is not white space
  EXPECT_EQ(TrimMachineId("abc\xff"), "abc\xff");
  EXPECT_EQ(TrimMachineId(""), "");
}

// var/lib/dbus/machine-id is preferred over etc/machine-id, and with neither present an error is
// returned. An empty first file gives an empty id; it does not fall back.
TEST_F(OsReleaseTest, HardwareIdSources) {
  const std::string root = dir_.path().string();
  EXPECT_EQ(generateHwID(root).error().message, "Unable to generate a HardwareID");
  Write("etc/machine-id", "second\n");
  EXPECT_EQ(generateHwID(root).value(), "second");
  Write("var/lib/dbus/machine-id", "first\n");
  EXPECT_EQ(generateHwID(root).value(), "first");
  Write("var/lib/dbus/machine-id", "");
  ASSERT_TRUE(generateHwID(root).ok());
  EXPECT_EQ(generateHwID(root).value(), "");
}

// A machine id that is not a small regular file is passed over, never read
// without end and never waited on.
TEST_F(OsReleaseTest, HardwareIdSkipsFilesThatAreNotSmallRegularFiles) {
  const std::string root = dir_.path().string();
  const std::string dbus = root + "/var/lib/dbus/machine-id";
  const std::string etc = root + "/etc/machine-id";
  // Both files start valid. Each case replaces only the dbus file, so the expected result is
  // always the etc id.
  Write("var/lib/dbus/machine-id", "x");
  Write("etc/machine-id", "second\n");
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", dbus); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(dbus.c_str(), 0644), 0); }},
      {"directory", [&] { std::filesystem::create_directory(dbus); }},
      {"one byte past the limit",
       [&] { Write("var/lib/dbus/machine-id", std::string(kMaxMachineIdBytes + 1, 'a')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left behind; remove deletes a link, a FIFO or an empty
    // directory alike.
    std::filesystem::remove(dbus);
    c.make();
    auto id = generateHwID(root);
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(id.value(), "second");
  }
  std::filesystem::remove(dbus);
  // kMaxMachineIdBytes - 1 bytes plus a newline is exactly the limit, so this file is read and its
  // newline trimmed.
  Write("var/lib/dbus/machine-id", std::string(kMaxMachineIdBytes - 1, 'a') + "\n");
  EXPECT_EQ(generateHwID(root).value(), std::string(kMaxMachineIdBytes - 1, 'a'));
  std::filesystem::remove(etc);
  // The etc copy is now a link to /dev/zero and the dbus copy is gone, so neither source qualifies
  // and the error comes back.
  std::filesystem::create_symlink("/dev/zero", etc);
  std::filesystem::remove(dbus);
  EXPECT_EQ(generateHwID(root).error().message, "Unable to generate a HardwareID");
}

// Checks only the shape of the result: a name that is not empty and has no newline, since the real
// name differs between machines.
TEST(GetHostname, IsTheKernelNodeName) {
  const auto name = getHostname();
  ASSERT_TRUE(name.ok());
  EXPECT_FALSE(name.value().empty());
  EXPECT_EQ(name.value().find('\n'), std::string::npos);
}

}  // namespace
}  // namespace orvane::host
