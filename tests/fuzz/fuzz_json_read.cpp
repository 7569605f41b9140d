// Response bodies into both records the installer reads. Reading may stop
// where the first value ends: the body cut there decodes as the whole does.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "orvane/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = orvane::fuzz::Bytes(data, size);
  orvane::json::RegisterAgentResponse registered;
  (void)orvane::json::Decode(body, registered);
  orvane::json::Agent agent;
  const bool whole = orvane::json::Decode(body, agent).ok();

  const auto head = body.substr(0, body.size() / 2);
  orvane::json::FirstValueEnd end;
  if (end(head)) {
    orvane::json::Agent cut;
    const bool ok = orvane::json::Decode(head, cut).ok();
    if (ok != whole || (ok && (cut.Data.Id != agent.Data.Id || cut.Data.LinkingKey != agent.Data.LinkingKey)))
      std::abort();
  }
  return 0;
}
