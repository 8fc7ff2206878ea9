/*
 * Checks how node records are read from JSON, normalised, written back and copied, and how stored
 * texts map to enum values. Fixture pages are flattened into single nodes and sent through the
 * reader and writer, while the field rules use short inline JSON, one rule at a time. The enum
 * tests at the end need no node records.
 */
#include "models/node_info.h"

#include <gtest/gtest.h>

#include "models/app_enums.h"
#include "record_fixtures.h"

namespace halvyn {
namespace {

using test::fixtureJson;
using test::keysOf;

// Unwraps the optional so that a test can use a field of the result directly. A rejected record
// throws with its JSON text, which fails the calling test with the input named instead of
// dereferencing an empty optional.
NodeInfo read(const char* json) {
  auto node = NodeInfo::fromJson(Json::parse(json));
  if (!node) throw std::runtime_error(std::string("no node from ") + json);
  return *node;
}

// Puts the nodes of each group first, in page order, and the private nodes last. Tests pick nodes
// by index, so this order matters to them. Only "privateNodes" is checked for presence; "groups"
// and each group's "nodes" are expected to exist.
std::vector<Json> pageNodes(const Json& page) {
  std::vector<Json> nodes;
  for (const auto& group : page["groups"]) {
    for (const auto& node : group["nodes"]) nodes.push_back(node);
  }
  if (page.contains("privateNodes")) {
    for (const auto& node : page["privateNodes"]) nodes.push_back(node);
  }
  return nodes;
}

TEST(NodeInfoFixture, NodePagesRoundTripThroughTheWriter) {
  for (const char* file :
       {"manifest/client_nodes_page1.json", "manifest/client_nodes_page2.json"}) {
    for (const auto& value : pageNodes(fixtureJson(file))) {
      const auto node = NodeInfo::fromJson(value);
      ASSERT_TRUE(node) << value.dump();
      const Json written = node->toJson();
      // Comparing the optionals also fails when the written record is rejected. The next check
      // goes through text as well, so it catches a value that survives as a Json object but not
      // dumping and parsing.
      EXPECT_EQ(NodeInfo::fromJson(written), node) << written.dump();
      EXPECT_EQ(NodeInfo::fromJson(Json::parse(written.dump())), node);
    }
  }
}

TEST(NodeInfoFixture, ReadsAndNormalisesAPageNode) {
  const auto nodes = pageNodes(fixtureJson("manifest/client_nodes_page1.json"));
  // Guards the indexes below: nodes[3] is the last of four, and a shorter page would be read out
  // of range.
  ASSERT_EQ(nodes.size(), 4u);
  const auto tokyo = NodeInfo::fromJson(nodes[0]);
  ASSERT_TRUE(tokyo);
  EXPECT_EQ(tokyo->id, "jp-1");
  EXPECT_EQ(tokyo->latencyMs, 120);
  EXPECT_EQ(tokyo->port, 8443);
  EXPECT_EQ(tokyo->cityCode, "TYO");
  EXPECT_EQ(tokyo->countryCode, "JP");
  EXPECT_EQ(tokyo->routeCategory, "streaming");
  EXPECT_EQ(tokyo->status, "online");
  EXPECT_EQ(tokyo->tags, (std::vector<std::string>{"fast", "stable", "premium"}));
  EXPECT_EQ(tokyo->loadPercent, -1);  // "load" is the backend's key; this record reads loadPercent

  const auto osaka = NodeInfo::fromJson(nodes[1]);
  ASSERT_TRUE(osaka);
  EXPECT_EQ(osaka->id, "Osaka IPv6");             // no "id": the name stands in
  EXPECT_EQ(osaka->server, "[2001:db8::1]:443");  // the record keeps the text as given
  EXPECT_EQ(osaka->latencyMs, 0);  // "latencyMs" is present (empty), so "latency_ms" is not read
  // A value above 100 is kept, so code that uses loadPercent can't assume a range of 0 to 100.
  EXPECT_EQ(osaka->loadPercent, 130);
  EXPECT_EQ(osaka->monthlyTrafficLimitBytes, 1000);

  const auto privateNode = NodeInfo::fromJson(nodes[3]);
  ASSERT_TRUE(privateNode);
  EXPECT_TRUE(privateNode->isPrivateNode());
  EXPECT_EQ(privateNode->createdAt, "2026-01-01T00:00:00Z");
}

TEST(NodeInfoReader, FieldRules) {
  // A name with nothing but spaces gives no record, and neither does JSON that is an array instead
  // of an object.
  EXPECT_EQ(NodeInfo::fromJson(Json::parse(R"({"name": " "})")), std::nullopt);
  EXPECT_EQ(NodeInfo::fromJson(Json::parse(R"(["name"])")), std::nullopt);

  // With only a name given, the id falls back to it and the other fields take their defaults. -1
  // marks an absent load, which keeps it apart from a real load of 0, and an absent limit is
  // written as null.
  const auto bare = read(R"({"name": "Bare"})");
  EXPECT_EQ(bare.id, "Bare");
  EXPECT_EQ(bare.server, "");
  EXPECT_EQ(bare.port, 0);
  EXPECT_TRUE(bare.available);
  EXPECT_EQ(bare.loadPercent, -1);
  EXPECT_EQ(bare.monthlyTrafficLimitBytes, std::nullopt);
  EXPECT_TRUE(bare.toJson()["monthlyTrafficLimitBytes"].is_null());

  // An empty id counts as present and is kept, while a null one counts as absent and falls back to
  // the name.
  EXPECT_EQ(read(R"({"name": "A", "id": ""})").id, "");
  EXPECT_EQ(read(R"({"name": "A", "id": null})").id, "A");
  EXPECT_FALSE(read(R"({"name": "A", "available": "no"})").available);
  EXPECT_EQ(read(R"({"name": "A", "loadPercent": "37"})").loadPercent, 37);
  // Null under the first key moves the reader on to the second, unlike the empty "latencyMs" in
  // the fixture, which stops the search and gives 0. The text "-2" is read as a number and keeps
  // its sign.
  EXPECT_EQ(read(R"({"name": "A", "latencyMs": null, "latency_ms": "-2"})").latencyMs, -2);
  // First present: an empty createdAt wins over startsAt.
  EXPECT_EQ(read(R"({"name": "A", "createdAt": "", "startsAt": "2026-01-01"})").createdAt, "");
  EXPECT_EQ(read(R"({"name": "A", "country_code": "us "})").countryCode, "US");
  EXPECT_EQ(read(R"({"name": "A", "routeCategory": " Streaming"})").routeCategory, "streaming");
  EXPECT_EQ(read(R"({"name": "A", "node_type": "Private_Node"})").nodeType, "private_node");
  // Null under both keys leaves the limit empty instead of 0, so an absent limit can be told from
  // a limit of zero bytes.
  EXPECT_EQ(read(R"({"name": "A", "monthlyTrafficLimitBytes": null,
                     "monthly_traffic_limit_bytes": null})")
                .monthlyTrafficLimitBytes,
            std::nullopt);
}

TEST(NodeInfoReader, RecordsBuiltElsewhereComeBackNormalised) {
  NodeInfo node;
  // Fields set directly skip the reader, so they keep their spaces and letter case until the
  // record has gone through toJson and fromJson: " n1 " comes back as "n1" and "de" as "DE". Such
  // a record therefore differs from its reread form.
  node.id = " n1 ";
  node.name = " Node ";
  node.countryCode = "de";
  node.routeCategory = "Gaming";
  node.nodeType = "Shared";
  node.status = "ONLINE";
  const auto reread = NodeInfo::fromJson(node.toJson());
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->id, "n1");
  EXPECT_EQ(reread->name, "Node");
  EXPECT_EQ(reread->countryCode, "DE");
  EXPECT_EQ(reread->routeCategory, "gaming");
  EXPECT_EQ(reread->nodeType, "shared");
  EXPECT_EQ(reread->status, "online");
}

