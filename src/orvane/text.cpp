/*
 * Text helpers: UTF-8 decoding and encoding, a printability test over a sorted range table, two
 * escapers, lenient Base64, substring replacement, errno text and signed 64-bit parsing. Both
 * escapers walk the input with DecodeRune. Its kRuneError of width 1 lets them escape one bad byte
 * and resume at the next. ParseInt64 strips the sign and hands the rest to ParseUint64.
 */
#include "orvane/text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <iterator>
#include <limits>

namespace orvane::text {
namespace {

struct Range {
  char32_t lo;
  char32_t hi;
};

// Sorted by lo without overlaps, since IsPrint binary-searches it.
constexpr Range kPrintable[] = {
#include "orvane/printable_table.inc"
};

constexpr char kHex[] = "0123456789abcdef";

// Most significant digit first: 0x1B with 2 digits gives "1b".
void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

// OR-ing 0x20 folds ASCII upper case onto lower, so 'F' gives 15. 99 exceeds every base, so the
// caller rejects it as a digit.
int DigitValue(char c) {
  const char lower = static_cast<char>(c | 0x20);
  if (c >= '0' && c <= '9') return c - '0';
  if (lower >= 'a' && lower <= 'z') return lower - 'a' + 10;
  return 99;
}

// Underscores may only stand between digits, or right after a base prefix.
bool UnderscoresOk(std::string_view s) {
  // saw is the class of the last character: '^' at the start, '0' after a digit or prefix, '_'
  // after an underscore, '!' after anything else. So "1__0" and "1_" fail, and "0x_1" passes.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const char lower = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned part: base prefixes, digits checked one at a time, overflow
// reported as soon as it happens.
bool ParseUint64(std::string_view s, std::uint64_t& out, std::string& error) {
  // Kept whole for UnderscoresOk, since s loses its prefix below.
  const std::string_view original = s;
  if (s.empty()) {
    error = "parse error";
    return false;
  }
  unsigned base = 10;
  // A prefix letter counts only with a character after it. Any other leading zero means octal, so
  // "017" is 15, "08" fails and "0" is 0.
  if (s[0] == '0') {
    const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // n >= cutoff means n * base would overflow; the addition is checked below.
  // "18446744073709551616" stays below the cutoff before its last digit, but 18446744073709551610
  // + 6 wraps, so n1 < n.
  const std::uint64_t cutoff = kMax / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= static_cast<int>(base)) {
      error = "parse error";
      return false;
    }
    if (n >= cutoff) {
      error = "value out of range";
      return false;
    }
    n *= base;
    const std::uint64_t n1 = n + static_cast<std::uint64_t>(d);
    if (n1 < n) {
      error = "value out of range";
      return false;
    }
    n = n1;
  }
  if (underscores && !UnderscoresOk(original)) {
    error = "parse error";
    return false;
  }
  out = n;
  return true;
}

}  // namespace

// pos must be below s.size(). Any ill-formed, overlong, surrogate, above-U+10FFFF or truncated
// sequence gives kRuneError of width 1. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, width 2.
Rune DecodeRune(std::string_view s, std::size_t pos) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::size_t left = s.size() - pos;
  const unsigned char c0 = at(0);
  if (c0 < 0x80) return {c0, 1};
  const Rune bad{kRuneError, 1};
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < left && at(i) >= lo && at(i) <= hi;
  };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return bad;
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (at(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return bad;
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return bad;
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) |
                                  (at(3) & 0x3F)),
            4};
  }
  return bad;
}

