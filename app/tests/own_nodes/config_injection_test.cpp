#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/codec/base64.h"
#include "models/routing_rules.h"
#include "services/own_nodes/own_node_builder.h"
#include "services/own_nodes/own_node_content.h"
#include "services/runtime/config/core_config.h"

namespace halvyn {
namespace {

const std::string kRealityKey = "DauLGHw_FHW8aYrdjzlMBw1KJ9_nI1t5uWqHRM7Tt3k";

std::string render(const ClientManifest& manifest) {
  ServiceConfigInputs inputs{.controllerAddress = "127.0.0.1:19090",
                             .controllerSecret = std::string(64, 'a'),
                             .manifest = manifest,
                             .mixedPort = 20260,
                             .routingSnapshot = AccountRoutingSnapshot::empty()};
  return renderHALVYNServiceConfig(inputs);
}

// Imported values with line breaks never reach the core configuration as lines of their own:
// the import drops such nodes, and the renderer refuses them even when handed one directly.
TEST(ImportedValuesInTheConfigurationTest, ALineBreakInAnyFieldNeverAddsALine) {
  const std::string breaks[] = {"%0A", "%0D", "%E2%80%A8", "%0B"};
  std::vector<std::string> links;
  for (const auto& br : breaks) {
    const std::string inject = br + "injected-key:%20x";
    links.push_back("trojan://pw" + inject + "@192.0.2.1:443");
    links.push_back("trojan://pw@192.0.2.1:443?sni=a" + inject);
    links.push_back("trojan://pw@192.0.2.1:443?type=ws&path=/p" + inject);
    links.push_back("trojan://pw@192.0.2.1:443#name" + inject);
    links.push_back("vless://u" + inject + "@192.0.2.1:443?security=reality&pbk=" + kRealityKey);
    links.push_back("vless://u@192.0.2.1:443?security=reality&sid=ab&pbk=" + kRealityKey +
                    "&spx=/s" + inject);
    links.push_back("ss://aes-256-gcm:pw@192.0.2.1:8388/?plugin=obfs-local%3Bhost%3Dh" + inject);
    links.push_back("wg://key@192.0.2.1?publickey=pk&address=10.0.0.2&dns=1.1.1.1" + inject);
    links.push_back("hy2://pw@192.0.2.1:443?obfs=salamander&obfs-password=o" + inject);
  }
  const std::vector<std::string> documents = {
      "vmess://" +
          base64Encode(R"({"add":"192.0.2.1","port":443,"id":"u","host":"h\ninjected-key: x"})"),
      "proxies:\n  - {name: \"N\\ninjected-key: x\", type: trojan, server: 192.0.2.1, port: 443, "
      "password: p}\n",
      "proxies:\n  - {name: N, type: ss, server: 192.0.2.1, port: 443, password: p, plugin: o,"
      " plugin-opts: {mode: \"tls\\u2028injected-key: x\"}}\n",
      "[Interface]\nPrivateKey = k\nAddress = 10.0.0.2\n[Peer]\nPublicKey = p\u0085injected-key: "
      "x\nEndpoint = 192.0.2.1:51820\n",
  };

  ManifestNode clean = *_parseContent("trojan://pw@192.0.2.200:443#Clean", "").begin();
  for (const auto& text : [&] {
         auto all = links;
         all.insert(all.end(), documents.begin(), documents.end());
         return all;
       }()) {
    SCOPED_TRACE(text);
    const auto nodes = _parseContent(text, "");
    ClientManifest manifest;
    manifest.nodes.push_back(clean);
    for (const auto& node : nodes) {
      // What the import keeps carries no break (a list value may be split at one instead)...
      if (ownNodeIsUsable(node)) {
        const std::string fields = _variantToJson(node.protocols[0]) + node.name;
        EXPECT_EQ(fields.find("injected-key: x"), std::string::npos) << fields;
      }
      manifest.nodes.push_back(node);
    }
    // ...and the document made with every parsed node has no line of theirs.
    const std::string document = render(manifest);
    EXPECT_EQ(document.find("\ninjected-key"), std::string::npos);
    EXPECT_EQ(document.find("\rinjected-key"), std::string::npos);
    EXPECT_EQ(document.find("\xE2\x80\xA8injected-key"), std::string::npos);
    EXPECT_NE(document.find("Own · Clean"), std::string::npos);
  }
}

}  // namespace
}  // namespace halvyn
