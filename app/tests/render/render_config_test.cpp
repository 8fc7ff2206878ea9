/*
 * Checks the YAML text that the service config renderer makes from a client manifest, and the
 * helpers that decide names, proxies, groups and rules on the way there. Tests of the whole
 * document go through render, which starts from fixture inputs, lets the test change them and
 * returns the text; renderError turns a refusal into a string to compare, and section cuts one
 * indented block out of the document. The other tests call the helpers directly. Each test builds
 * its own manifest and shares no state with the rest, so they can run in any order. Several
 * expectations count lines or use fixed positions, so a change to the document's layout has to be
 * followed here.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/codec/ip_literal.h"
#include "render_fixtures.h"
#include "services/runtime/config/core_config.h"

namespace halvyn {
namespace {

using test::hysteriaSceneVariant;
using test::vlessRealityVariant;

// The node's own server and port stand beside those of its variants. They come into play when the
// variant list is empty and the node itself has to serve as the variant, as in the legacy case
// further down.
ManifestNode nodeOf(std::string name, std::vector<ManifestProtocolVariant> variants) {
  ManifestNode node;
  node.name = std::move(name);
  node.server = "192.0.2.1";
  node.port = 443;
  node.protocols = std::move(variants);
  return node;
}

// The callback runs after the fixture has filled the inputs and before rendering, so a test sets
// just the fields it is about and whatever it assigns wins over the fixture's value.
std::string render(const ClientManifest& manifest,
                   const std::function<void(ServiceConfigInputs&)>& adjust,
                   const AccountRoutingSnapshot& routing = AccountRoutingSnapshot::empty()) {
  auto inputs = test::inputsFor(manifest, routing);
  adjust(inputs);
  return renderHALVYNServiceConfig(inputs);
}

// Catches CoreConfigError alone, so any other exception leaves the helper and fails the test
// instead of passing for a refusal.
std::string renderError(const ClientManifest& manifest,
                        const std::function<void(ServiceConfigInputs&)>& adjust) {
  try {
    render(manifest, adjust);
  } catch (const CoreConfigError& e) {
    return e.what();
  }
  // Reached when nothing was thrown. The marker equals none of the expected messages, so a config
  // that renders by mistake shows up as a plain mismatch.
  return "<rendered>";
}

// The lines below `header` that are indented deeper than it.
std::vector<std::string> section(const std::string& document, const std::string& header) {
  std::vector<std::string> lines;
  // Matching the line breaks on both sides makes the header a whole line, so "rules:" cannot match
  // inside a longer one. A header on the very first line of the document would not be found.
  const auto start = document.find("\n" + header + "\n");
  if (start == std::string::npos) return lines;
  const auto depth = header.find_first_not_of(' ');
  // The 2 steps over the line break before the header and the one after it, which puts pos at the
  // first line below.
  std::size_t pos = start + header.size() + 2;
  while (pos < document.size()) {
    const auto end = document.find('\n', pos);
    const std::string line = document.substr(pos, end - pos);
    // A line at the header's depth or further left ends the block. For "  - name: ..." the depth
    // is 2, so its fields at 4 are kept and the next "  - name:" stops the loop. A line that is
    // empty or all blanks gives npos, which is larger than any depth, and is kept.
    if (line.find_first_not_of(' ') <= depth) break;
    lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

// Four of the nodes differ in which protocols they can serve. "Refused" has no usable variant, yet
// the last check renders the same manifest without error: a broken node stops the document when it
// is selected, not by merely being listed.
TEST(RenderConfigTest, EachFailureHasItsMessage) {
  ClientManifest manifest;
  auto noUuid = vlessRealityVariant("192.0.2.1");
  noUuid.uuid = "";
  auto noKey = vlessRealityVariant("192.0.2.1");
  noKey.realityPublicKey = " ";
  manifest.nodes = {
      nodeOf("Both", {vlessRealityVariant("192.0.2.1"), hysteriaSceneVariant("192.0.2.1")}),
      nodeOf("Vless Only", {vlessRealityVariant("192.0.2.2")}),
      nodeOf("Hysteria Only", {hysteriaSceneVariant("192.0.2.3")}),
      nodeOf("Refused", {noUuid, noKey}),
  };
  // The messages show the order of the checks. The selected node must exist, then have a usable
  // variant, then support the scene, and LAN credentials fail even with no node selected. Names
  // are trimmed and matched without regard to case, but "refused" is reported in the manifest's
  // spelling. Of that node's two issues, the first variant's missing uuid is the one named.
  struct Case {
    const char* selected;
    ProtocolScene scene;
    bool lanWithBadPassword;
    const char* message;
  } cases[] = {
      {" Nowhere ", ProtocolScene::automatic, false,
       "selected node Nowhere is missing from manifest"},
      {"refused", ProtocolScene::automatic, false, "HALVYNService node Refused is missing uuid"},
      {"Hysteria Only", ProtocolScene::dedicated, false,
       "HALVYNService node Hysteria Only does not support dedicated"},
      {"Vless Only", ProtocolScene::game, false,
       "HALVYNService node Vless Only does not support game"},
      {"Both", ProtocolScene::game, true, "LAN sharing credentials are unavailable"},
      {"", ProtocolScene::game, true, "LAN sharing credentials are unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(renderError(manifest,
                          [&](auto& in) {
                            in.selectedNodeName = c.selected;
                            in.scene = c.scene;
                            in.allowLan = c.lanWithBadPassword;
                            // Set for every case, but it matters just where allowLan is on; the
                            // other rows must fail for their own reason or not at all.
                            in.lanPassword = "too-short";
                          }),
              c.message)
        << c.selected;
  }
  // Without a selected node the requested scene is left alone: nothing to check it against.
  EXPECT_NO_THROW(render(manifest, [](auto& in) { in.scene = ProtocolScene::dedicated; }));
}

TEST(RenderConfigTest, RuntimeIssues) {
  // The pin is trimmed before it is judged: a single blank counts as missing, a good pin with
  // blanks around it passes, and one cut short by two characters is invalid rather than missing.
  const auto pinned = [](std::string pin) {
    auto v = hysteriaSceneVariant("h");
    v.certificateSHA256 = std::move(pin);
    return v;
  };
  const auto reality = [](std::function<void(ManifestProtocolVariant&)> change) {
    auto v = vlessRealityVariant("v");
    change(v);
    return v;
  };
  // These variants are not scene eligible, which loosens the Hysteria2 rules: a password alone is
  // enough here, while the fixture's scene variant also needs its username and certificate pin.
  // The type is trimmed and compared without case, so " Hysteria2 " gets the same checks as
  // "hysteria2".
  const auto plain = [](std::string type, std::function<void(ManifestProtocolVariant&)> change) {
    ManifestProtocolVariant v{
        .id = "p", .type = std::move(type), .server = "s", .port = 1, .sceneEligible = false};
    change(v);
    return v;
  };
  // An empty issue means the variant can be used. The rows probe each limit from both sides: a
  // REALITY key one character short or long is refused, and a short ID passes with 16 hex digits
  // but fails with 17, with the odd count in "abc" or with the non-hex letter in "0g".
  struct Case {
    ManifestProtocolVariant variant;
    std::optional<std::string> issue;
  } cases[] = {
      {vlessRealityVariant("v"), std::nullopt},
      {reality([](auto& v) { v.uuid = "  "; }), "is missing uuid"},
      {reality([](auto& v) { v.realityPublicKey = ""; }), "is missing REALITY public key"},
      {reality([](auto& v) {
         // With no security value, the id alone marks the variant as REALITY, whatever its case,
         // so the public key is still demanded.
         v.realityPublicKey = "";
         v.security = "";
         v.id = "tokyo-REALITY";
       }),
       "is missing REALITY public key"},
      {reality([](auto& v) {
         // Neither the security value nor the id points to REALITY here, so the empty key is no
         // issue.
         v.realityPublicKey = "";
         v.security = "tls";
         v.id = "vless-main";
       }),
       std::nullopt},
      {reality([](auto& v) { v.realityPublicKey = test::kRealityKey.substr(1); }),
       "has invalid REALITY public key"},
      {reality([](auto& v) { v.realityPublicKey = test::kRealityKey + "A"; }),
       "has invalid REALITY public key"},
      {reality([](auto& v) { v.realityPublicKey = test::kStandardRealityKey; }), std::nullopt},
      {reality([](auto& v) { v.realityShortId = "0123456789abcdef"; }), std::nullopt},
      {reality([](auto& v) { v.realityShortId = "0123456789abcdef0"; }),
       "has invalid REALITY short ID"},
      {reality([](auto& v) { v.realityShortId = "abc"; }), "has invalid REALITY short ID"},
      {reality([](auto& v) { v.realityShortId = "0g"; }), "has invalid REALITY short ID"},
      {[] {
         auto v = hysteriaSceneVariant("h");
         v.username = "";
         return v;
       }(),
       "is missing Hysteria2 credentials"},
      {pinned(" "), "is missing Hysteria2 certificate SHA-256 pin"},
      {pinned(test::kHysteriaPin.substr(2)), "has invalid Hysteria2 certificate SHA-256 pin"},
      {pinned(" " + test::kHysteriaPin + " "), std::nullopt},
      {plain("trojan", [](auto&) {}), "is missing Trojan credentials"},
      {plain("trojan", [](auto& v) { v.password = "  "; }), std::nullopt},
      {plain(" Hysteria2 ", [](auto&) {}), "is missing Hysteria2 credentials"},
      {plain("hysteria2", [](auto& v) { v.password = "pw"; }), std::nullopt},
      {plain("ssr", [](auto& v) { v.password = "p"; }),
       "is missing ShadowsocksR credentials or protocol options"},
      {plain("vmess", [](auto&) {}), "is missing uuid"},
      {plain("vless", [](auto& v) { v.uuid = "u"; }), std::nullopt},
      {plain("shadowsocks",
             [](auto& v) {
               // A blank cipher counts as missing, whereas the Trojan row above accepts a password
               // of two blanks: blanks can be a real password, but not a cipher name.
               v.password = "p";
               v.cipher = " ";
             }),
       "is missing Shadowsocks credentials"},
      {plain("wireguard",
             [](auto& v) {
               // Both keys are present and the variant is still refused, so the keys alone do not
               // complete a WireGuard entry.
               v.privateKey = "k";
               v.publicKey = "k";
             }),
       "is missing WireGuard credentials"},
      {plain("socks5", [](auto&) {}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_protocolRuntimeIssue(c.variant), c.issue)
        << c.variant.type << " " << c.variant.id << " " << c.variant.realityPublicKey;
  }
  // A key in the standard Base64 alphabet is accepted above because it is first rewritten to the
  // URL-safe one, with - and _ and no padding. This pins the exact result.
  EXPECT_EQ(_normalizedRealityPublicKey(test::kStandardRealityKey),
            "2-0vce-RaxzyZ_4zzsbsA9PDFHecAa53osd-v7kdm1Q");
}

// Each kind gets one proxy, taken from its first usable variant. The result keeps the order of the
// variants and does not put VLESS or Hysteria2 ahead of the plain Trojan entry.
TEST(RenderConfigTest, PhysicalProxiesTakeOnePerKindInVariantOrder) {
  auto refused = vlessRealityVariant("a");
  refused.uuid = "";
  ManifestProtocolVariant trojan{.id = "t",
                                 .type = "trojan",
                                 .server = "t",
                                 .port = 1,
                                 .password = "p",
                                 .sceneEligible = false};
  // The refused variant "a" does not use up the VLESS place, so "v" takes it; the second Trojan
  // and "w" then come too late. The server after the @ in the names below shows which variant won.
  auto node = nodeOf("N", {trojan, refused, hysteriaSceneVariant("h"), vlessRealityVariant("v"),
                           trojan, vlessRealityVariant("w")});
  std::vector<std::string> names;
  for (const auto& proxy : _protocolPhysicalProxies(node)) {
    names.push_back(proxy.name + "@" + proxy.variant.server);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"N@t", "N · Hysteria2@h", "N · VLESS@v"}));
  // The issue of a skipped variant is still listed even though the node has usable proxies, and
  // the variants dropped as repeats add nothing to the list.
  EXPECT_EQ(_protocolRuntimeIssues(node), (std::vector<std::string>{"is missing uuid"}));

  // Without a variant list the node's own fields make one VLESS-Reality variant.
  ManifestNode legacy = nodeOf("L", {});
  legacy.uuid = "u";
  legacy.publicKey = test::kRealityKey;
  const auto proxies = _protocolPhysicalProxies(legacy);
  // Must be an ASSERT, since the lines below index the first element.
  ASSERT_EQ(proxies.size(), 1u);
  EXPECT_EQ(proxies[0].name, "L · VLESS");
  EXPECT_EQ(proxies[0].variant.realityPublicKey, test::kRealityKey);
}

TEST(RenderConfigTest, SelectedNameAndSceneRules) {
  // Both later names match once trimmed and compared without case. The first match wins and comes
  // back exactly as listed, leading blank included, so it can be used to look the node up again.
  EXPECT_EQ(_canonicalSelectedNodeName("  tokyo 01 ", {"Osaka", " Tokyo 01", "TOKYO 01"}),
            " Tokyo 01");
  EXPECT_EQ(_canonicalSelectedNodeName("   ", {"Osaka"}), "");

  NodeProtocolPhysicalProxies both{
      nodeOf("B", {}),
      {{"B · VLESS", vlessRealityVariant("v")}, {"B · Hysteria2", hysteriaSceneVariant("h")}}};
  NodeProtocolPhysicalProxies plainOnly{nodeOf("P", {}), {}};
  // With both kinds present, automatic stays automatic. A node without scene proxies keeps
  // whatever was requested, as there is nothing to choose between.
  EXPECT_EQ(_effectiveProtocolScene(both, ProtocolScene::automatic), ProtocolScene::automatic);
  EXPECT_EQ(_effectiveProtocolScene(plainOnly, ProtocolScene::game), ProtocolScene::game);
  // Removing Hysteria2 leaves VLESS alone, and automatic then narrows to dedicated, the scene
  // VLESS serves.
  both.proxies.pop_back();
  EXPECT_EQ(_effectiveProtocolScene(both, ProtocolScene::automatic), ProtocolScene::dedicated);
}

TEST(RenderConfigTest, ServerRoutesAndRules) {
  ClientManifest manifest;
  const auto vless = [](std::string server) {
    ManifestProtocolVariant v{.id = "p",
                              .type = "vless",
                              .server = std::move(server),
                              .port = 1,
                              .uuid = "u",
                              .sceneEligible = false};
    return v;
  };
  // A and B are the same address once trimmed, which tells the two outputs apart: the excluded
  // routes hold it once, while the rules hold one line per node.
  manifest.nodes = {nodeOf("A", {vless(" 198.51.100.1 ")}), nodeOf("B", {vless("198.51.100.1")}),
                    nodeOf("C", {vless("FE80::1")}), nodeOf("D", {vless("127.0.0.2")}),
                    nodeOf("E", {vless("Mixed.Example.COM")}), nodeOf("F", {vless("01.2.3.4")}),
                    nodeOf("G", {vless("")}),
                    // Full-width digits and stops: the server line dials 198.51.100.9.
                    nodeOf("H", {vless("１９８．５１．１００．９")})};
  const auto document = render(manifest, [](auto& in) { in.tunEnabled = true; });
  // Only addresses that are IP literals can be excluded from the tunnel, so the host name of E is
  // absent, and so is D's loopback address. The IPv6 text keeps the manifest's upper case here but
  // is lowered in the rules.
  EXPECT_EQ(section(document, "  route-exclude-address:"),
            (std::vector<std::string>{"    - 198.51.100.1/32", "    - FE80::1/128",
                                      "    - 198.51.100.9/32"}));
  const auto rules = section(document, "rules:");
  // Skips the 18 fixed rules at the top and the final MATCH line, leaving those made from servers.
  // Adding or removing a fixed rule means changing this number, and the block must have at least
  // 19 lines for the range to be valid.
  const std::vector<std::string> perServer(rules.begin() + 18, rules.end() - 1);
  EXPECT_EQ(perServer, (std::vector<std::string>{
                           "  - IP-CIDR,198.51.100.1/32,DIRECT,no-resolve",
                           "  - IP-CIDR,198.51.100.1/32,DIRECT,no-resolve",
                           "  - IP-CIDR6,fe80::1/128,DIRECT,no-resolve",
                           "  - IP-CIDR,127.0.0.2/32,DIRECT,no-resolve",
                           "  - DOMAIN,mixed.example.com,DIRECT",
                           "  - IP-CIDR,198.51.100.9/32,DIRECT,no-resolve",
                       }));
  // "01.2.3.4" is no IP literal, nor a host name (its last label is all digits), so F has no
  // proxy and no rule; G's empty server neither.
  EXPECT_EQ(document.find("01.2.3.4"), std::string::npos);
  // The catch-all has to be the last rule because rules are tried from the top and nothing after
  // it would be reached. The 16 is the length of that line with its line break.
  EXPECT_EQ(document.substr(document.size() - 16), "  - MATCH,PROXY\n");

  // The exclusion list belongs to the tunnel settings and is left out with them. A blank interface
  // name likewise drops its key instead of writing an empty value.
  const auto off = render(manifest, [](auto&) {});
  EXPECT_EQ(off.find("route-exclude-address"), std::string::npos);
  EXPECT_EQ(
      render(manifest, [](auto& in) { in.outboundInterfaceName = "  "; }).find("interface-name"),
      std::string::npos);
}

// The parser takes bare literals only: brackets, a zone such as %eth0, a trailing dot, leading
// zeros and shortened IPv4 are all refused. A dotted IPv4 tail inside an IPv6 address is accepted
// and the whole counts as v6.
TEST(RenderConfigTest, IpLiterals) {
  struct Case {
    const char* text;
    const char* kind;  // "v4", "v6", "loopback" or "none"
  } cases[] = {
      {"198.51.100.1", "v4"},
      {"127.0.0.2", "loopback"},
      {"255.255.255.255", "v4"},
      {"256.1.1.1", "none"},
      {"01.2.3.4", "none"},
      {"1.2.3", "none"},
      {"1.2.3.4.", "none"},
      {"::1", "loopback"},
      {"::", "v6"},
      {"1::", "v6"},
      {"FE80::1", "v6"},
      {"::ffff:10.0.0.1", "v6"},
      {"1:2:3:4:5:6:7:8", "v6"},
      {"1:2:3:4:5:6:7:8:9", "none"},
      {"1:::2", "none"},
      {"1::2::3", "none"},
      {"fe80::1%eth0", "none"},
      {"[::1]", "none"},
      {"12345::", "none"},
      {"example.com", "none"},
      {"", "none"},
  };
  for (const auto& c : cases) {
    const auto ip = parseIpLiteral(c.text);
    const std::string kind = !ip ? "none" : ip->isLoopback() ? "loopback" : ip->v6 ? "v6" : "v4";
    EXPECT_EQ(kind, c.kind) << c.text;
  }
}

TEST(RenderConfigTest, LongValuesAndLongDocumentsComeThroughWhole) {
  ClientManifest manifest;
  // The quote and backslash at the very end need escaping after 20000 plain characters, so a value
  // cut short or escaped wrongly cannot survive the comparison after parsing.
  const std::string longPassword = std::string(20000, 'p') + "\"\\";
  manifest.nodes.push_back(nodeOf("Long", {{.id = "t",
                                            .type = "trojan",
                                            .server = "t.example",
                                            .port = 443,
                                            .password = longPassword,
                                            .sceneEligible = false}}));
  for (int i = 0; i < 300; ++i) {
    // The remainder keeps the last part of the address between 0 and 249, so all 300 servers stay
    // valid literals even though some repeat.
    manifest.nodes.push_back(nodeOf("Node " + std::to_string(i),
                                    {vlessRealityVariant("192.0.2." + std::to_string(i % 250)),
                                     hysteriaSceneVariant("192.0.2.1")}));
  }
  const auto document = render(manifest, [](auto& in) { in.selectedNodeName = "node 7"; });
  const YAML::Node parsed = YAML::Load(document);
  // One Trojan proxy plus two for each of the 300 nodes makes 601.
  ASSERT_EQ(parsed["proxies"].size(), 601u);
  EXPECT_EQ(parsed["proxies"][0]["password"].as<std::string>(), longPassword);
  // Each node with both kinds brings three scene groups, 900 in all. The Trojan node brings none,
  // and three general groups make up the rest.
  EXPECT_EQ(parsed["proxy-groups"].size(), 900u + 3u);
  // Node 7 is the ninth node in the manifest, yet its automatic group comes first, so the selected
  // node's groups are moved ahead of the others.
  EXPECT_EQ(parsed["proxy-groups"][0]["name"].as<std::string>(), "HALVYN · Node 7 · 自动");
  EXPECT_EQ(document.substr(document.size() - 16), "  - MATCH,PROXY\n");
}

TEST(RenderConfigTest, YamlQuote) {
  EXPECT_EQ(_yamlQuote(R"(a\b"c)"), R"("a\\b\"c")");
  // Only backslash and double quote are escaped; a line break or tab passes through as it is.
  // Values holding such characters therefore have to be refused before they are quoted, which the
  // next test checks on the whole document.
  EXPECT_EQ(_yamlQuote("line\nbreak\t"), "\"line\nbreak\t\"");
  EXPECT_EQ(_yamlQuote(""), "\"\"");
}

// Values from the backend, the cache or an import that hold a line break or another control
// character must not add lines of their own to the document.
TEST(RenderConfigTest, ControlCharactersNeverReachTheDocument) {
  // The last two are the UTF-8 bytes of U+0085 and U+2028, which some YAML readers take as line
  // breaks although they are not single control bytes.
  const char* breakers[] = {"\n", "\r", "\t", "\x1b", "\xc2\x85", "\xe2\x80\xa8"};
  for (const char* bad : breakers) {
    SCOPED_TRACE(testing::PrintToString(std::string(bad)));
    // Both VLESS variants carry text that would read as a rule or an option if its line break got
    // through. The Hysteria2 variant after them is sound, so the node must survive on that one.
    auto injectedUuid = vlessRealityVariant("192.0.2.9");
    injectedUuid.uuid += std::string(bad) + "  - MATCH,DIRECT";
    auto injectedPath = vlessRealityVariant("192.0.2.9");
    injectedPath.network = "ws";
    injectedPath.transportPath = std::string("/x") + bad + "    skip-cert-verify: true";
    auto cleanSecond = hysteriaSceneVariant("192.0.2.9");
    ManifestProtocolVariant unusedField{.id = "p",
                                        .type = "vless",
                                        .server = "192.0.2.8",
                                        .port = 1,
                                        .uuid = "u",
                                        .plugin = std::string("never written") + bad,
                                        .sceneEligible = false};

    ClientManifest manifest;
    manifest.nodes = {nodeOf("Bad", {injectedUuid, injectedPath, cleanSecond}),
                      nodeOf(std::string("Name") + bad, {vlessRealityVariant("192.0.2.7")}),
                      nodeOf("Unused", {unusedField})};
    manifest.proxyGroups = {{std::string("Evil") + bad, "select", {"Bad"}, "", 0},
                            {"Typed", std::string("select") + bad, {}, "", 0},
                            {"Fine", "select", {"Bad", std::string("Unused") + bad}, "", 0}};
    AccountRoutingSnapshot routing;
    // A comma separates the fields of a rule, so a domain holding one could bring its own action.
    // That entry is dropped like the one with a control character, and the good one after it
    // stays.
    routing.rules = {{.id = 1, .domain = std::string("evil.com") + bad + "  - MATCH"},
                     {.id = 2, .domain = "comma.com,REJECT"},
                     {.id = 3, .domain = "fine.com"}};
    routing.applicationRules = {
        {"App", "C:\\a.exe", std::string("a") + bad + "b.exe", RoutingAction::direct},
        {"Ok", "C:\\ok.exe", "ok.exe", RoutingAction::direct}};

    const auto document = render(
        manifest, [](auto&) {}, routing);
    // The document has line breaks of its own, so this call has to let them pass and cannot notice
    // an injected one. The searches below cover that case by looking for the injected text itself.
    EXPECT_FALSE(hasControlCharacter(document, true));
    EXPECT_EQ(document.find("MATCH,DIRECT"), std::string::npos);
    EXPECT_EQ(document.find("comma.com"), std::string::npos);
    EXPECT_EQ(document.find("skip-cert-verify: true"), std::string::npos);
    EXPECT_NE(document.find("  - DOMAIN-SUFFIX,fine.com,PROXY\n"), std::string::npos);
    EXPECT_NE(document.find("  - PROCESS-NAME,ok.exe,DIRECT\n"), std::string::npos);
    // The node keeps its clean Hysteria2 variant; a field the entry never writes is no reason
    // to refuse a variant.
    EXPECT_NE(document.find("  - name: \"Bad · Hysteria2\"\n"), std::string::npos);
    EXPECT_EQ(document.find("Bad · VLESS"), std::string::npos);
    EXPECT_NE(document.find("  - name: \"Unused\"\n"), std::string::npos);
    // An option naming the node maps to its clean proxy; one with a control character inside
    // names nothing and is dropped (blanks and line breaks around an option are trimmed away).
    const auto fine = section(document, "  - name: \"Fine\"");
    // The block starts below the name line: type, then the proxies key, then the first member at
    // index 2.
    ASSERT_GE(fine.size(), 3u);
    EXPECT_EQ(fine[2], "      - \"Bad · Hysteria2\"");
    EXPECT_NO_THROW(YAML::Load(document));

    EXPECT_EQ(_protocolRuntimeIssue(injectedUuid), "has invalid field value");
    // Selecting the node makes its bad name an error instead of a silent omission. The message
    // repeats the name unchanged, control character included.
    EXPECT_EQ(
        renderError(manifest, [&](auto& in) { in.selectedNodeName = std::string("Name") + bad; }),
        std::string("HALVYNService node Name") + bad + " has invalid field value");
  }
}

TEST(RenderConfigTest, GroupMembersMapNodesAndDropUnknownOptions) {
  const KnownProxyNames known({"Tokyo · VLESS", "Tokyo · Hysteria2", "Plain"},
                              {"PROXY", "Auto", "GLOBAL", "HALVYN · Tokyo · 自动"});
  // The keys are upper case because options are trimmed and raised to upper case before the
  // lookup. An option not in the map, like "Other", passes through unchanged; dropping unknown
  // names is left to the ordering step tested below.
  const std::unordered_map<std::string, std::string> nodeToProxy{{"TOKYO", "Tokyo · VLESS"},
                                                                 {"PLAIN", "Plain"}};
  // A node name selects the node's primary proxy, never its scene group.
  EXPECT_EQ(_physicalGroupOptions({" tokyo ", "plain", "Other"}, nodeToProxy),
            (std::vector<std::string>{"Tokyo · VLESS", "Plain", "Other"}));
  // Known options keep their order and spelling, repeats and unknown names go, and an empty list
  // becomes all proxies. The groups auto and PROXY also get the proxies not yet listed, so
  // {"Auto"} with "Plain" preferred yields Plain, Auto, then both Tokyo proxies. A preferred name
  // that is unknown, like "Gone", changes nothing. GLOBAL gets no additions, and proxyFirst moves
  // its proxy entry to the front.
  struct Case {
    const char* group;
    std::vector<std::string> options;
    const char* preferred;
    bool proxyFirst;
    std::vector<std::string> members;
  } cases[] = {
      {"Media",
       {"direct", " Plain ", "nothing", "Plain", "auto"},
       "",
       false,
       {"direct", "Plain", "auto"}},
      {"Media", {}, "", false, {"Tokyo · VLESS", "Tokyo · Hysteria2", "Plain"}},
      {" auto ", {"Plain"}, "", false, {"Plain", "Tokyo · VLESS", "Tokyo · Hysteria2"}},
      {"PROXY", {"Auto"}, "Plain", false, {"Plain", "Auto", "Tokyo · VLESS", "Tokyo · Hysteria2"}},
      {"PROXY",
       {"Auto", "Plain"},
       "Gone",
       false,
       {"Auto", "Plain", "Tokyo · VLESS", "Tokyo · Hysteria2"}},
      {"GLOBAL", {"DIRECT", "proxy"}, "", false, {"DIRECT", "proxy"}},
      {"GLOBAL", {"DIRECT", "proxy"}, "", true, {"proxy", "DIRECT"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_orderedGroupOptions(c.group, c.options, c.preferred, known, c.proxyFirst), c.members)
        << c.group << " / " << c.preferred;
  }
}

// A lazy group is not tested for delay until it is used, so with many nodes just the one in use is
// probed from the start.
TEST(RenderConfigTest, OnlyTheSelectedNodesAutomaticGroupIsEager) {
  ClientManifest manifest;
  manifest.nodes = {
      nodeOf("A", {vlessRealityVariant("192.0.2.1"), hysteriaSceneVariant("192.0.2.1")}),
      nodeOf("B", {vlessRealityVariant("192.0.2.2"), hysteriaSceneVariant("192.0.2.2")})};
  const auto document = render(manifest, [](auto& in) { in.selectedNodeName = "b"; });
  // Index 3 is the fourth line below the group's name. The position is part of the check, so a new
  // field written before lazy has to be counted here.
  EXPECT_EQ(section(document, "  - name: \"HALVYN · A · 自动\"")[3], "    lazy: true");
  EXPECT_EQ(section(document, "  - name: \"HALVYN · B · 自动\"")[3], "    lazy: false");
  // The first member of a select group is its default, so the selected node's automatic group has
  // to lead PROXY.
  EXPECT_EQ(section(document, "  - name: \"PROXY\"")[2], "      - \"HALVYN · B · 自动\"");
}

}  // namespace
}  // namespace halvyn
