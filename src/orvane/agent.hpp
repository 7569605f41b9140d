#pragma once
// The Wazuh agent on the host: its configuration file, rendered from the
// template, and the runs of manage_agents and ossec-control.

#include <string>
#include <string_view>

#include "orvane/result.hpp"

namespace orvane::agent {

// Replaces the file at Config's WazuhConfigPath with the rendered template.
// The template is rendered first: when it cannot be read, nothing on disk is
// touched.
Status AddConfig();
Status AddConfigWithTemplate(const std::string& template_path);

Status removeConfigFile(const std::string& path);
Status createConfigFile(const std::string& path);
Status writeConfigFile(const std::string& path, std::string_view content);

// The template with WAZUH_HOST, then WAZUH_PORT, replaced by Config's LogUrl
// and LogPort; an error when the template cannot be read.
Result<std::string> GetConfigFile(const std::string& template_path);

// Renders template bytes: two non-overlapping passes, host first.
std::string RenderTemplate(std::string_view tmpl, std::string_view host, std::string_view port);

// Imports the linking key: manage_agents -i KEY, answering "y".
Status LinkAgent(const std::string& linking_key);
// ossec-control start / restart, output collected and dropped.
Status StartAgent();
Status RestartAgent();

}  // namespace orvane::agent
