#include "orvane/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "orvane/build_settings.hpp"
#include "orvane/fileio.hpp"
#include "orvane/log.hpp"
#include "orvane/text.hpp"

namespace orvane::cli {
namespace {

enum class Kind { kText, kInt, kSwitch };

struct OptionDef {
  std::string_view name;
  Kind kind;
  std::string_view help;
  std::string_view default_text;  // shown in the listing when not empty
  // Stores a value; returns the error text, empty on success.
  std::string (*set)(Options&, std::string_view);
};

bool ParseSwitch(std::string_view v, bool& out) {
  static constexpr std::string_view kOn[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kOff[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kOn), std::end(kOn), v) != std::end(kOn)) {
    out = true;
    return true;
  }
  if (std::find(std::begin(kOff), std::end(kOff), v) != std::end(kOff)) {
    out = false;
    return true;
  }
  return false;
}

// Defined in the order the options are declared; the listing sorts by name.
const OptionDef kOptions[] = {
    {"token", Kind::kText, "Application token from MyZelmora", "",
     [](Options& o, std::string_view v) {
       o.token = v;
       return std::string();
     }},
    {"type", Kind::kText, "Define if this is a Zelmora hosted server (Internal) or External", "External",
     [](Options& o, std::string_view v) {
       o.type = v;
       return std::string();
     }},
    {"sid", Kind::kInt, "The Zelmora identifier for the server", "",
     [](Options& o, std::string_view v) {
       std::string err;
       std::int64_t n = 0;
       if (!text::ParseInt64(v, n, err)) return err;
       o.sid = n;
       return std::string();
     }},
    {"threat-response", Kind::kSwitch, "Enable Threat Response", "",
     [](Options& o, std::string_view v) {
       return ParseSwitch(v, o.threat_response) ? std::string() : std::string("parse error");
     }},
    {"name", Kind::kText, "Set a friendly name for the agent", "",
     [](Options& o, std::string_view v) {
       o.name = v;
       return std::string();
     }},
    {"action", Kind::kText, "The action you wish the installer to perform", "",
     [](Options& o, std::string_view v) {
       o.action = v;
       return std::string();
     }},
    {"helper", Kind::kSwitch, "Turn on verbose output", "",
     [](Options& o, std::string_view v) {
       return ParseSwitch(v, o.helper) ? std::string() : std::string("parse error");
     }},
};

const OptionDef* FindOption(std::string_view name) {
  for (const auto& def : kOptions) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

}  // namespace

ParseResult ParseCommandLine(const std::vector<std::string>& args) {
  ParseResult result;
  auto fail = [&](std::string message) {
    result.outcome = ParseOutcome::kError;
    result.message = std::move(message);
    return result;
  };
  for (std::size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) break;  // "--" is consumed and ends the reading
    }
    std::string name = arg.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    const std::size_t arg_index = i++;
    bool has_value = false;
    std::string value;
    std::size_t value_offset = 0;
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      value_offset = minuses + eq + 1;
      name.resize(eq);
    }
    const OptionDef* def = FindOption(name);
    if (def == nullptr) {
      if (name == "help" || name == "h") {
        result.outcome = ParseOutcome::kHelp;
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (def->kind == Kind::kSwitch) {
      const std::string err = def->set(result.options, has_value ? value : "true");
      if (!err.empty())
        return fail("invalid boolean value " + text::Quote(value) + " for -" + name + ": " + err);
      continue;
    }
    ValueLocation location{arg_index, value_offset};
    if (!has_value && i < args.size()) {
      has_value = true;
      location = {i, 0};
      value = args[i++];
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    const std::string err = def->set(result.options, value);
    if (!err.empty()) return fail("invalid value " + text::Quote(value) + " for flag -" + name + ": " + err);
    if (def->name == "token") result.token_locations.push_back(location);
  }
  return result;
}

std::string UsageBanner() { return "Zelmora Orvane\nUsage: orvane [options]\n\n"; }

std::string OptionListing() {
  std::vector<const OptionDef*> sorted;
  for (const auto& def : kOptions) sorted.push_back(&def);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  std::string out;
  for (const OptionDef* def : sorted) {
    out += "  -";
    out += def->name;
    if (def->kind == Kind::kText) out += " string";
    if (def->kind == Kind::kInt) out += " int";
    out += "\n    \t";
    out += def->help;
    if (!def->default_text.empty()) out += " (default " + text::Quote(def->default_text) + ")";
    out += '\n';
  }
  return out;
}

const std::vector<std::string>& Actions() {
  static const std::vector<std::string> kActions = {"setup-agent"};
  return kActions;
}

namespace {

// A reading that stops early (an error, a help request, a word that is not a
// flag) never reaches a later -token, yet its value is as secret: every value
// that follows a -token or --token argument, or its "=", is blanked too. A
// blanked argument that was not a token only changes what `ps` shows; the
// options were copied before.
void WipeTokenLookalikes(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    for (const std::string_view flag : {"-token", "--token"}) {
      if (arg == flag && i + 1 < argc) {
        std::memset(argv[i + 1], ' ', std::strlen(argv[i + 1]));
      } else if (arg.size() > flag.size() && arg.substr(0, flag.size()) == flag && arg[flag.size()] == '=') {
        std::memset(argv[i] + flag.size() + 1, ' ', arg.size() - flag.size() - 1);
      }
    }
  }
}

}  // namespace

int Entry(int argc, char** argv, const SetupFunction& setup_wazuh_agent) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseResult parsed = ParseCommandLine(args);
  // Anyone on the host can read a process's arguments: once the token is
  // copied, it is wiped from the argument memory, before anything is written
  // (a write to a paused terminal or a full pipe may wait for long).
  for (const ValueLocation& at : parsed.token_locations) {
    char* arg = argv[at.arg_index + 1];
    std::memset(arg + at.offset, ' ', std::strlen(arg + at.offset));
  }
  WipeTokenLookalikes(argc, argv);

  fileio::WriteAll(STDOUT_FILENO, std::string("Version: ") + std::string(build::kVersion) + "\n");
  if (parsed.outcome != ParseOutcome::kOk) {
    if (parsed.outcome == ParseOutcome::kError) fileio::WriteAll(STDERR_FILENO, parsed.message + "\n");
    fileio::WriteAll(STDOUT_FILENO, UsageBanner());
    fileio::WriteAll(STDERR_FILENO, OptionListing());
    return 2;
  }

  Options& options = parsed.options;
  if (!text::inArray(options.action, Actions())) log::Fatal("An invalid action was provided");
  log::InitLogging(options.helper);
  if (options.sid > 0) options.type = "Internal";
  if (options.action == "setup-agent") {
    setup_wazuh_agent(options.token, options.type, options.threat_response, options.name, options.sid);
  }
  return 0;
}

}  // namespace orvane::cli
