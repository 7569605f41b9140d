/*
 * Reads host facts for the installer: the OS release file, the host name and the machine id.
 * Release text is split into lines by OsReleaseParser, which keeps a partial line across Feed
 * calls so that osReadFile can hand it fixed-size chunks. Each finished line goes through
 * osParseLine, and good key=value pairs land in a map, later keys overwriting earlier ones.
 * ProcessOsConfig writes the distribution family into the process-wide config record, so it must
 * run after NewConfig, which would otherwise replace the record and drop Distro. generateHwID
 * reads a machine-id file, falls back to a second path, and trims the result.
 */
#include "orvane/host.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "orvane/config.hpp"
#include "orvane/fileio.hpp"
#include "orvane/log.hpp"
#include "orvane/paths.hpp"
#include "orvane/text.hpp"

namespace orvane::host {
namespace {

using fileio::Fd;

// Only ASCII spaces are trimmed; tabs around a key or value stay.
std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// True for the Unicode white space characters, including NEL, the no-break spaces and the
// 0x2000–0x200A range.
bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

Result<KeyValue> osParseLine(std::string_view line) {
  // These failures only mark a line to skip; FinishLine drops them without logging.
  if (line.empty()) return Fail("Skipping: zero-length");
  // Only a '#' in the first column marks a comment; an indented one is parsed like any other line.
  if (line[0] == '#') return Fail("Skipping: comment");
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return Fail("Can not extract key=value");
  const std::string key(TrimSpaces(line.substr(0, eq)));
  std::string value(TrimSpaces(line.substr(eq + 1)));

  // Quotes are stripped only when the value holds a double quote and starts and ends with the same
  // quote character: NAME="Ubuntu" gives Ubuntu, while 'x' with no double quote keeps its quotes.
  if (value.find('"') != std::string::npos && value.front() == value.back() &&
      (value.front() == '"' || value.front() == '\'')) {
    if (!value.empty() && value.front() == '\'') value.erase(0, 1);
    if (!value.empty() && value.front() == '"') value.erase(0, 1);
    if (!value.empty() && value.back() == '\'') value.pop_back();
    if (!value.empty() && value.back() == '"') value.pop_back();
  }
  // Backslash escapes are undone after the quotes are stripped, in this order, so VERSION="1
  // \"LTS\"" gives 1 "LTS".
  value = text::ReplaceAll(value, "\\\"", "\"");
  value = text::ReplaceAll(value, "\\$", "$");
  value = text::ReplaceAll(value, "\\\\", "\\");
  value = text::ReplaceAll(value, "\\`", "`");
  return KeyValue{key, value};
}

Status OsReleaseParser::Feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (c == '\n') {
      FinishLine();
      continue;
    }
    // The carriage return before a newline counts toward the limit.
    if (current_.size() >= kMaxLineBytes) return Fail("bufio.Scanner: token too long");
    current_ += c;
  }
  return Ok();
}

ReleaseMap OsReleaseParser::Finish() {
  // A last line without a newline is still parsed; the map is then moved out, leaving the parser's
  // own copy unspecified.
  if (!current_.empty()) FinishLine();
  return std::move(map_);
}

void OsReleaseParser::FinishLine() {
  // One trailing CR is dropped, so CRLF files parse like LF ones.
  if (!current_.empty() && current_.back() == '\r') current_.pop_back();
  // Lines that osParseLine refuses are dropped; a repeated key replaces the earlier value.
  if (auto kv = osParseLine(current_); kv) map_[kv.value().key] = std::move(kv.value().value);
  current_.clear();
}

Result<ReleaseMap> osParseText(std::string_view bytes) {
  OsReleaseParser parser;
  if (Status s = parser.Feed(bytes); !s) return s.error();
  return parser.Finish();
}

