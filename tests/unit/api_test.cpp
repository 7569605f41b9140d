/*
 * Exercises the installation API client functions against a local StandIn TLS server. The server
 * records every request and can be scripted per path to return chosen statuses, bodies, redirects
 * or transport faults. Each ApiTest case gets a new StandIn, a new CurlClient that trusts the test
 * CA, and a reset config::Current() aimed at that server, so config edits made inside one test do
 * not carry into the next. Tests call the API functions, then read back StandIn's recorded
 * requests and connection stats to check exactly what was sent. The LogCollectorAddress test
 * stands alone and uses no server.
 */
#include "orvane/api.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "orvane/config.hpp"
#include "orvane/log.hpp"
#include "test_support.hpp"

namespace orvane::api {
namespace {

// Builds an Agent with only Data.Id set, for tests that need no registered agent; the AddGroups
// target path comes from that id, e.g. "a" gives /v1/agents/a/groups.
Agent AgentWithId(const std::string& id) {
  Agent a;
  a.Data.Id = id;
  return a;
}

// A colon anywhere in the host gets it wrapped in brackets, even when it is already bracketed
// ("[::1]" becomes "[[::1]]"). Host and port are joined with a colon even when the port is empty.
TEST(LogCollectorAddress, BracketsForColons) {
  EXPECT_EQ(LogCollectorAddress("::1", "1514"), "[::1]:1514");
  EXPECT_EQ(LogCollectorAddress("logs.example", "1514"), "logs.example:1514");
  EXPECT_EQ(LogCollectorAddress("[::1]", "1514"), "[[::1]]:1514");
  EXPECT_EQ(LogCollectorAddress("logs", ""), "logs:");
}

// Calls against the stand-in installation API over real TLS.
class ApiTest : public ::testing::Test {
 protected:
  // config::Current() is process-wide, so it is reset to Config{} before each field is set.
  // Environment "dev" makes requests carry the X-Consumer-* headers and no Authorization, as
  // HappyPathRequestsAreExact checks. LogUrl and LogPort point at StandIn's collector listener for
  // the log port checks.
  void SetUp() override {
    standin_ = std::make_unique<testing::StandIn>();
    client_ = MakeClient(std::chrono::seconds(5));
    config::Current() = config::Config{};
    config::Current().ApiUrl = standin_->ApiUrl();
    config::Current().Environment = "dev";
    config::Current().ApiToken = kToken;
    config::Current().LogUrl = "127.0.0.1";
    config::Current().LogPort = std::to_string(standin_->collector_port());
    config::Current().OperatingSystem = "Linux";
    config::Current().HostingType = "External";
    config::Current().FriendlyName = "web-01";
    config::Current().HardwareId = "0123456789abcdef0123456789abcdef";
  }
  // Both the total and the connect limit get the same value. An empty ca selects the test CA. The
  // getenv hook returns nullopt for every name, so environment lookups made through it find
  // nothing in tests.
  std::unique_ptr<http::CurlClient> MakeClient(std::chrono::milliseconds limit, std::string ca = "") {
    http::ClientSettings s;
    s.total_limit = limit;
    s.connect_limit = limit;
    s.ca_file = ca.empty() ? testing::TestCerts().ca() : ca;
    s.getenv = [](const std::string&) { return std::nullopt; };
    return std::make_unique<http::CurlClient>(s);
  }

  // Recorded headers are [name, value] pairs. The first exact, case-sensitive name match wins, and
  // JSON null means the header was not sent, so tests can compare against nullptr.
  static nlohmann::json Header(const nlohmann::json& request, const std::string& name) {
    for (const auto& h : request["headers"]) {
      if (h[0] == name) return h[1];
    }
    return nullptr;
  }

  // The headers as sent, less what libcurl adds itself.
  static std::vector<std::string> OurHeaders(const nlohmann::json& request) {
    // Order is kept, so comparing against an expected vector also checks the order in which
    // headers were sent.
    std::vector<std::string> out;
    for (const auto& h : request["headers"]) {
      const std::string name = h[0];
      if (name == "Host" || name == "Accept" || name == "Accept-Encoding" || name == "Content-Length")
        continue;
      out.push_back(name + ": " + std::string(h[1]));
    }
    return out;
  }

