#include "orvane/json.hpp"

#include <cctype>
#include <iterator>
#include <nlohmann/json.hpp>

#include "orvane/text.hpp"

namespace orvane::json {
namespace {

constexpr std::size_t kMaxJsonDepth = 10000;

// One field of a record as the reader fills it: text, a boolean, or a nested
// record with its own fields.
struct Field {
  std::string_view key;
  std::string* text = nullptr;
  bool* flag = nullptr;
  const std::vector<Field>* object = nullptr;
};
using Fields = std::vector<Field>;

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The exact key first, otherwise the first that matches ignoring ASCII case.
const Field* Match(const Fields& fields, std::string_view key) {
  for (const Field& f : fields) {
    if (f.key == key) return &f;
  }
  for (const Field& f : fields) {
    if (EqualFoldAscii(f.key, key)) return &f;
  }
  return nullptr;
}

// Fills a record while the body is read: values that no field takes are
// skipped as they pass, so memory stays that of the body and the fields,
// however many values an answer holds. A wrong type is noted and the reading
// goes on, so that a syntax error later in the body still counts first.
class RecordReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit RecordReader(const Fields& top) : top_(top) {}

  std::string syntax_error;
  std::string type_error;
  bool saw_value = false;

  bool null() override { return Scalar(Kind::kNull); }
  bool boolean(bool v) override {
    if (const Field* f = Target(Kind::kBool); f != nullptr) *f->flag = v;
    return true;
  }
  bool number_integer(number_integer_t) override { return Scalar(Kind::kOther); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(Kind::kOther); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(Kind::kOther); }
  bool string(string_t& v) override {
    if (const Field* f = Target(Kind::kString); f != nullptr) *f->text = std::move(v);
    return true;
  }
  bool binary(binary_t&) override { return Scalar(Kind::kOther); }
  bool start_object(std::size_t) override {
    const Field* f = Target(Kind::kObject);
    const Fields* fields = f != nullptr ? f->object : (stack_.empty() && top_level_object_ ? &top_ : nullptr);
    return Push(fields);
  }
  bool key(string_t& k) override {
    pending_ = stack_.back() != nullptr ? Match(*stack_.back(), k) : nullptr;
    return true;
  }
  bool end_object() override { return Pop(); }
  bool start_array(std::size_t) override {
    Target(Kind::kArray);
    return Push(nullptr);
  }
  bool end_array() override { return Pop(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    syntax_error = e.what();
    return false;
  }

 private:
  enum class Kind { kNull, kBool, kString, kObject, kArray, kOther };

  bool Scalar(Kind kind) {
    Target(kind);
    return true;
  }

  // The field a value of `kind` goes to, or null when it is skipped. Notes a
  // type error for a value that its field cannot take.
  const Field* Target(Kind kind) {
    saw_value = true;
    if (stack_.empty()) {
      // The top level: an object is read into the record, null leaves it.
      top_level_object_ = kind == Kind::kObject;
      if (kind != Kind::kObject && kind != Kind::kNull)
        Note("json: cannot unmarshal a non-object into a record");
      return nullptr;
    }
    if (stack_.back() == nullptr) return nullptr;  // inside a skipped value
    const Field* f = pending_;
    pending_ = nullptr;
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

  void Note(std::string message) {
    if (type_error.empty()) type_error = std::move(message);
  }

  bool Push(const Fields* fields) {
    if (stack_.size() >= kMaxJsonDepth) {
      syntax_error = "exceeded max depth";
      return false;
    }
    stack_.push_back(fields);
    return true;
  }
  bool Pop() {
    stack_.pop_back();
    pending_ = nullptr;
    return true;
  }

  const Fields& top_;
  bool top_level_object_ = false;
  // The fields of each open object being read; null for a skipped object or
  // any array.
  std::vector<const Fields*> stack_;
  const Field* pending_ = nullptr;
};

// The body's bytes as the service's clients read them: each byte that is not
// part of valid UTF-8 reads as U+FFFD (EF BF BD). The reader walks this
// instead of a repaired copy, so a body costs its own size only once.
class RepairedBytes {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  RepairedBytes() = default;
  RepairedBytes(std::string_view s, std::size_t pos) : s_(s), pos_(pos) { Classify(); }

  char operator*() const { return bad_ ? kReplacement[sub_] : s_[pos_]; }
  RepairedBytes& operator++() {
    if (bad_ && ++sub_ < 3) return *this;
    sub_ = 0;
    bad_ = false;
    ++pos_;
    if (pos_ >= valid_end_) Classify();
    return *this;
  }
  RepairedBytes operator++(int) {
    RepairedBytes old = *this;
    ++*this;
    return old;
  }
  bool operator==(const RepairedBytes& o) const { return pos_ == o.pos_ && sub_ == o.sub_; }

 private:
  static constexpr char kReplacement[] = "\xef\xbf\xbd";
  void Classify() {
    if (pos_ >= s_.size()) return;
    const text::Rune r = text::DecodeRune(s_, pos_);
    bad_ = r.width == 1 && r.value == text::kRuneError;
    valid_end_ = pos_ + r.width;
  }
  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t valid_end_ = 0;
  std::size_t sub_ = 0;
  bool bad_ = false;
};

Status DecodeTop(std::string_view body, const Fields& fields) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return Fail("unexpected end of JSON input");
  RecordReader reader(fields);
  try {
    // Not strict: one value is read and whatever follows it is left alone.
    nlohmann::json::sax_parse(RepairedBytes(body, 0), RepairedBytes(body, body.size()), &reader,
                              nlohmann::json::input_format_t::json, false);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (!reader.syntax_error.empty()) return Fail(reader.syntax_error);
  if (!reader.saw_value) return Fail("invalid JSON");
  if (!reader.type_error.empty()) return Fail(reader.type_error);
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
  return "{\"hardware_id\":" + JsonString(p.HardwareId) +
         ",\"threat_response\":" + (p.ThreatResponse ? "true" : "false") +
         ",\"friendly_name\":" + JsonString(p.FriendlyName) +
         ",\"hosting_type\":" + JsonString(p.HostingType) + ",\"os\":" + JsonString(p.Os) +
         ",\"sid\":" + std::to_string(p.Sid) + "}";
}

std::string Encode(const AgentGroups& g) {
  std::string out = "{\"groups\":";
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
