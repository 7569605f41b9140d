#pragma once
// The JSON records of the installation API and their wire form, written and
// read as the service's own clients do. Pure functions on bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/result.hpp"

namespace orvane::json {

struct RegisterPayload {
  std::string HardwareId;
  bool ThreatResponse = false;
  std::string FriendlyName;
  std::string HostingType;
  std::string Os;
  std::int64_t Sid = 0;
};

struct RegisterAgentResponse {
  struct {
    std::string Id;
  } Data;
  struct {
    std::string Location;
  } Meta;
};

struct Agent {
  struct {
    std::string Id;
    std::string Status;
    bool ThreatResponseEnabled = false;
    std::string LinkingKey;
    std::string CreatedAt;
    std::string UpdatedAt;
  } Data;
};

struct AgentGroups {
  std::vector<std::string> Groups;
};

struct UpdatePayload {
  std::string Status;
};

// A JSON string literal: quotes and backslashes escaped, \n \r \t short,
// other control bytes as \u00xx, < > & and U+2028/U+2029 escaped, each
// invalid UTF-8 byte as \ufffd.
std::string JsonString(std::string_view s);

std::string Encode(const RegisterPayload& p);
std::string Encode(const AgentGroups& g);
std::string Encode(const UpdatePayload& u);

// Reads the first JSON value of `body` into the record as the service's
// clients do (Go's json.Decoder): whatever follows the value is not looked
// at; keys match exactly first, then as Go folds them (ASCII case, and K for
// U+212A KELVIN SIGN, S for U+017F LONG S); unknown members are skipped
// without converting their numbers; null leaves a field as it is; invalid
// UTF-8 and lone surrogate escapes read as U+FFFD; a byte-order mark is no
// JSON.
Status Decode(std::string_view body, RegisterAgentResponse& out);
Status Decode(std::string_view body, Agent& out);

// Go's JSON scanner, one byte at a time: where the first value of a body
// ends, and the first syntax error in it.
class Scanner {
 public:
  enum class Step {
    kContinue,
    kEndBefore,  // the value ended before this byte, which is not part of it
    kEndWith,    // the value ended with this byte (a closing bracket)
    kError,
  };
  Step Feed(char c);
  // The input ended: kEndBefore when the value is whole there.
  Step End();
  const std::string& error() const { return error_; }

 private:
  enum class State : std::uint8_t;
  Step BeginValue(char c);
  Step EndValue(char c);
  Step Fail(char c, const char* context);
  State state_{};
  std::vector<char> stack_;   // 'k' object key, 'v' object value, 'a' array
  const char* literal_ = "";  // the rest of true, false or null
  std::string error_;
};

// Told an answer's body a piece at a time; true once the first JSON value
// has ended or can be no JSON: the rest of the body is then not needed.
class FirstValueEnd {
 public:
  bool operator()(std::string_view piece);

 private:
  Scanner scanner_;
  bool done_ = false;
};

}  // namespace orvane::json
