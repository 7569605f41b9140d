// The %q quoting of console messages. Property: the result is one quoted
// line of valid UTF-8 with no raw control character.
#include "fuzz_support.hpp"
#include "orvane/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string q = orvane::text::Quote(orvane::fuzz::Bytes(data, size));
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') __builtin_trap();
  for (std::size_t pos = 0; pos < q.size();) {
    const auto r = orvane::text::DecodeRune(q, pos);
    if (r.width == 1 && r.value == orvane::text::kRuneError) __builtin_trap();
    if (r.value < 0x20 || r.value == 0x7F) __builtin_trap();
    pos += r.width;
  }
  return 0;
}