  // Serves as the config ApiToken and as the AddGroups token argument, and is searched for in
  // captured log text to prove it was not logged.
  static constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
  std::unique_ptr<testing::StandIn> standin_;
  std::unique_ptr<http::CurlClient> client_;
};

// Runs ping, register, lookup, add groups and status update in order, then checks each of the five
// recorded requests field by field.
TEST_F(ApiTest, HappyPathRequestsAreExact) {
  ASSERT_TRUE(PingApi(*client_).ok());
  auto reg = registerAgent(*client_);
  ASSERT_TRUE(reg.ok()) << reg.error().message;
  const std::string id = reg.value().Data.Id;
  auto agent = GetAgent(*client_, id);
  ASSERT_TRUE(agent.ok());
  EXPECT_FALSE(agent.value().Data.LinkingKey.empty());
  // Uses the Agent returned by GetAgent, so the groups path is built from the id the server
  // assigned at registration.
  ASSERT_TRUE(AddGroups(*client_, kToken, agent.value(), {"default", "RHEL-CentOS"}).ok());
  auto done = updateAgentStatus(*client_, agent.value().Data.Id, "Completed");
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done.value().Data.Status, "Completed");

  const auto requests = standin_->Requests();
  ASSERT_EQ(requests.size(), 5u);
  const std::string methods[] = {"GET", "POST", "GET", "POST", "PATCH"};
  const std::string targets[] = {"/ping", "/v1/agents", "/v1/agents/" + id + "?linking_key=true",
                                 "/v1/agents/" + id + "/groups", "/v1/agents/" + id};
  // Expected bodies are byte-exact JSON, so the key order and compact form the client produces are
  // part of the contract.
  const std::string bodies[] = {
      "",
      R"({"hardware_id":"0123456789abcdef0123456789abcdef","threat_response":false,"friendly_name":"web-01","hosting_type":"External","os":"Linux","sid":0})",
      "", R"({"groups":["default","RHEL-CentOS"]})", R"({"status":"Completed"})"};
  // GETs carry the read group and POST/PATCH carry the write group. The agent lookup GET also
  // sends Content-Type, which is why it gets read_json while the ping gets plain read.
  const std::vector<std::string> read = {"X-Consumer-Custom-Id: 1-1", "X-Consumer-Groups: orvane.read"};
  const std::vector<std::string> read_json = {"Content-Type: application/json", "X-Consumer-Custom-Id: 1-1",
                                              "X-Consumer-Groups: orvane.read"};
  const std::vector<std::string> write = {"Content-Type: application/json", "X-Consumer-Custom-Id: 1-1",
                                          "X-Consumer-Groups: orvane.write"};
  // Indexed like methods and targets: ping, register, lookup, groups, status.
  const std::vector<std::string> headers[] = {read, write, read_json, write, write};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i]["method"], methods[i]);
    EXPECT_EQ(requests[i]["target"], targets[i]);
    EXPECT_EQ(requests[i]["body"], bodies[i]);
    EXPECT_EQ(OurHeaders(requests[i]), headers[i]);
    // In dev mode every request asks for gzip and sends neither User-Agent nor Authorization.
    EXPECT_EQ(Header(requests[i], "Accept-Encoding"), "gzip");
    EXPECT_EQ(Header(requests[i], "User-Agent"), nullptr);
    EXPECT_EQ(Header(requests[i], "Authorization"), nullptr);
    // Content-Length appears only when there is a body. For example, {"status":"Completed"} is 22
    // bytes, so the PATCH must send "22".
    EXPECT_EQ(Header(requests[i], "Content-Length"),
              bodies[i].empty() ? nlohmann::json(nullptr) : nlohmann::json(std::to_string(bodies[i].size())));
  }
  // One connection and one TLS handshake for the whole run.
  const auto stats = standin_->Stats();
  // All five calls share one keep-alive connection, so a change that closes or reopens connections
  // between calls fails here.
  EXPECT_EQ(stats["connections"], 1);
  EXPECT_EQ(stats["handshakes"], 1);
}

