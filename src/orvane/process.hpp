#pragma once
// Adapter: runs one program straight from its path (no shell, no PATH
// search), with the standard streams routed as asked, and describes how it
// ended in the usual Unix wording.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "orvane/result.hpp"

namespace orvane::process {

enum class Input { kNullDevice, kBytes };
enum class Output { kNullDevice, kInherit, kDrain };

struct RunSpec {
  std::string path;               // also the program's argv[0]
  std::vector<std::string> args;  // passed unchanged, one argument each
  Input input = Input::kNullDevice;
  std::string input_bytes;  // written then closed, for Input::kBytes
  Output stdout_mode = Output::kNullDevice;
  Output stderr_mode = Output::kInherit;
};

// How long a tool may take, streams included, before it is killed. A hung
// ossec-control must not hang the installer for ever.
inline constexpr std::chrono::minutes kDefaultToolLimit{5};

class Runner {
 public:
  virtual ~Runner() = default;
  // Ok when the program started, exited with status 0 and its streams were
  // fed and drained without error; otherwise the detail text
  // ("fork/exec PATH: ...", "exit status N", "signal: killed").
  virtual Status Run(const RunSpec& tool) = 0;
};

class PosixRunner final : public Runner {
 public:
  explicit PosixRunner(std::chrono::milliseconds limit = kDefaultToolLimit) : limit_(limit) {}
  Status Run(const RunSpec& tool) override;

 private:
  std::chrono::milliseconds limit_;
};

// "exit status 1", "signal: killed", "signal: segmentation fault (core dumped)".
std::string DescribeWaitStatus(int status);

}  // namespace orvane::process
