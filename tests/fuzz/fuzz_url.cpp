// URL parsing and redirect Location resolution. Input: base URL, then the
// Location value, NUL-separated. Property: a resolved redirect is a URL.
#include "fuzz_support.hpp"
#include "orvane/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = orvane::fuzz::SplitAtNul(data, size);
  (void)orvane::http::ParseUrl(orvane::fuzz::Bytes(data, size));
  parts.resize(2);
  const auto next = orvane::http::ResolveLocation(parts[0], parts[1]);
  if (next && !orvane::http::ParseUrl(next.value())) __builtin_trap();
  return 0;
}
