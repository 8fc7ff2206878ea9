#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "base/codec/base64.h"
#include "models/json.h"
#include "models/routing_rules.h"
#include "services/own_nodes/own_node_builder.h"
#include "services/own_nodes/own_node_content.h"
#include "services/runtime/config/core_config.h"

namespace halvyn::hostile_values {
namespace {

const std::string kRealityKey = "DauLGHw_FHW8aYrdjzlMBw1KJ9_nI1t5uWqHRM7Tt3k";

// One value of a proxy entry as a reader must find it: the keys from the entry down, and the text.
struct Field {
  std::vector<std::string> path;
  std::string text;
  bool quoted = false;  // a reader would take the plain text for a number or the like
};

struct HostileNode {
  const char* what;
  ManifestProtocolVariant variant;
  std::vector<Field> fields;  // empty: the node must be left out for its server
};

ManifestProtocolVariant variant(std::string type, std::string server) {
  ManifestProtocolVariant v = parsedVariant(std::move(type));
  v.server = std::move(server);
  v.port = 443;
  return v;
}

ManifestProtocolVariant trojan(std::string server) {
  auto v = variant("trojan", std::move(server));
  v.password = "pw";
  return v;
}

ManifestProtocolVariant vmess(std::string server) {
  auto v = variant("vmess", std::move(server));
  v.uuid = "u";
  return v;
}

std::vector<HostileNode> hostileNodes() {
  std::vector<HostileNode> rows;
  rows.push_back({"server with a comment", trojan("x #y"), {}});
  rows.push_back({"vmess add with a colon", vmess("a: b"), {}});
  rows.push_back({"server that adds a rule target", trojan("bank.example,REJECT"), {}});
  rows.push_back({"server in brackets", trojan("[::1]"), {}});
  rows.push_back({"server that reads as a number", trojan("1.5"), {}});

  auto net = vmess("192.0.2.1");
  net.network = "[ws";
  rows.push_back({"vmess net that opens a list", net, {{{"network"}, "[ws"}}});

  auto reality = variant("vless", "reality.example");
  reality.uuid = "u";
  reality.security = "reality";
  reality.tls = true;
  reality.sceneEligible = true;
  reality.realityPublicKey = kRealityKey;
  reality.realityShortId = "0123";
  reality.realitySpiderX = "a: b";
  reality.clientFingerprint = "*x";
  reality.flow = "#flow";
  rows.push_back({"REALITY spider-x, fingerprint, short ID and flow",
                  reality,
                  {{{"reality-opts", "spider-x"}, "a: b"},
                   {{"client-fingerprint"}, "*x"},
                   {{"reality-opts", "short-id"}, "0123", true},
                   {{"flow"}, "#flow"},
                   {{"server"}, "reality.example"}}});

  auto ss = variant("ss", "2001:db8::7");
  ss.cipher = "aes-256-gcm";
  ss.password = "pw";
  ss.plugin = "obfs-local";
  ss.pluginOptions = {{"mode: x", "tls"}, {"host", "h"}};
  rows.push_back({"ss plugin option key with a colon",
                  ss,
                  {{{"plugin-opts", "mode: x"}, "tls"},
                   {{"plugin-opts", "host"}, "h"},
                   {{"server"}, "2001:db8::7"}}});

  auto plain = variant("vless", "::1");
  plain.uuid = "u";
  plain.security = "yes";
  plain.serverName = "a.example #x";
  plain.network = "1e3";
  rows.push_back({"plain VLESS values that read as other types",
                  plain,
                  {{{"security"}, "yes", true},
                   {{"servername"}, "a.example #x"},
                   {{"network"}, "1e3", true},
                   {{"server"}, "::1"}}});

  auto hysteria = variant("hysteria2", "hy.example");
  hysteria.username = "user";
  hysteria.password = "pw";
  hysteria.sceneEligible = true;
  hysteria.serverName = "{sni}";
  hysteria.certificateSHA256 = std::string(64, '1');
  rows.push_back({"Hysteria2 SNI in braces and an all-digit pin",
                  hysteria,
                  {{{"sni"}, "{sni}"}, {{"fingerprint"}, std::string(64, '1'), true}}});
  return rows;
}

std::string render(const ClientManifest& manifest, const std::string& selected = "") {
  ServiceConfigInputs inputs{.controllerAddress = "127.0.0.1:19090",
                             .controllerSecret = std::string(64, 'a'),
                             .manifest = manifest,
                             .mixedPort = 20260,
                             .routingSnapshot = AccountRoutingSnapshot::empty(),
                             .selectedNodeName = selected};
  return renderHALVYNServiceConfig(inputs);
}

// What the fake core says of the document with "-t": empty when it accepts it.
std::string coreCheck(const std::string& document) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("config.yaml").toStdString();
  std::ofstream(path, std::ios::binary) << document;
  QProcess core;
  core.start(HALVYN_FAKE_CORE, {"-f", QString::fromStdString(path), "-t"});
  if (!core.waitForFinished(60'000)) return "fake core did not finish";
  if (core.exitStatus() == QProcess::NormalExit && core.exitCode() == 0) return "";
  return core.readAllStandardError().toStdString();
}

// The value under `path` (a const node's lookup adds nothing, and no node is assigned to).
YAML::Node at(const YAML::Node& node, const std::vector<std::string>& path, std::size_t i = 0) {
  return i == path.size() ? node : at(node[path[i]], path, i + 1);
}

// The proxy entry whose name begins with `name` (a scene proxy's name goes on with its protocol).
YAML::Node proxyNamed(const YAML::Node& root, const std::string& name) {
  for (const auto& proxy : root["proxies"]) {
    if (proxy["name"].as<std::string>().starts_with(name)) return proxy;
  }
  return YAML::Node();
}

// Every text value is written so that a reader gets exactly that text back, and a node whose
// server is no host name or IP address is left out: its entry, its rule line and its groups.
TEST(HostileNodeValuesTest, EachDocumentReadsBackValueByValueAndPassesTheCoreCheck) {
  const ManifestNode clean = _nodeFromVariant(trojan("clean.example"), "Clean");
  for (const auto& row : hostileNodes()) {
    SCOPED_TRACE(row.what);
    const ManifestNode hostile = _nodeFromVariant(row.variant, "Hostile");
    ClientManifest manifest;
    manifest.nodes = {clean, hostile};
    const std::string document = render(manifest);
    EXPECT_EQ(coreCheck(document), "") << document;

    YAML::Node root;
    ASSERT_NO_THROW(root = YAML::Load(document)) << document;
    const YAML::Node cleanEntry = proxyNamed(root, clean.name);
    ASSERT_TRUE(cleanEntry.IsMap());
    EXPECT_EQ(cleanEntry["server"].as<std::string>(), "clean.example");
    EXPECT_EQ(cleanEntry["password"].as<std::string>(), "pw");

    // The rule lines for the servers (after the "cn" line, before MATCH) name the usable
    // proxies' servers and nothing else.
    std::vector<std::string> servers;
    for (const auto& proxy : root["proxies"]) {
      servers.push_back(
          QString::fromStdString(proxy["server"].as<std::string>()).toLower().toStdString());
    }
    std::vector<std::string> ruleHosts;
    bool serverRules = false;
    for (const auto& rule : root["rules"]) {
      const std::string text = rule.as<std::string>();
      EXPECT_EQ(text.find("REJECT"), std::string::npos) << text;
      if (text.starts_with("MATCH,")) break;
      if (serverRules) {
        const auto parts = QString::fromStdString(text).split(',');
        ASSERT_GE(parts.size(), 3) << text;
        ruleHosts.push_back(parts[1].section('/', 0, 0).toStdString());
      }
      serverRules = serverRules || text == "DOMAIN-SUFFIX,cn,DIRECT";
    }
    EXPECT_EQ(ruleHosts, servers);

    const YAML::Node entry = proxyNamed(root, hostile.name);
    if (row.fields.empty()) {
      EXPECT_TRUE(entry.IsNull()) << document;
      EXPECT_EQ(root["proxies"].size(), 1u);
      EXPECT_EQ(_protocolRuntimeIssues(hostile),
                std::vector<std::string>{"has invalid server address"});
      EXPECT_FALSE(ownNodeIsUsable(hostile));
      try {
        render(manifest, hostile.name);
        ADD_FAILURE() << "a selected node without a usable server rendered";
      } catch (const CoreConfigError& e) {
        EXPECT_STREQ(e.what(), "HALVYNService node Own · Hostile has invalid server address");
      }
      continue;
    }
    ASSERT_TRUE(entry.IsMap()) << document;
    EXPECT_TRUE(ownNodeIsUsable(hostile));
    for (const auto& field : row.fields) {
      const YAML::Node value = at(entry, field.path);
      ASSERT_TRUE(value.IsScalar()) << field.path.back() << "\n" << document;
      EXPECT_EQ(value.as<std::string>(), field.text);
      // yaml-cpp tags a quoted scalar "!" and a plain one "?".
      if (field.quoted) EXPECT_EQ(value.Tag(), "!") << field.text;
    }
  }
}

// The import reads the same hostile values: a server that is no host leaves its link or document
// entry out, while odd values of other fields are kept exactly as given.
TEST(HostileNodeValuesTest, TheImportDropsNodesWhoseServerIsNoHost) {
  const std::vector<std::string> refused = {
      "vmess://" + base64Encode(R"({"add":"a: b","port":443,"id":"u"})"),
      "trojan://pw@bank.example,REJECT:443#Bank",
      "proxies:\n  - {name: A, type: trojan, server: \"x #y\", port: 443, password: p}\n",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    for (const auto& node : _parseContent(text, "")) EXPECT_FALSE(ownNodeIsUsable(node));
  }

  const auto kept = _parseContent(
      "vless://u@192.0.2.1:443?security=reality&pbk=" + kRealityKey +
          "&sid=0123&spx=a%3A%20b&fp=*x#R\n"
          "vmess://" +
          base64Encode(R"({"add":"192.0.2.2","port":443,"id":"u","net":"[ws"})") + "\n",
      "");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_TRUE(ownNodeIsUsable(kept[0]));
  EXPECT_EQ(kept[0].protocols[0].realitySpiderX, "a: b");
  EXPECT_EQ(kept[0].protocols[0].clientFingerprint, "*x");
  EXPECT_TRUE(ownNodeIsUsable(kept[1]));
  EXPECT_EQ(kept[1].protocols[0].network, "[ws");
}

// Share links of the five schemes with an internationalised server name or a bracketed IPv6
// address are taken, the name going to the configuration in its ASCII form (also as the TLS name
// it stands for), while a server that could change the document or a rule line stays refused,
// also when it carries letters beyond ASCII.
TEST(HostileNodeValuesTest, ShareLinksTakeInternationalNamesAndBracketedIpv6ButNoHostileServer) {
  struct Host {
    std::string link;    // as the link writes it
    std::string config;  // the server the configuration gets, empty when refused
  };
  const std::vector<Host> hosts = {
      {"bücher.example", "xn--bcher-kva.example"},
      {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"bücher.example,REJECT", ""},
      {"bücher .example", ""},
      {"bücher\".example", ""},
      {"bücher'.example", ""},
      {"bücher.example\nrules:", ""},
      {"bücher\x07.example", ""},
      {"bank.example,REJECT", ""},
      {"[bücher.example]", ""},
  };
  const auto link = [](const std::string& scheme, const std::string& host,
                       const std::string& name) -> std::string {
    if (scheme == "vmess") {
      const Json object = {{"add", host}, {"port", 443}, {"id", "u"}, {"tls", "tls"}};
      return "vmess://" + base64Encode(object.dump()) + "#" + name;
    }
    if (scheme == "ss")
      return "ss://" + base64Encode("aes-256-gcm:pw") + "@" + host + ":443#" + name;
    if (scheme == "vless") return "vless://u@" + host + ":443?security=tls#" + name;
    return scheme + "://pw@" + host + ":443#" + name;
  };
  ClientManifest manifest;
  std::vector<std::pair<std::string, std::string>> expected;  // node name, server
  for (const std::string scheme : {"hysteria2", "ss", "trojan", "vless", "vmess"}) {
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      // A line break ends a link: only a vmess server (in its encoded body) can hold one.
      if (scheme != "vmess" && hosts[i].link.find('\n') != std::string::npos) continue;
      const std::string name = scheme + "-" + std::to_string(i);
      SCOPED_TRACE(name + " " + hosts[i].link);
      const auto nodes = _parseContent(link(scheme, hosts[i].link, name), "");
      if (hosts[i].config.empty()) {
        for (const auto& node : nodes) EXPECT_FALSE(ownNodeIsUsable(node));
      } else {
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_TRUE(ownNodeIsUsable(nodes[0]));
        expected.emplace_back(nodes[0].name, hosts[i].config);
      }
      manifest.nodes.insert(manifest.nodes.end(), nodes.begin(), nodes.end());
    }
  }

  const std::string document = render(manifest);
  EXPECT_EQ(coreCheck(document), "") << document;
  YAML::Node root;
  ASSERT_NO_THROW(root = YAML::Load(document)) << document;
  ASSERT_EQ(root["proxies"].size(), expected.size()) << document;
  std::vector<std::string> rules;
  for (const auto& rule : root["rules"]) rules.push_back(rule.as<std::string>());
  for (const auto& [name, server] : expected) {
    SCOPED_TRACE(name);
    const YAML::Node entry = proxyNamed(root, name);
    ASSERT_TRUE(entry.IsMap()) << document;
    EXPECT_EQ(entry["server"].as<std::string>(), server);
    if (entry["sni"]) EXPECT_EQ(entry["sni"].as<std::string>(), server);
    const std::string rule = server.find(':') != std::string::npos
                                 ? "IP-CIDR6," + server + "/128,DIRECT,no-resolve"
                                 : "DOMAIN," + server + ",DIRECT";
    EXPECT_NE(std::find(rules.begin(), rules.end(), rule), rules.end()) << rule;
  }
}

// The TLS name and the WebSocket host of vless and vmess links go to the configuration in the
// ASCII form of an internationalised name, as the server and the sni of the other schemes do.
TEST(HostileNodeValuesTest, VlessAndVmessNamesGoOnTheWireInTheirAsciiForm) {
  const std::string vmessWs = "vmess://" +
                              base64Encode(Json({{"add", "192.0.2.2"},
                                                 {"port", 443},
                                                 {"id", "u"},
                                                 {"tls", "tls"},
                                                 {"net", "ws"},
                                                 {"host", "bücher.example"}})
                                               .dump()) +
                              "#vmess-ws";
  const std::string vmessSni = "vmess://" +
                               base64Encode(Json({{"add", "192.0.2.3"},
                                                  {"port", 443},
                                                  {"id", "u"},
                                                  {"tls", "tls"},
                                                  {"sni", "пример.рф"}})
                                                .dump()) +
                               "#vmess-sni";
  const std::string vless = "vless://u@192.0.2.4:443?security=tls&sni=b%C3%BCcher.example#vless";
  const std::string reality = "vless://u@192.0.2.5:443?security=reality&pbk=" + kRealityKey +
                              "&sni=%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.%D1%80%D1%84#reality";
  ClientManifest manifest;
  for (const auto& link : {vmessWs, vmessSni, vless, reality}) {
    const auto nodes = _parseContent(link, "");
    ASSERT_EQ(nodes.size(), 1u) << link;
    ASSERT_TRUE(ownNodeIsUsable(nodes[0])) << link;
    manifest.nodes.push_back(nodes[0]);
  }
  const std::string document = render(manifest);
  EXPECT_EQ(coreCheck(document), "") << document;
  const YAML::Node root = YAML::Load(document);
  struct Expected {
    std::string node;
    std::vector<std::string> path;
    std::string text;
  };
  const Expected expected[] = {
      {"vmess-ws", {"servername"}, "xn--bcher-kva.example"},
      {"vmess-ws", {"ws-opts", "headers", "Host"}, "xn--bcher-kva.example"},
      {"vmess-sni", {"servername"}, "xn--e1afmkfd.xn--p1ai"},
      {"vless", {"servername"}, "xn--bcher-kva.example"},
      {"reality", {"servername"}, "xn--e1afmkfd.xn--p1ai"},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.node);
    const YAML::Node entry = proxyNamed(root, "Own · " + e.node);
    ASSERT_TRUE(entry.IsMap()) << document;
    const YAML::Node value = at(entry, e.path);
    ASSERT_TRUE(value.IsScalar()) << document;
    EXPECT_EQ(value.as<std::string>(), e.text);
  }
}

}  // namespace
}  // namespace halvyn::hostile_values
