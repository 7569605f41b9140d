#pragma once
// The one console log of the process, on standard error. Until InitLogging it
// writes in its default form (key=value, or coloured on a terminal); after it,
// every line is "[level] message\n". One write per line, under a lock.

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace orvane::log {

enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6
};

// The level's text; numbers outside the table give "unknown".
std::string_view LevelText(int level);

// The installer's line form: "[level] message\n".
struct Formatter {
  std::string Format(int level, std::string_view message) const;
};

// Default line form when standard error is not a terminal:
// time="2006-01-02T15:04:05Z" level=fatal msg="..."
// `utc_offset_seconds` is the local zone's offset at `local_time`.
std::string DefaultPlainLine(int level, std::string_view message, const std::tm& local_time,
                             long utc_offset_seconds);

// Default line form on a terminal: red level cut to four capitals, the whole
// seconds since start, the message padded to 44 characters.
std::string DefaultTerminalLine(int level, std::string_view message, long elapsed_seconds);

// Sets the threshold (debug when verbose, info otherwise), installs Formatter
// and sets the output to standard error.
void InitLogging(bool verbose);

// Writes `message` at `level` if the threshold allows it.
void Log(Level level, std::string_view message);
inline void Info(std::string_view message) { Log(Level::kInfo, message); }
inline void Debug(std::string_view message) { Log(Level::kDebug, message); }

// Writes the fatal line and ends the process with status 1 at once: no
// destructors, no exit handlers.
[[noreturn]] void Fatal(std::string_view message);

// Test hooks: where the lines go and whether that counts as a terminal.
void SetOutputForTest(int fd, bool terminal);
void ResetForTest();

}  // namespace orvane::log
