/*
 * Checks the JSON layer against tables of cases: string escaping, encoding of request bodies,
 * decoding of agent and registration answers, and FirstValueEnd, which is fed an answer piece by
 * piece and says when its first value is complete. Each test loops over its table and compares the
 * result with the expected text or decoded fields, so a new case is one more row.
 */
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

// Members come out in field order with no spaces and strings escaped as JsonString does; the
// smallest 64-bit value is written in full and an empty group list as [].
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

// id, linking_key and threat_response are compared only when ok is true; threat_response defaults
// to false, so most rows leave it out.
struct DecodeCase {
  std::string body;
  bool ok;
  std::string id;
  std::string linking_key;
  bool threat_response = false;
};

// Names match case-insensitively after unescaping, and the last name that folds alike wins (Id
// then id gives exact, id then Id gives fold). A null still leaves an earlier string in place, and
// a second data object adds to the first. Non-UTF-8 bytes become U+FFFD, unknown members are
// skipped at any depth, and null, {} or data null decode to an empty record.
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
      // Lone surrogate escapes, as a service that cuts a string inside an
      // emoji writes them, read as U+FFFD anywhere in the body.
      {R"({"data":{"id":"a\ud83d"}})", true, "a\xef\xbf\xbd", ""},
      {R"({"data":{"id":"\udc00b"}})", true,
       "\xef\xbf\xbd"
       "b",
       ""},
      {R"({"data":{"id":"\ud83d\ude00"}})", true, "\xf0\x9f\x98\x80", ""},
      {R"({"data":{"id":"\ud83d\u0041"}})", true,
       "\xef\xbf\xbd"
       "A",
       ""},
      {R"({"data":{"id":"\ud83d\ud83d\ude00"}})", true, "\xef\xbf\xbd\xf0\x9f\x98\x80", ""},
      {R"({"note":"\udc00","data":{"i\ud800d":"x","id":"a"}})", true, "a", ""},
      // Numbers no double holds, in members the record does not have.
      {R"({"data":{"id":"a","n":1e400},"m":-1e-400})", true, "a", ""},
      {"{\"data\":{\"id\":\"a\",\"n\":" + std::string(400, '9') + "}}", true, "a", ""},
      {R"({"data":{"id":1e400}})", false, "", ""},
      {R"({"data":{"id":"a","n":01}})", false, "", ""},
      {R"({"data":{"id":"a","n":1.}})", false, "", ""},
      // A byte-order mark is no JSON to the clients.
      {"\xef\xbb\xbf{\"data\":{\"id\":\"a\"}}", false, "", ""},
      {" \xef\xbb\xbf{\"data\":{\"id\":\"a\"}}", false, "", ""},
      // Keys folded as the clients fold them: K for U+212A, S for U+017F.
      {"{\"data\":{\"id\":\"a\",\"lin\xe2\x84\xaaing_\xe2\x84\xaa"
       "ey\":\"k\"}}",
       true, "a", "k"},
      {R"({"data":{"id":"a","LIN\u212aING_KEY":"k","threat_re\u017fponse_enabled":true}})", true, "a", "k",
       true},
      {"{\"data\":{\"\xc4\xb0"
       "d\":\"dotted\"}}",
       true, "", ""},
      {"{\"data\":{\"\xc4\xb1"
       "d\":\"dotless\"}}",
       true, "", ""},
      // The first value is all that is read.
      {"{\"data\":{\"id\":\"a\"}}" + std::string(5u << 20, 'x'), true, "a", ""},
      {R"({"data":{"id":"a"}}{"data":{"id":"b"}})", true, "a", ""},
      {R"({"data":{"id":"a"})", false, "", ""},
  };
  for (const auto& c : cases) {
    Agent agent;
    const Status s = Decode(c.body, agent);
    // Only 80 bytes of the body are printed, because one body carries 5 MiB (5u << 20) of trailing
    // x.
    EXPECT_EQ(s.ok(), c.ok) << c.body.substr(0, 80);
    if (!s.ok()) continue;
    EXPECT_EQ(agent.Data.Id, c.id) << c.body;
    EXPECT_EQ(agent.Data.LinkingKey, c.linking_key) << c.body;
    EXPECT_EQ(agent.Data.ThreatResponseEnabled, c.threat_response) << c.body;
  }
}

// Where reading an answer may stop: once the first value has ended (or can
// be no JSON), whatever follows it and however long the rest takes.
TEST(FirstValueEnd, StopsAtTheEndOfTheFirstValue) {
  struct Case {
    std::vector<std::string> pieces;
    std::size_t ends_at;  // index of the piece after which it is done; npos: never
  };
  constexpr std::size_t kNever = std::string::npos;
  // Objects and arrays end at their matching close bracket, even across pieces, and brackets and
  // escaped quotes inside strings are ignored. A top-level literal, number or string ends only
  // when one more character arrives: null alone never ends, but null followed by a space does.
  // Input that cannot be JSON ends at once; 10001 open brackets end it, while 10000 still wait.
  const Case cases[] = {
      {{R"({"data":{"id":"a"}})", " trailing"}, 0},
      {{R"({"data":{"id":)", R"("a"}})"}, 1},
      {{R"({"a":"})", R"("})"}, 1},
      {{R"({"a":"\"})", R"("})"}, 1},
      {{R"({"a":"\u00)", "7d", R"("})"}, 2},
      {{"[[]", "]"}, 1},
      {{"  ", "\n{}"}, 1},
      {{"null"}, kNever},
      {{"null", " "}, 1},
      {{"123"}, kNever},
      {{"123", ","}, 1},
      {{"\"text\""}, kNever},
      {{"\"text\"", "x"}, 1},
      {{"\xef\xbb\xbf{}"}, 0},
      {{R"({"a":x)"}, 0},
      {{std::string(10001, '[')}, 0},
      {{std::string(10000, '[')}, kNever},
      {{""}, kNever},
  };
  for (const Case& c : cases) {
    FirstValueEnd end;
    std::size_t at = kNever;
    // Feeding stops at the first true, so at holds the index of the piece that finished the value.
    for (std::size_t i = 0; i < c.pieces.size() && at == kNever; ++i) {
      if (end(c.pieces[i])) at = i;
    }
    EXPECT_EQ(at, c.ends_at) << c.pieces[0].substr(0, 40);
  }
}

TEST(Decode, RegistrationMetaMustBeAnObject) {
  RegisterAgentResponse r;
  // meta must be an object: its location fills Meta.Location, and meta 5 fails the whole decode.
  EXPECT_TRUE(Decode(R"({"data":{"id":"x"},"meta":{"location":"/v1/agents/x"}})", r).ok());
  EXPECT_EQ(r.Data.Id, "x");
  EXPECT_EQ(r.Meta.Location, "/v1/agents/x");
  RegisterAgentResponse bad;
  EXPECT_FALSE(Decode(R"({"data":{"id":"x"},"meta":5})", bad).ok());
}

}  // namespace
}  // namespace orvane::json
