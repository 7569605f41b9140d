/*
 * Checks the log output. It covers the bracketed line that Formatter writes, the key=value line
 * and the coloured terminal line, the verbose switch that lets debug lines through, Fatal exiting
 * with status 1, and the escaping that keeps control bytes in messages away from a terminal.
 * LogCapture collects what each block writes.
 */
#include "orvane/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "test_support.hpp"

namespace orvane::log {
namespace {

// Levels 0, 1, 4 and 5 print as panic, fatal, info and debug, while 7 and -1 print as unknown. The
// message is kept byte for byte and one newline is added, so a message that already ends in a
// newline gets two.
TEST(Formatter, BracketedLevelAndMessageOnly) {
  const Formatter f;
  EXPECT_EQ(f.Format(4, "Checking connections"), "[info] Checking connections\n");
  EXPECT_EQ(f.Format(1, "Invalid access token provided"), "[fatal] Invalid access token provided\n");
  EXPECT_EQ(f.Format(5, "ends with newline\n"), "[debug] ends with newline\n\n");
  EXPECT_EQ(f.Format(7, "x"), "[unknown] x\n");
  EXPECT_EQ(f.Format(-1, "x"), "[unknown] x\n");
  EXPECT_EQ(f.Format(0, "  spaced \"quoted\"  "), "[panic]   spaced \"quoted\"  \n");
}

// tm_year counts from 1900 and tm_mon from 0, so 126 and 11 give 2026-12. An offset of 0 prints Z
// and 5400 s prints +01:30. The message is quoted once it holds a space or a tab, and the tab is
// written as \t.
TEST(DefaultPlainLine, KeyValueFormWithLocalTime) {
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 7;
  t.tm_sec = 3;
  EXPECT_EQ(DefaultPlainLine(1, "An invalid action was provided", t, 0),
            "time=\"2026-12-05T09:07:03Z\" level=fatal msg=\"An invalid action was provided\"\n");
  EXPECT_EQ(DefaultPlainLine(1, "bare_word", t, 3600 + 1800),
            "time=\"2026-12-05T09:07:03+01:30\" level=fatal msg=bare_word\n");
  EXPECT_EQ(DefaultPlainLine(1, "tab\there", t, -5 * 3600),
            "time=\"2026-12-05T09:07:03-05:00\" level=fatal msg=\"tab\\there\"\n");
}

// The message is padded to 44 characters and followed by one space, so 30 characters get 14
// padding spaces and a 50-character message gets none. Seconds show at least four digits: 7 prints
// as 0007 and 12345 prints in full.
TEST(DefaultTerminalLine, ColouredPaddedToFortyFourCharacters) {
  EXPECT_EQ(DefaultTerminalLine(1, "An invalid action was provided", 0),
            "\x1b[31mFATA\x1b[0m[0000] An invalid action was provided               \n");
  // Padding counts characters: five two-byte characters take five columns.
  EXPECT_EQ(
      DefaultTerminalLine(1, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 12345),
      "\x1b[31mFATA\x1b[0m[12345] \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9" + std::string(39, ' ') + " \n");
  const std::string long_message(50, 'm');
  EXPECT_EQ(DefaultTerminalLine(4, long_message, 7), "\x1b[31mINFO\x1b[0m[0007] " + long_message + " \n");
}

TEST(Log, ThresholdFollowsTheVerboseSwitch) {
  {
    testing::LogCapture capture(false);
    Info("shown");
    Debug("hidden");
    EXPECT_EQ(capture.Text(), "[info] shown\n");
  }
  {
    testing::LogCapture capture(true);
    Info("shown");
    Debug("also shown");
    EXPECT_EQ(capture.Text(), "[info] shown\n[debug] also shown\n");
  }
}

TEST(LogDeathTest, FatalWritesOneLineAndExitsWithOne) {
  EXPECT_EXIT(
      {
        InitLogging(false);
        Fatal("Failed to start the Orvane Agent");
      },
      ::testing::ExitedWithCode(1), "^\\[fatal\\] Failed to start the Orvane Agent\n$");
}

TEST(Log, TextFromTheNetworkCannotDriveTheTerminal) {
  {
    testing::LogCapture capture(true);
    Debug(
        "Failed: 200 OK\x1b]0;owned\a\x1b[1A\xc2\x9b"
        "2K\xff");
    Info("Connection checks successful");
    EXPECT_EQ(capture.Text(),
              "[debug] Failed: 200 OK\\x1b]0;owned\\a\\x1b[1A\\u009b2K\\xff\n"
              "[info] Connection checks successful\n");
  }
  // Before the log is configured, on a terminal: the message is escaped and
  // the colour codes of the line itself stay.
  testing::TempDir dir;
  const std::string path = dir / "tty";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The log is reset on both sides so the file output set here does not reach other tests.
  ResetForTest();
  SetOutputForTest(fd, true);
  Log(Level::kInfo, "a\x1b[2Jb");
  ResetForTest();
  ::close(fd);
  const std::string line = testing::ReadFile(path);
  EXPECT_EQ(line.rfind("\x1b[31mINFO\x1b[0m[", 0), 0u) << line;
  EXPECT_NE(line.find("] a\\x1b[2Jb "), std::string::npos) << line;
  // Only the colour start and the reset around the level stay as raw ESC bytes.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\x1b'), 2) << line;
}

}  // namespace
}  // namespace orvane::log
