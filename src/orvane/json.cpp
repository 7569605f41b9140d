/*
 * Finds where the first JSON value in a byte stream ends, reads fixed records out of that value,
 * and writes request bodies as JSON. DecodeTop feeds the body byte by byte to Scanner to find
 * where the first value ends, or to get its syntax error or an EOF error. RecordReader then walks
 * only that slice and writes matching keys through the pointers in a Field table. A value of the
 * wrong type is noted, the first such note is returned, and reading goes on. FirstValueEnd wraps
 * Scanner as a piece-by-piece predicate, so a transfer can stop once the first value is whole. The
 * Encode overloads build JSON by concatenation, with JsonString escaping each string.
 */
#include "orvane/json.hpp"

#include <optional>
#include <utility>

#include "orvane/text.hpp"

namespace orvane::json {

// The scanner's states, named after the Go functions they stand for.
enum class Scanner::State : std::uint8_t {
  kBeginValue,
  kBeginValueOrEmpty,   // after "["
  kBeginStringOrEmpty,  // after "{"
  kBeginString,         // after "," in an object
  kInString,
  kInStringEsc,
  kInStringEscU,  // four hex digits to come; literal_ counts them
  kNeg,
  kNum1,  // digits after a leading 1-9
  kNum0,  // after the integer part
  kDot,
  kDot0,
  kE,
  kESign,
  kE0,
  kLiteral,
  kEndValue,
  kEndTop,
  kError,
};

namespace {

// Counts the open objects and arrays held on stack_. Pushing the 10001st level fails with
// "exceeded max depth", so input such as 10001 '[' keeps the stack bounded.
constexpr std::size_t kMaxJsonDepth = 10000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// How Go quotes the offending byte in a syntax error.
std::string QuoteChar(char c) {
  // Quotes and control bytes get escaped forms: byte 0x0a prints as '\x0a'. Any other byte goes
  // through AppendRune as a rune of its own value, so byte 0xe9 comes out as the UTF-8 of U+00E9,
  // not as the raw byte.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  const auto b = static_cast<unsigned char>(c);
  if (b < 0x20 || b == 0x7f) {
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("'\\x") + kHex[b >> 4] + kHex[b & 0xF] + "'";
  }
  std::string out = "'";
  text::AppendRune(out, b);  // a byte is read as the rune of its value
  return out + "'";
}

}  // namespace

// From here state_ stays kError, so every later Feed also returns kError. error_ keeps the first
// message, such as "invalid character 'x' looking for beginning of value".
Scanner::Step Scanner::Fail(char c, const char* context) {
  state_ = State::kError;
  error_ = "invalid character " + QuoteChar(c) + " " + context;
  return Step::kError;
}

// Objects and arrays push a marker onto stack_: 'k' for an object awaiting a key, 'a' for an
// array. Strings, numbers and literals only change state_.
Scanner::Step Scanner::BeginValue(char c) {
  if (IsSpace(c)) return Step::kContinue;
  // The marker is pushed before the depth check, so the new level counts toward the limit.
  auto push = [&](char kind, State next) {
    stack_.push_back(kind);
    if (stack_.size() > kMaxJsonDepth) {
      state_ = State::kError;
      error_ = "exceeded max depth";
      return Step::kError;
    }
    state_ = next;
    return Step::kContinue;
  };
  switch (c) {
    case '{':
      return push('k', State::kBeginStringOrEmpty);
    case '[':
      return push('a', State::kBeginValueOrEmpty);
    case '"':
      state_ = State::kInString;
      return Step::kContinue;
    case '-':
      state_ = State::kNeg;
      return Step::kContinue;
    case '0':
      state_ = State::kNum0;
      return Step::kContinue;
    case 't':
      // literal_ points at the letters still to come. kLiteral compares each next byte and
      // advances until it reaches the terminating NUL: after 't' it expects 'r', 'u', 'e'.
      literal_ = "rue";
      state_ = State::kLiteral;
      return Step::kContinue;
    case 'f':
      literal_ = "alse";
      state_ = State::kLiteral;
      return Step::kContinue;
    case 'n':
      literal_ = "ull";
      state_ = State::kLiteral;
      return Step::kContinue;
    default:
      if (c >= '1' && c <= '9') {
        state_ = State::kNum1;
        return Step::kContinue;
      }
      return Fail(c, "looking for beginning of value");
  }
}

// Called with the byte that follows a complete scalar or string, or with a closing bracket. An
// empty stack means the top value is already finished, so kEndBefore says it ended before this
// byte. Otherwise the top marker decides: 'k' needs ':' and becomes 'v'; 'v' takes ',' (back to
// 'k') or '}'; 'a' takes ',' or ']'.
Scanner::Step Scanner::EndValue(char c) {
  if (stack_.empty()) {
    state_ = State::kEndTop;
    return Step::kEndBefore;
  }
  if (IsSpace(c)) {
    state_ = State::kEndValue;
    return Step::kContinue;
  }
  // Closing the outermost container ends the value with this very byte, so the result is kEndWith
  // rather than kEndBefore.
  auto close = [&] {
    stack_.pop_back();
    state_ = stack_.empty() ? State::kEndTop : State::kEndValue;
    return stack_.empty() ? Step::kEndWith : Step::kContinue;
  };
  switch (stack_.back()) {
    case 'k':
      if (c != ':') return Fail(c, "after object key");
      stack_.back() = 'v';
      state_ = State::kBeginValue;
      return Step::kContinue;
    case 'v':
      if (c == ',') {
        stack_.back() = 'k';
        state_ = State::kBeginString;
        return Step::kContinue;
      }
      if (c == '}') return close();
      return Fail(c, "after object key:value pair");
    default:
      if (c == ',') {
        state_ = State::kBeginValue;
        return Step::kContinue;
      }
      if (c == ']') return close();
      return Fail(c, "after array element");
  }
}

// Trace of "[1]": '[' pushes 'a'; '1' moves to kNum1; ']' is not a digit and falls through kNum0
// into EndValue. That closes the array and returns kEndWith at index 2.
Scanner::Step Scanner::Feed(char c) {
  switch (state_) {
    case State::kBeginValue:
      return BeginValue(c);
    case State::kBeginValueOrEmpty:
      if (IsSpace(c)) return Step::kContinue;
      // An empty array: ']' goes straight to EndValue, which closes the 'a' frame.
      return c == ']' ? EndValue(c) : BeginValue(c);
    case State::kBeginStringOrEmpty:
      if (IsSpace(c)) return Step::kContinue;
      if (c == '}') {
        // For "{}" the marker is switched to 'v' so that EndValue accepts '}'; a 'k' marker would
        // demand ':'.
        stack_.back() = 'v';
        return EndValue(c);
      }
      // Any other first byte after '{' must start a key, checked as after a ','.
      [[fallthrough]];
    case State::kBeginString:
      if (IsSpace(c)) return Step::kContinue;
      if (c != '"') return Fail(c, "looking for beginning of object key string");
      state_ = State::kInString;
      return Step::kContinue;
    case State::kInString:
      // After the closing quote the next byte goes to EndValue. For a key, the 'k' marker then
      // requires ':'.
      if (c == '"') {
        state_ = State::kEndValue;
      } else if (c == '\\') {
        state_ = State::kInStringEsc;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        return Fail(c, "in string literal");
      }
      return Step::kContinue;
    case State::kInStringEsc:
      if (c == 'u') {
        // "xxxx" is only a counter. Each hex digit advances literal_, and the fourth reaches the
        // NUL and returns to kInString.
        literal_ = "xxxx";
        state_ = State::kInStringEscU;
        return Step::kContinue;
      }
      if (std::string_view("bfnrt\\/\"").find(c) == std::string_view::npos)
        return Fail(c, "in string escape code");
      state_ = State::kInString;
      return Step::kContinue;
    case State::kInStringEscU:
      if (!IsHex(c)) return Fail(c, "in \\u hexadecimal character escape");
      if (*++literal_ == '\0') state_ = State::kInString;
      return Step::kContinue;
    case State::kNeg:
      if (c == '0') {
        state_ = State::kNum0;
        return Step::kContinue;
      }
      if (c >= '1' && c <= '9') {
        state_ = State::kNum1;
        return Step::kContinue;
      }
      return Fail(c, "in numeric literal");
    // Further digits stay here; any other byte falls into kNum0's check, so "12." reaches kDot.
    // kNum0 itself takes no digit: in "01" the '1' goes to EndValue, which ends a top value before
    // it and fails inside an array.
    case State::kNum1:
      if (IsDigit(c)) return Step::kContinue;
      [[fallthrough]];
    case State::kNum0:
      if (c == '.') {
        state_ = State::kDot;
        return Step::kContinue;
      }
      if (c == 'e' || c == 'E') {
        state_ = State::kE;
        return Step::kContinue;
      }
      return EndValue(c);
    case State::kDot:
      if (!IsDigit(c)) return Fail(c, "after decimal point in numeric literal");
      state_ = State::kDot0;
      return Step::kContinue;
    case State::kDot0:
      if (IsDigit(c)) return Step::kContinue;
      if (c == 'e' || c == 'E') {
        state_ = State::kE;
        return Step::kContinue;
      }
      return EndValue(c);
    case State::kE:
      // One optional sign, then kESign demands at least one digit, so "1e+]" fails "in exponent of
      // numeric literal".
      if (c == '+' || c == '-') {
        state_ = State::kESign;
        return Step::kContinue;
      }
      [[fallthrough]];
    case State::kESign:
      if (!IsDigit(c)) return Fail(c, "in exponent of numeric literal");
      state_ = State::kE0;
      return Step::kContinue;
    case State::kE0:
      if (IsDigit(c)) return Step::kContinue;
      return EndValue(c);
    case State::kLiteral:
      if (c != *literal_) return Fail(c, "in literal");
      if (*++literal_ == '\0') state_ = State::kEndValue;
      return Step::kContinue;
    case State::kEndValue:
      return EndValue(c);
    // Every byte after the finished top value lies outside it.
    case State::kEndTop:
      return Step::kEndBefore;
    case State::kError:
      return Step::kError;
  }
  return Step::kError;
}

// A copy takes the trial space, so this scanner's own state is left as it was. For "12" the copy
// ends the number, giving kEndBefore; for "[1" it stays inside the array and gives kContinue.
Scanner::Step Scanner::End() {
  if (state_ == State::kError) return Step::kError;
  // Go feeds a space: a number or literal is whole there, nothing else is.
  Scanner copy = *this;
  return copy.Feed(' ') == Step::kEndBefore ? Step::kEndBefore : Step::kContinue;
}

// A syntax error also leaves kContinue, so done_ turns true on malformed input too. From then on
// every piece is ignored.
bool FirstValueEnd::operator()(std::string_view piece) {
  for (const char c : piece) {
    if (done_) break;
    const Scanner::Step step = scanner_.Feed(c);
    done_ = step != Scanner::Step::kContinue;
  }
  return done_;
}

namespace {

// One field of a record as the reader fills it: text, a boolean, or a nested
// record with its own fields.
struct Field {
  // Target tests object first, then flag, and otherwise writes through text; the pointer chooses
  // which kind of JSON value the field accepts.
  std::string_view key;
  std::string* text = nullptr;
  bool* flag = nullptr;
  const std::vector<Field>* object = nullptr;
};
using Fields = std::vector<Field>;

// A key as Go folds it to match a field name that is ASCII: ASCII letters
// upper-cased, U+212A KELVIN SIGN to K and U+017F LONG S to S (the only
// runes outside ASCII whose case orbit holds an ASCII letter); nothing when
// the key holds any other rune, which no ASCII name can match.
std::optional<std::string> FoldToAscii(std::string_view key) {
  // Bytes below 0x80 are upper-cased one at a time, so "id" and "Id" both fold to "ID"; other
  // bytes are decoded as whole runes.
  std::string out;
  for (std::size_t pos = 0; pos < key.size();) {
    const auto c = static_cast<unsigned char>(key[pos]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
      ++pos;
      continue;
    }
    const text::Rune r = text::DecodeRune(key, pos);
    if (r.value == 0x212A) {
      out += 'K';
    } else if (r.value == 0x17F) {
      out += 'S';
    } else {
      return std::nullopt;
    }
    pos += r.width;
  }
  return out;
}

// The exact key first, otherwise the first whose name folds alike.
const Field* Match(const Fields& fields, std::string_view key) {
  // Two passes, so an exact key wins even when a field that only folds alike is listed earlier.
  for (const Field& f : fields) {
    if (f.key == key) return &f;
  }
  const auto folded = FoldToAscii(key);
  if (!folded) return nullptr;
  for (const Field& f : fields) {
    if (FoldToAscii(f.key) == folded) return &f;
  }
  return nullptr;
}

// Callers check IsHex first; for any other byte the result means nothing.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The \uXXXX escape at `pos`, or -1 when there is none.
long EscapeU4(std::string_view s, std::size_t pos) {
  if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    if (!IsHex(s[i])) return -1;
    v = v * 16 + HexValue(s[i]);
  }
  return v;
}

// The text of a string literal's inside (already scanned, so well formed)
// as Go reads it: invalid UTF-8 and lone surrogate escapes become U+FFFD; a
// high surrogate escape followed by an escape that is not its low half is
// U+FFFD, and that escape is read on its own.
std::string Unquote(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const char c = s[pos];
    if (c == '\\') {
      const char e = s[pos + 1];
      if (e != 'u') {
        static constexpr std::string_view kFrom = "bfnrt", kTo = "\b\f\n\r\t";
        const auto i = kFrom.find(e);
        out += i == std::string_view::npos ? e : kTo[i];
        pos += 2;
        continue;
      }
      auto r = static_cast<char32_t>(EscapeU4(s, pos));
      pos += 6;
      if (r >= 0xD800 && r <= 0xDFFF) {
        const long low = EscapeU4(s, pos);
        if (r < 0xDC00 && low >= 0xDC00 && low <= 0xDFFF) {
          r = 0x10000 + ((r - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
          pos += 6;
        } else {
          r = text::kRuneError;
        }
      }
      text::AppendRune(out, r);
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      ++pos;
      continue;
    }
    const text::Rune r = text::DecodeRune(s, pos);
    // Width 1 with kRuneError marks an invalid byte, replaced by U+FFFD's three bytes. A real
    // U+FFFD in the input has width 3 and is copied as it is.
    if (r.width == 1 && r.value == text::kRuneError) {
      out += "\xef\xbf\xbd";
    } else {
      out.append(s.substr(pos, r.width));
    }
    pos += r.width;
  }
  return out;
}

// Fills a record from one scanned (so well-formed) value, as Go's decoder
// does: values no field takes are skipped without converting them; a value
// of the wrong type is noted and the reading goes on.
class RecordReader {
 public:
  // Keeps a view of value and a reference to top, so both must outlive the reader. It relies on
  // the scanner having validated the slice: literal lengths and closing quotes go unchecked.
  RecordReader(std::string_view value, const Fields& top) : s_(value), top_(top) {}

  // The first type error, or empty.
  std::string Read() {
    while (pos_ < s_.size()) Token();
    return type_error_;
  }

 private:
  enum class Kind { kNull, kBool, kString, kObject, kArray, kOther };
  // expect_key is true right after '{' and after each ',' in an object. The next string is then a
  // key, not a value.
  struct Frame {
    const Fields* fields;  // null: an array, or an object no field takes
    bool object;
    bool expect_key;
  };

  void Token() {
    const char c = s_[pos_];
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
      case '\n':
      // ':' needs no handling: the key before it has already set pending_.
      case ':':
        ++pos_;
        return;
      case ',':
        if (!stack_.empty() && stack_.back().object) stack_.back().expect_key = true;
        ++pos_;
        return;
      case '{': {
        const Field* f = Target(Kind::kObject);
        // A pending object field gives its nested table; the outermost object uses top_. Any other
        // object gets no table, so its keys match nothing and its values are skipped.
        const Fields* fields = f != nullptr ? f->object : (stack_.empty() ? &top_ : nullptr);
        stack_.push_back({fields, true, true});
        ++pos_;
        return;
      }
      case '[':
        Target(Kind::kArray);
        stack_.push_back({nullptr, false, false});
        ++pos_;
        return;
      case '}':
      case ']':
        // Drops the frame; the scanner has already checked that the closer matches its opener.
        stack_.pop_back();
        pending_ = nullptr;
        ++pos_;
        return;
      case '"':
        String();
        return;
      case 't':
      case 'f':
        if (const Field* f = Target(Kind::kBool); f != nullptr) *f->flag = c == 't';
        // The scanner has checked the literal, so its length is known: "true" 4 bytes, "false" 5,
        // "null" 4.
        pos_ += c == 't' ? 4 : 5;
        return;
      case 'n':
        Target(Kind::kNull);
        pos_ += 4;
        return;
      default:  // a number: never converted, no field here takes one
        Target(Kind::kOther);
        while (pos_ < s_.size() &&
               std::string_view("+-.0123456789eE").find(s_[pos_]) != std::string_view::npos)
          ++pos_;
    }
  }

  void String() {
    std::size_t end = pos_ + 1;
    while (s_[end] != '"') end += s_[end] == '\\' ? 2 : 1;
    const std::string_view inside = s_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    if (!stack_.empty() && stack_.back().object && stack_.back().expect_key) {
      stack_.back().expect_key = false;
      // Keys are unquoted before matching. A frame without fields matches nothing, so the value
      // after the key is skipped.
      pending_ = stack_.back().fields != nullptr ? Match(*stack_.back().fields, Unquote(inside)) : nullptr;
      return;
    }
    if (const Field* f = Target(Kind::kString); f != nullptr) *f->text = Unquote(inside);
  }

  // The field a value of `kind` goes to, or null when it is skipped. Notes a
  // type error for a value that its field cannot take.
  const Field* Target(Kind kind) {
    // The outermost object returns null here; its keys still reach top_ through the '{' case.
    if (stack_.empty()) {
      // The top level: an object is read into the record, null leaves it.
      if (kind != Kind::kObject && kind != Kind::kNull)
        Note("json: cannot unmarshal a non-object into a record");
      return nullptr;
    }
    const Field* f = pending_;
    pending_ = nullptr;
    // pending_ is used up by one value. A null leaves the field as it was and is no error.
    if (f == nullptr || kind == Kind::kNull) return nullptr;
    if (f->object != nullptr) {
      if (kind == Kind::kObject) return f;
      Note("json: cannot unmarshal a non-object into a record");
    } else if (f->flag != nullptr) {
      if (kind == Kind::kBool) return f;
      Note("json: cannot unmarshal into field " + std::string(f->key) + " of type bool");
    } else {
      if (kind == Kind::kString) return f;
      Note("json: cannot unmarshal into field " + std::string(f->key) + " of type string");
    }
    return nullptr;
  }

  // Only the first message is kept, but reading goes on: if data.id is a number and data.status a
  // string, the error names id while status is still filled.
  void Note(std::string message) {
    if (type_error_.empty()) type_error_ = std::move(message);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  const Fields& top_;
  std::vector<Frame> stack_;
  const Field* pending_ = nullptr;
  std::string type_error_;
};

// Bytes after the first value are ignored. An empty or all-blank body fails with "EOF", a value
// cut short with "unexpected EOF".
Status DecodeTop(std::string_view body, const Fields& fields) {
  // The first value, found as Go's decoder finds it before it decodes.
  Scanner scanner;
  std::size_t end = body.size();
  bool ended = false;
  for (std::size_t i = 0; i < body.size() && !ended; ++i) {
    switch (scanner.Feed(body[i])) {
      case Scanner::Step::kContinue:
        break;
      case Scanner::Step::kEndBefore:
        end = i;
        ended = true;
        break;
      case Scanner::Step::kEndWith:
        end = i + 1;
        ended = true;
        break;
      case Scanner::Step::kError:
        return Fail(scanner.error());
    }
  }
  // A top-level number such as "42" ends only at the end of input, so End decides whether a whole
  // value was read.
  if (!ended && scanner.End() != Scanner::Step::kEndBefore) {
    const bool blank = body.find_first_not_of(" \t\r\n") == std::string_view::npos;
    return Fail(blank ? "EOF" : "unexpected EOF");
  }
  const std::string type_error = RecordReader(body.substr(0, end), fields).Read();
  if (!type_error.empty()) return Fail(type_error);
  return Ok();
}

}  // namespace

std::string JsonString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t pos = 0; pos < s.size();) {
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++pos;
      continue;
    }
    const text::Rune r = text::DecodeRune(s, pos);
    if (r.width == 1 && r.value == text::kRuneError) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(pos, r.width));
    }
    pos += r.width;
  }
  out += '"';
  return out;
}

