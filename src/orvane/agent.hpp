#pragma once
// The Wazuh agent on the host: its configuration file, rendered from the
// template, and the runs of manage_agents and ossec-control.

#include <cstddef>
#include <string>
#include <string_view>

#include "orvane/process.hpp"
#include "orvane/result.hpp"

namespace orvane::agent {

// Replaces the file at Config's WazuhConfigPath with the rendered template
// (replaceConfigFile). The template is rendered first: when it cannot be
// read, nothing on disk is touched.
// The template is /opt/orvane/templates/wazuh/agent.conf under `root` (none
// in the installer).
Status AddConfig(std::string_view root = "");
Status AddConfigWithTemplate(const std::string& template_path);

// Puts `content` at `path` without ever leaving a half-written file there:
// written and synced to a new file beside it, which then takes the path in
// one rename. On failure the old entry is untouched and nothing is left
// behind. An empty directory at the path is removed; a symbolic link to
// nothing has its target created, as there is no old file to keep.
Status replaceConfigFile(const std::string& path, std::string_view content);

// The agent runs what its configuration names as root: the file is created
// 0644 less the umask, never writable by the group or by others.
inline constexpr unsigned kConfigFileMode = 0644;
// A template is a page of XML; one past this size is refused, not read.
inline constexpr std::size_t kMaxTemplateBytes = 1u << 20;
inline constexpr std::size_t kMaxClientKeysBytes = 1u << 20;

Status createConfigFile(const std::string& path);
Status writeConfigFile(const std::string& path, std::string_view content);

// The template with WAZUH_HOST, then WAZUH_PORT, replaced by Config's LogUrl
// and LogPort; an error when the template cannot be read.
Result<std::string> GetConfigFile(const std::string& template_path);

// Renders template bytes: two non-overlapping passes, host first.
std::string RenderTemplate(std::string_view tmpl, std::string_view host, std::string_view port);

// Wazuh 4.2 renamed ossec-control to wazuh-control (same arguments).
inline constexpr std::string_view kRenamedAgentControl = "wazuh-control";
// The tool to run for `configured`: itself, unless it does not exist and
// wazuh-control exists beside it.
std::string AgentControlPath(const std::string& configured);

// Imports the linking key: manage_agents -i KEY through `runner`, answering
// "y", then checks that client.keys holds the key's agent.
Status LinkAgent(process::Runner& runner, const std::string& linking_key);

// client.keys of the Wazuh tree that holds `manage_agents`:
// /var/ossec/bin/manage_agents -> /var/ossec/etc/client.keys.
std::string ClientKeysPath(const std::string& manage_agents);
// The line manage_agents writes for a linking key, and its agent ID. The key
// is decoded as the tool decodes it (text::DecodeBase64Lenient, up to the
// first NUL byte); like the tool, a line needs three spaces (ID NAME IP KEY,
// empty fields allowed).
struct KeyLine {
  std::string line;
  std::string agent_id;
};
Result<KeyLine> DecodeLinkingKey(std::string_view key);
// Whether client.keys text holds `key` as an entry the agent uses: the exact
// line, not skipped as a comment (a line that begins with "#" or a space) and
// not a removed agent (a name that begins with "!" or "#").
enum class KeyEntry { kActive, kSkipped, kOtherKey, kMissing };
KeyEntry FindKeyEntry(std::string_view keys, const KeyLine& key);
// Whether the key of `linking_key` is an active entry of `client_keys`; the
// reason names the agent ID, never the secret.
Status CheckKeyImported(const std::string& client_keys, std::string_view linking_key);
// ossec-control start / restart through `runner`, output collected and
// dropped.
Status StartAgent(process::Runner& runner);
Status RestartAgent(process::Runner& runner);

// The agent's packages install its systemd unit without enabling it, and the
// control tool starts the daemons outside systemd: without this the agent
// does not come back after a reboot. Where systemd is the init and the unit
// is installed (not masked) but not enabled, `systemctl enable` it (not
// --now: the agent runs already). Ok also when there is nothing to do; the
// error says why enabling failed. Fixed paths under `root` (none in the
// installer).
Status EnableAtBoot(process::Runner& runner, std::string_view root = "");

}  // namespace orvane::agent
