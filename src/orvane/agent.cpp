#include "orvane/agent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "orvane/config.hpp"
#include "orvane/fileio.hpp"
#include "orvane/log.hpp"
#include "orvane/paths.hpp"
#include "orvane/process.hpp"
#include "orvane/text.hpp"

namespace orvane::agent {
namespace {

Status RunAgentControl(process::Runner& runner, const char* action, const std::string& debug_prefix,
                       const std::string& failure) {
  process::RunSpec tool;
  tool.path = AgentControlPath(config::Current().WazuhAgentBin);
  tool.args = {action};
  tool.input = process::Input::kNullDevice;
  tool.stdout_mode = process::Output::kDrain;
  tool.stderr_mode = process::Output::kDrain;
  if (Status s = runner.Run(tool); !s) {
    log::Debug(debug_prefix + s.error().message);
    return Fail(failure);
  }
  return Ok();
}

using fileio::WriteAll;

}  // namespace

std::string AgentControlPath(const std::string& configured) {
  struct stat st {};
  if (::stat(configured.c_str(), &st) == 0 || errno != ENOENT) return configured;
  const auto slash = configured.rfind('/');
  if (slash == std::string::npos) return configured;
  std::string renamed = configured.substr(0, slash + 1) + std::string(kRenamedAgentControl);
  if (::stat(renamed.c_str(), &st) != 0) return configured;
  return renamed;
}

std::string RenderTemplate(std::string_view tmpl, std::string_view host, std::string_view port) {
  return text::ReplaceAll(text::ReplaceAll(tmpl, "WAZUH_HOST", host), "WAZUH_PORT", port);
}

Result<std::string> GetConfigFile(const std::string& template_path) {
  auto bytes = fileio::ReadWholeFile(template_path, kMaxTemplateBytes);
  if (!bytes) return bytes.error();
  const config::Config& c = config::Current();
  return RenderTemplate(bytes.value(), c.LogUrl, c.LogPort);
}

Status createConfigFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kConfigFileMode);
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
  if (!WriteAll(fd, content)) {
    ::close(fd);
    return Fail("Failed to write the agent config to the buffer");
  }
  if (::fsync(fd) != 0) {
    ::close(fd);
    return Fail("Failed to save the agent config file");
  }
  ::close(fd);
  return Ok();
}

Status AddConfig(std::string_view root) {
  return AddConfigWithTemplate(std::string(root) + std::string(paths::kAgentTemplate));
}

Status AddConfigWithTemplate(const std::string& template_path) {
  // Render first: an unreadable template must not cost the host its
  // existing agent configuration.
  auto content = GetConfigFile(template_path);
  if (!content) return Fail("Failed to read the agent config template");
  return replaceConfigFile(config::Current().WazuhConfigPath, content.value());
}

Status replaceConfigFile(const std::string& path, std::string_view content) {
  struct stat link {};
  const bool exists = ::lstat(path.c_str(), &link) == 0;
  if (!exists) {
    if (errno != ENOENT) return Fail("Failed to remove the existing agent config file");
  } else if (S_ISLNK(link.st_mode)) {
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0 && errno == ENOENT) {
      // A link to nothing: the configuration is created where it points,
      // and there is no old file to lose.
      if (Status s = createConfigFile(path); !s) return s;
      return writeConfigFile(path, content);
    }
  }

  // The new content goes to a file of its own in the same directory, on
  // disk before it takes the old file's place in one rename: a full disk or
  // a failed write leaves the old configuration as it was.
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0 && !base.empty(); ++attempt) {
    temp = (dir == "/" ? "" : dir) + "/." + base + ".orvane-" + std::to_string(::getpid()) + "-" +
           std::to_string(attempt);
    fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kConfigFileMode);
    if (fd < 0 && errno != EEXIST) break;
  }
  const int open_error = errno;
  if (fd < 0 && exists && (open_error == EROFS || open_error == EACCES || open_error == EPERM)) {
    // A directory where nothing may be created is one where the old entry
    // could not be removed either: that is the step that fails.
    return Fail("Failed to remove the existing agent config file");
  }
  if (fd < 0) {
    log::Debug("Failed to create the Orvane Agent config file");
    return Fail("Failed to create the Orvane Agent config file");
  }
  auto discard = [&](const char* message) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Fail(message);
  };
  if (!WriteAll(fd, content)) return discard("Failed to write the agent config to the buffer");
  if (::fsync(fd) != 0) return discard("Failed to save the agent config file");
  // An empty directory at the path gives way to the file, as it always has.
  if (S_ISDIR(link.st_mode) && ::rmdir(path.c_str()) != 0) {
    return discard("Failed to remove the existing agent config file");
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return discard("Failed to save the agent config file");
  ::close(fd);
  // The rename itself is made durable with the directory.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Status LinkAgent(process::Runner& runner, const std::string& linking_key) {
  process::RunSpec tool;
  tool.path = config::Current().WazuhManagerBinLocation;
  tool.args = {"-i", linking_key};
  tool.input = process::Input::kBytes;
  tool.input_bytes.assign(1, 'y');  // one byte, no line end
  tool.stdout_mode = process::Output::kNullDevice;
  tool.stderr_mode = process::Output::kInherit;
  Status linked = runner.Run(tool);
  // manage_agents ends with status 0 also when it rejects the key or the
  // answer: only the key in client.keys shows that the agent is linked.
  if (linked) linked = CheckKeyImported(ClientKeysPath(tool.path), linking_key);
  if (!linked) {
    log::Debug("Failed to link the agent to the manager: " + linked.error().message);
    return Fail("Failed to link the Orvane Agent and manager");
  }
  return Ok();
}

