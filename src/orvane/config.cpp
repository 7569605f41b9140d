/*
 * Builds the process-wide configuration record and decodes the installer's YAML file into it.
 * NewConfigFrom starts a fresh record and sets the platform and build environment. On Linux it
 * reads the file, passes it to DecodeYaml, then fills in the tool paths; on Windows it fills fixed
 * tables instead. DecodeYaml takes the raw bytes through a fixed chain: BOM or UTF-16 to UTF-8,
 * line breaks to LF, a character and indentation check, a %YAML version check, and an event pass
 * enforcing YAML 1.1 scalar rules. Only then does a full load match mapping entries against
 * kFields and decode each by its kind.
 */
#include "orvane/config.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <sstream>
#include <vector>

#include "orvane/build_settings.hpp"
#include "orvane/fileio.hpp"
#include "orvane/paths.hpp"
#include "orvane/text.hpp"

namespace orvane::config {
namespace {

// The holder is allocated once and never deleted, so it is not destroyed at exit; NewConfigFrom
// swaps the record it points to, never the holder itself.
std::unique_ptr<Config>& Instance() {
  static auto* instance = new std::unique_ptr<Config>(std::make_unique<Config>());
  return *instance;
}

enum class FieldKind { kText, kBool, kInt };

// Each entry fills only the member pointer that matches its kind; the other two stay null and are
// never read, since DecodeField chooses the pointer by kind alone.
struct FieldDef {
  std::string_view key;
  FieldKind kind;
  std::string Config::*text = nullptr;
  bool Config::*flag = nullptr;
  std::int64_t Config::*number = nullptr;
};

// Keys are matched case-sensitively against these strings. Positional initialization puts text
// pointers in the third slot, the bool in the fourth and the int64 in the fifth, hence the leading
// nullptrs on threatresponse and sid.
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

// yaml-cpp gives an untagged plain scalar the non-specific tag "?" and a quoted one "!", so this
// is false for a quoted value or any explicitly tagged one.
bool IsPlain(const YAML::Node& node) { return node.Tag() == "?"; }

// Mark lines count from zero; the +1 gives the 1-based line used in every error message.
std::string Where(const YAML::Node& node) { return "line " + std::to_string(node.Mark().line + 1); }

// The YAML 1.1 boolean words.
bool ParseYamlBool(const std::string& s, bool& out) {
  static const std::vector<std::string> kTrue = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                                 "True", "TRUE", "on",  "On",  "ON"};
  static const std::vector<std::string> kFalse = {"n",     "N",     "no",  "No",  "NO", "false",
                                                  "False", "FALSE", "off", "Off", "OFF"};
  if (text::inArray(s, kTrue)) {
    out = true;
    return true;
  }
  if (text::inArray(s, kFalse)) {
    out = false;
    return true;
  }
  // Any spelling not listed, such as "tRue" or "1", leaves out untouched and returns false, and
  // the caller reports an error.
  return false;
}

Status DecodeField(const FieldDef& field, const YAML::Node& value, Config& record) {
  // "!!null ~" is null too (other text under "!!null" was refused earlier).
  if (value.IsNull() || value.Tag() == "tag:yaml.org,2002:null") {
    // A null value resets the field to its empty, false or zero value rather than keeping what the
    // field held before.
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
  // Mappings and sequences are refused for all three kinds of field.
  if (!value.IsScalar()) {
    return Fail("yaml: " + Where(value) + ": cannot unmarshal a " +
                std::string(value.IsMap() ? "mapping" : "sequence") + " into the text field " +
                std::string(field.key));
  }
  const std::string& scalar = value.Scalar();
  switch (field.kind) {
    case FieldKind::kText:
      // Text fields take the scalar as written, whatever its tag or quoting, so "007" keeps its
      // leading zeros.
      record.*field.text = scalar;
      return Ok();
    case FieldKind::kBool: {
      bool b = false;
      // A plain word, or any form with an explicit "!!bool" tag.
      const bool may_be_bool = IsPlain(value) || value.Tag() == "tag:yaml.org,2002:bool";
      // Example: threatresponse: on sets true, threatresponse: !!bool yes sets true, and
      // threatresponse: "on" (quoted, tag "!") is refused.
      if (!may_be_bool || !ParseYamlBool(scalar, b)) {
        return Fail("yaml: " + Where(value) + ": cannot unmarshal " + text::Quote(scalar) + " into bool");
      }
      record.*field.flag = b;
      return Ok();
    }
    case FieldKind::kInt: {
      std::string digits;
      // Underscores are YAML 1.1 digit separators and are dropped first, so 1_000 becomes "1000"
      // and then 1000; a value made only of underscores leaves digits empty and is refused below.
      std::copy_if(scalar.begin(), scalar.end(), std::back_inserter(digits), [](char c) { return c != '_'; });
      std::int64_t n = 0;
      std::string err;
      // Only plain scalars count as numbers: a quoted "42" or an explicit !!int 42 is refused, and
      // the range and syntax check is left to ParseInt64.
      if (!IsPlain(value) || digits.empty() || !text::ParseInt64(digits, n, err)) {
        return Fail("yaml: " + Where(value) + ": cannot unmarshal " + text::Quote(scalar) + " into int64");
      }
      record.*field.number = n;
      return Ok();
    }
  }
  // Reached only if kind holds a value outside the three enumerators.
  return Ok();
}

// Rejects what a YAML reader must not take: invalid UTF-8, control
// characters other than tab, LF and CR, and tabs used as indentation.
Status CheckYamlText(std::string_view yaml) {
  std::size_t line = 1;
  bool line_start = true;
  bool saw_tab_in_indent = false;
  // pos advances by each decoded width. Line counts LF only, which is enough because
  // NormalizeBreaks has already turned every other break into LF.
  for (std::size_t pos = 0; pos < yaml.size();) {
    const text::Rune r = text::DecodeRune(yaml, pos);
    // A bad byte comes back as the error rune with width 1; a U+FFFD really written in the file
    // takes three bytes and passes.
    if (r.width == 1 && r.value == text::kRuneError) {
      return Fail("yaml: invalid UTF-8 at line " + std::to_string(line));
    }
    const char32_t c = r.value;
    // Allowed: tab, LF, CR and NEL (0x85). Refused: every other C0 code, DEL and the rest of the
    // C1 range.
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
        // A tab in the indent is an error only before content, not before a comment: "\t# note"
        // passes while "\tkey: v" fails.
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

// The bytes as UTF-8: a UTF-16 file (LE or BE, told by its byte order mark)
// is converted, and a UTF-8 byte order mark dropped.
Result<std::string> ToUtf8(std::string_view raw) {
  // A UTF-8 byte order mark is only dropped here; the remaining bytes are validated later by
  // CheckYamlText.
  if (raw.substr(0, 3) == "\xef\xbb\xbf") return std::string(raw.substr(3));
  const bool le = raw.substr(0, 2) == "\xff\xfe";
  const bool be = raw.substr(0, 2) == "\xfe\xff";
  if (!le && !be) return std::string(raw);
  raw.remove_prefix(2);
  // After the two-byte mark the units must come out even; a trailing half unit is an error rather
  // than being silently dropped.
  if (raw.size() % 2 != 0) return Fail("yaml: invalid UTF-16: odd number of bytes");
  auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(raw[i]), b = static_cast<unsigned char>(raw[i + 1]);
    return le ? (char32_t{b} << 8 | a) : (char32_t{a} << 8 | b);
  };
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); i += 2) {
    char32_t c = unit(i);
    // i + 3 < size makes sure the next unit's two bytes exist before it is read. Example: units
    // D83D then DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and i skips past the low unit.
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < raw.size()) {
      const char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    // A high unit without a valid low partner, or a low unit on its own, ends up here.
    if (c >= 0xD800 && c <= 0xDFFF) return Fail("yaml: invalid UTF-16: unpaired surrogate");
    text::AppendRune(out, c);
  }
  return out;
}

// YAML 1.1 line breaks (CRLF, a lone CR, NEL, LINE SEPARATOR, PARAGRAPH
// SEPARATOR) as the LF that the YAML 1.2 reader knows.
std::string NormalizeBreaks(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    // A CR followed by LF becomes one LF, so "a\r\nb" and "a\rb" both come out as "a\nb".
    if (c == '\r') {
      out += '\n';
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else if (in.compare(i, 2, "\xc2\x85") == 0) {
      out += '\n';
      i += 1;
    } else if (in.compare(i, 3, "\xe2\x80\xa8") == 0 || in.compare(i, 3, "\xe2\x80\xa9") == 0) {
      out += '\n';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Only "%YAML 1.1" is a version this file may declare.
Status CheckDirectives(std::string_view yaml) {
  std::size_t pos = 0;
  while (pos < yaml.size()) {
    // A last line without LF ends at the text's end; pos then passes size and the loop stops.
    const std::size_t end = std::min(yaml.find('\n', pos), yaml.size());
    const std::string_view line = yaml.substr(pos, end - pos);
    pos = end + 1;
    const auto first = line.find_first_not_of(" \t");
    // Blank and comment lines before the document are skipped.
    if (first == std::string_view::npos || line[first] == '#') continue;
    // A directive must start in column 0; the first other line means the document has begun, and
    // any later % line is not looked at.
    if (line[0] != '%') return Ok();  // the document has begun
    // Other directives such as %TAG are not checked.
    if (line.substr(0, 6) != "%YAML " && line.substr(0, 6) != "%YAML\t") continue;
    // Example: "%YAML   1.1 # c" yields "1.1" once leading blanks are dropped and the text is cut
    // at the next blank; "%YAML 1.2" is refused.
    std::string_view version = line.substr(6);
    version.remove_prefix(std::min(version.find_first_not_of(" \t"), version.size()));
    version = version.substr(0, version.find_first_of(" \t"));
    if (version != "1.1") return Fail("yaml: unsupported YAML version: " + std::string(version));
  }
  return Ok();
}

// The spellings accepted under an explicit !!null tag; the empty string covers "!!null" with
// nothing after it.
bool IsNullWord(const std::string& s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// What YAML 1.1 refuses in scalars that the YAML 1.2 reader takes: the
// escape "\/" in double-quoted text, and "!!null" on text that is not null.
// Walks the events of the first document, so aliases are never expanded.
class ScalarRules final : public YAML::EventHandler {
 public:
  explicit ScalarRules(std::string_view yaml) : yaml_(yaml) {}
  // Holds the first broken rule, or stays empty; DecodeYaml reads it after the event pass.
  std::string error;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t,
                const std::string& value) override {
    // Once an error is set, later scalars are ignored, so the first one in document order is
    // reported.
    if (!error.empty()) return;
    if (tag == "tag:yaml.org,2002:null" && !IsNullWord(value)) {
      error = "yaml: line " + std::to_string(mark.line + 1) + ": cannot decode " + text::Quote(value) +
              " as a !!null";
    } else if (value.find('/') != std::string::npos && HasSlashEscape(mark)) {
      error = "yaml: line " + std::to_string(mark.line + 1) + ": found unknown escape character \"/\"";
    }
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
  }
  void OnMapEnd() override {}

 private:
  // Whether the scalar at `mark` is double-quoted text holding "\/".
  bool HasSlashEscape(const YAML::Mark& mark) const {
    // A negative position means the mark carries no location, so there is nothing to scan.
    if (mark.pos < 0) return false;
    auto i = static_cast<std::size_t>(mark.pos);
    // Past a tag or an anchor in front of the scalar.
    while (i < yaml_.size() && (yaml_[i] == '!' || yaml_[i] == '&')) {
      while (i < yaml_.size() && yaml_[i] != ' ' && yaml_[i] != '\t' && yaml_[i] != '\n') ++i;
      while (i < yaml_.size() && (yaml_[i] == ' ' || yaml_[i] == '\t' || yaml_[i] == '\n')) ++i;
    }
    // Plain, single-quoted and block scalars cannot hold escapes, so only a scalar starting with a
    // double quote is scanned.
    if (i >= yaml_.size() || yaml_[i] != '"') return false;
    // Each backslash skips the character after it, so an escaped quote does not end the scan and
    // an escaped backslash followed by '/' is not taken for the escape.
    for (++i; i < yaml_.size() && yaml_[i] != '"'; ++i) {
      if (yaml_[i] != '\\') continue;
      if (i + 1 < yaml_.size() && yaml_[i + 1] == '/') return true;
      ++i;  // the escaped character, whatever it is
    }
    return false;
  }
  std::string_view yaml_;
};

}  // namespace

// Instance starts with a default record, so this is usable before NewConfig; a reference taken
// earlier is no longer valid once NewConfigFrom replaces the record.
Config& Current() { return *Instance(); }

// Every pre-check runs on the normalized UTF-8 text, so the line numbers in their errors count
// LF-separated lines of that text.
Status DecodeYaml(std::string_view raw, Config& record) {
  auto utf8 = ToUtf8(raw);
  if (!utf8) return utf8.error();
  const std::string yaml = NormalizeBreaks(utf8.value());
  if (Status checked = CheckYamlText(yaml); !checked) return checked;
  if (Status checked = CheckDirectives(yaml); !checked) return checked;
  YAML::Node root;
  try {
    // A separate parse feeds ScalarRules before YAML::Load builds the tree from the same text, so
    // a rule failure is reported before any tree exists.
    std::istringstream events_in(yaml);
    YAML::Parser parser(events_in);
    ScalarRules rules(yaml);
    parser.HandleNextDocument(rules);
    if (!rules.error.empty()) return Fail(rules.error);
    root = YAML::Load(yaml);
  } catch (const std::exception& e) {
    // yaml-cpp reports syntax errors by throwing; they become a status prefixed with "yaml: ".
    return Fail(std::string("yaml: ") + e.what());
  }
  if (!root.IsDefined() || root.IsNull()) return Ok();
  if (!root.IsMap()) return Fail("yaml: the document is not a mapping");
  try {
    for (const auto& pair : root) {
      // A non-scalar key cannot match any field name and is skipped without error.
      if (!pair.first.IsScalar()) continue;
      const std::string& key = pair.first.Scalar();
      for (const FieldDef& field : kFields) {
        if (field.key != key) continue;
        // Fields written before a failing one stay set in record; the caller gets only the first
        // error.
        if (Status s = DecodeField(field, pair.second, record); !s) return s;
      }
    }
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
  return Ok();
}

Status NewConfig(std::string_view root) {
  // The file path is root followed by the fixed config file path, and the platform is always linux
  // here.
  return NewConfigFrom(std::string(root) + std::string(paths::kConfigFile), "linux", root);
}

Status NewConfigFrom(std::string_view config_path, std::string_view platform, std::string_view root) {
  // The record is replaced before anything can fail, so no value from an earlier call survives,
  // even when this call returns an error.
  Instance() = std::make_unique<Config>();
  Config& c = Current();
  c.Os = platform;
  // On Linux the file's environment key may override this default; on Windows no file is read, so
  // the build default alone picks the endpoints.
  c.Environment = build::kDefaultEnvironment;

  static const std::vector<std::string> kSupported = {"linux", "windows"};
  // Checked after Os is set, so the fresh record keeps the refused platform name.
  if (!text::inArray(c.Os, kSupported)) return Fail("Unsupported platform provided: " + c.Os);

  if (c.Os == "linux") {
    auto contents = fileio::ReadWholeFile(std::string(config_path), kMaxConfigBytes);
    if (!contents) return contents.error();
    if (Status s = DecodeYaml(contents.value(), c); !s) return s;
    // These three assignments run after decoding, so any operatingsystem, wazuhmanagerbinlocation
    // or wazuhagentbin keys in the file are overwritten.
    c.OperatingSystem = "Linux";
    c.WazuhManagerBinLocation = std::string(root) + std::string(paths::kManageAgents);
    c.WazuhAgentBin = std::string(root) + std::string(paths::kOssecControl);
  }

  if (c.Os == "windows") {
    // Only "dev" and "production" have endpoint tables; any other build environment is an error.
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
    c.InstallerLocation = R"(C:\Windows\Temp\wazuh-agent.msi)";
    c.WazuhDownload =
        "https://" + std::string(build::kWazuhDownloadHost) + "/3.x/windows/wazuh-agent-3.11.4-1.msi";
    c.OperatingSystem = "Windows";
    c.WazuhConfigPath = R"(C:\Program Files (x86)\ossec-agent\ossec.conf)";
    c.WazuhManageAgentsExe = R"(C:\Program Files (x86)\ossec-agent\manage_agents.exe)";
    c.RestartOssecCmd = R"(C:\Program Files (x86)\ossec-agent\active-response\bin\restart-ossec.cmd)";
  }

  // On Linux both endpoints come only from the file's api_url and log_url keys; on Windows they
  // come from the tables above.
  if (c.ApiUrl.empty()) return Fail("Missing API Url");
  if (c.LogUrl.empty()) return Fail("Missing Log Url");
  return Ok();
}

}  // namespace orvane::config
