/*
 * Tests the command-line layer: ParseCommandLine's flag grammar and error messages, the positions
 * it records for -token values, text::ParseInt64's integer syntax, the usage text, and Entry.
 * Entry blanks token text in argv before writing anything and hands the parsed settings to a
 * callback. Entry tests point stdout and stderr elsewhere with dup/dup2 and restore them
 * afterwards. One test fills a pipe first so that Entry's first write blocks, letting the test
 * inspect argv while Entry is stuck.
 */
#include "orvane/cli.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "orvane/text.hpp"
#include "test_support.hpp"

namespace orvane::cli {
namespace {

// message is empty on success, and expected is compared only when outcome is kOk.
struct ParseCase {
  std::vector<std::string> args;
  ParseOutcome outcome;
  std::string message;
  Options expected;
};

// Starts from default Options and applies one edit, so each case names only the fields that differ
// from the defaults.
Options With(void (*edit)(Options&)) {
  Options o;
  edit(o);
  return o;
}

// Later duplicates win. A value flag takes the next argument even when it starts with "-". A
// double dash acts like a single one. "--", "-", an empty string or any other word that is not a
// flag ends parsing, and later flags are ignored. Any -h/-help form gives kHelp. Errors report the
// first failure, with the flag name shown with one dash.
TEST(ParseCommandLine, ReadsOptionsAndReportsTheFirstError) {
  const Options defaults;
  const ParseCase cases[] = {
      {{}, ParseOutcome::kOk, "", defaults},
      {{"-action", "setup-agent"}, ParseOutcome::kOk, "", With([](Options& o) { o.action = "setup-agent"; })},
      {{"--action=setup-agent"}, ParseOutcome::kOk, "", With([](Options& o) { o.action = "setup-agent"; })},
      {{"-action=a=b"}, ParseOutcome::kOk, "", With([](Options& o) { o.action = "a=b"; })},
      {{"-action", "x", "-action", "y"}, ParseOutcome::kOk, "", With([](Options& o) { o.action = "y"; })},
      {{"-token", "-action", "setup-agent"}, ParseOutcome::kOk, "", With([](Options& o) {
         o.token = "-action";
       })},
      {{"-token", ""}, ParseOutcome::kOk, "", defaults},
      {{"-token", "--"}, ParseOutcome::kOk, "", With([](Options& o) { o.token = "--"; })},
      {{"-name", "-h"}, ParseOutcome::kOk, "", With([](Options& o) { o.name = "-h"; })},
      {{"-threat-response", "false", "-action", "setup-agent"}, ParseOutcome::kOk, "", With([](Options& o) {
         // A boolean flag does not take the next argument, so "false" is a plain word that ends
         // parsing: the flag is true and -action stays unset.
         o.threat_response = true;
       })},
      {{"-threat-response=false"}, ParseOutcome::kOk, "", defaults},
      {{"-threat-response=T", "-helper=1"}, ParseOutcome::kOk, "", With([](Options& o) {
         o.threat_response = o.helper = true;
       })},
      {{"-sid", "0x10"}, ParseOutcome::kOk, "", With([](Options& o) { o.sid = 16; })},
      {{"-sid=-3", "-type", "Other"}, ParseOutcome::kOk, "", With([](Options& o) {
         o.sid = -3;
         o.type = "Other";
       })},
      {{"-action", "a", "--", "-action", "b"}, ParseOutcome::kOk, "", With([](Options& o) {
         o.action = "a";
       })},
      {{"-action", "a", "-", "-action", "b"}, ParseOutcome::kOk, "", With([](Options& o) {
         o.action = "a";
       })},
      {{"-action", "a", "stray", "-action", "b"}, ParseOutcome::kOk, "", With([](Options& o) {
         o.action = "a";
       })},
      {{"", "-action", "b"}, ParseOutcome::kOk, "", defaults},
      {{"-h"}, ParseOutcome::kHelp, "", defaults},
      {{"-help"}, ParseOutcome::kHelp, "", defaults},
      {{"--help"}, ParseOutcome::kHelp, "", defaults},
      {{"-h=1"}, ParseOutcome::kHelp, "", defaults},
      {{"--help="}, ParseOutcome::kHelp, "", defaults},
      {{"-H"}, ParseOutcome::kError, "flag provided but not defined: -H", defaults},
      {{"--x=1"}, ParseOutcome::kError, "flag provided but not defined: -x", defaults},
      {{"---x"}, ParseOutcome::kError, "bad flag syntax: ---x", defaults},
      {{"---"}, ParseOutcome::kError, "bad flag syntax: ---", defaults},
      {{"-=x"}, ParseOutcome::kError, "bad flag syntax: -=x", defaults},
      {{"--="}, ParseOutcome::kError, "bad flag syntax: --=", defaults},
      {{"-token"}, ParseOutcome::kError, "flag needs an argument: -token", defaults},
      {{"--sid"}, ParseOutcome::kError, "flag needs an argument: -sid", defaults},
      {{"-sid", "12abc"},
       ParseOutcome::kError,
       "invalid value \"12abc\" for flag -sid: parse error",
       defaults},
      {{"-sid", "99999999999999999999x"},
       ParseOutcome::kError,
       "invalid value \"99999999999999999999x\" for flag -sid: value out of range",
       defaults},
      {{"-helper=maybe"},
       ParseOutcome::kError,
       "invalid boolean value \"maybe\" for -helper: parse error",
       defaults},
      {{"-helper="}, ParseOutcome::kError, "invalid boolean value \"\" for -helper: parse error", defaults},
      {{"--helper=\xff"},
       ParseOutcome::kError,
       "invalid boolean value \"\\xff\" for -helper: parse error",
       defaults},
      {{"-bogus", "-also-bogus"}, ParseOutcome::kError, "flag provided but not defined: -bogus", defaults},
  };
  // Each argument is wrapped in brackets so empty strings and spaces are visible in failure
  // output.
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    const ParseResult r = ParseCommandLine(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << joined;
    EXPECT_EQ(r.message, c.message) << joined;
    if (c.outcome != ParseOutcome::kOk) continue;
    EXPECT_EQ(r.options.token, c.expected.token) << joined;
    EXPECT_EQ(r.options.type, c.expected.type) << joined;
    EXPECT_EQ(r.options.sid, c.expected.sid) << joined;
    EXPECT_EQ(r.options.threat_response, c.expected.threat_response) << joined;
    EXPECT_EQ(r.options.name, c.expected.name) << joined;
    EXPECT_EQ(r.options.action, c.expected.action) << joined;
    EXPECT_EQ(r.options.helper, c.expected.helper) << joined;
  }
}

// token_locations keeps one entry per -token occurrence, not just the last one. arg_index counts
// from the first argument given, and offset is where the value starts inside it: "-token=abc"
// gives 7, the length of "-token=".
TEST(ParseCommandLine, RemembersWhereEveryTokenValueSits) {
  const ParseResult r = ParseCommandLine({"-token=abc", "-name", "x", "-token", "def"});
  ASSERT_EQ(r.token_locations.size(), 2u);
  EXPECT_EQ(r.token_locations[0].arg_index, 0u);
  EXPECT_EQ(r.token_locations[0].offset, 7u);
  EXPECT_EQ(r.token_locations[1].arg_index, 4u);
  EXPECT_EQ(r.token_locations[1].offset, 0u);
  EXPECT_EQ(r.options.token, "def");
}

// The token leaves the argument memory before the first write: while the
// version line waits on a full pipe, the process list already shows blanks.
TEST(Entry, WipesTheTokenBeforeAnythingIsWritten) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> wiped;
  };
  // Wiping writes spaces of the same length, so argv strings keep their size.
  const std::string blanks(token.size(), ' ');
  const Case cases[] = {
      {{"orvane", "-token", token, "-h"}, {"orvane", "-token", blanks, "-h"}},
      {{"orvane", "-token=" + token, "-h"}, {"orvane", "-token=" + blanks, "-h"}},
      {{"orvane", "--token=" + token, "-name"}, {"orvane", "--token=" + blanks, "-name"}},
      // The reading stops before the token: help, an unknown flag, a bad
      // value, a word that is not a flag.
      {{"orvane", "-h", "-token", token}, {"orvane", "-h", "-token", blanks}},
      {{"orvane", "-bogus", "--token", token}, {"orvane", "-bogus", "--token", blanks}},
      {{"orvane", "-sid", "x", "-token=" + token}, {"orvane", "-sid", "x", "-token=" + blanks}},
      {{"orvane", "-action", "setup-agent", "x", "--token=" + token},
       {"orvane", "-action", "setup-agent", "x", "--token=" + blanks}},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<char>> storage;
    std::vector<char*> argv;
    // Copies include the terminating NUL, because Entry overwrites argv memory in place.
    for (const auto& a : c.args) storage.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    // O_NONBLOCK lets the fill loop stop when the pipe is full instead of hanging.
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string fill(4096, 'x');
    while (::write(pipe_fds[1], fill.data(), fill.size()) > 0) {
    }
    ::fcntl(pipe_fds[1], F_SETFL, 0);  // the next write waits for room
    // Both streams go to the full pipe, so whichever Entry writes first blocks. Closing
    // pipe_fds[1] leaves fds 1 and 2 as the only write ends.
    const int saved_stdout = ::dup(STDOUT_FILENO);
    const int saved_stderr = ::dup(STDERR_FILENO);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::close(pipe_fds[1]);

    std::atomic<bool> returned = false;
    std::thread entry([&] {
      (void)Entry(static_cast<int>(c.args.size()), argv.data(), [](auto&&...) {});
      returned = true;
    });
    bool wiped_while_blocked = false;
    // Polls for up to 500 × 10 ms = 5 s. The test passes only if argv differs from the given
    // arguments while Entry has not yet returned, meaning it was wiped before the blocked write
    // finished.
    for (int i = 0; i < 500 && !wiped_while_blocked; ++i) {
      std::string now;
      for (std::size_t a = 0; a < c.args.size(); ++a) now += std::string(argv[a]) + '\0';
      std::string given;
      for (const auto& a : c.args) given += a + '\0';
      wiped_while_blocked = now != given && !returned;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Draining has to start before join, or Entry would stay blocked on the full pipe. read
    // reaches end of file only once fds 1 and 2 are pointed back and no write end remains.
    std::thread drain([fd = pipe_fds[0]] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
    entry.join();
    ::dup2(saved_stdout, STDOUT_FILENO);
    ::dup2(saved_stderr, STDERR_FILENO);
    ::close(saved_stdout);
    ::close(saved_stderr);
    drain.join();
    ::close(pipe_fds[0]);

    EXPECT_TRUE(wiped_while_blocked) << c.args[1];
    // After Entry ends, every argument must match the wiped form exactly, with untouched ones
    // unchanged.
    for (std::size_t i = 0; i < c.wiped.size(); ++i) EXPECT_EQ(argv[i], c.wiped[i]) << c.args[1];
  }
}

struct IntCase {
  std::string in;
  bool ok;
  std::int64_t value;
  std::string error;
};

// Accepted forms include base prefixes 0x, 0o and 0b in either case, a leading 0 for octal, and
// single underscores between digits or right after a prefix. Rejected are doubled, leading or
// trailing underscores, "08", a bare prefix, whitespace, empty input and a lone or doubled sign.
// Values must fit int64 exactly, with out-of-range reported apart from parse errors.
TEST(ParseInt64, SignsPrefixesUnderscoresAndRange) {
  const IntCase cases[] = {
      {"0", true, 0, ""},
      {"42", true, 42, ""},
      {"+7", true, 7, ""},
      {"-3", true, -3, ""},
      {"0x10", true, 16, ""},
      {"0X1f", true, 31, ""},
      {"010", true, 8, ""},
      {"0o17", true, 15, ""},
      {"0O17", true, 15, ""},
      {"0b101", true, 5, ""},
      {"0x_1F", true, 31, ""},
      {"0_17", true, 15, ""},
      {"1_000", true, 1000, ""},
      {"-0x10", true, -16, ""},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"9223372036854775808", false, 0, "value out of range"},
      {"-9223372036854775809", false, 0, "value out of range"},
      {"18446744073709551616", false, 0, "value out of range"},
      {"99999999999999999999x", false, 0, "value out of range"},
      {"0xFFFFFFFFFFFFFFFFG", false, 0, "parse error"},
      {"1__0", false, 0, "parse error"},
      {"_1", false, 0, "parse error"},
      {"1_", false, 0, "parse error"},
      {"0x10_", false, 0, "parse error"},
      {"08", false, 0, "parse error"},
      {"0x", false, 0, "parse error"},
      {"1e3", false, 0, "parse error"},
      {"1.0", false, 0, "parse error"},
      {" 1", false, 0, "parse error"},
      {"\xd9\xa1", false, 0, "parse error"},
      {"", false, 0, "parse error"},
      {"+", false, 0, "parse error"},
      {"+-5", false, 0, "parse error"},
      {"12abc", false, 0, "parse error"},
  };
  // v and err are out parameters; v is checked only on success and err only on failure.
  for (const auto& c : cases) {
    std::int64_t v = 0;
    std::string err;
    EXPECT_EQ(text::ParseInt64(c.in, v, err), c.ok) << c.in;
    if (c.ok)
      EXPECT_EQ(v, c.value) << c.in;
    else
      EXPECT_EQ(err, c.error) << c.in;
  }
}

// Flags are listed in alphabetical order; boolean flags carry no type word, and only -type shows a
// default.
TEST(Usage, BannerAndSortedListing) {
  EXPECT_EQ(UsageBanner(), "Zelmora Orvane\nUsage: orvane [options]\n\n");
  EXPECT_EQ(OptionListing(),
            "  -action string\n    \tThe action you wish the installer to perform\n"
            "  -helper\n    \tTurn on verbose output\n"
            "  -name string\n    \tSet a friendly name for the agent\n"
            "  -sid int\n    \tThe Zelmora identifier for the server\n"
            "  -threat-response\n    \tEnable Threat Response\n"
            "  -token string\n    \tApplication token from MyZelmora\n"
            "  -type string\n    \tDefine if this is a Zelmora hosted server (Internal) or External "
            "(default \"External\")\n");
}

// Only a positive -sid names a hosted server: zero and negative ones keep
// -type as given.
TEST(Entry, OnlyAPositiveSidMakesTheServerInternal) {
  struct Case {
    std::vector<std::string> args;
    std::string type;
    std::int64_t sid;
  };
  const Case cases[] = {
      {{"-sid", "0", "-type", "Other"}, "Other", 0},
      {{"-sid", "-3", "-type", "Other"}, "Other", -3},
      {{"-sid=-1"}, "External", -1},
      {{"-sid", "1", "-type", "Other"}, "Internal", 1},
  };
  for (const Case& c : cases) {
    // Each run puts a program name and -action setup-agent ahead of the case's arguments, and the
    // test expects the callback to receive the resulting hosting type and sid.
    std::vector<std::string> storage = {"orvane", "-action", "setup-agent"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // argc is taken from argv.size(), so no terminating nullptr is added here.
    for (std::string& a : storage) argv.push_back(a.data());
    std::string type;
    std::int64_t sid = 0;
    int status = 0;
    {
      testing::LogCapture capture;
      // The version line goes to standard output: not into the test's own.
      const int saved = ::dup(STDOUT_FILENO);
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      ::dup2(null, STDOUT_FILENO);
      // Only the callback's second and fifth parameters, hosting type and server id, are kept.
      status = Entry(static_cast<int>(argv.size()), argv.data(),
                     [&](const std::string&, const std::string& hosting_type, bool, const std::string&,
                         std::int64_t server_id) {
                       type = hosting_type;
                       sid = server_id;
                     });
      ::dup2(saved, STDOUT_FILENO);
      ::close(saved);
      ::close(null);
    }
    // Rebuilds the sid argument text for failure messages: "-sid 0" from two arguments, or
    // "-sid=-1" from one.
    const std::string shown = storage[3] + (c.args.size() > 1 ? " " + storage[4] : "");
    EXPECT_EQ(status, 0) << shown;
    EXPECT_EQ(type, c.type) << shown;
    EXPECT_EQ(sid, c.sid) << shown;
  }
}

}  // namespace
}  // namespace orvane::cli