TEST(NodeInfoWriter, WritesEveryFieldInOrder) {
  // The vectors are compared in order, so adding, dropping or moving a field in toJson means
  // changing this list too. Fields left unset are still written, as the node here has only an id
  // and a name.
  EXPECT_EQ(keysOf(NodeInfo{.id = "a", .name = "A"}.toJson()),
            (std::vector<std::string>{"id",
                                      "name",
                                      "region",
                                      "level",
                                      "latencyMs",
                                      "available",
                                      "server",
                                      "port",
                                      "city",
                                      "cityCode",
                                      "countryCode",
                                      "loadPercent",
                                      "routeCategory",
                                      "routeCategories",
                                      "createdAt",
                                      "tags",
                                      "protocol",
                                      "isImported",
                                      "nodeType",
                                      "dedicatedIp",
                                      "status",
                                      "statusReason",
                                      "expiresAt",
                                      "monthlyTrafficUsedBytes",
                                      "monthlyTrafficLimitBytes"}));
}

TEST(NodeInfo, CopyWithReplacesOnlyTheGivenFields) {
  const auto node = read(R"({"id": "n1", "name": "Node", "server": "s", "port": 443,
                              "latencyMs": 80, "available": true, "tags": ["x"]})");
  const auto cancelled = node.copyWith({.latencyMs = -2});
  // Copying the whole node and changing one field makes the comparison cover the untouched fields
  // as well, so a field that copyWith loses shows up here.
  NodeInfo expected = node;
  expected.latencyMs = -2;
  EXPECT_EQ(cancelled, expected);

  // False has to count as a given value: the node starts out available, and treating false as "not
  // given" would leave it so.
  const auto moved =
      node.copyWith({.name = "Renamed", .server = "t", .port = 8443, .available = false});
  EXPECT_EQ(moved.name, "Renamed");
  EXPECT_EQ(moved.server, "t");
  EXPECT_EQ(moved.port, 8443);
  EXPECT_FALSE(moved.available);
  EXPECT_EQ(moved.latencyMs, 80);
  EXPECT_EQ(moved.id, "n1");
}