std::string Encode(const RegisterPayload& p) {
  // Keys come in a fixed order; the boolean is written as a literal and Sid through to_string.
  return "{\"hardware_id\":" + JsonString(p.HardwareId) +
         ",\"threat_response\":" + (p.ThreatResponse ? "true" : "false") +
         ",\"friendly_name\":" + JsonString(p.FriendlyName) +
         ",\"hosting_type\":" + JsonString(p.HostingType) + ",\"os\":" + JsonString(p.Os) +
         ",\"sid\":" + std::to_string(p.Sid) + "}";
}

std::string Encode(const AgentGroups& g) {
  std::string out = "{\"groups\":";
  // An empty group list is written as [], never null.
  if (g.Groups.empty()) return out + "[]}";
  out += '[';
  for (std::size_t i = 0; i < g.Groups.size(); ++i) {
    if (i > 0) out += ',';
    out += JsonString(g.Groups[i]);
  }
  return out + "]}";
}

std::string Encode(const UpdatePayload& u) { return "{\"status\":" + JsonString(u.Status) + "}"; }

Status Decode(std::string_view body, RegisterAgentResponse& out) {
  // The tables point into out and are locals that live until DecodeTop returns.
  const Fields data = {{"id", &out.Data.Id}};
  const Fields meta = {{"location", &out.Meta.Location}};
  return DecodeTop(body, {{"data", nullptr, nullptr, &data}, {"meta", nullptr, nullptr, &meta}});
}

Status Decode(std::string_view body, Agent& out) {
  auto& d = out.Data;
  const Fields data = {
      {"id", &d.Id},
      {"status", &d.Status},
      {"threat_response_enabled", nullptr, &d.ThreatResponseEnabled},
      {"linking_key", &d.LinkingKey},
      {"created_at", &d.CreatedAt},
      {"updated_at", &d.UpdatedAt},
  };
  return DecodeTop(body, {{"data", nullptr, nullptr, &data}});
}

}  // namespace orvane::json
