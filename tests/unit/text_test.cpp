/*
 * Table-driven checks of the text helpers: how strings are quoted for scripts and escaped for
 * terminals, how broken UTF-8 is decoded, errno wording, lenient base64 decoding and exact list
 * membership. Each table pairs an input with its expected output.
 */
#include "orvane/text.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace orvane::text {
namespace {

struct QuoteCase {
  std::string in;
  std::string out;
};

TEST(Quote, MatchesTheQuotedFormScriptsRead) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"maybe", R"("maybe")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xe2\x82", R"("\xe2\x82")"},          // truncated sequence: one escape per byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc0\x80", R"("\xc0\x80")"},          // overlong
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xc2\xa0", R"("\u00a0")"},  // no-break space
      {"\xc2\xad", R"("\u00ad")"},  // soft hyphen
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD prints
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag: a format character
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // noncharacter
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

TEST(DecodeRune, OneErrorPerBadByte) {
  const std::string s = "\xf0\x9f\x98";  // truncated four-byte sequence
  std::size_t errors = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const Rune r = DecodeRune(s, pos);
    // Each byte of the truncated sequence is reported on its own with width 1, so the three bytes
    // give three errors.
    EXPECT_EQ(r.width, 1u);
    errors += r.value == kRuneError;
    pos += r.width;
  }
  EXPECT_EQ(errors, 3u);
}

TEST(ErrnoText, LowerCaseUnixWording) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(ENOEXEC), "exec format error");
}

TEST(EscapeControls, OnlyWhatATerminalActsOnIsEscaped) {
  const QuoteCase cases[] = {
      {"", ""},
      {"Failed to connect to api.example port 443: Connection refused",
       "Failed to connect to api.example port 443: Connection refused"},
      {"tab\tstays, \"quotes\" and back\\slashes too", "tab\tstays, \"quotes\" and back\\slashes too"},
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x80\x8b \xef\xbf\xbd", "caf\xc3\xa9 \xc2\xa0 \xe2\x80\x8b \xef\xbf\xbd"},
      {"200 OK\x1b[2J\x1b]0;owned\a", R"(200 OK\x1b[2J\x1b]0;owned\a)"},
      {"line\nbreak\rreturn", R"(line\nbreak\rreturn)"},
      {std::string("nul\x00"
                   "del\x7f",
                   8),
       R"(nul\x00del\x7f)"},
      {"\xc2\x9b"
       "31m C1 CSI",
       R"(\u009b31m C1 CSI)"},
      {"\xc2\x85", R"(\u0085)"},
      {"bad \xff\xfe bytes \xe2\x82", R"(bad \xff\xfe bytes \xe2\x82)"},
  };
  // The message quotes the input so that its raw control bytes do not act on the terminal showing
  // the failure.
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.out) << Quote(c.in);
}

TEST(DecodeBase64Lenient, SkipsWhatIsNotBase64) {
  // Padding is optional, and whitespace and characters outside the alphabet, '-' and '_' included,
  // are skipped. A lone leftover character yields no byte, and per the "MDAx=IGE=" row nothing
  // after the first '=' is decoded.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"MDAxIGE=", "001 a"},
      {"MDAxIGE", "001 a"},
      {"MDAx\nIGE=\n", "001 a"},
      {"MD\r\nAx IGE=", "001 a"},
      {"MA==", "0"},
      {"M", ""},
      {"MDAx=IGE=", "001"},
      {"not base64!", "\x9e\x8b[j\xc7\xba"},
      {"-_-_", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(DecodeBase64Lenient(in), out) << in;
}

TEST(InArray, ExactAndCaseSensitive) {
  // A match must be exact, with no case folding or trimming, and an empty list holds nothing.
  const std::vector<std::string> list = {"setup-agent", "other"};
  EXPECT_TRUE(inArray("setup-agent", list));
  EXPECT_TRUE(inArray("other", list));
  EXPECT_FALSE(inArray("SETUP-AGENT", list));
  EXPECT_FALSE(inArray("setup-agent ", list));
  EXPECT_FALSE(inArray("", list));
  EXPECT_FALSE(inArray("setup-agent", {}));
}

}  // namespace
}  // namespace orvane::text