// Any environment other than exactly "dev" sends Authorization, including empty, upper case and a
// trailing space. Ping sends the config token, while AddGroups sends its own token argument
// instead. Reset clears earlier requests, so requests[0] is always this iteration's ping.
TEST_F(ApiTest, OtherEnvironmentsSendTheTokenAsIs) {
  for (const char* env : {"production", "", "DEV", "dev "}) {
    standin_->Reset();
    config::Current().Environment = env;
    standin_->Script({{{"path", "/v1/agents/a/groups"}, {"status", "200 OK"}}});
    ASSERT_TRUE(PingApi(*client_).ok());
    ASSERT_TRUE(AddGroups(*client_, "token-argument", AgentWithId("a"), {"default"}).ok());
    const auto requests = standin_->Requests();
    EXPECT_EQ(OurHeaders(requests[0]), std::vector<std::string>{std::string("Authorization: ") + kToken})
        << env;
    EXPECT_EQ(OurHeaders(requests[1]),
              (std::vector<std::string>{"Content-Type: application/json", "Authorization: token-argument"}))
        << env;
  }
}

// The configured token contains CR LF; PingApi must fail before any request reaches the server.
// LogCapture collects whatever the failure logs.
TEST_F(ApiTest, TokenWithLineBreaksIsNeverSent) {
  config::Current().Environment = "production";
  config::Current().ApiToken = "abc\r\nX-Injected: 1";
  testing::LogCapture capture;
  EXPECT_FALSE(PingApi(*client_).ok());
  EXPECT_TRUE(standin_->Requests().empty());
}

struct StatusCase {
  std::string status;
  bool ok;
};

// Only the exact status text "200 OK" succeeds; case changes, a missing reason, a trailing space
// and other 2xx codes all fail. The failure message ends with the raw status text.
TEST_F(ApiTest, OnlyTheWholeStatusText200OKSucceeds) {
  const StatusCase cases[] = {{"200 OK", true},
                              {"200 Ok", false},
                              {"200", false},
                              {"200 OK ", false},
                              {"201 Created", false},
                              {"204 No Content", false},
                              {"500 Internal Server Error", false}};
  for (const auto& c : cases) {
    standin_->Script({{{"path", "/ping"}, {"status", c.status}}});
    const Status s = PingApi(*client_);
    EXPECT_EQ(s.ok(), c.ok) << c.status;
    if (!s.ok()) {
      EXPECT_EQ(s.error().message, "Unable to connect to the installation API: " + c.status);
    }
  }
}

// capture.Text() accumulates, so the exact text checked after the second call proves the first
// call logged nothing. Only the exact "402 Payment Required" maps to the credits message; the
// lower-case form takes the generic path and logs a debug line.
TEST_F(ApiTest, RegistrationOutcomes) {
  testing::LogCapture capture;
  standin_->Script({{{"path", "/v1/agents"}, {"status", "402 Payment Required"}}});
  EXPECT_EQ(registerAgent(*client_).error().message,
            "Failed to register the agent due to not haveing enough Orvane credits");
  EXPECT_EQ(capture.Text(), "");

  standin_->Script({{{"path", "/v1/agents"}, {"status", "402 payment required"}}});
  EXPECT_EQ(registerAgent(*client_).error().message,
            "Failed to retrieve a succesful response from the registration API");
  EXPECT_EQ(capture.Text(),
            "[debug] Failed to get a successful response from the registration API: 402 payment required\n");

  // An empty body and a numeric id both fail to decode. A body without "data" decodes to an empty
  // Id. Upper-case keys still match, and a gzip-encoded body is unpacked first.
  standin_->Script({{{"path", "/v1/agents"}, {"status", "200 OK"}, {"body", ""}}});
  EXPECT_EQ(registerAgent(*client_).error().message,
            "Unable to decode the response from the registration API correctly");
  standin_->Script({{{"path", "/v1/agents"}, {"status", "200 OK"}, {"body", R"({"data":{"id":7}})"}}});
  EXPECT_EQ(registerAgent(*client_).error().message,
            "Unable to decode the response from the registration API correctly");
  standin_->Script({{{"path", "/v1/agents"}, {"status", "200 OK"}, {"body", R"({"other":1})"}}});
  EXPECT_EQ(registerAgent(*client_).value().Data.Id, "");
  standin_->Script({{{"path", "/v1/agents"},
                     {"status", "200 OK"},
                     {"body", R"({"DATA":{"ID":"caps"}})"},
                     {"gzip", true}}});
  EXPECT_EQ(registerAgent(*client_).value().Data.Id, "caps");
}

