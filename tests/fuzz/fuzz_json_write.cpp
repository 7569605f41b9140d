// The Go-compatible JSON writer. Property: what it writes parses back (with
// nlohmann) to the same text, each byte that is not UTF-8 read as U+FFFD.
#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "orvane/json.hpp"
#include "orvane/text.hpp"

namespace {

std::string AsReadBack(std::string_view s) {
  std::string out;
  for (std::size_t pos = 0; pos < s.size();) {
    const auto r = orvane::text::DecodeRune(s, pos);
    orvane::text::AppendRune(out, r.value);
    pos += r.width;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = orvane::fuzz::Bytes(data, size);
  const std::string written = orvane::json::JsonString(in);
  const auto parsed = nlohmann::json::parse(written, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_string()) __builtin_trap();
  if (parsed.get<std::string>() != AsReadBack(in)) __builtin_trap();
  // No byte that HTML or a line-based reader would trip on goes out raw.
  for (const char c : written) {
    if (c == '<' || c == '>' || c == '&' || (static_cast<unsigned char>(c) < 0x20)) __builtin_trap();
  }
  const std::string body = orvane::json::Encode(
      orvane::json::RegisterPayload{std::string(in), size % 2 == 0, std::string(in), "", "Linux", 42});
  const auto record = nlohmann::json::parse(body, nullptr, false);
  if (record.is_discarded() || record["friendly_name"] != AsReadBack(in) || record["sid"] != 42)
    __builtin_trap();
  return 0;
}