std::string ClientKeysPath(const std::string& manage_agents) {
  std::string dir = manage_agents.substr(0, manage_agents.rfind('/') + 1);  // ".../bin/"
  if (!dir.empty()) dir.pop_back();
  const auto slash = dir.rfind('/');
  return (slash == std::string::npos ? std::string(".") : dir.substr(0, slash)) + "/etc/client.keys";
}

Result<KeyLine> DecodeLinkingKey(std::string_view key) {
  std::string line = text::DecodeBase64Lenient(key);
  line.resize(std::min(line.find('\0'), line.size()));  // the tool reads a C string
  if (line.empty()) return Fail("the linking key is empty");
  if (std::count(line.begin(), line.end(), ' ') < 3)
    return Fail("the linking key has fewer than four fields");
  std::string agent_id = line.substr(0, line.find(' '));
  return KeyLine{std::move(line), std::move(agent_id)};
}

namespace {

// How the agent's key reader takes one line of client.keys.
bool ActiveEntry(std::string_view line) {
  if (line.empty() || line[0] == '#' || line[0] == ' ') return false;
  const std::size_t name = line.find(' ');
  return name == std::string_view::npos || name + 1 >= line.size() ||
         (line[name + 1] != '!' && line[name + 1] != '#');
}

}  // namespace

KeyEntry FindKeyEntry(std::string_view keys, const KeyLine& key) {
  KeyEntry found = KeyEntry::kMissing;
  while (!keys.empty()) {
    const std::size_t end = std::min(keys.find('\n'), keys.size());
    const std::string_view line = keys.substr(0, end);
    if (line == key.line) {
      if (ActiveEntry(line)) return KeyEntry::kActive;
      found = KeyEntry::kSkipped;
    } else if (found == KeyEntry::kMissing && line.substr(0, line.find(' ')) == key.agent_id &&
               line.find(' ') != std::string_view::npos) {
      found = KeyEntry::kOtherKey;
    }
    keys.remove_prefix(std::min(end + 1, keys.size()));
  }
  return found;
}

Status CheckKeyImported(const std::string& client_keys, std::string_view linking_key) {
  // The key itself is a secret: no reason names it.
  auto key = DecodeLinkingKey(linking_key);
  if (!key) return Fail("the key was not imported: " + key.error().message);
  auto keys = fileio::ReadWholeFile(client_keys, kMaxClientKeysBytes);
  if (!keys) return Fail("the key was not imported: " + keys.error().message);
  const std::string& id = key.value().agent_id;
  switch (FindKeyEntry(keys.value(), key.value())) {
    case KeyEntry::kActive:
      return Ok();
    case KeyEntry::kSkipped:
      return Fail("the key was not imported: " + client_keys + " holds the key for agent " + id +
                  " only as an entry the agent skips");
    case KeyEntry::kOtherKey:
      return Fail("the key was not imported: " + client_keys + " holds another key for agent " + id);
    case KeyEntry::kMissing:
      break;
  }
  return Fail("the key was not imported: " + client_keys + " holds no key for agent " + id);
}

Status StartAgent(process::Runner& runner) {
  return RunAgentControl(runner, "start",
                         "Failed to start the Orvane Agent: ", "Failed to start the Orvane Agent");
}

Status RestartAgent(process::Runner& runner) {
  return RunAgentControl(runner, "restart",
                         "Failed to restart the Orvane Agent: ", "Failed to restart the Orvane Agent");
}

Status EnableAtBoot(process::Runner& runner, std::string_view root) {
  const std::string prefix(root);
  struct stat st {};
  const std::string run_dir = prefix + std::string(paths::kSystemdRunDir);
  if (::stat(run_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Ok();  // not systemd
  // The unit file systemd uses is the first one found; a link to /dev/null
  // there is a mask, which is the administrator's to lift.
  bool installed = false;
  for (const std::string_view dir : paths::kUnitDirs) {
    const std::string unit = prefix + std::string(dir) + "/" + std::string(paths::kAgentUnit);
    if (::lstat(unit.c_str(), &st) != 0) continue;
    installed = ::stat(unit.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    break;
  }
  if (!installed) return Ok();
  std::string systemctl;
  for (const std::string_view path : paths::kSystemctl) {
    const std::string candidate = prefix + std::string(path);
    if (::access(candidate.c_str(), X_OK) == 0) {
      systemctl = candidate;
      break;
    }
  }
  if (systemctl.empty()) return Fail("no systemctl in /bin or /usr/bin");
  process::RunSpec tool;
  tool.path = systemctl;
  tool.stdout_mode = process::Output::kDrain;
  tool.stderr_mode = process::Output::kDrain;  // "Created symlink ...": nothing new is printed
  tool.args = {"is-enabled", "--quiet", "wazuh-agent"};
  if (runner.Run(tool)) return Ok();  // enabled already
  tool.args = {"enable", "wazuh-agent"};
  if (Status s = runner.Run(tool); !s) return Fail(systemctl + " enable wazuh-agent: " + s.error().message);
  return Ok();
}

}  // namespace orvane::agent