// Lookup failures log nothing. A 204 on the status PATCH counts as a failure and logs one debug
// line with the status text, which is the only line expected in the end.
TEST_F(ApiTest, LookupAndStatusFailures) {
  testing::LogCapture capture;
  standin_->Script({{{"prefix", "/v1/agents/x"}, {"method", "GET"}, {"status", "404 Not Found"}}});
  EXPECT_EQ(GetAgent(*client_, "x").error().message, "Failed to get the linking key for the agent: x");
  standin_->Script({{{"prefix", "/v1/agents/y"}, {"method", "GET"}, {"status", "200 OK"}, {"body", "nope"}}});
  EXPECT_EQ(GetAgent(*client_, "y").error().message,
            "Failed to decode the response for the agent linking key");
  EXPECT_EQ(capture.Text(), "");

  standin_->Script({{{"path", "/v1/agents/z"}, {"method", "PATCH"}, {"status", "204 No Content"}}});
  EXPECT_EQ(updateAgentStatus(*client_, "z", "Failed").error().message,
            "Failed to update the Orvane Agent status: z");
  standin_->Script({{{"path", "/v1/agents/w"}, {"method", "PATCH"}, {"status", "200 OK"}, {"body", ""}}});
  EXPECT_EQ(updateAgentStatus(*client_, "w", "Completed").error().message,
            "Failed to decode the response for updating the agent");
  EXPECT_EQ(capture.Text(),
            "[debug] Failed to get a successful response from updating the agent status: 204 No Content\n");

  // An empty id is not rejected locally; the request still goes out with an empty path segment.
  EXPECT_FALSE(GetAgent(*client_, "").ok());
  EXPECT_EQ(standin_->Requests().back()["target"], "/v1/agents/?linking_key=true");
}

// A 200 is enough for AddGroups; its body is not parsed, so non-JSON text still succeeds.
TEST_F(ApiTest, GroupsIgnoreTheBodyOfA200) {
  standin_->Script({{{"prefix", "/v1/agents/a/groups"}, {"status", "200 OK"}, {"body", "not json at all"}}});
  EXPECT_TRUE(AddGroups(*client_, kToken, AgentWithId("a"), {"default"}).ok());
}

// An unparsable base URL makes every call fail while building its request, so nothing reaches the
// server. rfind(prefix, 0) == 0 is a starts-with check, used where the message ends with parser
// detail.
TEST_F(ApiTest, UnparsableBaseUrlSendsNothing) {
  testing::LogCapture capture;
  config::Current().ApiUrl = "https://[::1/";
  EXPECT_EQ(AddGroups(*client_, kToken, AgentWithId("a"), {"default"}).error().message,
            "Failed to build the add groups request");
  EXPECT_EQ(registerAgent(*client_).error().message,
            "Unable to create the Orvane Agent registration request");
  EXPECT_EQ(GetAgent(*client_, "a").error().message, "Failed to build the request for the agent linking key");
  EXPECT_EQ(updateAgentStatus(*client_, "a", "Failed").error().message,
            "Failed to build the request for the agent linking key");
  EXPECT_EQ(
      PingApi(*client_).error().message.rfind("Unable to build the request to the installation API: ", 0),
      0u);
  EXPECT_EQ(capture.Text().rfind("[debug] Failed to build the add groups request: ", 0), 0u);
  EXPECT_TRUE(standin_->Requests().empty());
}

// The endpoint path is appended to ApiUrl by plain concatenation, so a base without a trailing
// slash turns "ping" into "/apiping".
TEST_F(ApiTest, BaseUrlWithoutSlashRunsTogether) {
  config::Current().ApiUrl = standin_->ApiUrl() + "api";
  EXPECT_FALSE(PingApi(*client_).ok());
  EXPECT_EQ(standin_->Requests()[0]["target"], "/apiping");
}

