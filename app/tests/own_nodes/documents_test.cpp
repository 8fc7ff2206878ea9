#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/own_nodes/own_node_builder.h"
#include "services/own_nodes/own_node_content.h"
#include "services/own_nodes/own_node_documents.h"
#include "services/own_nodes/own_node_errors.h"
#include "services/own_nodes/own_node_tree.h"

namespace halvyn {
namespace {

const std::string kRealityKey = "DauLGHw_FHW8aYrdjzlMBw1KJ9_nI1t5uWqHRM7Tt3k";

std::vector<std::string> namesOf(const std::vector<ManifestNode>& nodes) {
  std::vector<std::string> names;
  for (const auto& node : nodes) names.push_back(node.name);
  return names;
}

std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const OwnNodeImportException& e) {
    return e.what();
  }
  return "<no error>";
}

std::string wireGuard(const std::string& firstPeerEndpoint) {
  return "# office tunnel\n"
         "[Interface]\r\n"
         "PrivateKey = cHJpdmF0ZQ==\n"
         "Address = 10.0.0.2/32, fd00::2/128\n"
         "DNS = 1.1.1.1\n"
         "MTU = 1380\n"
         "ListenPort = 51000\n"
         "\n"
         "[Peer]\n"
         "PublicKey = cGVlcjE=\n" +
         firstPeerEndpoint +
         "AllowedIPs = 0.0.0.0/0\n"
         "  [Peer]  \n"
         "PublicKey = cGVlcjI=\n"
         "PresharedKey = cHNr\n"
         "Endpoint = [2001:db8::9]:51821\n"
         "Reserved = 1, 2, 3\n";
}

