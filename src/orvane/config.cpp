#include "orvane/config.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <vector>

#include "orvane/build_settings.hpp"
#include "orvane/cli.hpp"
#include "orvane/fileio.hpp"
#include "orvane/paths.hpp"
#include "orvane/text.hpp"

namespace orvane::config {
namespace {

std::unique_ptr<Config>& Instance() {
  static auto* instance = new std::unique_ptr<Config>(std::make_unique<Config>());
  return *instance;
}

enum class FieldKind { kText, kBool, kInt };

struct FieldDef {
  std::string_view key;
  FieldKind kind;
  std::string Config::*text = nullptr;
  bool Config::*flag = nullptr;
  std::int64_t Config::*number = nullptr;
};

const FieldDef kFields[] = {
    {"api_url", FieldKind::kText, &Config::ApiUrl},
    {"log_port", FieldKind::kText, &Config::LogPort},
    {"log_url", FieldKind::kText, &Config::LogUrl},
    {"environment", FieldKind::kText, &Config::Environment},
    {"wazuh_config_path", FieldKind::kText, &Config::WazuhConfigPath},
    {"apitoken", FieldKind::kText, &Config::ApiToken},
    {"operatingsystem", FieldKind::kText, &Config::OperatingSystem},
    {"hostingtype", FieldKind::kText, &Config::HostingType},
    {"threatresponse", FieldKind::kBool, nullptr, &Config::ThreatResponse},
    {"friendlyname", FieldKind::kText, &Config::FriendlyName},
    {"distro", FieldKind::kText, &Config::Distro},
    {"hardwareid", FieldKind::kText, &Config::HardwareId},
    {"hostname", FieldKind::kText, &Config::Hostname},
    {"wazuhmanagerbinlocation", FieldKind::kText, &Config::WazuhManagerBinLocation},
    {"wazuhagentbin", FieldKind::kText, &Config::WazuhAgentBin},
    {"sid", FieldKind::kInt, nullptr, nullptr, &Config::Sid},
    {"os", FieldKind::kText, &Config::Os},
    {"installerlocation", FieldKind::kText, &Config::InstallerLocation},
    {"wazuhdownload", FieldKind::kText, &Config::WazuhDownload},
    {"wazuhmanageagentsexe", FieldKind::kText, &Config::WazuhManageAgentsExe},
    {"restartosseccmd", FieldKind::kText, &Config::RestartOssecCmd},
};

bool IsPlain(const YAML::Node& node) { return node.Tag() == "?"; }

std::string Where(const YAML::Node& node) { return "line " + std::to_string(node.Mark().line + 1); }

// The YAML 1.1 boolean words.
bool ParseYamlBool(const std::string& s, bool& out) {
  static const std::vector<std::string> kTrue = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                                 "True", "TRUE", "on",  "On",  "ON"};
  static const std::vector<std::string> kFalse = {"n",     "N",     "no",  "No",  "NO", "false",
                                                  "False", "FALSE", "off", "Off", "OFF"};
  if (cli::inArray(s, kTrue)) {
    out = true;
    return true;
  }
  if (cli::inArray(s, kFalse)) {
    out = false;
    return true;
  }
  return false;
}

Status DecodeField(const FieldDef& field, const YAML::Node& value, Config& record) {
  if (value.IsNull()) {
    switch (field.kind) {
      case FieldKind::kText:
        record.*field.text = "";
        break;
      case FieldKind::kBool:
        record.*field.flag = false;
        break;
      case FieldKind::kInt:
        record.*field.number = 0;
        break;
    }
    return Ok();
  }
  if (!value.IsScalar()) {
    return Fail("yaml: " + Where(value) + ": cannot unmarshal a " +
                std::string(value.IsMap() ? "mapping" : "sequence") + " into the text field " +
                std::string(field.key));
  }
  const std::string& scalar = value.Scalar();
  switch (field.kind) {
    case FieldKind::kText:
      record.*field.text = scalar;
      return Ok();
    case FieldKind::kBool: {
      bool b = false;
      if (!IsPlain(value) || !ParseYamlBool(scalar, b)) {
        return Fail("yaml: " + Where(value) + ": cannot unmarshal " + text::Quote(scalar) + " into bool");
      }
      record.*field.flag = b;
      return Ok();
    }
    case FieldKind::kInt: {
      std::string digits;
      std::copy_if(scalar.begin(), scalar.end(), std::back_inserter(digits), [](char c) { return c != '_'; });
      std::int64_t n = 0;
      std::string err;
      if (!IsPlain(value) || digits.empty() || !cli::ParseInt64(digits, n, err)) {
        return Fail("yaml: " + Where(value) + ": cannot unmarshal " + text::Quote(scalar) + " into int64");
      }
      record.*field.number = n;
      return Ok();
    }
  }
  return Ok();
}

// Rejects what a YAML reader must not take: invalid UTF-8, control
// characters other than tab, LF and CR, and tabs used as indentation.
Status CheckYamlText(std::string_view yaml) {
  std::size_t line = 1;
  bool line_start = true;
  bool saw_tab_in_indent = false;
  for (std::size_t pos = 0; pos < yaml.size();) {
    const text::Rune r = text::DecodeRune(yaml, pos);
    if (r.width == 1 && r.value == text::kRuneError) {
      return Fail("yaml: invalid UTF-8 at line " + std::to_string(line));
    }
    const char32_t c = r.value;
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F ||
        (c >= 0x80 && c <= 0x9F && c != 0x85)) {
      return Fail("yaml: control characters are not allowed (line " + std::to_string(line) + ")");
    }
    if (c == '\n') {
      ++line;
      line_start = true;
      saw_tab_in_indent = false;
    } else if (line_start) {
      if (c == '\t') {
        saw_tab_in_indent = true;
      } else if (c != ' ' && c != '\r') {
        if (saw_tab_in_indent && c != '#') {
          return Fail("yaml: line " + std::to_string(line) + ": found a tab character used as indentation");
        }
        line_start = false;
      }
    }
    pos += r.width;
  }
  return Ok();
}

}  // namespace