// Custom headers such as X-Consumer-Groups survive a 303, even though the method becomes GET with
// no body.
TEST_F(ApiTest, Redirects) {
  // 303 turns the POST into a GET without a body; 307 repeats both.
  standin_->Script({{{"path", "/v1/agents/a/groups"}, {"status", "303 See Other"}, {"location", "/moved"}},
                    {{"path", "/moved"}, {"status", "200 OK"}}});
  EXPECT_TRUE(AddGroups(*client_, kToken, AgentWithId("a"), {"default"}).ok());
  auto r = standin_->Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1]["method"], "GET");
  EXPECT_EQ(r[1]["body"], "");
  EXPECT_EQ(Header(r[1], "X-Consumer-Groups"), "orvane.write");

  standin_->Reset();
  standin_->Script(
      {{{"path", "/v1/agents/b"}, {"status", "308 Permanent Redirect"}, {"location", "/v1/agents/c"}}});
  (void)updateAgentStatus(*client_, "b", "Failed");
  r = standin_->Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1]["method"], "PATCH");
  EXPECT_EQ(r[1]["body"], R"({"status":"Failed"})");

  // The same host keeps the token; a loop stops after ten redirects.
  standin_->Reset();
  // Production mode, so Authorization is sent and its survival across redirects can be checked.
  config::Current().Environment = "production";
  standin_->Script({{{"path", "/ping"}, {"status", "302 Found"}, {"location", "/loop"}},
                    {{"path", "/loop"}, {"status", "302 Found"}, {"location", "/loop"}, {"times", 0}}});
  const Status s = PingApi(*client_);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message.find("stopped after 10 redirects"), std::string::npos) << s.error().message;
  r = standin_->Requests();
  // Eleven requests are the original ping plus the ten redirects that were followed; the tenth
  // follow-up still carries the token.
  EXPECT_EQ(r.size(), 11u);
  EXPECT_EQ(Header(r[10], "Authorization"), kToken);

  // Another host (localhost is not 127.0.0.1) loses the token.
  standin_->Reset();
  standin_->Script({{{"path", "/ping"},
                     {"status", "302 Found"},
                     {"location", "https://localhost:" + std::to_string(standin_->api_port()) + "/pong"}},
                    {{"path", "/pong"}, {"status", "200 OK"}}});
  EXPECT_TRUE(PingApi(*client_).ok());
  r = standin_->Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(Header(r[0], "Authorization"), kToken);
  EXPECT_EQ(Header(r[1], "Authorization"), nullptr);
}

// A 1.5 s client limit keeps the no-answer and delay cases short. LogCapture takes what the
// failures log.
TEST_F(ApiTest, TransportFaults) {
  testing::LogCapture capture;
  client_ = MakeClient(std::chrono::milliseconds(1500));

  standin_->Script({{{"path", "/ping"}, {"no_answer", 5}}});
  EXPECT_FALSE(PingApi(*client_).ok());
  // The connection closed after the request, with no answer at all.
  standin_->Script({{{"path", "/ping"}, {"no_answer", 0.01}}});
  const Status reset = PingApi(*client_);
  ASSERT_FALSE(reset.ok());
  EXPECT_NE(reset.error().message.find("Empty reply from server"), std::string::npos)
      << reset.error().message;
  // A connection closed partway through a 1000-byte body is reported as a decode failure, not as a
  // transport error.
  standin_->Script({{{"path", "/v1/agents"}, {"close_mid_body", true}, {"body", std::string(1000, 'x')}}});
  EXPECT_EQ(registerAgent(*client_).error().message,
            "Unable to decode the response from the registration API correctly");
  standin_->Script({{{"prefix", "/v1/agents/a/groups"}, {"delay", 5}}});
  EXPECT_EQ(AddGroups(*client_, kToken, AgentWithId("a"), {"default"}).error().message,
            "Failed to get a successful response when adding the groups to the agent");

  // A server whose certificate chains to an authority we do not trust.
  client_ = MakeClient(std::chrono::seconds(5), testing::TestCerts().other_ca());
  // The client trusts a different CA than the one that signed StandIn's certificate.
  const Status untrusted = PingApi(*client_);
  ASSERT_FALSE(untrusted.ok());
  // libcurl's detailed reason, not its generic "SSL peer certificate ..." text.
  EXPECT_NE(untrusted.error().message.find("SSL certificate problem"), std::string::npos)
      << untrusted.error().message;

  // Nothing listens.
  config::Current().ApiUrl = "https://127.0.0.1:1/";
  const Status refused = PingApi(*client_);
  ASSERT_FALSE(refused.ok());
  // The message quotes the full URL, with the endpoint path appended, before libcurl's connect
  // error.
  EXPECT_NE(
      refused.error().message.find("\"https://127.0.0.1:1/ping\": Failed to connect to 127.0.0.1 port 1"),
      std::string::npos)
      << refused.error().message;
}