TEST(WireGuardDocumentTest, PeersShareTheInterfaceAndAreNumberedInOrder) {
  const auto nodes = _parseWireGuard(wireGuard("Endpoint = 198.51.100.1:51820\n"), "");
  ASSERT_EQ(namesOf(nodes), (std::vector<std::string>{"Own · WireGuard 1", "Own · WireGuard 2"}));
  const auto& second = nodes[1].protocols[0];
  EXPECT_EQ(second.type, "wireguard");
  EXPECT_EQ(second.server, "2001:db8::9");
  EXPECT_EQ(second.port, 51821);
  EXPECT_EQ(second.privateKey, "cHJpdmF0ZQ==");
  EXPECT_EQ(second.publicKey, "cGVlcjI=");
  EXPECT_EQ(second.preSharedKey, "cHNr");
  EXPECT_EQ(second.addresses, (std::vector<std::string>{"10.0.0.2", "fd00::2"}));
  EXPECT_EQ(second.dns, (std::vector<std::string>{"1.1.1.1"}));
  EXPECT_EQ(second.mtu, 1380);
  EXPECT_EQ(second.reserved, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(nodes[0].id, "own:e684f364c12469a39b4a");
  EXPECT_EQ(nodes[1].id, "own:0a1d9c1e61686bf6a86b");

  // A peer without an endpoint uses up its number.
  EXPECT_EQ(namesOf(_parseWireGuard(wireGuard(""), "")),
            (std::vector<std::string>{"Own · WireGuard 2"}));
  // With an import name both peers carry it; de-duplication tells them apart.
  EXPECT_EQ(namesOf(_deduplicateNodes(
                _parseContent(wireGuard("Endpoint = 198.51.100.1:51820\n"), " Office "))),
            (std::vector<std::string>{"Own · Office", "Own · Office (2)"}));
}

TEST(WireGuardDocumentTest, RecognisedOnlyByExactHeadersAndRefusedWithoutEssentials) {
  std::string lowerCase = wireGuard("Endpoint = 198.51.100.1:51820\n");
  lowerCase.replace(lowerCase.find("[Interface]"), 11, "[interface]");
  EXPECT_TRUE(_parseWireGuard(lowerCase, "").empty());

  const std::string message =
      "WireGuard configuration needs Interface PrivateKey, Address, and Peer";
  std::string noAddress = wireGuard("Endpoint = 198.51.100.1:51820\n");
  noAddress.erase(noAddress.find("Address"), noAddress.find("DNS") - noAddress.find("Address"));
  EXPECT_EQ(errorOf([&] { _parseContent(noAddress, ""); }), message);
  EXPECT_EQ(errorOf([&] { _parseContent("[Interface]\nAddress = 10.0.0.2\n[Peer]\n", ""); }),
            message);
}

TEST(JsonDocumentTest, ClientConfigurationOutbounds) {
  const std::string config = R"({"outbounds": [
    {"tag": "direct", "protocol": "freedom"},
    {"protocol": "vless", "tag": "r", "settings": {"vnext": [{"address": "203.0.113.5",
      "port": 443, "users": [{"id": "u-1", "encryption": "none", "flow": "xtls-rprx-vision"}]}]},
     "streamSettings": {"network": "tcp", "security": "reality", "realitySettings": {
       "publicKey": ")" + kRealityKey +
                             R"(", "shortId": "ab", "fingerprint": "safari",
       "serverName": "ignored.example"}}},
    {"protocol": "shadowsocks", "name": "SS out", "settings": {"servers": [
      {"address": "192.0.2.7", "port": "8388", "password": "pw"}]}},
    {"protocol": "trojan", "settings": {"servers": [{"address": "192.0.2.8", "port": 443,
      "password": "tp"}]}, "streamSettings": {"network": "ws", "security": "tls",
      "tlsSettings": {"serverName": "t.example", "allowInsecure": true, "alpn": ["h2"]},
      "wsSettings": {"path": "/t", "headers": {"HOST": " cdn.example "}}}},
    {"protocol": "vmess", "settings": {"vnext": []}},
    "not an object"]})";
  const auto nodes = _parseJson(config, "Fallback");
  ASSERT_EQ(namesOf(nodes),
            (std::vector<std::string>{"Own · Fallback", "Own · SS out", "Own · Fallback"}));
  const auto& vless = nodes[0].protocols[0];
  EXPECT_TRUE(vless.tls);
  EXPECT_TRUE(vless.sceneEligible);
  EXPECT_EQ(vless.cipher, "none");
  EXPECT_EQ(vless.flow, "");  // a user's flow is not read
  EXPECT_EQ(vless.serverName, "");
  EXPECT_EQ(vless.clientFingerprint, "safari");
  EXPECT_EQ(nodes[0].id, "own:abe0ec8a9b94da986919");
  EXPECT_EQ(nodes[2].id, "own:b36383e5307de361eb38");
  const auto& ss = nodes[1].protocols[0];
  EXPECT_EQ(ss.cipher, "aes-128-gcm");
  EXPECT_EQ(ss.port, 8388);
  const auto& trojan = nodes[2].protocols[0];
  EXPECT_EQ(trojan.serverName, "t.example");
  EXPECT_TRUE(trojan.skipCertVerify);
  EXPECT_EQ(trojan.network, "ws");
  EXPECT_EQ(trojan.transportPath, "/t");
  EXPECT_EQ(trojan.transportHost, "cdn.example");
  EXPECT_EQ(trojan.alpn, (std::vector<std::string>{"h2"}));

  EXPECT_TRUE(
      _parseJson(R"({"outbounds": [{"protocol": "freedom"}, {"protocol": "blackhole"}]})", "")
          .empty());
}

TEST(JsonDocumentTest, EntriesAsOneObjectOrAList) {
  const auto one = _parseJson(
      R"({"type": "ss", "server": "192.0.2.3", "port": 8388, "password": "p", "remark": "R"})", "");
  ASSERT_EQ(namesOf(one), (std::vector<std::string>{"Own · R"}));
  EXPECT_TRUE(one[0].protocols[0].udp);
  const auto list = _parseJson(
      R"([{"type": "hy2", "server": "192.0.2.4", "port": 443, "password": "p", "name": ""},
          {"type": "wg", "server": "192.0.2.5"}, 7])",
      " Named ");
  ASSERT_EQ(namesOf(list), (std::vector<std::string>{"Own · Named"}));
  EXPECT_EQ(list[0].protocols[0].type, "hysteria2");
  EXPECT_TRUE(_parseJson("proxies: []", "").empty());
  EXPECT_TRUE(_parseJson("{broken", "").empty());
}