// 0xE9 gives C3 A9. Its caller here, Quote, passes only values DecodeRune produced.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsPrint(char32_t r) {
  // Latin-1 is decided without the table: space through '~', and 0xA1 through 0xFF except 0xAD.
  if (r <= 0xFF) {
    if (r >= 0x20 && r <= 0x7E) return true;
    if (r >= 0xA1 && r <= 0xFF) return r != 0xAD;
    return false;
  }
  const auto* end = std::end(kPrintable);
  // The range before the first one starting above r is the last one starting at or below r; r
  // prints only if it is within that range's hi.
  const auto* it = std::upper_bound(std::begin(kPrintable), end, r,
                                    [](char32_t v, const Range& range) { return v < range.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r >= it->lo && r <= it->hi;
}

namespace {

// The escape of a character that does not print as itself: the C short
// forms, \xhh below U+0080, \uhhhh and \Uhhhhhhhh above.
void AppendEscape(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      if (r < 0x20 || r == 0x7F) {
        out += "\\x";
        AppendHex(out, r, 2);
      } else if (r < 0x10000) {
        out += "\\u";
        AppendHex(out, r, 4);
      } else {
        out += "\\U";
        AppendHex(out, r, 8);
      }
  }
}

// What a terminal acts on: C0 controls but tab, DEL and the C1 controls.
bool IsTerminalControl(char32_t r) { return (r < 0x20 && r != '\t') || (r >= 0x7F && r < 0xA0); }

}  // namespace

// The bytes 'a', 0xFF, '\n' give "a\xff\n", quotes included. A tab is escaped too, as IsPrint
// rejects it.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < s.size();) {
    const Rune rune = DecodeRune(s, pos);
    // Width 1 tells a bad byte from a valid EF BF BD, which decodes to the same value with width
    // 3.
    if (rune.width == 1 && rune.value == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[pos]), 2);
      pos += 1;
      continue;
    }
    pos += rune.width;
    const char32_t r = rune.value;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      AppendRune(out, r);
    } else {
      AppendEscape(out, r);
    }
  }
  out += '"';
  return out;
}

// Unlike Quote, it adds no quotes and copies valid runes as their input bytes. Only bad bytes and
// terminal controls are escaped, so a newline becomes \n and a tab stays.
std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const Rune rune = DecodeRune(s, pos);
    if (rune.width == 1 && rune.value == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[pos]), 2);
    } else if (IsTerminalControl(rune.value)) {
      AppendEscape(out, rune.value);
    } else {
      out.append(s.substr(pos, rune.width));
    }
    pos += rune.width;
  }
  return out;
}

namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Skips characters outside the alphabet, stops at the first '=', and drops fewer than 8 bits left
// over. "TQ" is 12 bits, giving 0x4D0 >> 4 = 0x4D with 4 bits dropped.
std::string DecodeBase64Lenient(std::string_view s) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : s) {
    if (c == '=') break;
    const int v = Base64Value(c);
    if (v < 0) continue;
    // Only the newest 13 bits are ever read, so bits shifted out of the word do not matter.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// Works left to right with no overlaps and never rescans inserted text: ("aaa", "aa", "b") gives
// "ba".
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::string ErrnoText(int err) {
  std::array<char, 256> buf{};
  // Taking the result as a char* means the GNU strerror_r, which may return a static string rather
  // than buf. "No such file or directory" becomes "no such file or directory".
  std::string out = strerror_r(err, buf.data(), buf.size());
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

bool ParseInt64(std::string_view text, std::int64_t& value, std::string& error) {
  if (text.empty()) {
    error = "parse error";
    return false;
  }
  bool negative = false;
  if (text[0] == '+') {
    text.remove_prefix(1);
  } else if (text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  if (!ParseUint64(text, magnitude, error)) return false;
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  // A positive value may reach 2^63 - 1 and a negative one 2^63, so "-9223372036854775808" parses.
  if ((!negative && magnitude >= kCutoff) || (negative && magnitude > kCutoff)) {
    error = "value out of range";
    return false;
  }
  // Unsigned 0 - magnitude wraps to the negative value's two's-complement bits before the cast.
  value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

// Exact, case-sensitive match; an empty list gives false.
bool inArray(std::string_view needle, const std::vector<std::string>& list) {
  for (const auto& entry : list) {
    if (entry == needle) return true;
  }
  return false;
}

}  // namespace orvane::text