// A server that reads a request on a reused keep-alive connection and closes
// it without answering: libcurl would send the request again on a fresh one.
// Every call must send it once and fail.
TEST_F(ApiTest, ARequestIsNeverSentTwice) {
  struct Case {
    std::string method, target;
    std::function<bool()> call;
  };
  const Case cases[] = {
      {"POST", "/v1/agents", [this] { return registerAgent(*client_).ok(); }},
      {"GET", "/v1/agents/a?linking_key=true", [this] { return GetAgent(*client_, "a").ok(); }},
      {"POST", "/v1/agents/a/groups",
       [this] { return AddGroups(*client_, kToken, AgentWithId("a"), {"default"}).ok(); }},
      {"PATCH", "/v1/agents/a", [this] { return updateAgentStatus(*client_, "a", "Failed").ok(); }},
  };
  for (const Case& c : cases) {
    standin_->Reset();
    ASSERT_TRUE(PingApi(*client_).ok());  // opens the connection the call reuses
    standin_->Script({{{"path", c.target}, {"method", c.method}, {"no_answer", 0.01}}});
    EXPECT_FALSE(c.call()) << c.target;
    int copies = 0;
    // Ping targets differ from c.target, so only copies of the scripted call are counted, across
    // all recorded requests.
    for (const auto& r : standin_->Requests()) copies += r["target"] == c.target ? 1 : 0;
    EXPECT_EQ(copies, 1) << c.method << " " << c.target;
  }
}

// The token never travels in clear text to a host that is not loopback.
TEST_F(ApiTest, TokenIsNeverSentOverPlainHttp) {
  // In production, a plain http URL to a host that is not loopback is refused before any
  // connection is made. The refusal message names the method and full URL. registerAgent fails the
  // same way, and the token must not appear in any log text.
  testing::LogCapture capture;
  config::Current().Environment = "production";
  config::Current().ApiUrl = "http://api.example/";
  const Status ping = PingApi(*client_);
  ASSERT_FALSE(ping.ok());
  EXPECT_EQ(
      ping.error().message,
      "Unable to connect to the installation API: GET \"http://api.example/ping\": refusing to send the "
      "Authorization token over plain http to a host that is not loopback");
  EXPECT_FALSE(registerAgent(*client_).ok());
  EXPECT_EQ(capture.Text().find(kToken), std::string::npos);
  // Without credentials (dev) the same URL is only a connection attempt.
  config::Current().Environment = "dev";
  // Dev sends no Authorization, so the same URL fails as an ordinary connection error with no
  // refusal text.
  const Status dev = PingApi(*client_);
  ASSERT_FALSE(dev.ok());
  EXPECT_EQ(dev.error().message.find("refusing"), std::string::npos) << dev.error().message;
}

TEST_F(ApiTest, HugeAndBombBodiesStayBounded) {
  // 40 MiB of zeros, gzip-packed to a few tens of KiB.
  std::string bomb_json = "{\"data\":{\"id\":\"" + std::string(40u << 20, '0') + "\"}}";
  // The body is small on the wire but far larger once unpacked; registration must fail with a
  // decode error rather than hold it all.
  standin_->Script({{{"path", "/v1/agents"}, {"status", "200 OK"}, {"body", bomb_json}, {"gzip", true}}});
  EXPECT_EQ(registerAgent(*client_).error().message,
            "Unable to decode the response from the registration API correctly");
  // The next call still works on the same client.
  EXPECT_TRUE(PingApi(*client_).ok());
}