TEST(YamlDocumentTest, ProxiesWithAnchorsAndTheEntryTable) {
  const std::string yaml =
      "port: 7890\n"
      "ws: &ws {path: /ray, headers: {Host: cdn.example}}\n"
      "proxies:\n"
      "  - {name: VM, type: vmess, server: 192.0.2.1, port: 443, uuid: u1,\n"
      "     alterId: 0, network: ws, ws-opts: *ws, tls: true}\n"
      "  - name: Reality\n"
      "    type: vless\n"
      "    server: 192.0.2.2\n"
      "    port: 443\n"
      "    uuid: u2\n"
      "    tls: true\n"
      "    reality-opts: {public-key: " +
      kRealityKey +
      ", short-id: ab}\n"
      "  - {name: SecurityOnly, type: vless, server: 192.0.2.3, port: 443,\n"
      "     uuid: u3, security: reality}\n"
      "  - {name: H, type: hy2, server: 192.0.2.4, port: 443, password: p}\n"
      "  - {name: W, type: wg, server: 192.0.2.5, port: 51820}\n"
      "  - {name: S, type: ss, server: 192.0.2.6, port: '8388', password: "
      "\"x\", plugin: obfs, plugin-opts: {mode: tls, host: h}}\n"
      "  - just a text\n";
  const auto nodes = _parseYaml(yaml, "");
  ASSERT_EQ(namesOf(nodes), (std::vector<std::string>{"Own · VM", "Own · Reality",
                                                      "Own · SecurityOnly", "Own · H", "Own · S"}));
  const auto& vmess = nodes[0].protocols[0];
  EXPECT_FALSE(vmess.udp);
  EXPECT_EQ(vmess.security, "tls");
  EXPECT_EQ(vmess.transportPath, "/ray");
  EXPECT_EQ(vmess.transportHost, "cdn.example");
  const auto& reality = nodes[1].protocols[0];
  EXPECT_TRUE(reality.tls);
  EXPECT_TRUE(reality.sceneEligible);
  EXPECT_EQ(reality.realityShortId, "ab");
  EXPECT_FALSE(nodes[2].protocols[0].tls);
  EXPECT_FALSE(nodes[2].protocols[0].sceneEligible);
  EXPECT_EQ(nodes[3].protocols[0].type, "hysteria2");
  EXPECT_TRUE(nodes[3].protocols[0].udp);
  const auto& ss = nodes[4].protocols[0];
  EXPECT_EQ(ss.cipher, "aes-128-gcm");
  EXPECT_EQ(ss.port, 8388);
  EXPECT_EQ(ss.pluginOptions,
            (std::vector<std::pair<std::string, std::string>>{{"mode", "tls"}, {"host", "h"}}));
  EXPECT_EQ(nodes[4].id, "own:87b5175ae357e401f990");

  // A JSON object with a "proxies" list is YAML too.
  const auto fromJson = _parseContent(
      R"({"proxies": [{"name": "J", "type": "trojan", "server": "192.0.2.9", "port": 443,
          "password": "p"}]})",
      "");
  EXPECT_EQ(namesOf(fromJson), (std::vector<std::string>{"Own · J"}));
  EXPECT_TRUE(_parseYaml("proxies: {a: 1}", "").empty());
  EXPECT_TRUE(_parseYaml("- proxies", "").empty());
  EXPECT_TRUE(_parseYaml("proxies: [unclosed", "").empty());
}

TEST(YamlDocumentTest, AliasBombsAndDeepNestingFailWithAClearError) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    const char previous = static_cast<char>(c - 1);
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + previous;
    bomb += "]\n";
  }
  bomb += "proxies: [*j]\n";
  EXPECT_EQ(errorOf([&] { _parseContent(bomb, ""); }),
            "Configuration is too large or too deeply nested");

  std::string deep = "proxies: " + std::string(100, '[') + std::string(100, ']');
  EXPECT_EQ(errorOf([&] { _parseContent(deep, ""); }),
            "Configuration is too large or too deeply nested");

  // The same limits for JSON, which simply does not decode past them.
  EXPECT_TRUE(parseImportJson(std::string(64, '[') + std::string(64, ']')).has_value());
  EXPECT_FALSE(parseImportJson(std::string(65, '[') + std::string(65, ']')).has_value());
  ImportDocumentLimits small;
  small.maxNodes = 3;
  EXPECT_TRUE(parseImportJson("[1, 2]", small).has_value());
  EXPECT_FALSE(parseImportJson("[1, 2, 3]", small).has_value());
}

TEST(YamlDocumentTest, RepeatedKeysKeepTheirFirstPlaceWithTheLastValue) {
  const auto json = parseImportJson(R"({"a": 1, "b": 2, "a": 3})");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->dump(), R"({"a":3,"b":2})");
  const auto yaml = readImportYaml("a: 1\nb: ~\na: '3'\n? [k]\n: v\n");
  ASSERT_TRUE(yaml);
  EXPECT_EQ(yaml->dump(), R"({"a":"3","b":null,"[\"k\"]":"v"})");
}

}  // namespace
}  // namespace halvyn
