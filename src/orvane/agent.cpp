#include "orvane/agent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "orvane/config.hpp"
#include "orvane/log.hpp"
#include "orvane/paths.hpp"
#include "orvane/process.hpp"
#include "orvane/text.hpp"

namespace orvane::agent {
namespace {

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

Status RunAgentControl(const char* action, const std::string& debug_prefix, const std::string& failure) {
  process::RunSpec spec;
  spec.path = config::Current().WazuhAgentBin;
  spec.args = {action};
  spec.input = process::Input::kNullDevice;
  spec.stdout_mode = process::Output::kDrain;
  spec.stderr_mode = process::Output::kDrain;
  if (Status s = process::ToolRunner().Run(spec); !s) {
    log::Debug(debug_prefix + s.error().message);
    return Fail(failure);
  }
  return Ok();
}

}  // namespace

std::string RenderTemplate(std::string_view tmpl, std::string_view host, std::string_view port) {
  return ReplaceAll(ReplaceAll(tmpl, "WAZUH_HOST", host), "WAZUH_PORT", port);
}

Result<std::string> GetConfigFile(const std::string& template_path) {
  const int fd = ::open(template_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + template_path + ": " + text::ErrnoText(errno));
  std::string bytes;
  std::array<char, 65536> buf{};
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return Fail("read " + template_path + ": " + text::ErrnoText(e));
    }
    if (n == 0) break;
    bytes.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  const config::Config& c = config::Current();
  return RenderTemplate(bytes, c.LogUrl, c.LogPort);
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
  process::RunSpec spec;
  spec.path = config::Current().WazuhManagerBinLocation;
  spec.args = {"-i", linking_key};
  spec.input = process::Input::kBytes;
  spec.input_bytes = "y";
  spec.stdout_mode = process::Output::kNullDevice;
  spec.stderr_mode = process::Output::kInherit;
  if (Status s = process::ToolRunner().Run(spec); !s) {
    log::Debug("Failed to link the agent to the manager: " + s.error().message);
    return Fail("Failed to link the Orvane Agent and manager");
  }
  return Ok();
}

Status StartAgent() {
  return RunAgentControl("start", "Failed to start the Orvane Agent: ", "Failed to start the Orvane Agent");
}

Status RestartAgent() {
  return RunAgentControl("restart", "Failed to restart the Orvane Agent: ", "Failed to restart the Orvane Agent");
}

}  // namespace orvane::agent