Result<ReleaseMap> osReadFile(const std::string& path) {
  // Fd closes the descriptor on every return below.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail("open " + path + ": " + text::ErrnoText(errno));
  // Read in pieces and parsed as it comes: only the map is kept, whatever the
  // size of the file.
  OsReleaseParser parser;
  std::array<char, 65536> buf{};
  while (true) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("read " + path + ": " + text::ErrnoText(errno));
    }
    if (n == 0) break;
    if (Status s = parser.Feed(std::string_view(buf.data(), static_cast<std::size_t>(n))); !s)
      return s.error();
  }
  return parser.Finish();
}

Result<ReleaseMap> osRead(std::string_view root) {
  // The fallback is tried on any failure of the first file, including a line that is too long, not
  // only when the file is missing.
  auto first = osReadFile(std::string(root) + std::string(paths::kOsRelease));
  if (first) return first;
  return osReadFile(std::string(root) + std::string(paths::kOsReleaseFallback));
}

Status ProcessOsConfig(std::string_view root) {
  auto release = osRead(root);
  // The read error is only logged at debug level; the caller sees a fixed message.
  if (!release) {
    log::Debug("Failed to read OS release information: " + release.error().message);
    return Fail("Failed to load the OS information");
  }
  const ReleaseMap& map = release.value();
  // A missing key reads as empty, so an unsupported OS with no NAME gives "Unsupported OS: " with
  // nothing after it.
  const auto lookup = [&](const std::string& key) {
    const auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
  };
  // Only the exact IDs centos and ubuntu are accepted; IDs such as "rhel" or "debian" fail.
  const std::string id = lookup("ID");
  if (id == "centos") {
    config::Current().Distro = "RHEL-CentOS";
    return Ok();
  }
  if (id == "ubuntu") {
    config::Current().Distro = "ubuntu-debian";
    return Ok();
  }
  return Fail("Unsupported OS: " + lookup("NAME"));
}

Result<std::string> getHostname() {
  struct utsname names {};
  if (::uname(&names) != 0) return Fail("Failed to get the Hostname");
  return std::string(names.nodename);
}

std::string TrimMachineId(std::string_view raw) {
  while (!raw.empty() && raw.front() == '\n') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
  // Leading white space, one character at a time.
  while (!raw.empty()) {
    const text::Rune r = text::DecodeRune(raw, 0);
    // Stops at the first byte that is not valid UTF-8, as well as at the first non-space
    // character.
    if (r.width == 1 && r.value == text::kRuneError) break;
    if (!IsUnicodeSpace(r.value)) break;
    raw.remove_prefix(r.width);
  }
  // Trailing white space: step back over one UTF-8 sequence at a time.
  while (!raw.empty()) {
    // start walks back over at most three continuation bytes to reach the lead byte of the last
    // sequence.
    std::size_t start = raw.size() - 1;
    while (start > 0 && raw.size() - start < 4 && (static_cast<unsigned char>(raw[start]) & 0xC0) == 0x80)
      --start;
    const text::Rune r = text::DecodeRune(raw, start);
    // If the decoded sequence does not end exactly at the end of the text, the tail is malformed
    // and trimming stops. Example: "abc" followed by a two-byte no-break space decodes at index 3
    // with width 2; 3 + 2 = 5, so it is removed and "abc" is left.
    if (start + r.width != raw.size() || (r.width == 1 && r.value == text::kRuneError)) break;
    if (!IsUnicodeSpace(r.value)) break;
    raw.remove_suffix(r.width);
  }
  return std::string(raw);
}

Result<std::string> generateHwID(std::string_view root) {
  // The two machine-id paths are tried in order, each capped at kMaxMachineIdBytes; the second
  // read replaces the first one's error.
  auto id = fileio::ReadWholeFile(std::string(root) + std::string(paths::kDbusMachineId), kMaxMachineIdBytes);
  if (!id) id = fileio::ReadWholeFile(std::string(root) + std::string(paths::kMachineId), kMaxMachineIdBytes);
  // Both read errors are discarded in favour of one fixed message.
  if (!id) return Fail("Unable to generate a HardwareID");
  return TrimMachineId(id.value());
}

}  // namespace orvane::host
