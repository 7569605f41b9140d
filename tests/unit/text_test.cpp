#include "orvane/text.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvane::text
