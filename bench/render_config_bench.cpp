// Renders the core configuration for a large manifest: 5,000 nodes with three variants each
// (VLESS-Reality, Hysteria2 and a plain Trojan variant), rule mode, 500 domain rules.
#include <benchmark/benchmark.h>

#include <string>

#include "services/runtime/config/core_config.h"

namespace {

using namespace halvyn;

// Measures how long it takes to render one configuration document from a manifest, a set of
// routing rules and a few settings. The manifest and the rules are built once before timing
// starts, and each pass renders the same inputs into a new string. The length of that string gives
// both the reported document size and the throughput, which therefore counts bytes written, not
// read.
ClientManifest largeManifest() {
  ClientManifest manifest;
  manifest.nodes.reserve(5000);
  for (int i = 0; i < 5000; ++i) {
    const std::string host = "node" + std::to_string(i) + ".example.net";
    // Distinct for all 5,000 nodes: 2500 gives 10.10.0.1.
    const std::string ip = "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1";
    ManifestNode node;
    node.id = "n" + std::to_string(i);
    // Every seventh name carries non-ASCII text, so the renderer also meets multi-byte UTF-8.
    node.name = "Node " + std::to_string(i) + (i % 7 == 0 ? " 东京" : "");
    node.server = host;
    node.port = 443;
    // The first variant is reached by IP address and the other two by host name, so both forms of
    // server occur in every node. Only the Trojan variant is not scene eligible.
    node.protocols = {
        {.id = "vless-reality",
         .type = "vless",
         .server = ip,
         .port = 443,
         .uuid = "11111111-2222-3333-4444-555555555555",
         .tls = true,
         .security = "reality",
         .flow = "xtls-rprx-vision",
         .serverName = "www.example.com",
         .realityPublicKey = "DauLGHw_FHW8aYrdjzlMBw1KJ9_nI1t5uWqHRM7Tt3k",
         .realityShortId = "0123abcd",
         .sceneEligible = true},
        {.id = "hysteria2",
         .type = "hysteria2",
         .server = host,
         .port = 8443,
         .username = "user",
         .password = "secret",
         .tls = true,
         .certificateSHA256 = "5c003c1290e2a6e485a53a06e4b3118f0ae8f179528621ac48425e0fe54802d2",
         .sceneEligible = true},
        {.id = "trojan",
         .type = "trojan",
         .server = host,
         .port = 443,
         .password = "trojan-pass",
         .tls = true,
         .network = "ws",
         .transportPath = "/ws",
         .sceneEligible = false},
    };
    manifest.nodes.push_back(std::move(node));
  }
  return manifest;
}

AccountRoutingSnapshot domainRules() {
  AccountRoutingSnapshot snapshot;
  for (int i = 0; i < 500; ++i) {
    snapshot.rules.push_back({.id = i,
                              .domain = (i % 3 == 0 ? "www." : "") + std::string("site") +
                                        std::to_string(i) + ".example.com",
                              .action = i % 2 ? RoutingAction::direct : RoutingAction::proxy});
  }
  return snapshot;
}

void BM_RenderRuleMode(benchmark::State& state) {
  const ClientManifest manifest = largeManifest();
  const AccountRoutingSnapshot routing = domainRules();
  // The selected name has to equal a generated one. 2500 is not a multiple of seven, so its name
  // has no suffix; 2499 would need it.
  const ServiceConfigInputs inputs{.controllerAddress = "127.0.0.1:19090",
                                   .controllerSecret = std::string(64, 'a'),
                                   .manifest = manifest,
                                   .mixedPort = 20260,
                                   .mode = ProxyMode::rule,
                                   .routingSnapshot = routing,
                                   .scene = ProtocolScene::automatic,
                                   .selectedNodeName = "Node 2500"};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string document = renderHALVYNServiceConfig(inputs);
    bytes = document.size();
    // Keeps the otherwise unused text from being optimised away.
    benchmark::DoNotOptimize(document.data());
  }
  state.counters["document_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RenderRuleMode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
