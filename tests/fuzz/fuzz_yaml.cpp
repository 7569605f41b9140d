// The configuration loader: YAML bytes in, the Config record or an error out.
#include "fuzz_support.hpp"
#include "orvane/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane::config::Config record;
  (void)orvane::config::DecodeYaml(orvane::fuzz::Bytes(data, size), record);
  return 0;
}
