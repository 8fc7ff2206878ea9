/*
 * Renders a service config for each entry of a case table and compares the text byte for byte with
 * a stored YAML file. A case picks a manifest and routing snapshot, then adjusts the inputs before
 * rendering. The text is also parsed and its structure checked, because a golden that was just
 * rewritten matches by construction and proves nothing by itself.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "models/json_readers.h"
#include "models/routing_rules.h"
#include "render_fixtures.h"
#include "services/runtime/config/core_config.h"

namespace halvyn {
namespace {

using test::fullManifest;
using test::inputsFor;
using test::routingSnapshot;

std::string goldenPath(const std::string& name) {
  return std::string(HALVYN_RENDER_GOLDEN_DIR) + "/" + name + ".yaml";
}

// Binary mode keeps line endings as stored. A file that cannot be opened reads as empty text, so a
// missing golden shows up as a mismatch.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

ClientManifest manifestWithGroups() {
  ClientManifest manifest = fullManifest();
  // Plain nodes only, so that PROXY is made from the manifest's own options.
  std::erase_if(manifest.nodes, [](const ManifestNode& node) {
    // The empty check must come first, since the legacy node has no protocols[0]. Seven of the
    // thirteen nodes remain, from Plain SS to Plain VLESS.
    return node.protocols.empty() || node.protocols[0].sceneEligible;
  });
  // The names test loose matching: " plain ss " means Plain SS, while "nothing here" fits no node
  // or group. The groups also form a loop, from proxy to Streaming to GLOBAL and back to Proxy.
  manifest.proxyGroups = {
      {" proxy ", "select", {"Streaming", "direct", " plain ss ", "nothing here"}, "", 0},
      {"Streaming",
       "url-test",
       {"VMess WS", "Trojan gRPC", "GLOBAL"},
       "https://probe.test/204",
       120},
      {"GLOBAL", "select", {"DIRECT", "Proxy"}, "", 0},
      {"Back\\slash", "fallback", {}, "", 0},
  };
  return manifest;
}

// The name is also the golden's file name, so it must be unique and renaming a case means renaming
// its file.
struct GoldenCase {
  const char* name;
  std::function<void(ServiceConfigInputs&)> adjust;
  bool applicationRules = false;
  std::function<ClientManifest()> manifest = fullManifest;
};

const GoldenCase kCases[] = {
    {"rule_automatic", [](auto& in) { in.selectedNodeName = " tokyo 01 "; }},
    {"rule_tun_lan_game_apps",
     [](auto& in) {
       in.tunEnabled = true;
       in.allowLan = true;
       in.lanPassword = test::kLanPassword;
       in.selectedNodeName = "Tokyo 01";
       in.scene = ProtocolScene::game;
       in.outboundInterfaceName = " Ethernet \"2\" ";
     },
     true},
    {"global_plain",
     [](auto& in) {
       in.mode = ProxyMode::global;
       in.selectedNodeName = "Plain SS";
     }},
    {"global_apps_emoji_automatic_to_game",
     [](auto& in) {
       in.mode = ProxyMode::global;
       in.tunEnabled = true;
       in.selectedNodeName = "🚀 Rocket";
     },
     true},
    {"tunnel_cjk_dedicated",
     [](auto& in) {
       in.mode = ProxyMode::tunnel;
       in.selectedNodeName = "香港 02";
       in.scene = ProtocolScene::dedicated;
     }},
    {"rule_cjk_automatic_to_dedicated", [](auto& in) { in.selectedNodeName = "香港 02"; }},
    {"rule_no_selection_game", [](auto& in) { in.scene = ProtocolScene::game; }},
    {"rule_empty_manifest", [](auto&) {}, false, [] { return ClientManifest{}; }},
    {"rule_manifest_groups", [](auto& in) { in.selectedNodeName = "Plain SS"; }, false,
     manifestWithGroups},
    {"global_manifest_groups", [](auto& in) { in.mode = ProxyMode::global; }, false,
     manifestWithGroups},
};

// Every group member names a proxy, a group, DIRECT or REJECT (as the renderer compares them:
// trimmed, in any case), and every proxy name is unique.
void expectConsistent(const YAML::Node& document) {
  // Brings " plain ss " and "Plain SS" to the same key, PLAIN SS.
  const auto key = [](const YAML::Node& node) {
    return upperText(trimText(node.as<std::string>()));
  };
  std::set<std::string> known{"DIRECT", "REJECT"};
  std::set<std::string> proxies;
  for (const auto& proxy : document["proxies"]) {
    // Uniqueness is checked on the exact name, not the folded key.
    EXPECT_TRUE(proxies.insert(proxy["name"].as<std::string>()).second);
    known.insert(key(proxy["name"]));
  }
  // Collects the group names before checking members, because a group may list one that is defined
  // later.
  for (const auto& group : document["proxy-groups"]) known.insert(key(group["name"]));
  for (const auto& group : document["proxy-groups"]) {
    for (const auto& member : group["proxies"]) {
      EXPECT_TRUE(known.count(key(member))) << group["name"].as<std::string>()
                                            << " lists unknown member " << member.as<std::string>();
    }
  }
}

TEST(RenderGoldenTest, DocumentsMatchTheirGoldensAndParse) {
  // Only the variable's presence counts, so even an empty value rewrites the goldens.
  const bool update = std::getenv("HALVYN_UPDATE_GOLDENS") != nullptr;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ClientManifest manifest = c.manifest();
    const AccountRoutingSnapshot routing = routingSnapshot(c.applicationRules);
    ServiceConfigInputs inputs = inputsFor(manifest, routing);
    c.adjust(inputs);
    const std::string document = renderHALVYNServiceConfig(inputs);
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is read back.
    if (update) std::ofstream(goldenPath(c.name), std::ios::binary) << document;
    EXPECT_EQ(document, readFile(goldenPath(c.name)));

    const YAML::Node parsed = YAML::Load(document);
    ASSERT_TRUE(parsed.IsMap());
    EXPECT_EQ(parsed["secret"].as<std::string>(), test::kSecret);
    // Searching backwards from position 0 can match only at the start, so this demands that the
    // last rule begins with "MATCH,".
    EXPECT_EQ(parsed["rules"][parsed["rules"].size() - 1].as<std::string>().rfind("MATCH,", 0), 0u);
    expectConsistent(parsed);
  }
}

}  // namespace
}  // namespace halvyn
