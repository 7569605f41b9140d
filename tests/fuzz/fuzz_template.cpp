// Rendering the agent configuration template. Input: template, host and
// port, NUL-separated. Property: with values that cannot form or hold a
// placeholder (non-empty, lower-case host-name characters), none is left.
#include "fuzz_support.hpp"
#include "orvane/agent.hpp"

namespace {
bool HostNameLike(const std::string& s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':')) return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = orvane::fuzz::SplitAtNul(data, size);
  parts.resize(3);
  const std::string out = orvane::agent::RenderTemplate(parts[0], parts[1], parts[2]);
  if (HostNameLike(parts[1]) && HostNameLike(parts[2]) &&
      (out.find("WAZUH_HOST") != std::string::npos || out.find("WAZUH_PORT") != std::string::npos)) {
    __builtin_trap();
  }
  return 0;
}
