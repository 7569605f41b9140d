#pragma once
// The installer's one configuration record, its build defaults, the YAML file
// and the platform tables.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvane/result.hpp"

namespace orvane::config {

struct Config {
  std::string ApiUrl;
  std::string LogPort;
  std::string LogUrl;
  std::string Environment;
  std::string WazuhConfigPath;
  std::string ApiToken;
  std::string OperatingSystem;
  std::string HostingType;
  bool ThreatResponse = false;
  std::string FriendlyName;
  std::string Distro;
  std::string HardwareId;
  std::string Hostname;
  std::string WazuhManagerBinLocation;
  std::string WazuhAgentBin;
  std::int64_t Sid = 0;
  std::string Os;
  std::string InstallerLocation;
  std::string WazuhDownload;
  std::string WazuhManageAgentsExe;
  std::string RestartOssecCmd;
};

// orvane.yml holds a few settings; a file past this size is refused rather
// than read into memory.
inline constexpr std::size_t kMaxConfigBytes = 1u << 20;

// The process-wide record. NewConfig replaces it with a fresh one.
Config& Current();

// Builds the process-wide record from the build defaults, /opt/orvane/orvane.yml
// and the platform tables, and checks that both endpoints are known. `root`
// is put before the fixed paths (the file and the Wazuh tools); the installer
// passes none.
Status NewConfig(std::string_view root = "");

// NewConfig reading its file from `config_path` and taking the build's
// platform name from `platform` (tests use other values); `root` goes before
// the Wazuh tools' paths.
Status NewConfigFrom(std::string_view config_path, std::string_view platform = "linux",
                     std::string_view root = "");

// Decodes one YAML text into `record` by the file's rules: keys matched
// exactly, unknown keys ignored, the later of two equal keys wins, text fields
// take scalars as written, `threatresponse` a YAML boolean, `sid` a YAML
// integer. An empty, comment-only or null document changes nothing.
Status DecodeYaml(std::string_view yaml, Config& record);

}  // namespace orvane::config
