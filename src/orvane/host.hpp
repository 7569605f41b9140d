#pragma once
// Host facts: the os-release reader, the distribution class, the host name
// and the hardware id.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/result.hpp"

namespace orvane::host {

using ReleaseMap = std::map<std::string, std::string>;

// The longest line (without its newline) that the reader accepts.
inline constexpr std::size_t kMaxLineBytes = 65535;

struct KeyValue {
  std::string key;
  std::string value;
};

// One os-release line to key and value: comments, "=" split, space trimming,
// quote removal and the four unescaping passes. Pure.
Result<KeyValue> osParseLine(std::string_view line);

// Reads os-release bytes as they come: lines split at LF (a CR before it
// dropped), each through osParseLine, later keys winning. A line over
// kMaxLineBytes makes the whole input unreadable.
class OsReleaseParser {
 public:
  Status Feed(std::string_view bytes);
  ReleaseMap Finish();

 private:
  void FinishLine();
  std::string current_;
  ReleaseMap map_;
};

// The release map of os-release bytes. Pure.
Result<ReleaseMap> osParseText(std::string_view bytes);

// The release map of one file, read in pieces: memory stays bounded by the
// map, not the file.
Result<ReleaseMap> osReadFile(const std::string& path);

// The map of /etc/os-release, else that of /usr/lib/os-release; `root` is
// prepended to both paths.
Result<ReleaseMap> osRead(std::string_view root = "");

// Sets Config's Distro from the os-release "ID" ("centos" or "ubuntu").
Status ProcessOsConfig(std::string_view root = "");

// The kernel's node name, unchanged.
Result<std::string> getHostname();

// A machine id file is 33 bytes; one past this size (or not a regular file,
// such as a link to /dev/zero) is unreadable, so the next source is tried.
inline constexpr std::size_t kMaxMachineIdBytes = 64u << 10;

// The machine id: /var/lib/dbus/machine-id, else /etc/machine-id, trimmed.
Result<std::string> generateHwID(std::string_view root = "");

// The machine id trimming rule: line feeds, then white space (Unicode spaces
// included) at both ends.
std::string TrimMachineId(std::string_view raw);

}  // namespace orvane::host
