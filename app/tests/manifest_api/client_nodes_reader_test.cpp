/*
 * Checks how the backend's JSON for the client manifest and the node pages is turned into records,
 * and which answers are refused. The tests call the static readers directly with literal JSON, so
 * no server takes part, and most of them walk a table of cases whose text or name is printed on
 * failure. One helper turns a thrown error into text that can be compared, and another wraps a
 * single node in a one-group page. The later tests cover the step from one page to the next and
 * the merging of pages into one list. No state passes between tests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "services/api/halvyn_api.h"
#include "services/api/manifest_operations.h"
#include "services/http/http_types.h"

namespace halvyn {
namespace {

using Readers = ClientManifestReaders;

// Gives the exception's text, or "accepted" when nothing was thrown, so that both outcomes fit one
// string comparison. Something thrown that does not derive from std::exception passes through.
std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "accepted";
}

// One node in one group, read through the page reader.
NodeInfo readOne(const std::string& nodeJson) {
  // The group name is more than filler: a node that names no country gets "Group" as its region,
  // which a test below relies on.
  const Json page = {{"groups", Json::array({{{"groupName", "Group"},
                                              {"nodes", Json::array({Json::parse(nodeJson)})}}})}};
  const auto nodes = Readers::_parseClientNodesPage(page);
  // An ASSERT cannot be used in a function that returns a value, so the check lets the code go on,
  // and the next line guards against indexing an empty list.
  EXPECT_EQ(nodes.size(), 1u);
  return nodes.empty() ? NodeInfo{} : nodes[0];
}

// The object cases start from a usable payload and change only what their name tells, so the
// verdict can be put down to that change.
TEST(ClientManifestPayloadTest, AcceptsOnlyUsablePayloads) {
  const Json node = {{"name", "Tokyo"}, {"server", "t.example.net"}, {"port", 443}};
  const Json group = {{"name", "PROXY"}};
  // Builds a new payload on each call and lets the caller edit it in place, so one case cannot
  // affect the next.
  auto payload = [&](const std::function<void(Json&)>& change) {
    Json p = {{"defaults", {{"mixedPort", 1080}}},
              {"nodes", Json::array({node})},
              {"proxyGroups", Json::array({group})}};
    change(p);
    return p;
  };
  struct Case {
    const char* name;
    Json payload;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"usable", payload([](Json&) {}), true},
      {"snake case port and groups", payload([&](Json& p) {
         // Replacing the whole object also removes mixedPort, so the port can only come from the
         // snake case name, here as text.
         p["defaults"] = {{"mixed_port", "7890"}};
         p.erase("proxyGroups");
         p["proxy_groups"] = Json::array({group});
       }),
       true},
      {"groups null falls back", payload([&](Json& p) {
         // A null counts as missing, and the other spelling is read.
         p["proxyGroups"] = nullptr;
         p["proxy_groups"] = Json::array({group});
       }),
       true},
      {"groups not a list is not replaced", payload([&](Json& p) {
         // An object is present and not null, so the reader stays with this name and refuses it,
         // though the other spelling holds a good list.
         p["proxyGroups"] = group;
         p["proxy_groups"] = Json::array({group});
       }),
       false},
      {"access message, no usable node", payload([](Json& p) {
         // A node with only a name is not usable. The access message makes up for that, but not
         // for missing groups, as the next case shows.
         p["nodes"] = Json::array({{{"name", "x"}}});
         p["accessMessage"] = "Subscription expired";
       }),
       true},
      {"access message, no usable group", payload([](Json& p) {
         p["nodes"] = Json::array();
         p["accessMessage"] = "Subscription expired";
         // A blank name makes the group unusable, and the access message does not excuse it.
         p["proxyGroups"] = Json::array({{{"name", " "}}});
       }),
       false},
      {"no usable node", payload([](Json& p) {
         p["nodes"] = Json::array({{{"name", "x"}}});
       }),
       false},
      {"blank access message", payload([](Json& p) {
         p["nodes"] = Json::array();
         // A message of spaces counts as no message, so the empty node list is refused.
         p["accessMessage"] = "  ";
       }),
       false},
      {"mixed port 0", payload([](Json& p) { p["defaults"]["mixedPort"] = 0; }), false},
      {"mixed port text 0", payload([](Json& p) { p["defaults"]["mixedPort"] = "0"; }), false},
      {"no mixed port", payload([](Json& p) { p["defaults"] = Json::object(); }), false},
      {"mixed port not a number", payload([](Json& p) { p["defaults"]["mixedPort"] = "auto"; }),
       false},
      {"defaults not an object", payload([](Json& p) { p["defaults"] = 1080; }), false},
      {"nodes not a list", payload([&](Json& p) { p["nodes"] = node; }), false},
      {"not an object", Json::array(), false},
  };
  for (const auto& c : cases) {
    const std::string got = failureOf([&] { Readers::_validateClientManifestPayload(c.payload); });
    EXPECT_EQ(got, c.accepted ? "accepted" : "invalid client manifest response") << c.name;
    // The same verdict, and the same manifest, when the answer's text is read in one pass.
    HttpResponse answer;
    // The payload goes into a successful envelope, so only the payload itself can cause a refusal.
    // Both ways of reading must then end in the same text.
    answer.statusCode = 200;
    answer.headers = {{"Content-Type", "application/json"}};
    answer.body = Json{{"success", true}, {"data", c.payload}}.dump();
    // Declared outside the lambda so that the manifest can still be compared after the call.
    ClientManifest read;
    EXPECT_EQ(failureOf([&] { read = HALVYNApi::_manifestOfAnswer(answer); }), got) << c.name;
    if (c.accepted) {
      EXPECT_EQ(read, ClientManifest::fromJson(c.payload)) << c.name;
    }
  }
}

// Covers what lies around the payload: the status, the envelope, repeated keys and the character
// set.
TEST(ClientManifestPayloadTest, AnswersReadAsTheRequestRoadReadsThem) {
  const Json payload = {{"defaults", {{"mixedPort", 1080}}},
                        {"nodes", Json::array({{{"name", "T"}, {"server", "t"}, {"port", 1}}})},
                        {"proxyGroups", Json::array({{{"name", "PROXY"}}})}};
  // The byte E9 is a whole letter in Latin-1. In UTF-8 it opens a longer sequence, and the quote
  // after it cannot continue that, so the same bytes are good or malformed depending on the
  // declared character set.
  const std::string latin1Node = "{\"name\": \"Caf\xE9\", \"server\": \"c\", \"port\": 1}";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string outcome;  // the first node's name, or the start of the failure
    // The default lets a case leave out the content type; only the Latin-1 case sets its own.
    std::string contentType = "application/json";
  };
  // Of two "data" keys the last one counts: a good payload followed by a list is refused, and the
  // reverse order gives "T". For a failed status the HTTP error is reported even when the body is
  // not JSON, so "<html>" with 500 does not end as a parse error.
  const std::vector<Case> cases = {
      {"success false", 200, Json{{"success", false}, {"data", payload}}.dump(), "200"},
      {"error object", 403,
       Json{{"success", false}, {"error", {{"code", "E"}, {"message", "Denied"}}}}.dump(),
       "Denied"},
      {"data repeated as a list", 200,
       R"({"success": true, "data": )" + payload.dump() + R"(, "data": []})",
       "invalid client manifest response"},
      {"data repeated, the last one read", 200,
       R"({"data": [], "success": true, "data": )" + payload.dump() + "}", "T"},
      {"not JSON", 200, R"({"success": true, "data": {)", "[json.exception.parse_error.101]"},
      {"not JSON, refused", 500, "<html>", "API request failed (HTTP 500)"},
      {"Latin-1 answer", 200,
       R"({"success": true, "data": {"defaults": {"mixedPort": 1}, "proxyGroups": [{"name": "P"}],)"
       R"( "nodes": [)" +
           latin1Node + "]}}",
       "Caf\u00e9", "application/json; charset=iso-8859-1"},
      {"malformed UTF-8", 200,
       R"({"success": true, "data": {"defaults": {"mixedPort": 1}, "proxyGroups": [{"name": "P"}],)"
       R"( "nodes": [)" +
           latin1Node + "]}}",
       "Invalid UTF-8 in response body"},
  };
  for (const auto& c : cases) {
    HttpResponse answer;
    answer.statusCode = c.status;
    answer.headers = {{"Content-Type", c.contentType}};
    answer.body = c.body;
    std::string got;
    try {
      // A manifest without nodes makes at() throw, so it shows up as a text that does not match
      // instead of a read out of range.
      got = HALVYNApi::_manifestOfAnswer(answer).nodes.at(0).name;
    } catch (const std::exception& e) {
      got = e.what();
    }
    // Only the start is compared, because the parser's message goes on with details of the
    // position. A text shorter than the expected one still fails, as substr stops at its end.
    EXPECT_EQ(got.substr(0, c.outcome.size()), c.outcome) << c.name << ": " << got;
  }
}

TEST(ClientNodesPageTest, ReadsAddressesAndPorts) {
  struct Case {
    const char* node;
    std::string server;
    std::int64_t port;
  };
  // A port comes from its own field or from the address. The scheme and path are dropped and the
  // host is put in lower case. An https address without a port gives 0, not 443. The colons of a
  // bare IPv6 address are not taken for a port; that takes brackets. An endpoint given as plain
  // text supplies the port but no server. In the "g.example.net" case the blank port and the null
  // server_port are passed over, and 5000 is found in the address.
  const std::vector<Case> cases = {
      {R"({"name": "n", "server": "a.example.net", "port": "8443"})", "a.example.net", 8443},
      {R"({"name": "n", "server": "Host.Example.NET:8443"})", "host.example.net", 8443},
      {R"({"name": "n", "server": "https://b.example.net"})", "b.example.net", 0},
      {R"({"name": "n", "server": "https://b.example.net:8443/path"})", "b.example.net", 8443},
      {R"({"name": "n", "server": "[2001:db8::7]:443"})", "2001:db8::7", 443},
      {R"({"name": "n", "server": "2001:db8::7"})", "2001:db8::7", 0},
      {R"({"name": "n", "host": "c.example.net", "serverPort": 9000})", "c.example.net", 9000},
      {R"({"name": "n", "endpoint": {"host": "d.example.net", "port": "9443"}})", "d.example.net",
       9443},
      {R"({"name": "n", "endpoint": {"address": "e.example.net:7000"}})", "e.example.net", 7000},
      {R"({"name": "n", "endpoint": "f.example.net:6000"})", "", 6000},
      {R"({"name": "n", "port": " ", "server_port": null, "address": "g.example.net:5000"})",
       "g.example.net", 5000},
      {R"({"name": "n"})", "", 0},
  };
  for (const auto& c : cases) {
    const NodeInfo node = readOne(c.node);
    EXPECT_EQ(node.server, c.server) << c.node;
    EXPECT_EQ(node.port, c.port) << c.node;
  }
}

TEST(ClientNodesPageTest, ReadsTheOtherFields) {
  // One node mixes spellings, stray spaces and letter cases, so the checks below also show which
  // name wins and what is trimmed or folded.
  const NodeInfo a = readOne(R"({
    "id": " n-1 ", "node_id": "other", "name": " Tokyo ", "country_name": "Japan",
    "line_group": "Premium", "latency_ms": 12.5, "city_name": "Tokyo", "city_code": "TYO",
    "country_code": "jp", "route_category": "  ", "node_type": "Private_Node",
    "route_categories": "video games", "dedicated_ip": "203.0.113.9", "status": " Online ",
    "status_reason": "ok", "expires_at": "2027-01-01", "created_at": "", "startsAt": "x",
    "monthly_traffic_used_bytes": "2048", "monthlyTrafficLimitBytes": null,
    "monthly_traffic_limit_bytes": 4096, "server": "a.example", "port": 1})");
  EXPECT_EQ(a.id, "n-1");
  EXPECT_EQ(a.name, "Tokyo");
  EXPECT_EQ(a.region, "Japan");
  EXPECT_EQ(a.level, "Premium");
  EXPECT_EQ(a.latencyMs, 13);  // halves away from zero
  EXPECT_EQ(a.city, "Tokyo");
  EXPECT_EQ(a.cityCode, "TYO");
  EXPECT_EQ(a.countryCode, "JP");
  EXPECT_EQ(a.routeCategory, "private_node");  // blank category: the node type stands in
  // A list given as text is split at the space.
  EXPECT_EQ(a.routeCategories, (std::vector<std::string>{"video", "games"}));
  EXPECT_EQ(a.nodeType, "private_node");
  EXPECT_EQ(a.dedicatedIp, "203.0.113.9");
  EXPECT_EQ(a.status, "online");
  EXPECT_EQ(a.statusReason, "ok");
  EXPECT_EQ(a.expiresAt, "2027-01-01");
  EXPECT_EQ(a.createdAt, "");  // first non-null, even when empty
  EXPECT_EQ(a.monthlyTrafficUsedBytes, 2048);
  // The camel case limit is null, so the snake case one is read.
  EXPECT_EQ(a.monthlyTrafficLimitBytes, 4096);
  EXPECT_EQ(a.protocol, "");
  EXPECT_FALSE(a.isImported);

  const NodeInfo b =
      readOne(R"({"name": "Osaka", "tags": ["Edge", "x"], "server": "b", "port": 2})");
  EXPECT_EQ(b.id, "Osaka");  // no id of any kind: the name stands in
  EXPECT_EQ(b.region, "Group");
  EXPECT_EQ(b.level, "Edge");  // first tag when no tier
  // A missing limit stays empty and does not become 0.
  EXPECT_EQ(b.monthlyTrafficLimitBytes, std::nullopt);
  // A pool tier comes before the tags when the level is chosen.
  EXPECT_EQ(readOne(R"({"name": "n", "pool_tiers": ["Gold"], "tags": ["x"]})").level, "Gold");
}

TEST(ClientNodesPageTest, TagsLoadAndAvailability) {
  using Tags = std::vector<std::string>;
  // Text is split at commas, the pieces are trimmed, and the empty one between the two commas is
  // dropped.
  EXPECT_EQ(readOne(R"({"name": "n", "tags": "fast, stable,,premium"})").tags,
            (Tags{"fast", "stable", "premium"}));
  EXPECT_EQ(readOne(R"({"name": "n", "tags": ["fast", null, " "]})").tags, (Tags{"fast"}));
  // As tags, the text "null" means none; as a name, it is kept (see ANameIsAnyNonBlankTextForm).
  EXPECT_EQ(readOne(R"({"name": "n", "tags": "null"})").tags, Tags{});

  struct Load {
    const char* node;
    std::int64_t expected;
  };
  // The load is held between 0 and 100, so 130 gives 100 and -5 gives 0. Text that is no number
  // gives 0, while a missing load gives -1, which keeps "unknown" apart from "idle". A blank value
  // passes on to the next name, and 12.5 rounds up to 13.
  for (const auto& c : std::vector<Load>{
           {R"({"name": "n", "load": 130})", 100},
           {R"({"name": "n", "load": "heavy"})", 0},
           {R"({"name": "n", "load": -5})", 0},
           {R"({"name": "n", "load": " ", "loadPercent": "40"})", 40},
           {R"({"name": "n", "load_percent": 12.5})", 13},
           {R"({"name": "n"})", -1},
       }) {
    EXPECT_EQ(readOne(c.node).loadPercent, c.expected) << c.node;
  }

  struct Availability {
    const char* node;
    bool expected;
  };
  // In these cases "connectable" decides alone when the key is there, and even a null there means
  // false. Otherwise one false or null flag makes the node unavailable, whatever the other flag
  // says. The status counts only without flags: "offline" with available "yes" is still available.
  // With neither flags nor status the node is unavailable.
  for (const auto& c : std::vector<Availability>{
           {R"({"name": "n", "status": "MAINTENANCE"})", false},
           {R"({"name": "n", "status": "Offline"})", false},
           {R"({"name": "n", "status": "busy"})", true},
           {R"({"name": "n"})", false},
           {R"({"name": "n", "enabled": true})", true},
           {R"({"name": "n", "enabled": "no", "available": true})", false},
           {R"({"name": "n", "is_visible": null})", false},
           {R"({"name": "n", "visible": true, "is_available": "0"})", false},
           {R"({"name": "n", "available": "yes", "status": "offline"})", true},
           {R"({"name": "n", "connectable": 1, "enabled": false})", true},
           {R"({"name": "n", "connectable": null, "enabled": true})", false},
       }) {
    EXPECT_EQ(readOne(c.node).available, c.expected) << c.node;
  }
}

TEST(ClientNodesPageTest, PrivateNodesComeLastUnderTheirOwnRegion) {
  // The private nodes stand first in the text but must come out last, so the order of the keys
  // does not set the order of the list.
  const Json page = Json::parse(R"({
    "private_nodes": [{"id": "p", "name": "Mine", "server": "p.example", "port": 1}],
    "groups": [{"groupName": "Japan", "nodes": [{"name": "Tokyo"}]}]})");
  const auto nodes = Readers::_parseClientNodesPage(page);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].region, "Japan");
  EXPECT_EQ(nodes[1].id, "p");
  EXPECT_EQ(nodes[1].region, "Private");
}

TEST(ClientNodesPageTest, ANameIsAnyNonBlankTextForm) {
  // A name may be a number or the word "null", and it is trimmed with its letter case kept. An id
  // of "null" counts as missing, so node_id is used; when there is no id at all, the name stands
  // in, even if it reads "null".
  struct Case {
    const char* node;
    const char* name;
    const char* id;
  } cases[] = {
      {R"({"name": "null"})", "null", "null"},
      {R"({"name": " Null "})", "Null", "Null"},
      {R"({"name": 7, "id": "n-7"})", "7", "n-7"},
      {R"({"name": "null", "id": "null", "node_id": "n-1"})", "null", "n-1"},
  };
  for (const auto& c : cases) {
    const NodeInfo node = readOne(c.node);
    EXPECT_EQ(node.name, c.name) << c.node;
    EXPECT_EQ(node.id, c.id) << c.node;
  }
}

TEST(ClientNodesPageTest, MalformedPagesAreRefused) {
  // The pages go from the outside in: the groups, a group's node list, the nodes, their names and
  // their ports. A port that is written as 0 is refused, though a node without one is read with
  // port 0. 70000 lies beyond the 16-bit range of ports.
  const std::vector<std::string> pages = {
      R"({})",
      R"({"groups": {}})",
      R"({"groups": ["Japan"]})",
      R"({"groups": [{"nodes": {}}]})",
      R"({"groups": [{"nodes": ["node"]}]})",
      R"({"groups": [{"nodes": [{"name": "  "}]}]})",
      R"({"groups": [{"nodes": [{"name": null}]}]})",
      R"({"groups": [{"nodes": [{"id": "x"}]}]})",
      R"({"groups": [], "privateNodes": [{"server": "x"}]})",
      R"({"groups": [{"nodes": [{"name": "n", "port": 0}]}]})",
      R"({"groups": [{"nodes": [{"name": "n", "port": 70000}]}]})",
      R"({"groups": [{"nodes": [{"name": "n", "port": "443 tcp"}]}]})",
      R"({"groups": [{"nodes": [{"name": "n", "endpoint": {"port": true}}]}]})",
  };
  for (const auto& page : pages) {
    // Parsing happens inside the checked call, so a slip in a page's JSON would give the parser's
    // message and fail the test instead of passing as a refusal.
    EXPECT_EQ(failureOf([&] { Readers::_parseClientNodesPage(Json::parse(page)); }),
              "invalid client nodes response")
        << page;
  }
}

TEST(ClientNodesPaginationTest, ReadsPagingFields) {
  // The top-level page is null, so the search goes on to "pagination" and finds "3" before it gets
  // to the 9 in "meta".
  const Json data = Json::parse(R"({"page": null, "pagination": {"page": "3", "pageSize": 2.5},
                                    "meta": {"page": 9}, "has_more": "Yes"})");
  EXPECT_EQ(Readers::_clientNodesInt(data, {"page"}), 3);
  EXPECT_EQ(Readers::_clientNodesInt(data, {"pageSize"}), 3);
  // Zero stands for a number that was not found under any of the names.
  EXPECT_EQ(Readers::_clientNodesInt(data, {"nextPage", "next_page"}), 0);
  // An unreadable value does not end the search: "x" is passed over and b is read.
  EXPECT_EQ(Readers::_clientNodesInt(Json::parse(R"({"a": "x", "b": 4})"), {"a", "b"}), 4);
  EXPECT_EQ(Readers::_clientNodesBool(data), true);
  // "maybe" is neither yes nor no, so the other spelling decides, and its 0 means false.
  EXPECT_EQ(Readers::_clientNodesBool(Json::parse(R"({"hasMore": "maybe", "has_more": 0})")),
            false);
  // An empty result tells a page that says nothing from one that says there is no more.
  EXPECT_EQ(Readers::_clientNodesBool(Json::object()), std::nullopt);

  struct Case {
    const char* data;
    std::int64_t page, size, count;
    bool expected;
  };
  // With a total of 41, two pages of 20 cover 40 entries, so one more page is due; with a total of
  // 40 there is none. When the page size is 0, the number of nodes received takes its place, and
  // when that is 0 too, the answer is no. A page that gives no hint at all ends the paging, even
  // when it came full.
  for (const auto& c : std::vector<Case>{
           {R"({"totalPages": 3})", 2, 20, 20, true},
           {R"({"totalPages": 3})", 3, 20, 20, false},
           {R"({"meta": {"hasMore": true}})", 5, 20, 20, true},
           {R"({"total": 41})", 2, 20, 20, true},
           {R"({"total": 40})", 2, 20, 20, false},
           {R"({"total": 41})", 2, 0, 20, true},
           {R"({"total": 41})", 2, 0, 0, false},
           {R"({})", 1, 20, 20, false},
       }) {
    EXPECT_EQ(Readers::_clientNodesPageHasMore(Json::parse(c.data), c.page, c.size, c.count),
              c.expected)
        << c.data << " page " << c.page;
  }
}

NodeInfo named(std::string id, std::string name) {
  NodeInfo node;
  node.id = std::move(id);
  node.name = std::move(name);
  return node;
}

// Records are matched by id, not by name: the second "a" takes over the slot of the first, so the
// order stays a, b, c while the name becomes "A2".
TEST(NodeListMergerTest, KeepsFirstPlaceAndLatestRecord) {
  NodeListMerger merger;
  merger.add({named("a", "A1"), named("b", "B")});
  merger.add({named("c", "C"), named("a", "A2")});
  const auto nodes = merger.take();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].name, "A2");
  EXPECT_EQ(nodes[1].name, "B");
  EXPECT_EQ(nodes[2].name, "C");
}

}  // namespace
}  // namespace halvyn
