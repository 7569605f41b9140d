#include "orvane/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane::json {
namespace {

TEST(JsonString, EscapesLikeTheServiceExpects) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t\b\f", R"("\n\r\t\u0008\u000c")"},
      {std::string("\x00\x1f", 2), R"("\u0000\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\x7f\xc2\x85\xc2\xa0\xef\xbb\xbf\xef\xbf\xbd", "\"\x7f\xc2\x85\xc2\xa0\xef\xbb\xbf\xef\xbf\xbd\""},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(JsonString(in), out) << out;
}

TEST(Encode, BodiesInFieldOrder) {
  EXPECT_EQ(
      Encode(RegisterPayload{"mid", false, "web-01", "Internal", "Linux", 42}),
      R"({"hardware_id":"mid","threat_response":false,"friendly_name":"web-01","hosting_type":"Internal","os":"Linux","sid":42})");
  EXPECT_EQ(
      Encode(RegisterPayload{"", true, "<&>", "", "", -9223372036854775807LL - 1}),
      R"({"hardware_id":"","threat_response":true,"friendly_name":"\u003c\u0026\u003e","hosting_type":"","os":"","sid":-9223372036854775808})");
  EXPECT_EQ(Encode(AgentGroups{{"default", "ubuntu-debian", "ThreatResponseAgents"}}),
            R"({"groups":["default","ubuntu-debian","ThreatResponseAgents"]})");
  EXPECT_EQ(Encode(AgentGroups{{}}), R"({"groups":[]})");
  EXPECT_EQ(Encode(UpdatePayload{"Completed"}), R"({"status":"Completed"})");
}

struct DecodeCase {
  std::string body;
  bool ok;
  std::string id;
  std::string linking_key;
  bool threat_response = false;
};

TEST(Decode, AgentRecordRules) {
  const DecodeCase cases[] = {
      {R"({"data":{"id":"a1","linking_key":"k","threat_response_enabled":true}})", true, "a1", "k", true},
      {R"({"data":{"ID":"a1","LINKING_KEY":"k"}})", true, "a1", "k"},
      {R"({"data":{"Id":"fold","id":"exact"}})", true, "exact", ""},
      {R"({"data":{"id":"exact","Id":"fold"}})", true, "fold", ""},
      {R"({"data":{"id":"first","id":null}})", true, "first", ""},
      {R"({"data":{"id":"a"},"data":{"linking_key":"b"}})", true, "a", "b"},
      {R"({"data":{"i\u0064":"escaped"}})", true, "escaped", ""},
      {"{\"data\":{\"id\":\"a\xff\xfe\"}}", true, "a\xef\xbf\xbd\xef\xbf\xbd", ""},
      {R"({"data":{"id":"a","extra":{"deep":[1,2,{"x":null}]}},"more":5})", true, "a", ""},
      {R"({})", true, "", ""},
      {R"(null)", true, "", ""},
      {R"({"data":null})", true, "", ""},
      {R"({"data":{"id":"a"}} trailing garbage)", true, "a", ""},
      {R"(null garbage)", true, "", ""},
      {"", false, "", ""},
      {"  \n", false, "", ""},
      {"not json", false, "", ""},
      {R"({"data":{"id":5}})", false, "", ""},
      {R"({"data":{"threat_response_enabled":"yes"}})", false, "", ""},
      {R"({"data":5})", false, "", ""},
      {R"([])", false, "", ""},
      {R"("text")", false, "", ""},
      {R"(42)", false, "", ""},
      {R"(true)", false, "", ""},
      {R"({"data":{"id":"a")", false, "", ""},
      {std::string(20000, '[') + std::string(20000, ']'), false, "", ""},
  };
  for (const auto& c : cases) {
    Agent agent;
    const Status s = Decode(c.body, agent);
    EXPECT_EQ(s.ok(), c.ok) << c.body.substr(0, 80);
    if (!s.ok()) continue;
    EXPECT_EQ(agent.Data.Id, c.id) << c.body;
    EXPECT_EQ(agent.Data.LinkingKey, c.linking_key) << c.body;
    EXPECT_EQ(agent.Data.ThreatResponseEnabled, c.threat_response) << c.body;
  }
}

TEST(Decode, RegistrationMetaMustBeAnObject) {
  RegisterAgentResponse r;
  EXPECT_TRUE(Decode(R"({"data":{"id":"x"},"meta":{"location":"/v1/agents/x"}})", r).ok());
  EXPECT_EQ(r.Data.Id, "x");
  EXPECT_EQ(r.Meta.Location, "/v1/agents/x");
  RegisterAgentResponse bad;
  EXPECT_FALSE(Decode(R"({"data":{"id":"x"},"meta":5})", bad).ok());
}

}  // namespace
}  // namespace orvane::json