Config& Current() { return *Instance(); }

Status DecodeYaml(std::string_view yaml, Config& record) {
  if (Status checked = CheckYamlText(yaml); !checked) return checked;
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
  if (!root.IsDefined() || root.IsNull()) return Ok();
  if (!root.IsMap()) return Fail("yaml: the document is not a mapping");
  try {
    for (const auto& pair : root) {
      if (!pair.first.IsScalar()) continue;
      const std::string& key = pair.first.Scalar();
      for (const FieldDef& field : kFields) {
        if (field.key != key) continue;
        if (Status s = DecodeField(field, pair.second, record); !s) return s;
      }
    }
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
  return Ok();
}

Status NewConfig() { return NewConfigFrom(paths::kConfigFile); }

Status NewConfigFrom(std::string_view config_path, std::string_view platform) {
  Instance() = std::make_unique<Config>();
  Config& c = Current();
  c.Os = platform;
  c.Environment = build::kDefaultEnvironment;

  static const std::vector<std::string> kSupported = {"linux", "windows"};
  if (!cli::inArray(c.Os, kSupported)) return Fail("Unsupported platform provided: " + c.Os);

  if (c.Os == "linux") {
    auto contents = fileio::ReadWholeFile(std::string(config_path));
    if (!contents) return contents.error();
    if (Status s = DecodeYaml(contents.value(), c); !s) return s;
    c.OperatingSystem = "Linux";
    c.WazuhManagerBinLocation = paths::kManageAgents;
    c.WazuhAgentBin = paths::kOssecControl;
  }

  if (c.Os == "windows") {
    if (c.Environment == "dev") {
      c.ApiUrl = "https://" + std::string(build::kWindowsDevApiHost) + "/";
      c.LogUrl = build::kWindowsDevLogHost;
    } else if (c.Environment == "production") {
      c.ApiUrl = "https://" + std::string(build::kWindowsProdApiHost) + "/orvane/";
      c.LogUrl = build::kWindowsProdLogHost;
    } else {
      return Fail("Failed to load the correct config for the envronment");
    }
    c.LogPort = "443";
    c.InstallerLocation = "C:\\Windows\\Temp\\wazuh-agent.msi";
    c.WazuhDownload =
        "https://" + std::string(build::kWazuhDownloadHost) + "/3.x/windows/wazuh-agent-3.11.4-1.msi";
    c.OperatingSystem = "Windows";
    c.WazuhConfigPath = "C:\\Program Files (x86)\\ossec-agent\\ossec.conf";
    c.WazuhManageAgentsExe = "C:\\Program Files (x86)\\ossec-agent\\manage_agents.exe";
    c.RestartOssecCmd = "C:\\Program Files (x86)\\ossec-agent\\active-response\\bin\\restart-ossec.cmd";
  }

  if (c.ApiUrl.empty()) return Fail("Missing API Url");
  if (c.LogUrl.empty()) return Fail("Missing Log Url");
  return Ok();
}

}  // namespace orvane::config
