#include "orvane/json.hpp"

#include <cctype>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "orvane/text.hpp"

namespace orvane::json {
namespace {

constexpr std::size_t kMaxJsonDepth = 10000;

// A parsed JSON value that keeps object members in order, duplicates
// included, so that a repeated key can merge as the API's clients expect.
struct Node {
  enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray } kind = Kind::kNull;
  bool boolean = false;
  std::string string;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> members;
  std::vector<std::unique_ptr<Node>> items;
};

class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::unique_ptr<Node> root;
  std::string error;

  bool null() override { return Add(Node::Kind::kNull); }
  bool boolean(bool v) override {
    Node* n = Add(Node::Kind::kBool);
    n->boolean = v;
    return true;
  }
  bool number_integer(number_integer_t) override { return Add(Node::Kind::kNumber); }
  bool number_unsigned(number_unsigned_t) override { return Add(Node::Kind::kNumber); }
  bool number_float(number_float_t, const string_t&) override { return Add(Node::Kind::kNumber); }
  bool string(string_t& v) override {
    Node* n = Add(Node::Kind::kString);
    n->string = v;
    return true;
  }
  bool binary(binary_t&) override { return Add(Node::Kind::kNull); }
  bool start_object(std::size_t) override { return Open(Node::Kind::kObject); }
  bool key(string_t& k) override {
    pending_key_ = k;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return Open(Node::Kind::kArray); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  Node* Add(Node::Kind kind) {
    auto node = std::make_unique<Node>();
    node->kind = kind;
    Node* raw = node.get();
    if (stack_.empty()) {
      root = std::move(node);
    } else if (stack_.back()->kind == Node::Kind::kObject) {
      stack_.back()->members.emplace_back(pending_key_, std::move(node));
    } else {
      stack_.back()->items.push_back(std::move(node));
    }
    return raw;
  }
  bool Open(Node::Kind kind) {
    if (stack_.size() >= kMaxJsonDepth) {
      error = "exceeded max depth";
      return false;
    }
    stack_.push_back(Add(kind));
    return true;
  }

  std::vector<Node*> stack_;
  std::string pending_key_;
};

// Bytes that are not UTF-8 read as U+FFFD, one for each bad byte, as the
// service's own clients read them; the JSON reader would refuse them.
std::string ValidUtf8(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t pos = 0; pos < body.size();) {
    const text::Rune r = text::DecodeRune(body, pos);
    if (r.width == 1 && r.value == text::kRuneError) {
      out += "\xef\xbf\xbd";
    } else {
      out.append(body.substr(pos, r.width));
    }
    pos += r.width;
  }
  return out;
}

Result<std::unique_ptr<Node>> ParseJson(std::string_view raw) {
  if (raw.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("unexpected end of JSON input");
  const std::string body = ValidUtf8(raw);
  TreeBuilder builder;
  try {
    // Not strict: one value is read and whatever follows it is left alone.
    nlohmann::json::sax_parse(body.begin(), body.end(), &builder, nlohmann::json::input_format_t::json,
                              false);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (!builder.error.empty() || !builder.root) {
    return Fail(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  }
  return std::move(builder.root);
}

using Setter = std::function<Status(const Node&)>;
struct Field {
  std::string_view key;
  Setter set;
};

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

Status DecodeObject(const Node& node, const std::vector<Field>& fields) {
  if (node.kind == Node::Kind::kNull) return Ok();
  if (node.kind != Node::Kind::kObject) return Fail("json: cannot unmarshal a non-object into a record");
  for (const auto& [key, value] : node.members) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.key == key) match = &f;
    }
    if (match == nullptr) {
      for (const Field& f : fields) {
        if (EqualFoldAscii(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    if (Status s = match->set(*value); !s) return s;
  }
  return Ok();
}

Setter Text(std::string& target, std::string_view key) {
  return [&target, key](const Node& n) -> Status {
    if (n.kind == Node::Kind::kNull) return Ok();
    if (n.kind != Node::Kind::kString)
      return Fail("json: cannot unmarshal into field " + std::string(key) + " of type string");
    target = n.string;
    return Ok();
  };
}

Setter Bool(bool& target, std::string_view key) {
  return [&target, key](const Node& n) -> Status {
    if (n.kind == Node::Kind::kNull) return Ok();
    if (n.kind != Node::Kind::kBool)
      return Fail("json: cannot unmarshal into field " + std::string(key) + " of type bool");
    target = n.boolean;
    return Ok();
  };
}

Setter Object(std::vector<Field> fields) {
  return [fields = std::move(fields)](const Node& n) { return DecodeObject(n, fields); };
}

Status DecodeTop(std::string_view body, const std::vector<Field>& fields) {
  auto tree = ParseJson(body);
  if (!tree) return tree.error();
  return DecodeObject(*tree.value(), fields);
}

}  // namespace

std::string JsonString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t pos = 0; pos < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[pos]);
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
  return DecodeTop(body, {
                             {"data", Object({{"id", Text(out.Data.Id, "id")}})},
                             {"meta", Object({{"location", Text(out.Meta.Location, "location")}})},
                         });
}

Status Decode(std::string_view body, Agent& out) {
  auto& d = out.Data;
  return DecodeTop(
      body,
      {{"data", Object({
                    {"id", Text(d.Id, "id")},
                    {"status", Text(d.Status, "status")},
                    {"threat_response_enabled", Bool(d.ThreatResponseEnabled, "threat_response_enabled")},
                    {"linking_key", Text(d.LinkingKey, "linking_key")},
                    {"created_at", Text(d.CreatedAt, "created_at")},
                    {"updated_at", Text(d.UpdatedAt, "updated_at")},
                })}});
}

}  // namespace orvane::json
