/*
 * Checks that a client manifest is read into records, and written back, by fixed rules for
 * aliases, defaults and unusable entries. JSON reaches the records by two roads: fromJson takes a
 * parsed document, and fromJsonText reads the text itself. The parsed road serves as the measure,
 * so many cases feed one text to both and compare the records or the parser's error. Other cases
 * give fromJson small documents to settle a single rule, or compare the exact keys that toJson
 * writes. Nodes hold protocol variants, and both leave out entries that lack what a connection
 * needs.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "models/client_manifest.h"
#include "models/manifest_pull_reader.h"
#include "record_fixtures.h"

namespace halvyn {
namespace {

using test::fixtureJson;
using test::keysOf;

// Gives the first node of that name, or null. The pointer leads into the manifest's own list, so
// the manifest must outlive it and its nodes must not change meanwhile.
const ManifestNode* nodeNamed(const ClientManifest& manifest, const std::string& name) {
  for (const auto& node : manifest.nodes) {
    if (node.name == name) return &node;
  }
  return nullptr;
}

TEST(ClientManifestFixture, ReadsEveryFieldThroughItsAliases) {
  const auto manifest = ClientManifest::fromJson(fixtureJson("manifest/client_manifest.json"));

  EXPECT_EQ(manifest.mixedPort, 7890);
  EXPECT_EQ(manifest.mode, "global");
  EXPECT_EQ(manifest.selectedNodeId, "tokyo-01");  // an empty camel-case value falls through
  EXPECT_TRUE(manifest.dnsEnabled);
  EXPECT_TRUE(manifest.preferIpv6);  // from the strategy, in any case

  // The counts and pointers are asserted, not just expected, since the lines after them index or
  // dereference what was found.
  ASSERT_EQ(manifest.nodes.size(), 4u);
  const auto* tokyo = nodeNamed(manifest, "Tokyo 01");
  ASSERT_NE(tokyo, nullptr);
  // The node's id keeps its surrounding blanks, so as text it is not equal to the selectedNodeId
  // read above.
  EXPECT_EQ(tokyo->id, " tokyo-01 ");
  EXPECT_EQ(tokyo->logicalId, "logical-tokyo-1");
  EXPECT_EQ(tokyo->nodeType, "shared");
  EXPECT_EQ(tokyo->status, "online");
  EXPECT_EQ(tokyo->createdAt, "2026-01-05T08:00:00Z");
  EXPECT_EQ(tokyo->routeCategory, "Streaming");
  EXPECT_EQ(tokyo->routeCategories, (std::vector<std::string>{"Streaming", "gaming"}));
  EXPECT_FALSE(tokyo->locked);
  EXPECT_EQ(tokyo->monthlyTrafficLimitBytes, 1099511627776);
  EXPECT_EQ(tokyo->monthlyTrafficUsedBytes, 2048);
  EXPECT_EQ(tokyo->uuid, "0b6e7a59-2a4e-4c5a-9a43-2f3f0d2f6c11");
  EXPECT_EQ(tokyo->alterId, 2);
  EXPECT_EQ(tokyo->flow, "xtls-rprx-vision");
  EXPECT_EQ(tokyo->serverName, "www.example.com");
  EXPECT_EQ(tokyo->publicKey, "pk-tokyo");
  EXPECT_EQ(tokyo->shortId, "ab12");
  EXPECT_EQ(tokyo->clientFingerprint, "chrome");
  EXPECT_EQ(tokyo->spiderX, "/start");

  ASSERT_EQ(tokyo->protocols.size(), 3u);  // the port-0 variant and the text are left out
  const auto& vless = tokyo->protocols[0];
  EXPECT_EQ(vless.id, "tokyo-01-vless");
  EXPECT_EQ(vless.serverName, "www.example.com");
  EXPECT_EQ(vless.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(vless.realityPublicKey, "pk-tokyo");
  EXPECT_EQ(vless.clientFingerprint, "firefox");
  // The physical protocol is worked out from the variant, and the node's hasVlessReality and
  // hasHysteria2 further down agree with what its first two variants give. The ws variant has
  // none.
  EXPECT_EQ(vless.physicalProtocol(), PhysicalProxyProtocol::vlessReality);
  const auto& hy2 = tokyo->protocols[1];
  EXPECT_EQ(hy2.password, "hy2-secret");
  EXPECT_EQ(hy2.obfsPassword, "obfs-secret");
  EXPECT_EQ(hy2.certificateSHA256, "AB:CD:EF");
  EXPECT_TRUE(hy2.skipCertVerify);
  EXPECT_EQ(hy2.physicalProtocol(), PhysicalProxyProtocol::hysteria2);
  const auto& ws = tokyo->protocols[2];
  EXPECT_FALSE(ws.tls);
  EXPECT_EQ(ws.network, "ws");
  EXPECT_EQ(ws.transportPath, "/ws");
  EXPECT_EQ(ws.transportHost, "cdn.example.net");
  EXPECT_EQ(ws.physicalProtocol(), std::nullopt);
  EXPECT_TRUE(tokyo->hasHysteria2());
  EXPECT_TRUE(tokyo->hasVlessReality());

  // Without a variant list the node's own object is its one variant.
  const auto* wireguard = nodeNamed(manifest, "Frankfurt WireGuard");
  ASSERT_NE(wireguard, nullptr);
  EXPECT_EQ(wireguard->id, "42");
  EXPECT_EQ(wireguard->server, "2001:db8::42");
  EXPECT_TRUE(wireguard->locked);
  EXPECT_EQ(wireguard->nodeType, "private_node");
  EXPECT_EQ(wireguard->publicKey, "");  // the flat REALITY key is not the WireGuard peer key
  ASSERT_EQ(wireguard->protocols.size(), 1u);
  const auto& wg = wireguard->protocols[0];
  // The one variant is built from the node's own object and so takes over the node's id, which
  // comes out as the text 42.
  EXPECT_EQ(wg.id, "42");
  EXPECT_EQ(wg.privateKey, "wg-private");
  EXPECT_EQ(wg.publicKey, "wg-peer");
  EXPECT_EQ(wg.preSharedKey, "wg-psk");
  EXPECT_EQ(wg.addresses, (std::vector<std::string>{"10.7.0.2/32", "fd00::2/128"}));
  EXPECT_EQ(wg.dns, (std::vector<std::string>{"1.1.1.1", "2606:4700:4700::1111"}));
  EXPECT_EQ(wg.mtu, 1420);
  EXPECT_EQ(wg.reserved, (std::vector<std::int64_t>{1, 2, 3}));

  const auto* shadowsocks = nodeNamed(manifest, "Singapore SS");
  ASSERT_NE(shadowsocks, nullptr);
  EXPECT_TRUE(shadowsocks->locked);
  EXPECT_EQ(shadowsocks->cipher, "aes-256-gcm");
  EXPECT_TRUE(shadowsocks->protocols.empty());  // an empty list means no variant at all

  const auto* emptyType = nodeNamed(manifest, "Empty type");
  ASSERT_NE(emptyType, nullptr);
  EXPECT_EQ(emptyType->type, "");
  // A type that is present but empty is not replaced by a default, and the node's own object then
  // gives no usable variant. The node itself is still kept.
  EXPECT_TRUE(emptyType->protocols.empty());

  ASSERT_EQ(manifest.proxyGroups.size(), 3u);
  EXPECT_EQ(manifest.proxyGroups[0].type, "select");
  EXPECT_EQ(manifest.proxyGroups[1].options, (std::vector<std::string>{"PROXY", "DIRECT"}));
  EXPECT_EQ(manifest.proxyGroups[1].interval, 300);
  EXPECT_EQ(manifest.proxyGroups[2].type, "");

  const auto& access = manifest.subscription;
  EXPECT_EQ(access.kind, SubscriptionAccessKind::available);
  // The three amounts fit together: 107374182400 total less 1073741824 used leaves 106300440576.
  EXPECT_EQ(access.totalBytes, 107374182400);
  EXPECT_EQ(access.usedBytes, 1073741824);
  EXPECT_EQ(access.remainingBytes, 106300440576);
  EXPECT_EQ(access.endAt, "2026-12-31T23:59:59Z");
  EXPECT_EQ(access.queuedPlanName, "Pro Yearly");
  EXPECT_EQ(access.queuedPlanStartAt, "2027-01-01T00:00:00Z");
  EXPECT_TRUE(access.subscriptionQueuedPlansKnown);
}

// Equal records alone would not show a changed key or order in the output, so the text written
// from the reread manifest is compared with the first one as well.
TEST(ClientManifestFixture, RoundTripsThroughItsOwnWriter) {
  const auto manifest = ClientManifest::fromJson(fixtureJson("manifest/client_manifest.json"));
  const Json written = manifest.toJson();
  const auto reread = ClientManifest::fromJson(written);
  EXPECT_EQ(reread, manifest);
  // Also through text, as the manifest cache keeps it.
  EXPECT_EQ(ClientManifest::fromJson(Json::parse(written.dump())), manifest);
  EXPECT_EQ(reread.toJson().dump(), written.dump());
}

TEST(ClientManifestText, ReadsTextAsTheParsedDocumentWouldRead) {
  // A repeated key is settled by the last one, even when that one is no list: in the third text
  // the object under the second "nodes" replaces the node read before it. The last two texts are
  // valid JSON but not objects, and both roads must still agree on them.
  const std::string documents[] = {
      test::fixtureText("manifest/client_manifest.json"),
      // A later "nodes" replaces an earlier one, whatever either holds.
      R"({"nodes": [{"name": "A", "server": "a", "port": 1}],
          "nodes": [{"name": "B", "server": "b", "port": 2}, 7, [{"name": "C"}]]})",
      R"({"nodes": [{"name": "A", "server": "a", "port": 1}], "nodes": {"name": "B"}})",
      R"({"nodes": "none", "nodes": [{"name": "B", "server": "b", "port": 2}]})",
      // Only the top-level list is a node list.
      R"({"defaults": {"nodes": [{"name": "X", "server": "x", "port": 1}]},
          "subscription": {"status": "active", "nodes": []}, "nodes": []})",
      R"({"nodes": [{"name": "A", "server": "a", "port": 1, "name": "A2",
                     "protocols": [{"id": "v", "server": "a", "port": 1, "port": 0}]}]})",
      R"([{"nodes": [{"name": "A", "server": "a", "port": 1}]}])",
      R"("text")",
  };
  for (const auto& text : documents) {
    // The expected value is not spelled out but taken from the parsed document, so a change to a
    // record rule needs no new numbers here, only the same change on both roads.
    EXPECT_EQ(ClientManifest::fromJsonText(text), ClientManifest::fromJson(Json::parse(text)))
        << text;
  }
  // The comparison above would also hold if both roads kept the wrong list, so one outcome is
  // stated outright. at() throws on an empty list instead of reading past its end.
  EXPECT_EQ(ClientManifest::fromJsonText(documents[1]).nodes.at(0).name, "B");
}

TEST(ClientManifestText, MalformedTextThrowsTheParseError) {
  // The three texts fail in different places: before any value, inside an open node, and after a
  // complete object. The last one means that reading must go on to the end of the text even when
  // the manifest is already whole.
  for (const char* text : {"", R"({"nodes": [{"name": "A",)", R"({"a": 1} trailing)"}) {
    EXPECT_THROW(ClientManifest::fromJsonText(text), Json::parse_error) << text;
  }
}

// Each node in a manifest of its own, read from text and from the parsed document: every rule of
// the record readers (aliases, first present, first non-empty, trimming, lenient numbers and
// flags, nulls, escapes, repeated keys, nested values) must give the same record.
TEST(ClientManifestText, ReadsEveryNodeShapeAsTheRecordReadersDo) {
  // The fragments have no outer braces, so that further members can be appended to this base; the
  // loop below closes them into a node.
  const std::string base = R"("name": "A", "server": "a.example.net", "port": 443)";
  // Some of these nodes are dropped, such as the one with an empty name or the port -1, and both
  // roads must drop them alike. Others bend the spelling of one value: "0x1bb" is 443 in
  // hexadecimal, 1e3 is a real number, and 18446744073709551615 is one less than 2^64, beyond a
  // signed 64-bit integer. Where both spellings of a key appear, the first is often null or empty,
  // so that taking the wrong one shows.
  const std::vector<std::string> nodes = {
      base,
      base + R"(, "nodeId": "", "node_id": "logical", "id": 17, "type": null)",
      base + R"(, "nodeId": null, "node_id": " logical ", "id": " spaced ", "uuid": "  ")",
      R"("name": 12, "server": true, "port": "0x1bb", "status": "ONLINE", "nodeType": "Private_Node")",
      R"("name": "Ä\u00e9\ud83d\ude00 \n", "server": "\u00a0s.example\/x\u3000", "port": 443.5)",
      R"("na\u006de": "Escaped key", "server": "s", "port": 1, "port": 2)",
      R"("name": "Big", "server": "s", "port": 18446744073709551615, "alterId": -3)",
      R"("name": "F", "server": "s", "port": 1e3, "udp": "no", "tls": "YES", "alterId": 2.5)",
      base + R"(, "locked": null, "connectable": null)",
      base + R"(, "connectable": "1", "available": 0)",
      base + R"(, "available": "maybe", "locked": "true")",
      base + R"(, "createdAt": " ", "created_at": null, "startsAt": 5, "starts_at": "x")",
      base + R"(, "routeCategory": null, "route_category": "  streaming ")",
      base + R"(, "routeCategories": ["a", " ", 3, true], "route_categories": "x")",
      base + R"(, "routeCategories": null, "route_categories": "b, c  d")",
      base + R"(, "monthlyTrafficLimitBytes": null, "monthly_traffic_limit_bytes": "12")",
      base + R"(, "monthlyTrafficLimitBytes": 0, "monthlyTrafficUsedBytes": "7")",
      base + R"(, "unknown": {"deep": [[{"x": null}], "\u0041"]}, "other": [1.5e-3, false])",
      base + R"(, "serverName": "", "servername": "sni.example", "cipher": " ", "network": 7)",
      base + R"(, "auth": {"uuid": "from-auth", "alter_id": 4}, "uuid": "flat")",
      base + R"(, "reality": {"publicKey": "pk", "short_id": "1a"}, "auth": "not an object")",
      base + R"(, "reality": [1], "protocols": "none", "sni": "s.example", "alpn": "h2,h3")",
      base + R"(, "protocols": [])",
      base + R"(, "protocols": [7, null, {"server": "v", "port": 1}, {"type": "", "server": "v",)"
             R"( "port": 1}], "protocols": [{"type": "hysteria2", "server": "h", "port": "8443",)"
             R"( "password": 5, "sni": "h.example", "alpn": ["h3", ""], "skip_cert_verify": "1",)"
             R"( "allowInsecure": false, "sceneEligible": null, "scene_eligible": "0"}])",
      base + R"(, "protocols": [{"id": " v1 ", "server": "v", "port": 1, "reality": {"spiderX":)"
             R"( "/p"}, "auth": {"uuid": "u"}}])",
      base +
          R"(, "protocols": [{"type": "ss", "server": "v", "port": 1, "pluginOpts": {"mode":)"
          R"( "tls", "host": null, "mode": "ws"}, "protocol": "origin", "obfs-param": 1,)"
          R"( "ip": "10.0.0.1/32, fd00::1/128", "dns": ["1.1.1.1"], "mtu": "1420",)"
          R"( "reserved": "1,2,x", "path": "", "transportPath": "/ws", "host": " h ",)"
          R"( "grpc_service_name": "g", "private_key": "k", "presharedKey": "p", "protocols": 1}])",
      base + R"(, "type": "wireguard", "addresses": [], "address": "10.0.0.2", "reserved": [1, 2],)"
             R"( "publicKey": "peer", "pre_shared_key": "psk", "plugin_opts": {"a": 1})",
      R"("name": "", "server": "s", "port": 1)",
      R"("name": "A", "server": "s", "port": -1)",
  };
  for (const auto& node : nodes) {
    // The list stands between two other sections, so a reader that loses its place inside a node
    // also damages what follows and does not go unnoticed.
    const std::string text =
        R"({"defaults": {"mixedPort": 7890}, "nodes": [{)" + node + R"(}], "proxyGroups": []})";
    EXPECT_EQ(ClientManifest::fromJsonText(text), ClientManifest::fromJson(Json::parse(text)))
        << text;
  }
}

// The nodes of one list, and their variants, mostly share a member order, and the reader expects
// the order of the node before. Every way a node can depart from it (another order, a name
// that starts or stops like the expected one, an escaped spelling, a repeat, an unknown member,
// more members than it follows) is read, as the parsed document reads it; the text cut short
// anywhere fails as the parser fails.
TEST(ClientManifestText, NodesDepartingFromTheLayoutBeforeThemReadAsTheDocument) {
  // Seventy filler members, m0 to m69, stand in front of the real ones to make a layout much
  // longer than a usual node's.
  std::string many;
  for (int i = 0; i < 70; ++i) many += R"("m)" + std::to_string(i) + R"(": 1, )";
  const std::string first = R"({"name": "A", "server": "a", "port": 1, "type": "vless"})";
  // The first node of each list sets the layout, and the next one breaks it in one way. "nam" and
  // "names" share a beginning with "name" but must not be taken for it; a repeated port ends in 0,
  // which drops the node, or in the text "3"; the nested "name" inside x belongs to no node. The
  // last list varies the order among variants as well, within one node and from one node to the
  // next.
  const std::vector<std::vector<std::string>> lists = {
      {first, R"({"port": 2, "type": "ss", "server": "b", "name": "B"})"},
      {first, R"({"names": "x", "nam": "y", "name": "B", "server": "b", "port": 2, "typ": "z"})"},
      {first, R"({"na\u006de": "B", "server": "b", "port" : 2, "type": "trojan"})"},
      {first, R"({"name": "B", "name": "B2", "server": "b", "port": 2, "port": 0})"},
      {first, R"({"x": {"name": "X"}, "name": "B", "server": "b", "port": 2})", first},
      {first, R"({"name": "A", "server": "a", "port": 1, "type": "vless", "port": "3"})"},
      {"{" + many + R"("name": "A", "server": "a", "port": 1})",
       "{" + many + R"("name": "B", "server": "b", "port": 2, "m69": 2})"},
      {R"({"name": "A", "server": "a", "port": 1, "protocols": [{"type": "vless", "server": "v",)"
       R"( "port": 1, "uuid": "u"}, {"uuid": "w", "port": 2, "server": "w", "type": "trojan",)"
       R"( "password": "p"}]})",
       R"({"protocols": [{"type": "vless", "server": "v", "port": 1, "uuid": "u2", "sni": "s"},)"
       R"( {"type": "vless", "port": 1, "server": "v", "uuid": "u3"}], "name": "B",)"
       R"( "server": "b", "port": 2})"},
  };
  std::string longest;
  for (const auto& list : lists) {
    std::string text = R"({"nodes": [)";
    // The comma goes before each node but the first, as a trailing comma would make the text
    // invalid JSON.
    for (std::size_t i = 0; i < list.size(); ++i) text += (i ? ", " : "") + list[i];
    text += "]}";
    // The one-pass reader itself: giving up would hide a fault behind the document road.
    const auto parts = manifest_pull::readManifest(text);
    // An empty result means that the one-pass reader gave up, and the next line dereferences it,
    // so the test must stop here.
    ASSERT_TRUE(parts) << text;
    EXPECT_EQ(parts->nodes, ClientManifest::fromJson(Json::parse(text)).nodes) << text;
    // Length alone would pick the list with the seventy filler members. Asking for "protocols"
    // picks the one with nested variants instead, so that the cuts below also fall inside inner
    // lists and objects.
    if (text.size() > longest.size() && text.find("protocols") != std::string::npos) {
      longest = text;
    }
  }
  EXPECT_EQ(ClientManifest::fromJsonText(R"({"nodes": [)" + lists[2][0] + ", " + lists[2][1] + "]}")
                .nodes.at(1)
                .name,
            "B");
  // The loop stops one short of the full length, which was read successfully above. The outermost
  // brace closes with the very last character, so every shorter text is incomplete.
  for (std::size_t size = 0; size < longest.size(); ++size) {
    const std::string cut = longest.substr(0, size);
    std::string readError, parseError;
    try {
      // Only the exception matters here; the manifest is discarded. If nothing is thrown,
      // readError stays empty and the comparison below fails.
      ClientManifest::fromJsonText(cut);
    } catch (const Json::parse_error& e) {
      readError = e.what();
    }
    try {
      Json::parse(cut);
    } catch (const Json::parse_error& e) {
      parseError = e.what();
    }
    // An empty parser error would let two successful reads pass as equal failures, so it is ruled
    // out first.
    ASSERT_FALSE(parseError.empty()) << cut;
    // The messages are compared and not only the exception type, so callers see the same error
    // text whichever road was taken. Stopping at the first difference keeps one fault from being
    // reported for hundreds of cuts.
    ASSERT_EQ(readError, parseError) << cut;
  }
}

// A manifest text cut short or with one byte changed anywhere reads as the parsed document reads,
// or throws the parser's own error.
TEST(ClientManifestText, DamagedTextReadsOrFailsAsTheParser) {
  // Small on purpose, since every position is tried several times, yet it holds an escape, a
  // negative and a real number, a nested list under an unknown key, a variant and a node without
  // one.
  const std::string text =
      R"({"defaults": {"mixedPort": 7890}, "nodes": [{"id": "n1", "name": "A\u00e9",)"
      R"( "server": "a.example.net", "port": 443, "tls": true, "alterId": -1,)"
      R"( "protocols": [{"id": "v", "type": "vless", "server": "a", "port": 1, "x": [null]}]},)"
      R"( {"name": "B", "server": "b", "port": 2.0, "reality": {"shortId": "x"}}], "dns": {}})";
  // The records read, or the parser's error.
  struct Outcome {
    // Stays empty when parsing throws, so a failed read can't be mistaken for a manifest that came
    // out with default values.
    std::optional<ClientManifest> manifest;
    std::string error;
    // The defaulted comparison covers both members, so two outcomes are equal only if they agree
    // on success and on the records or the message.
    bool operator==(const Outcome&) const = default;
  };
  auto outcome = [](const std::string& candidate, bool fromText) {
    Outcome result;
    try {
      result.manifest = fromText ? ClientManifest::fromJsonText(candidate)
                                 : ClientManifest::fromJson(Json::parse(candidate));
    } catch (const Json::parse_error& e) {
      // Only the parser's own exception is turned into an outcome. Another type thrown by either
      // road escapes and fails the test.
      result.error = e.what();
    }
    return result;
  };
  std::vector<std::string> candidates;
  // The bound includes the full length, so the undamaged text is a candidate too and shows that
  // the starting point reads alike.
  for (std::size_t i = 0; i <= text.size(); ++i) candidates.push_back(text.substr(0, i));
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Four of these characters carry JSON structure and move the ends of texts, objects and
    // members. \xC3 opens a two-byte UTF-8 sequence, and as the text is plain ASCII no valid
    // second byte can follow it.
    for (const char c : {'"', '}', ',', '\\', '\xC3'}) {
      std::string changed = text;
      // One byte is overwritten and none is inserted, so the length and all later positions stay
      // the same. Some results are still valid JSON, such as a comma inside a server name, which
      // is why records are compared as well as errors.
      changed[i] = c;
      candidates.push_back(changed);
    }
  }
  for (const auto& candidate : candidates) {
    const Outcome read = outcome(candidate, true);
    const Outcome parsed = outcome(candidate, false);
    // The errors come first because a failure then prints both messages, while the comparison of
    // whole outcomes prints only that they differ.
    ASSERT_EQ(read.error, parsed.error) << candidate;
    ASSERT_TRUE(read == parsed) << candidate;
  }
}

TEST(ClientManifestReader, AnythingButAnObjectIsTheDefaultManifest) {
  // An array, a text and null stand for valid JSON of the wrong kind. None of them throws; the
  // caller gets a usable manifest, whose chief values are spelled out so that a changed default is
  // noticed even if both sides change together.
  for (const Json& value : {Json::array({1, 2}), Json("manifest"), Json(nullptr)}) {
    const auto manifest = ClientManifest::fromJson(value);
    EXPECT_EQ(manifest, ClientManifest::defaultManifest()) << value.dump();
    EXPECT_EQ(manifest.mixedPort, 1080);
    EXPECT_EQ(manifest.mode, "rule");
    EXPECT_TRUE(manifest.dnsEnabled);
    EXPECT_FALSE(manifest.preferIpv6);
    EXPECT_EQ(manifest.subscription, SubscriptionAccessState::empty());
  }
}

TEST(ClientManifestReader, PreferIpv6FollowsTheStrategyUnlessSetExplicitly) {
  // The strategy is only a hint: an explicit flag wins in both directions, so "no" overrides
  // prefer_ipv6 and true overrides ipv4. With neither, the answer is false.
  const struct {
    const char* dns;
    bool preferIpv6;
  } cases[] = {
      {R"({"strategy": "IPV6_FIRST"})", true},
      {R"({"strategy": "ipv4_only"})", false},
      {R"({"strategy": "prefer_ipv6", "preferIpv6": "no"})", false},
      {R"({"strategy": "ipv4", "prefer_ipv6": true})", true},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    // The nested braces build an object with the single key dns, not a list of two values.
    Json value = {{"dns", Json::parse(c.dns)}};
    EXPECT_EQ(ClientManifest::fromJson(value).preferIpv6, c.preferIpv6) << c.dns;
  }
}

TEST(ClientManifestReader, SubscriptionTakesTheTopLevelAccessMessageFirst) {
  // The message and the status are taken from different places: the top level supplies the text,
  // while the section's "blocked" still decides the kind.
  Json value = Json::parse(R"({
    "accessMessage": "Top message",
    "subscription": {"status": "blocked", "accessMessage": "Section message"}})");
  auto manifest = ClientManifest::fromJson(value);
  EXPECT_EQ(manifest.subscription.accessMessage, "Top message");
  EXPECT_EQ(manifest.subscription.kind, SubscriptionAccessKind::serverBlocked);

  // The key stays but holds null, which must count as having no message and let the section's own
  // text through.
  value["accessMessage"] = nullptr;
  manifest = ClientManifest::fromJson(value);
  EXPECT_EQ(manifest.subscription.accessMessage, "Section message");

  // The section's message key is set (to null) when neither has one, so only the snake-case
  // alias is left to read.
  value = Json::parse(R"({"subscription": {"status": "blocked", "access_message": "Snake"}})");
  EXPECT_EQ(ClientManifest::fromJson(value).subscription.accessMessage, "Snake");
}

TEST(ManifestNodeReader, LeavesOutNodesWithoutNameServerOrPort) {
  // All three of name, server and port must be usable. The port may be a text with blanks around
  // it, but "443/tcp" is no number and is refused like a missing port or 0. A name of blanks alone
  // counts as empty, and a node that isn't an object is refused without an exception.
  const struct {
    const char* node;
    bool kept;
  } cases[] = {
      {R"({"name": "A", "server": "a.example", "port": 443})", true},
      {R"({"name": "A", "server": "a.example", "port": " 443 "})", true},
      {R"({"name": "  ", "server": "a.example", "port": 443})", false},
      {R"({"name": "A", "server": "", "port": 443})", false},
      {R"({"name": "A", "server": "a.example", "port": 0})", false},
      {R"({"name": "A", "server": "a.example"})", false},
      {R"({"name": "A", "server": "a.example", "port": "443/tcp"})", false},
      {R"(["name", "A"])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ManifestNode::fromJson(Json::parse(c.node)).has_value(), c.kept) << c.node;
  }
}

TEST(ManifestNodeReader, LockedFromLockedConnectableAndAvailable) {
  // A missing flag leaves the node open, but connectable locks it when present with anything that
  // isn't a clear yes, null and "maybe" included. So adding the key with an undecided value
  // changes the result, where leaving it out does not.
  const struct {
    const char* flags;
    bool locked;
  } cases[] = {
      {R"({})", false},
      {R"({"locked": "yes"})", true},
      {R"({"connectable": null})", true},
      {R"({"connectable": "maybe", "available": true})", true},
      {R"({"available": false})", true},
      {R"({"locked": false, "connectable": true})", false},
      {R"({"connectable": true, "available": false})", true},  // either flag can lock it
      {R"({"connectable": true, "available": "yes"})", false},
  };
  for (const auto& c : cases) {
    Json value = Json::parse(c.flags);
    // The required members are added to every case. Without them fromJson would return an empty
    // optional, which the arrow below must not dereference.
    value["name"] = "A";
    value["server"] = "a.example";
    value["port"] = 443;
    EXPECT_EQ(ManifestNode::fromJson(value)->locked, c.locked) << c.flags;
  }
}

TEST(ManifestNodeReader, OwnObjectVariantUsesTheVariantRules) {
  const auto node = ManifestNode::fromJson(Json::parse(R"({
    "id": "n1", "name": "N", "type": "trojan", "server": "n.example", "port": 443,
    "sni": "front.example", "password": "pw"})"));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->serverName, "");  // the node's flat form has no "sni" alias
  ASSERT_EQ(node->protocols.size(), 1u);
  // The same JSON object is read twice, once by the node's rules and once by the variant's. Only
  // the latter knows "sni", so the name turns up in the variant although the node's own field
  // stays empty.
  EXPECT_EQ(node->protocols[0].serverName, "front.example");
  EXPECT_EQ(node->protocols[0].password, "pw");
}

TEST(ManifestProtocolVariant, PhysicalProtocolByTypeThenId) {
  // The first row shows that a variant not eligible for scenes has no physical protocol, whatever
  // its type. Otherwise the type and the id both count, in any letter case and anywhere inside the
  // id: edge-Vless-2 matches in spite of its trojan type. Hysteria2 in the id goes before a vless
  // type, as fast-hysteria2 shows, so the checks can't simply be ended by the first type that
  // fits.
  const struct {
    const char* id;
    const char* type;
    bool sceneEligible;
    std::optional<PhysicalProxyProtocol> expected;
  } cases[] = {
      {"hy", "hysteria2", false, std::nullopt},
      {"a", "VLESS", true, PhysicalProxyProtocol::vlessReality},
      {"edge-Vless-2", "trojan", true, PhysicalProxyProtocol::vlessReality},
      {"fast-hysteria2", "vless", true, PhysicalProxyProtocol::hysteria2},
      {"Hysteria2", "tuic", true, PhysicalProxyProtocol::hysteria2},
      {"plain", "trojan", true, std::nullopt},
  };
  for (const auto& c : cases) {
    // The server, port and tls value are the same in every row, so a different result can come
    // only from the id, the type or the eligibility. Designated initialisers must follow the order
    // in which the fields are declared.
    const ManifestProtocolVariant variant{.id = c.id,
                                          .type = c.type,
                                          .server = "s.example",
                                          .port = 443,
                                          .tls = true,
                                          .sceneEligible = c.sceneEligible};
    EXPECT_EQ(variant.physicalProtocol(), c.expected) << c.id << " " << c.type;
  }
}

TEST(ManifestProtocolVariant, ReadsAliasesAndRejectsUnusableVariants) {
  const auto variant = ManifestProtocolVariant::fromJson(Json::parse(R"({
    "id": "v", "server": "v.example", "port": 443,
    "auth": {"username": "", "alterId": null, "alter_id": 5},
    "username": "user", "alterId": 9,
    "allowInsecure": "true", "skip_cert_verify": false,
    "service_name": "grpc-svc", "transport_path": "/p",
    "protocol": "auth_aes128_md5", "protocol-param": "100:abc", "obfs-param": "o.example",
    "ip": "10.0.0.2", "scene_eligible": "no"})"));
  ASSERT_TRUE(variant);
  EXPECT_EQ(variant->type, "vless");  // absent type reads as vless
  // The empty username under auth does not count as a value, so the flat one is used.
  EXPECT_EQ(variant->username, "user");
  // Three candidates compete: alterId under auth is null and is passed over, alter_id under auth
  // gives 5, and the flat 9 comes too late.
  EXPECT_EQ(variant->alterId, 5);
  EXPECT_FALSE(variant->skipCertVerify);  // first present wins, even when it says no
  EXPECT_EQ(variant->grpcServiceName, "grpc-svc");
  EXPECT_EQ(variant->transportPath, "/p");
  // The key "protocol" fills this field and has no say in the variant's type, which stays at its
  // default above.
  EXPECT_EQ(variant->ssrProtocol, "auth_aes128_md5");
  EXPECT_EQ(variant->protocolParam, "100:abc");
  EXPECT_EQ(variant->obfsParam, "o.example");
  // A single address given as text becomes a list of one.
  EXPECT_EQ(variant->addresses, (std::vector<std::string>{"10.0.0.2"}));
  EXPECT_FALSE(variant->sceneEligible);

  // An empty type is refused although an absent one reads as vless, so a writer must leave the key
  // out to get the default. A blank server, a negative port and a bare text are refused as well.
  for (const char* unusable :
       {R"({"type": "", "server": "v.example", "port": 443})", R"({"server": " ", "port": 443})",
        R"({"server": "v", "port": -1})", R"("vless://")"}) {
    EXPECT_FALSE(ManifestProtocolVariant::fromJson(Json::parse(unusable))) << unusable;
  }
}

TEST(ManifestWriters, WriteEveryKeyInOrder) {
  // Only the required fields are set; the rest keep their defaults, which shows that keys are
  // written even when there is nothing to tell.
  const ManifestNode node{.id = "n", .name = "N", .server = "n.example", .port = 443};
  // The list pins names and order together. The order shows in the written text, so adding or
  // moving a key in toJson means changing this list too.
  EXPECT_EQ(keysOf(node.toJson()), (std::vector<std::string>{"id",
                                                             "nodeId",
                                                             "nodeType",
                                                             "dedicatedIp",
                                                             "status",
                                                             "statusReason",
                                                             "expiresAt",
                                                             "createdAt",
                                                             "routeCategory",
                                                             "routeCategories",
                                                             "locked",
                                                             "monthlyTrafficUsedBytes",
                                                             "monthlyTrafficLimitBytes",
                                                             "name",
                                                             "type",
                                                             "server",
                                                             "port",
                                                             "uuid",
                                                             "alterId",
                                                             "cipher",
                                                             "udp",
                                                             "tls",
                                                             "security",
                                                             "flow",
                                                             "serverName",
                                                             "network",
                                                             "reality",
                                                             "protocols"}));
  // An unset limit is written as null, which keeps it apart from a limit of 0 bytes.
  EXPECT_TRUE(node.toJson()["monthlyTrafficLimitBytes"].is_null());
  // These four are flat fields of the node record but are written inside a "reality" object.
  EXPECT_EQ(keysOf(node.toJson()["reality"]),
            (std::vector<std::string>{"publicKey", "shortId", "clientFingerprint", "spiderX"}));

  const ManifestProtocolVariant variant{.id = "v",
                                        .type = "vless",
                                        .server = "v.example",
                                        .port = 443,
                                        .tls = true,
                                        .pluginOptions = {{"mode", "http"}},
                                        .sceneEligible = true};
  EXPECT_EQ(keysOf(variant.toJson()), (std::vector<std::string>{"id",
                                                                "type",
                                                                "server",
                                                                "port",
                                                                "uuid",
                                                                "username",
                                                                "password",
                                                                "alterId",
                                                                "cipher",
                                                                "udp",
                                                                "tls",
                                                                "security",
                                                                "flow",
                                                                "serverName",
                                                                "network",
                                                                "alpn",
                                                                "certificateSHA256",
                                                                "reality",
                                                                "path",
                                                                "host",
                                                                "serviceName",
                                                                "skipCertVerify",
                                                                "plugin",
                                                                "pluginOpts",
                                                                "ssrProtocol",
                                                                "protocolParam",
                                                                "obfs",
                                                                "obfsParam",
                                                                "obfsPassword",
                                                                "privateKey",
                                                                "publicKey",
                                                                "preSharedKey",
                                                                "addresses",
                                                                "dns",
                                                                "mtu",
                                                                "reserved",
                                                                "sceneEligible"}));
  // The record holds the options as pairs, while the output is a JSON object with the option names
  // as its keys.
  EXPECT_EQ(variant.toJson()["pluginOpts"], Json::parse(R"({"mode": "http"})"));

  // A manifest with no nodes or groups still writes all of its sections, so a reader of the output
  // finds the same outline whatever the content.
  const Json manifest = ClientManifest{}.toJson();
  EXPECT_EQ(keysOf(manifest), (std::vector<std::string>{"defaults", "dns", "nodes", "proxyGroups",
                                                        "subscription", "accessMessage"}));
  EXPECT_EQ(keysOf(manifest["defaults"]),
            (std::vector<std::string>{"mixedPort", "mode", "selectedNodeId"}));
  EXPECT_EQ(keysOf(manifest["dns"]), (std::vector<std::string>{"enabled", "preferIpv6"}));
  EXPECT_EQ(keysOf(ManifestProxyGroup{.name = "G"}.toJson()),
            (std::vector<std::string>{"name", "type", "options", "url", "interval"}));
}

TEST(ManifestWriters, SubscriptionSectionWritesStatusQuotaAndQueuedPlans) {
  // The section is written from the fields as they are set here. The quota's limit and the total
  // are given separately, and each has its own key.
  SubscriptionAccessState access;
  access.kind = SubscriptionAccessKind::quotaExceeded;
  access.trafficQuota = TrafficQuota{TrafficMode::limited, 100};
  access.totalBytes = 100;
  access.usedBytes = 100;
  ClientManifest manifest;
  manifest.subscription = access;
  Json section = manifest.toJson()["subscription"];
  // The key queuedPlans is left out altogether while nothing is known, which differs from the
  // empty list written below.
  EXPECT_EQ(keysOf(section),
            (std::vector<std::string>{"status", "accessMessage", "totalBytes", "trafficMode",
                                      "trafficLimitBytes", "usedBytes", "remainingBytes",
                                      "endAt"}));  // nothing known of queued plans
  EXPECT_EQ(section["status"], "quota_exceeded");
  EXPECT_EQ(section["trafficMode"], "limited");
  EXPECT_EQ(section["trafficLimitBytes"], 100);

  // Known but without a plan gives an empty list: the statement that nothing is queued, as opposed
  // to having no information.
  manifest.subscription.subscriptionQueuedPlansKnown = true;
  EXPECT_EQ(manifest.toJson()["subscription"]["queuedPlans"], Json::array());
  // A plan's name is enough for the list to be written even with the flag off, and its blanks are
  // kept as they are.
  manifest.subscription.subscriptionQueuedPlansKnown = false;
  manifest.subscription.queuedPlanName = " Pro ";
  manifest.subscription.queuedPlanStartAt = "2027-01-01";
  EXPECT_EQ(manifest.toJson()["subscription"]["queuedPlans"],
            Json::parse(R"([{"planName": " Pro ", "startAt": "2027-01-01"}])"));

  // The written words are not the names of the kinds: available becomes "active" and serverBlocked
  // becomes "blocked", the same word that the reader maps back. An unknown kind writes an empty
  // status.
  const struct {
    SubscriptionAccessKind kind;
    const char* status;
  } statuses[] = {{SubscriptionAccessKind::unknown, ""},
                  {SubscriptionAccessKind::available, "active"},
                  {SubscriptionAccessKind::expired, "expired"},
                  {SubscriptionAccessKind::inactive, "inactive"},
                  {SubscriptionAccessKind::serverBlocked, "blocked"}};
  for (const auto& s : statuses) {
    manifest.subscription.kind = s.kind;
    EXPECT_EQ(manifest.toJson()["subscription"]["status"], s.status) << toString(s.kind);
  }
  // Unlimited traffic has no number to give, so the limit is null and can't be confused with a
  // limit of 0.
  manifest.subscription.trafficQuota = TrafficQuota::unlimited();
  EXPECT_TRUE(manifest.toJson()["subscription"]["trafficLimitBytes"].is_null());
}

TEST(ManifestWriters, EmptyTextsComeBackAsTheReaderDefaults) {
  ClientManifest manifest;
  // The node and its variant get different alterId values, 4 and 3, so that a mix-up between the
  // two levels would show. The four empty texts on each are the ones for which the reader has a
  // default.
  manifest.nodes.push_back(
      ManifestNode{.name = "N",
                   .server = "n.example",
                   .port = 443,
                   .alterId = 4,
                   .cipher = "",
                   .network = "",
                   .clientFingerprint = "",
                   .spiderX = "",
                   .protocols = {ManifestProtocolVariant{.id = "v",
                                                         .type = "vless",
                                                         .server = "n.example",
                                                         .port = 443,
                                                         .alterId = 3,
                                                         .cipher = "",
                                                         .tls = false,
                                                         .network = "",
                                                         .clientFingerprint = "",
                                                         .realitySpiderX = "",
                                                         .sceneEligible = false}}});
  manifest.proxyGroups.push_back(ManifestProxyGroup{.name = "G", .type = ""});

  // An empty text is written as it is and then read as not given, so this manifest does not come
  // back equal to what was written, unlike the fixture. Code that needs an empty cipher, network,
  // fingerprint or path can't pass it through JSON.
  const auto reread = ClientManifest::fromJson(manifest.toJson());
  ASSERT_EQ(reread.nodes.size(), 1u);
  const auto& node = reread.nodes[0];
  EXPECT_EQ(node.alterId, 4);
  EXPECT_EQ(node.cipher, "auto");
  EXPECT_EQ(node.network, "tcp");
  EXPECT_EQ(node.clientFingerprint, "chrome");
  EXPECT_EQ(node.spiderX, "/");
  ASSERT_EQ(node.protocols.size(), 1u);
  const auto& variant = node.protocols[0];
  EXPECT_EQ(variant.alterId, 3);
  EXPECT_EQ(variant.cipher, "auto");
  // false is a value and not a gap, so it survives the trip where an empty text does not. The same
  // goes for sceneEligible below.
  EXPECT_FALSE(variant.tls);
  EXPECT_EQ(variant.network, "tcp");
  EXPECT_EQ(variant.clientFingerprint, "chrome");
  EXPECT_EQ(variant.realitySpiderX, "/");
  EXPECT_FALSE(variant.sceneEligible);
  ASSERT_EQ(reread.proxyGroups.size(), 1u);
  // The group's type is the exception among the empty texts: it stays empty and gets no default.
  EXPECT_EQ(reread.proxyGroups[0].type, "");
}

}  // namespace
}  // namespace halvyn
