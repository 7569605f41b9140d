#pragma once
// The JSON records of the installation API and their wire form, written and
// read as the service's own clients do. Pure functions on bytes.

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

// Reads one JSON value into the record (exact key first, then ignoring
// ASCII case; unknown keys skipped; null leaves a field as it is).
Status Decode(std::string_view body, RegisterAgentResponse& out);
Status Decode(std::string_view body, Agent& out);

}  // namespace orvane::json
