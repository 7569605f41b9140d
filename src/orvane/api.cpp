/*
 * Every call here takes the same path: BuildRequest assembles a request from the current
 * configuration, the transport it was handed sends it, and only the status text "200 OK" counts as
 * success, after which DecodeBody reads the expected record from the body. Nothing is kept between
 * calls; each one reads config::Current() afresh. CheckApiConnection and CheckLogPort end the
 * process through log::Fatal when they fail. The agent calls instead return a short reason, and
 * the transport error or status text goes only to the debug log.
 */
#include "orvane/api.hpp"

#include "orvane/config.hpp"
#include "orvane/log.hpp"
#include "orvane/text.hpp"

namespace orvane::api {
namespace {

enum class Group { kRead, kWrite };

// Builds the request: URL by plain concatenation, then the headers in order.
Result<http::Request> BuildRequest(const std::string& method, const std::string& path, bool content_type,
                                   Group group, const std::string& token, std::optional<std::string> body) {
  const config::Config& c = config::Current();
  http::Request request;
  request.method = method;
  // No separator is added, so an ApiUrl ending in "/" plus "v1/agents" gives ".../v1/agents". The
  // parse below only rejects a malformed result; its parts are not used.
  request.url = c.ApiUrl + path;
  if (auto parsed = http::ParseUrl(request.url); !parsed) return parsed.error();
  request.body = std::move(body);
  // As the service's clients read an answer: up to the end of its first
  // JSON value, whatever follows it or does not arrive.
  request.body_end = [] { return http::BodyEnd(json::FirstValueEnd()); };
  // Set only when the caller asks for it, whether or not a body is sent: GetAgent asks for it with
  // no body.
  if (content_type) request.headers.emplace_back("Content-Type", "application/json");
  // The environment must be exactly "dev". Any other value, including an empty one, sends the
  // token unchanged as the whole Authorization value, with no scheme added.
  if (c.Environment == "dev") {
    request.headers.emplace_back("X-Consumer-Custom-Id", "1-1");
    request.headers.emplace_back("X-Consumer-Groups", group == Group::kRead ? "orvane.read" : "orvane.write");
  } else {
    request.headers.emplace_back("Authorization", token);
  }
  return request;
}

// The whole status text decides: only "200 OK" succeeds.
bool Succeeded(const Result<http::Response>& r) { return r.ok() && r.value().status_text == "200 OK"; }

// What a debug line shows: the transport error, or else the status text.
std::string Detail(const Result<http::Response>& r) {
  // A transport failure has no status text, so its error message is shown instead.
  return r.ok() ? r.value().status_text : r.error().message;
}

// The record an answer's body holds; a body that failed to read whole, or
// that does not decode, gives `failure`.
template <typename Record>
Result<Record> DecodeBody(const http::Response& r, const char* failure) {
  Record out;
  // A body that stopped early counts as a failure even if its bytes would decode; both cases give
  // the same `failure` text.
  if (r.body_error.has_value() || !Decode(r.body, out)) return Fail(failure);
  return out;
}

}  // namespace

Status PingApi(http::Transport& transport) {
  const config::Config& c = config::Current();
  // The ping has no body and no Content-Type, and uses the read group.
  auto request = BuildRequest("GET", "ping", false, Group::kRead, c.ApiToken, std::nullopt);
  if (!request)
    return Fail("Unable to build the request to the installation API: " + request.error().message);
  const auto response = transport.Send(request.value());
  if (!Succeeded(response)) return Fail("Unable to connect to the installation API: " + Detail(response));
  return Ok();
}

void CheckApiConnection(http::Transport& transport) {
  if (Status s = PingApi(transport); !s) {
    log::Debug(s.error().message);
    log::Fatal("Unable to connect to the installation API");
  }
}

std::string LogCollectorAddress(const std::string& host, const std::string& port) {
  // Brackets keep an IPv6 literal's colons apart from the port: "::1" and "1514" give
  // "[::1]:1514".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

void CheckLogPort(http::Transport& transport) {
  const config::Config& c = config::Current();
  // Only a TCP connect within one second is tried; nothing is sent over the connection.
  const Status s = transport.Dial(LogCollectorAddress(c.LogUrl, c.LogPort), std::chrono::seconds(1));
  if (!s) {
    log::Debug("Unable to connect to the Log Collection service: " + s.error().message);
    log::Fatal("Unable to connect to the Log Collection service");
  }
}

Result<RegisterAgentResponse> registerAgent(http::Transport& transport) {
  const config::Config& c = config::Current();
  const RegisterPayload payload{c.HardwareId,  c.ThreatResponse,  c.FriendlyName,
                                c.HostingType, c.OperatingSystem, c.Sid};
  auto request = BuildRequest("POST", "v1/agents", true, Group::kWrite, c.ApiToken, Encode(payload));
  if (!request) return Fail("Unable to create the Orvane Agent registration request");
  const auto response = transport.Send(request.value());
  // Checked before Succeeded so that running out of credits gets its own reason instead of the
  // generic registration failure.
  if (response.ok() && response.value().status_text == "402 Payment Required") {
    return Fail("Failed to register the agent due to not haveing enough Orvane credits");
  }
  if (!Succeeded(response)) {
    log::Debug("Failed to get a successful response from the registration API: " + Detail(response));
    return Fail("Failed to retrieve a succesful response from the registration API");
  }
  // Reached only on "200 OK", so the body is the registration record.
  return DecodeBody<RegisterAgentResponse>(
      response.value(), "Unable to decode the response from the registration API correctly");
}

Result<Agent> GetAgent(http::Transport& transport, const std::string& id) {
  const config::Config& c = config::Current();
  // The query asks the API to include the agent's linking key in the record.
  auto request = BuildRequest("GET", "v1/agents/" + id + "?linking_key=true", true, Group::kRead, c.ApiToken,
                              std::nullopt);
  if (!request) return Fail("Failed to build the request for the agent linking key");
  const auto response = transport.Send(request.value());
  if (!Succeeded(response)) return Fail("Failed to get the linking key for the agent: " + id);
  return DecodeBody<Agent>(response.value(), "Failed to decode the response for the agent linking key");
}

Status AddGroups(http::Transport& transport, const std::string& token, const Agent& agent,
                 const std::vector<std::string>& groups) {
  // The groups are sent under the token handed in, not the configured ApiToken.
  const std::string body = Encode(AgentGroups{groups});
  auto request =
      BuildRequest("POST", "v1/agents/" + agent.Data.Id + "/groups", true, Group::kWrite, token, body);
  if (!request) {
    log::Debug("Failed to build the add groups request: " + request.error().message);
    return Fail("Failed to build the add groups request");
  }
  const auto response = transport.Send(request.value());
  if (!Succeeded(response)) {
    log::Debug("Failed to get a successful response when adding the groups to the agent: " +
               Detail(response));
    return Fail("Failed to get a successful response when adding the groups to the agent");
  }
  return Ok();
}

Result<Agent> updateAgentStatus(http::Transport& transport, const std::string& id,
                                const std::string& status) {
  const config::Config& c = config::Current();
  // The body holds only the new status; on success the answer is the updated agent record.
  auto request = BuildRequest("PATCH", "v1/agents/" + id, true, Group::kWrite, c.ApiToken,
                              Encode(UpdatePayload{status}));
  if (!request) return Fail("Failed to build the request for the agent linking key");
  const auto response = transport.Send(request.value());
  if (!Succeeded(response)) {
    log::Debug("Failed to get a successful response from updating the agent status: " + Detail(response));
    return Fail("Failed to update the Orvane Agent status: " + id);
  }
  return DecodeBody<Agent>(response.value(), "Failed to decode the response for updating the agent");
}

}  // namespace orvane::api
