// The proxy decision. Input: URL, then NAME=value environment entries,
// NUL-separated. Property: localhost and loopback addresses never go through
// a proxy, and a proxy always carries a scheme.
#include <arpa/inet.h>

#include <algorithm>
#include <map>

#include "fuzz_support.hpp"
#include "orvane/http.hpp"

namespace {
bool Loopback(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = orvane::fuzz::SplitAtNul(data, size);
  std::map<std::string, std::string> env;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto eq = parts[i].find('=');
    if (eq != std::string::npos) env[parts[i].substr(0, eq)] = parts[i].substr(eq + 1);
  }
  const auto getenv = [&](const std::string& name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  const std::string proxy = orvane::http::ChooseProxy(parts[0], getenv);
  if (proxy.empty()) return 0;
  if (proxy.find("://") == std::string::npos) __builtin_trap();
  const auto url = orvane::http::ParseUrl(parts[0]);
  if (!url || Loopback(url.value().host)) __builtin_trap();
  return 0;
}
