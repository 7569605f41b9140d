// The command-line reader: argument vectors (NUL-separated), one result out.
// Properties: nothing crashes; an accepted vector has no error text; the
// options it gives, written back as arguments, read back as the same options.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "orvane/cli.hpp"

namespace {

// Every option in its one-argument form, as a fleet script would write it.
std::vector<std::string> Render(const orvane::cli::Options& o) {
  return {"-token=" + o.token,
          "-type=" + o.type,
          "-sid=" + std::to_string(o.sid),
          "-name=" + o.name,
          "-action=" + o.action,
          std::string("-threat-response=") + (o.threat_response ? "true" : "false"),
          std::string("-helper=") + (o.helper ? "true" : "false")};
}

bool Same(const orvane::cli::Options& a, const orvane::cli::Options& b) {
  return a.token == b.token && a.type == b.type && a.sid == b.sid && a.threat_response == b.threat_response &&
         a.name == b.name && a.action == b.action && a.helper == b.helper;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args = orvane::fuzz::SplitAtNul(data, size);
  if (size == 0) args.clear();
  const auto result = orvane::cli::ParseCommandLine(args);
  if (result.outcome != orvane::cli::ParseOutcome::kOk) return 0;
  if (!result.message.empty()) std::abort();
  const auto again = orvane::cli::ParseCommandLine(Render(result.options));
  if (again.outcome != orvane::cli::ParseOutcome::kOk || !Same(again.options, result.options)) std::abort();
  return 0;
}
