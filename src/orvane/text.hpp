#pragma once
// Small byte-exact text helpers shared by the console, the command line and
// the API bodies: UTF-8 decoding with one error per bad byte, the quoted form
// that scripts read in error messages, and Unix error wording.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::text {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value;
  std::size_t width;  // bytes consumed; 1 with kRuneError for a bad byte
};

// Decodes the UTF-8 sequence at `pos`. Overlong forms, surrogates, values past
// U+10FFFF and truncated sequences give {kRuneError, 1}.
Rune DecodeRune(std::string_view s, std::size_t pos);

// Appends the UTF-8 encoding of `r`.
void AppendRune(std::string& out, char32_t r);

// Whether a code point prints as itself (letters, marks, numbers,
// punctuation, symbols and the ASCII space).
bool IsPrint(char32_t r);

// Double-quoted text with backslash escapes: quotes and backslashes escaped,
// the C short forms, \xhh for other control bytes, DEL and each bad byte,
// \uhhhh / \Uhhhhhhhh for other characters that do not print.
std::string Quote(std::string_view s);

// `s` with what a terminal would act on escaped as Quote escapes it: C0
// controls other than tab, DEL, C1 controls and bytes that are not UTF-8.
// Everything else, backslashes and quotes included, stays as it is, so
// ordinary text comes back byte for byte.
std::string EscapeControls(std::string_view s);

// Every non-overlapping occurrence of `from`, left to right; inserted text
// is not searched again.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Reads a signed 64-bit integer as the command line and the YAML file write
// it: optional sign, 0x/0o/0b/0 prefixes, underscores between digits. On
// failure `error` is "parse error" or "value out of range".
bool ParseInt64(std::string_view text, std::int64_t& value, std::string& error);

// Base64 read as Wazuh's manage_agents reads a key: every byte outside the
// alphabet (line breaks, spaces) is skipped, the first "=" ends the data and
// a dangling character is dropped. It never fails.
std::string DecodeBase64Lenient(std::string_view s);

// Exact, case-sensitive membership test.
bool inArray(std::string_view needle, const std::vector<std::string>& list);

// Lower-cased system error description ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace orvane::text
