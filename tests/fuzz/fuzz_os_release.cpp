// The os-release reader: file bytes in, the release map or an error out.
#include "fuzz_support.hpp"
#include "orvane/host.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto map = orvane::host::osParseText(orvane::fuzz::Bytes(data, size));
  // Fed in two pieces, the reader must come to the same map.
  orvane::host::OsReleaseParser parser;
  const std::size_t half = size / 2;
  const auto first = parser.Feed(orvane::fuzz::Bytes(data, half));
  const auto second = first ? parser.Feed(orvane::fuzz::Bytes(data + half, size - half)) : first;
  if (map.ok() != second.ok()) __builtin_trap();
  if (map.ok() && parser.Finish() != map.value()) __builtin_trap();
  return 0;
}
