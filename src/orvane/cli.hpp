#pragma once
// The command line: the seven options, the reader with the rules that fleet
// scripts rely on, the usage output, and the entry point that dispatches the
// action. The reader is pure; writing and exiting happen in Entry.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cli {

struct Options {
  std::string token;
  std::string type = "External";
  std::int64_t sid = 0;
  bool threat_response = false;
  std::string name;
  std::string action;
  bool helper = false;
};

// Where a -token value sits in the argument vector, so that it can be wiped
// from the process's argument memory once read.
struct ValueLocation {
  std::size_t arg_index;  // index into the arguments given to ParseCommandLine
  std::size_t offset;     // byte offset of the value inside that argument
};

enum class ParseOutcome { kOk, kHelp, kError };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kOk;
  Options options;
  std::string message;  // the error line, without its newline
  std::vector<ValueLocation> token_locations;
};

// Reads the arguments after the program's own name.
ParseResult ParseCommandLine(const std::vector<std::string>& args);

// Banner lines for standard output and the sorted option listing for
// standard error.
std::string UsageBanner();
std::string OptionListing();

// The action list.
const std::vector<std::string>& Actions();

using SetupFunction =
    std::function<void(const std::string& token, const std::string& hosting_type, bool threat_response,
                       const std::string& friendly_name, std::int64_t server_id)>;

// The whole entry point: version line, options, action check, log set-up,
// hosting type and dispatch. Returns the exit status (0 or 2); an invalid
// action ends the process with status 1. Token values are wiped from `argv`.
int Entry(int argc, char** argv, const SetupFunction& setup_wazuh_agent);

}  // namespace orvane::cli