// The service's clients read an answer up to the end of its first JSON
// value: what follows it, or does not arrive, does not matter.
TEST_F(ApiTest, AnAnswerIsReadToTheEndOfItsFirstValue) {
  const std::string value = R"({"data":{"id":"a1","linking_key":"k"}})";
  // 5 << 20 is 5,242,880 bytes, more than the 4 MiB the comment beside it names.
  const std::string trailing(5u << 20, 'x');  // past the 4 MiB limit
  struct Case {
    std::string name;
    nlohmann::json rule;
    bool ok;
  };
  // The "ok" cases have a complete JSON value first, whatever follows or fails to arrive. The
  // failing cases have the value cut short or the value itself past the limit.
  const Case cases[] = {
      {"whole", {{"body", value}}, true},
      {"closed short of its length",
       {{"body", value}, {"content_length", value.size() + 100}, {"close", true}},
       true},
      {"left open short of its length",
       {{"body", value}, {"content_length", value.size() + 100}, {"hold", 20}},
       true},
      {"more than the limit after it", {{"body", value + trailing}}, true},
      {"more than the limit after it, chunked", {{"body", value + trailing}, {"chunked", true}}, true},
      {"more than the limit after it, gzip", {{"body", value + trailing}, {"gzip", true}}, true},
      {"the value cut short",
       {{"body", value.substr(0, 20)}, {"content_length", value.size()}, {"close", true}},
       false},
      {"the value cut short, left open",
       {{"body", value.substr(0, 20)}, {"content_length", value.size()}, {"hold", 20}},
       false},
      {"the value past the limit", {{"body", R"({"data":{"id":")" + trailing + "\"}}"}}, false},
  };
  client_ = MakeClient(std::chrono::seconds(3));
  for (const Case& c : cases) {
    nlohmann::json rule = c.rule;
    // The rule matches the full target including the query string, and each Script call replaces
    // the previous case's rule.
    rule["path"] = "/v1/agents/a1?linking_key=true";
    rule["status"] = "200 OK";
    standin_->Script(nlohmann::json::array({rule}));
    const auto agent = GetAgent(*client_, "a1");
    EXPECT_EQ(agent.ok(), c.ok) << c.name;
    if (agent.ok()) {
      EXPECT_EQ(agent.value().Data.LinkingKey, "k") << c.name;
    }
  }
  // The connection stays usable.
  EXPECT_TRUE(PingApi(*client_).ok());
}

TEST_F(ApiTest, LogPortCheckDialsTheCollector) {
  // EXPECT_EXIT runs the block in a child process. InitLogging(true) turns on the debug line, so
  // the child must print the dial error, then the fatal line, then exit with 1.
  EXPECT_EXIT(
      {
        config::Current().LogPort = "1";
        log::InitLogging(true);
        CheckLogPort(*client_);
      },
      ::testing::ExitedWithCode(1),
      "^\\[debug\\] Unable to connect to the Log Collection service: dial tcp 127.0.0.1:1: .*\n"
      "\\[fatal\\] Unable to connect to the Log Collection service\n$");
  // Back in the parent, with the real collector port, the check returns normally.
  CheckLogPort(*client_);
  // Polls for up to 50 × 20 ms = 1 s, since the collector may record the connection after
  // CheckLogPort returns. Zero bytes means the check only connects and sends nothing.
  for (int i = 0; i < 50 && standin_->Stats()["collector"]["connections"] == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto stats = standin_->Stats();
  EXPECT_EQ(stats["collector"]["connections"], 1);
  EXPECT_EQ(stats["collector"]["bytes"], 0);
}

TEST_F(ApiTest, ApiCheckEndsTheProcessOnFailure) {
  standin_->Script({{{"path", "/ping"}, {"status", "204 No Content"}}});
  // A 204 ping fails. With InitLogging(false), only the fatal line may appear before exit code 1.
  EXPECT_EXIT(
      {
        log::InitLogging(false);
        CheckApiConnection(*client_);
      },
      ::testing::ExitedWithCode(1), "^\\[fatal\\] Unable to connect to the installation API\n$");
}

}  // namespace
}  // namespace orvane::api
