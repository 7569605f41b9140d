/*
 * Keeps one shared logging state and builds each message into a finished line before handing it to
 * fileio::WriteAll on the chosen descriptor. Log filters on an atomic threshold, then takes the
 * mutex while RenderLine picks a form: Formatter once InitLogging has run; otherwise the coloured
 * terminal form or the key=value form, chosen by the test override or a terminal ioctl. Fatal
 * writes under the same lock and then leaves through _exit. The test hooks swap the descriptor and
 * force or clear the terminal decision.
 */
#include "orvane/log.hpp"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "orvane/fileio.hpp"
#include "orvane/text.hpp"

namespace orvane::log {
namespace {

// Set during static initialisation, so the terminal form counts its seconds from about the start
// of the process.
const auto kStart = std::chrono::steady_clock::now();

struct State {
  std::mutex mutex;
  std::atomic<int> threshold{static_cast<int>(Level::kInfo)};
  std::atomic<bool> configured{false};
  int fd = STDERR_FILENO;
  int terminal_override = -1;  // -1: ask the terminal ioctl
};

// Built on first use, so every caller shares one instance whatever the order of static
// initialisation.
State& state() {
  static auto* s = new State();  // never destroyed: fatal exits skip destructors anyway
  return *s;
}

// TCGETS succeeds only on a terminal device; a pipe, a regular file or a closed descriptor all
// count as not a terminal.
bool IsTerminal(int fd) {
  struct termios t {};
  return ioctl(fd, TCGETS, &t) == 0;
}

bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// A value made only of bare characters stays unquoted: level=info, but a message with a space goes
// through text::Quote. An empty value passes the loop and comes out empty, as in "msg=".
std::string KeyValue(std::string_view value) {
  for (unsigned char c : value) {
    if (!IsBareChar(c)) return text::Quote(value);
  }
  return std::string(value);
}

// The offset is in seconds east of UTC, and any leftover seconds are dropped: -18000 gives
// "-05:00", 19800 gives "+05:30", and 0 gives "Z".
std::string Rfc3339(const std::tm& t, long offset) {
  std::array<char, 64> buf{};
  (void)std::snprintf(buf.data(), buf.size(), "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                      t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string out = buf.data();
  if (offset == 0) return out + "Z";
  const char sign = offset < 0 ? '-' : '+';
  const long abs_offset = offset < 0 ? -offset : offset;
  (void)std::snprintf(buf.data(), buf.size(), "%c%02ld:%02ld", sign, abs_offset / 3600,
                      (abs_offset / 60) % 60);
  return out + buf.data();
}

void WriteLine(const std::string& line) {
  int err = 0;
  // A failed write is reported straight to standard error with fixed wording, whichever descriptor
  // was configured.
  if (!fileio::WriteAll(state().fd, line, &err)) {
    const std::string report = "Failed to write to log, write /dev/stderr: " + text::ErrnoText(err) + "\n";
    fileio::WriteAll(STDERR_FILENO, report);
  }
}

// Messages carry text from the network and from host files (reasons, reason
// phrases, locations, ids): what a terminal would act on is escaped, so no
// server can move the cursor or retitle the administrator's window. The
// key=value form quotes the whole message itself.
std::string RenderLine(int level, std::string_view message) {
  State& s = state();
  if (s.configured.load()) return Formatter{}.Format(level, text::EscapeControls(message));
  // The test override, 1 or 0, wins; at -1 the ioctl is asked again on every line.
  const bool terminal = s.terminal_override >= 0 ? s.terminal_override == 1 : IsTerminal(s.fd);
  if (terminal) {
    const auto elapsed = std::chrono::steady_clock::now() - kStart;
    return DefaultTerminalLine(
        level, text::EscapeControls(message),
        static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return DefaultPlainLine(level, message, local, local.tm_gmtoff);
}

}  // namespace

std::string_view LevelText(int level) {
  static constexpr std::array<std::string_view, 7> kTexts = {"panic", "fatal", "error", "warning",
                                                             "info",  "debug", "trace"};
  // For example 7 or -1 gives "unknown" rather than reading outside the table.
  if (level < 0 || level >= static_cast<int>(kTexts.size())) return "unknown";
  return kTexts[static_cast<std::size_t>(level)];
}

std::string Formatter::Format(int level, std::string_view message) const {
  std::string line = "[";
  line += LevelText(level);
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

std::string DefaultPlainLine(int level, std::string_view message, const std::tm& local_time,
                             long utc_offset_seconds) {
  std::string line = "time=" + KeyValue(Rfc3339(local_time, utc_offset_seconds));
  line += " level=" + KeyValue(LevelText(level));
  line += " msg=" + KeyValue(message);
  line += '\n';
  return line;
}

std::string DefaultTerminalLine(int level, std::string_view message, long elapsed_seconds) {
  std::string upper;
  // This assumes lowercase ASCII level text and keeps at most four letters: "warning" becomes
  // "WARN", "info" becomes "INFO", "unknown" becomes "UNKN".
  for (char c : LevelText(level).substr(0, 4)) upper += static_cast<char>(c - 'a' + 'A');
  std::array<char, 32> secs{};
  (void)std::snprintf(secs.data(), secs.size(), "[%04ld]", elapsed_seconds);
  std::string line = "\x1b[31m" + upper + "\x1b[0m" + secs.data() + " ";
  line += message;
  // Padding counts characters, not bytes.
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < message.size(); pos += text::DecodeRune(message, pos).width) ++chars;
  // A 40-character message gets 4 spaces; one of 44 or more characters gets none.
  if (chars < 44) line.append(44 - chars, ' ');
  line += " \n";
  return line;
}

void InitLogging(bool verbose) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Levels are compared as numbers, and any level above the threshold is dropped: at kDebug (5),
  // debug lines pass but trace (6) does not.
  s.threshold.store(static_cast<int>(verbose ? Level::kDebug : Level::kInfo));
  s.configured.store(true);
}

void Log(Level level, std::string_view message) {
  State& s = state();
  // The threshold is read before the lock, so filtered messages never contend for it.
  if (static_cast<int>(level) > s.threshold.load()) return;
  std::lock_guard lock(s.mutex);
  WriteLine(RenderLine(static_cast<int>(level), message));
}

void Fatal(std::string_view message) {
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    WriteLine(RenderLine(static_cast<int>(Level::kFatal), message));
  }
  // The line has already been written inside the scope above; _exit then skips destructors and
  // exit handlers.
  _exit(1);
}

void SetOutputForTest(int fd, bool terminal) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.fd = fd;
  s.terminal_override = terminal ? 1 : 0;
}

void ResetForTest() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.fd = STDERR_FILENO;
  // Back to -1 so the next line asks the ioctl again.
  s.terminal_override = -1;
  s.configured.store(false);
  s.threshold.store(static_cast<int>(Level::kInfo));
}

}  // namespace orvane::log
