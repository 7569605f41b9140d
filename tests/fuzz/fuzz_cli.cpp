// The command-line reader: argument vectors (NUL-separated), one result out.
// Property: an accepted vector only ever names options the usage lists.
#include <algorithm>
#include <cstdlib>
#include <set>

#include "fuzz_support.hpp"
#include "orvane/cli.hpp"
#include "orvane/text.hpp"

namespace {

// The option names of the usage listing: its lines "  -name ...".
std::set<std::string> ListedNames() {
  std::set<std::string> names;
  const std::string listing = orvane::cli::OptionListing();
  std::size_t start = 0;
  while (start < listing.size()) {
    const std::size_t end = std::min(listing.find('\n', start), listing.size());
    const std::string line = listing.substr(start, end - start);
    if (line.rfind("  -", 0) == 0) names.insert(line.substr(3, line.find(' ', 3) - 3));
    start = end + 1;
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::set<std::string> listed = ListedNames();
  std::vector<std::string> args = orvane::fuzz::SplitAtNul(data, size);
  if (size == 0) args.clear();
  const auto result = orvane::cli::ParseCommandLine(args);
  if (result.outcome != orvane::cli::ParseOutcome::kOk) return 0;
  // Walk the vector as the reader does: every option it consumed is listed.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    const bool inline_value = name.find('=', 1) != std::string::npos;
    name = name.substr(0, name.find('=', 1));
    if (listed.count(name) == 0) std::abort();
    const bool is_switch = name == "helper" || name == "threat-response";
    if (!is_switch && !inline_value) ++i;  // the value, whatever it is
  }
  if (!result.message.empty()) std::abort();
  return 0;
}
