// Response bodies into both records the installer reads.
#include "fuzz_support.hpp"
#include "orvane/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = orvane::fuzz::Bytes(data, size);
  orvane::json::RegisterAgentResponse registered;
  (void)orvane::json::Decode(body, registered);
  orvane::json::Agent agent;
  (void)orvane::json::Decode(body, agent);
  return 0;
}
