#pragma once
// Every fixed host path the installer touches, named once. The shipped binary
// always uses these; tests reach them through a root prefix or a private
// mount namespace.
#include <string_view>

namespace orvane::paths {
inline constexpr std::string_view kConfigFile = "/opt/orvane/orvane.yml";
inline constexpr std::string_view kAgentTemplate = "/opt/orvane/templates/wazuh/agent.conf";
inline constexpr std::string_view kOsRelease = "/etc/os-release";
inline constexpr std::string_view kOsReleaseFallback = "/usr/lib/os-release";
inline constexpr std::string_view kDbusMachineId = "/var/lib/dbus/machine-id";
inline constexpr std::string_view kMachineId = "/etc/machine-id";
inline constexpr std::string_view kManageAgents = "/var/ossec/bin/manage_agents";
inline constexpr std::string_view kOssecControl = "/var/ossec/bin/ossec-control";
// Present when systemd is the init.
inline constexpr std::string_view kSystemdRunDir = "/run/systemd/system";
// Ubuntu 18.04 has only /bin/systemctl, CentOS /usr/bin/systemctl.
inline constexpr std::string_view kSystemctl[] = {"/bin/systemctl", "/usr/bin/systemctl"};
// Where a unit file may sit, in systemd's order of precedence.
inline constexpr std::string_view kUnitDirs[] = {"/etc/systemd/system", "/run/systemd/system",
                                                 "/usr/lib/systemd/system", "/lib/systemd/system"};
inline constexpr std::string_view kAgentUnit = "wazuh-agent.service";
}  // namespace orvane::paths