TEST(NodeInfo, EffectiveRouteCategories) {
  // The list takes precedence over the single category, which is used when the list is empty. In
  // the first case " A " is trimmed and lowercased to "a", the empty entry is dropped and "b" is
  // ignored; in the second, the empty list lets " B " through as "b".
  const struct {
    std::vector<std::string> categories;
    std::string single;
    std::vector<std::string> expected;
  } cases[] = {
      {{" A ", ""}, "b", {"a"}},
      {{}, " B ", {"b"}},
      {{}, "", {}},
      {{"Video", "GAME"}, "x", {"video", "game"}},
  };
  for (const auto& c : cases) {
    NodeInfo node;
    node.routeCategories = c.categories;
    node.routeCategory = c.single;
    EXPECT_EQ(node.effectiveRouteCategories(), c.expected) << c.single;
  }
}

TEST(EnumCodecs, ParseStoredTexts) {
  EXPECT_EQ(ProxyModeCodec::parse(" TUN "), ProxyMode::tunnel);
  EXPECT_EQ(ProxyModeCodec::parse("tunnel"), ProxyMode::tunnel);
  // "Direct" gives rule, the same result as a missing text, so it doesn't survive as a mode of its
  // own.
  EXPECT_EQ(ProxyModeCodec::parse("Direct"), ProxyMode::rule);
  EXPECT_EQ(ProxyModeCodec::parse("Global"), ProxyMode::global);
  EXPECT_EQ(ProxyModeCodec::parse(std::nullopt), ProxyMode::rule);
  EXPECT_EQ(ProtocolSceneCodec::parse("GAME"), ProtocolScene::game);
  EXPECT_EQ(ProtocolSceneCodec::parse(" dedicated"), ProtocolScene::dedicated);
  EXPECT_EQ(ProtocolSceneCodec::parse(std::nullopt), ProtocolScene::automatic);
  // "gaming" is not accepted as another spelling of "game" and ends up as automatic, like a
  // missing text.
  EXPECT_EQ(ProtocolSceneCodec::parse("gaming"), ProtocolScene::automatic);
  // Several spellings lead to one card mode, here "Recently_Used" and "recent" to frequent. Letter
  // case is ignored, and a missing text gives recommended.
  EXPECT_EQ(HomeNodeCardModeCodec::parse("Recently_Used"), HomeNodeCardMode::frequent);
  EXPECT_EQ(HomeNodeCardModeCodec::parse("recent"), HomeNodeCardMode::frequent);
  EXPECT_EQ(HomeNodeCardModeCodec::parse("favourite"), HomeNodeCardMode::favorite);
  EXPECT_EQ(HomeNodeCardModeCodec::parse("Favorites"), HomeNodeCardMode::favorite);
  EXPECT_EQ(HomeNodeCardModeCodec::parse("PrivateNodes"), HomeNodeCardMode::privateNodes);
  EXPECT_EQ(HomeNodeCardModeCodec::parse("private"), HomeNodeCardMode::privateNodes);
  EXPECT_EQ(HomeNodeCardModeCodec::parse(std::nullopt), HomeNodeCardMode::recommended);
}

TEST(EnumCodecs, StoredNamesReadBackAndTextForms) {
  // The values are listed by hand in these loops, so a new enumerator is covered only once it is
  // added here.
  for (auto mode : {ProxyMode::rule, ProxyMode::global, ProxyMode::tunnel}) {
    EXPECT_EQ(ProxyModeCodec::parse(nameOf(mode)), mode);
  }
  for (auto scene : {ProtocolScene::automatic, ProtocolScene::dedicated, ProtocolScene::game}) {
    EXPECT_EQ(ProtocolSceneCodec::parse(nameOf(scene)), scene);
  }
  for (auto card : {HomeNodeCardMode::recommended, HomeNodeCardMode::frequent,
                    HomeNodeCardMode::favorite, HomeNodeCardMode::privateNodes}) {
    EXPECT_EQ(HomeNodeCardModeCodec::parse(nameOf(card)), card);
  }
  // toString puts the enum's type name and a dot before the value.
  EXPECT_EQ(toString(ProxyMode::rule), "ProxyMode.rule");
  EXPECT_EQ(toString(HomeNodeCardMode::privateNodes), "HomeNodeCardMode.privateNodes");
  EXPECT_EQ(toString(NodeSort::load), "NodeSort.load");
  EXPECT_EQ(toString(ProtocolScene::dedicated), "ProtocolScene.dedicated");
}

}  // namespace
}  // namespace halvyn
