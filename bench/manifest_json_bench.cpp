// Reading and writing a large client manifest: 5,000 nodes with three protocol variants each.
// Reports bytes/s of JSON text and the peak heap used while reading, against the text's size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "heap_count.h"
#include "models/client_manifest.h"

namespace {

using halvyn::ClientManifest;
using halvyn::Json;
using halvyn::ManifestNode;
using halvyn::ManifestProtocolVariant;

// Also the count that measureRead() expects back from each reader.
constexpr int kNodes = 5000;

// Writes digits from the right over a string of zeros: hex(7919, 12) gives "000000001eef". Digits
// beyond `width` are dropped from the left, and zero or a negative value leaves only zeros.
std::string hex(int value, int width) {
  static const char* kDigits = "0123456789abcdef";
  std::string out(width, '0');
  for (int i = width - 1; i >= 0 && value > 0; --i, value /= 16) out[i] = kDigits[value % 16];
  return out;
}

// Every value comes from the node's index or a constant, so each run builds the same manifest and
// its figures can be compared.
ClientManifest makeManifest() {
  ClientManifest manifest;
  manifest.mixedPort = 7890;
  manifest.selectedNodeId = "node-1";
  for (int i = 0; i < kNodes; ++i) {
    const std::string id = "node-" + std::to_string(i);
    const std::string host = "edge-" + std::to_string(i) + ".eu-west.example-network.net";
    // Laid out as a UUID, 8-4-4-4-12 digits: node 1 gets 00000001-2a4e-4c5a-9a43-000000001eef. The
    // largest product, 4999 * 7919 = 39,587,081, fits an int.
    const std::string uuid = hex(i, 8) + "-2a4e-4c5a-9a43-" + hex(i * 7919, 12);
    // Designated initializers must follow the order in which the struct declares its fields. Used
    // traffic cycles from 0 to 49 GiB under a limit of 1 TiB; the LL suffix keeps the product in
    // 64 bits, as 49 GiB exceeds a 32-bit int.
    ManifestNode node{.id = id,
                      .name = "Frankfurt " + std::to_string(i),
                      .server = host,
                      .port = 443,
                      .uuid = uuid,
                      .security = "reality",
                      .flow = "xtls-rprx-vision",
                      .serverName = "www.microsoft.com",
                      .publicKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0",
                      .shortId = hex(i, 8),
                      .logicalId = "logical-" + std::to_string(i),
                      .nodeType = "shared",
                      .status = "online",
                      .createdAt = "2026-01-05T08:00:00Z",
                      .routeCategory = "streaming",
                      .routeCategories = {"streaming", "gaming"},
                      .monthlyTrafficUsedBytes = 1073741824LL * (i % 50),
                      .monthlyTrafficLimitBytes = 1099511627776LL};
    // The three variants fill different optional fields, so the readers meet REALITY keys here, a
    // password and obfs settings in the second, and a transport path and host in the third.
    node.protocols.push_back(
        ManifestProtocolVariant{.id = id + "-vless",
                                .type = "vless",
                                .server = host,
                                .port = 443,
                                .uuid = uuid,
                                .tls = true,
                                .security = "reality",
                                .flow = "xtls-rprx-vision",
                                .serverName = "www.microsoft.com",
                                .alpn = {"h2", "http/1.1"},
                                .realityPublicKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0",
                                .realityShortId = hex(i, 8),
                                .sceneEligible = true});
    node.protocols.push_back(ManifestProtocolVariant{.id = id + "-hysteria2",
                                                     .type = "hysteria2",
                                                     .server = host,
                                                     .port = 8443,
                                                     .password = "hy2-" + uuid,
                                                     .tls = true,
                                                     .serverName = host,
                                                     .alpn = {"h3"},
                                                     .obfs = "salamander",
                                                     .obfsPassword = "obfs-" + hex(i, 16),
                                                     .sceneEligible = true});
    node.protocols.push_back(ManifestProtocolVariant{.id = id + "-ws",
                                                     .type = "vmess",
                                                     .server = "cdn-" + host,
                                                     .port = 80,
                                                     .uuid = uuid,
                                                     .tls = false,
                                                     .network = "ws",
                                                     .transportPath = "/ws/" + hex(i, 6),
                                                     .transportHost = "cdn-" + host,
                                                     .sceneEligible = false});
    // Moved, so the node's strings and its three variants are not copied again.
    manifest.nodes.push_back(std::move(node));
  }
  // Options refer to nodes by display name, while selectedNodeId above uses the id.
  manifest.proxyGroups.push_back({.name = "PROXY", .options = {"Frankfurt 0", "Frankfurt 1"}});
  manifest.subscription =
      halvyn::SubscriptionAccessState::fromJson(Json::parse(R"({"status": "active",
        "trafficMode": "limited", "trafficLimitBytes": 107374182400, "usedBytes": 1024})"));
  return manifest;
}

// Built on the first call and shared by all benchmarks afterwards. The manifest behind it is a
// temporary, so only the text stays on the heap.
const std::string& manifestText() {
  static const std::string text = makeManifest().toJson().dump();
  return text;
}

// On Linux the value is in KiB. It is the high-water mark of the whole process and never falls, so
// a later benchmark also shows what an earlier one reached.
long maxResidentKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs `read` over the manifest text and reports bytes/s and the peak heap above the start.
template <typename Read>
void measureRead(benchmark::State& state, Read read) {
  // Fetched before the loop, so building the text is not timed and its bytes already belong to the
  // starting level.
  const std::string& text = manifestText();
  std::size_t peakAboveStart = 0;
  std::size_t nodes = 0;
  for (auto _ : state) {
    // Each iteration sets its own baseline. The manifest of the previous one is destroyed by then
    // and does not count.
    const auto start = halvyn::bench::restartHeapPeak();
    const ClientManifest manifest = read(text);
    nodes = manifest.nodes.size();
    // The unsigned subtraction cannot wrap: the restart sets the peak to `start`, and from there
    // it only rises. It covers the finished records together with whatever the reader held
    // temporarily.
    peakAboveStart = std::max(peakAboveStart, halvyn::bench::heapPeak() - start);
    benchmark::DoNotOptimize(manifest);
  }
  // Guards against a reader that looks fast because it dropped nodes; the count is from the last
  // iteration.
  if (nodes != kNodes) state.SkipWithError("manifest did not read back whole");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["json_bytes"] = static_cast<double>(text.size());
  state.counters["peak_heap_bytes"] = static_cast<double>(peakAboveStart);
  // A value of 2 means that reading needed, at its peak, twice the text's size on top of the text
  // itself.
  state.counters["peak_over_json"] =
      static_cast<double>(peakAboveStart) / static_cast<double>(text.size());
  state.counters["max_rss_kb"] = static_cast<double>(maxResidentKb());
}

// The cache's road: text straight into records, one node at a time.
void BM_ReadManifestText(benchmark::State& state) {
  measureRead(state, [](const std::string& text) { return ClientManifest::fromJsonText(text); });
}
BENCHMARK(BM_ReadManifestText)->Unit(benchmark::kMillisecond);

// The API client's road: the whole document first (it validates it), then the records.
void BM_ReadManifestDocument(benchmark::State& state) {
  // The parsed document is a temporary that lives until the return statement ends, so the peak can
  // include document and records at once.
  measureRead(state,
              [](const std::string& text) { return ClientManifest::fromJson(Json::parse(text)); });
}
BENCHMARK(BM_ReadManifestDocument)->Unit(benchmark::kMillisecond);

// The manifest is read once outside the loop. Each iteration then times both steps of writing,
// building the JSON document and dumping it to text.
void BM_WriteManifest(benchmark::State& state) {
  const auto manifest = ClientManifest::fromJson(Json::parse(manifestText()));
  std::size_t written = 0;
  for (auto _ : state) {
    const std::string text = manifest.toJson().dump();
    written = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  // Every iteration writes the same manifest, so the size of the last text stands for all of them.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
}
BENCHMARK(BM_WriteManifest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
