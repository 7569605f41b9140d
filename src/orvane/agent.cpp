#include "orvane/agent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "orvane/config.hpp"
#include "orvane/fileio.hpp"
#include "orvane/log.hpp"
#include "orvane/paths.hpp"
#include "orvane/process.hpp"
#include "orvane/text.hpp"

namespace orvane::agent {
namespace {

Status RunAgentControl(const char* action, const std::string& debug_prefix, const std::string& failure) {
  process::RunSpec tool;
  tool.path = config::Current().WazuhAgentBin;
  tool.args = {action};
  tool.input = process::Input::kNullDevice;
  tool.stdout_mode = process::Output::kDrain;
  tool.stderr_mode = process::Output::kDrain;
  if (Status s = process::ToolRunner().Run(tool); !s) {
    log::Debug(debug_prefix + s.error().message);
    return Fail(failure);
  }
  return Ok();
}

}  // namespace

std::string RenderTemplate(std::string_view tmpl, std::string_view host, std::string_view port) {
  return text::ReplaceAll(text::ReplaceAll(tmpl, "WAZUH_HOST", host), "WAZUH_PORT", port);
}

Result<std::string> GetConfigFile(const std::string& template_path) {
  auto bytes = fileio::ReadWholeFile(template_path);
  if (!bytes) return bytes.error();
  const config::Config& c = config::Current();
  return RenderTemplate(bytes.value(), c.LogUrl, c.LogPort);
}

Status removeConfigFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Ok();
  if (::unlink(path.c_str()) == 0 || ::rmdir(path.c_str()) == 0) return Ok();
  return Fail("Failed to remove the existing agent config file");
}

Status createConfigFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    log::Debug("Failed to create the Orvane Agent config file");
    return Fail("Failed to create the Orvane Agent config file");
  }
  ::close(fd);
  return Ok();
}

Status writeConfigFile(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail("Failed to open the agent config file for writing");
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return Fail("Failed to write the agent config to the buffer");
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) {
    ::close(fd);
    return Fail("Failed to save the agent config file");
  }
  ::close(fd);
  return Ok();
}

Status AddConfig() { return AddConfigWithTemplate(std::string(paths::kAgentTemplate)); }

Status AddConfigWithTemplate(const std::string& template_path) {
  // Render first: an unreadable template must not cost the host its
  // existing agent configuration.
  auto content = GetConfigFile(template_path);
  if (!content) return Fail("Failed to read the agent config template");
  const std::string& path = config::Current().WazuhConfigPath;
  if (Status s = removeConfigFile(path); !s) return s;
  if (Status s = createConfigFile(path); !s) return s;
  return writeConfigFile(path, content.value());
}

Status LinkAgent(const std::string& linking_key) {
  process::RunSpec tool;
  tool.path = config::Current().WazuhManagerBinLocation;
  tool.args = {"-i", linking_key};
  tool.input = process::Input::kBytes;
  tool.input_bytes.assign(1, 'y');  // one byte, no line end
  tool.stdout_mode = process::Output::kNullDevice;
  tool.stderr_mode = process::Output::kInherit;
  if (Status s = process::ToolRunner().Run(tool); !s) {
    log::Debug("Failed to link the agent to the manager: " + s.error().message);
    return Fail("Failed to link the Orvane Agent and manager");
  }
  return Ok();
}

Status StartAgent() {
  return RunAgentControl("start", "Failed to start the Orvane Agent: ", "Failed to start the Orvane Agent");
}

Status RestartAgent() {
  return RunAgentControl("restart",
                         "Failed to restart the Orvane Agent: ", "Failed to restart the Orvane Agent");
}

}  // namespace orvane::agent
