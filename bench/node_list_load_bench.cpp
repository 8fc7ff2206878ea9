// Loading a backend manifest of 50,000 nodes into the shell's state: the API answer read and
// checked into a manifest as the backend client reads it, the user's own nodes merged in, the
// node list built from it with the cached latencies applied, the selection resolved, and both
// stored in a DesktopShellState. Beside it, the bare parse of the same JSON text into a document
// as a reference. Reports the time, the JSON size and the heap the load adds (what the state
// keeps) and its peak, against the JSON size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "heap_count.h"
#include "models/client_manifest.h"
#include "services/api/halvyn_api.h"
#include "services/http/http_types.h"
#include "services/local_stores/node_latency_cache.h"
#include "services/own_nodes/own_node_merge.h"
#include "shell/desktop_shell_state.h"
#include "shell/node_list_rules.h"

namespace {

using namespace halvyn;

constexpr int kNodes = 50'000;

// A fixed clock: the load reads the time, nothing here waits.
class FixedClock final : public Clock {
 public:
  std::int64_t nowMs() const override { return 1'767'225'600'000; }
};

// A manifest answer as the backend sends it, in its envelope: every node with one VLESS REALITY
// variant.
const std::string& manifestText() {
  static const std::string text = [] {
    Json nodes = Json::array();
    for (int i = 0; i < kNodes; ++i) {
      const std::string id = "node-" + std::to_string(i);
      const std::string host = "edge-" + std::to_string(i) + ".ap-east.example-network.net";
      const std::string uuid = "6f1d2b3c-2a4e-4c5a-9a43-" + std::to_string(100000000000 + i);
      Json variant = {{"id", id + "-vless"},
                      {"type", "vless"},
                      {"server", host},
                      {"port", 443},
                      {"uuid", uuid},
                      {"tls", true},
                      {"security", "reality"},
                      {"flow", "xtls-rprx-vision"},
                      {"serverName", "www.microsoft.com"},
                      {"realityPublicKey", "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"},
                      {"realityShortId", "0123abcd"},
                      {"sceneEligible", true}};
      nodes.push_back({{"id", id},
                       {"nodeId", "logical-" + std::to_string(i)},
                       {"name", "Hong Kong " + std::to_string(i)},
                       {"type", "vless"},
                       {"server", host},
                       {"port", 443},
                       {"uuid", uuid},
                       {"status", i % 97 == 0 ? "maintenance" : "online"},
                       {"routeCategory", "streaming"},
                       {"protocols", Json::array({variant})}});
    }
    Json manifest = {{"defaults", {{"mixedPort", 7890}, {"mode", "rule"}}},
                     {"dns", {{"enabled", true}, {"preferIpv6", false}}},
                     {"nodes", nodes},
                     {"proxyGroups", Json::array({{{"name", "PROXY"}, {"type", "select"}}})}};
    return Json{{"success", true}, {"data", manifest}}.dump();
  }();
  return text;
}

// What the shell holds around a load: a user whose plan allows own nodes, ten imported nodes,
// and the latency cache of the last test of 1,000 nodes.
struct Surroundings {
  UserInfo user;
  OwnNodeImportState own;
  std::vector<NodeLatencyCacheEntry> latencies;

  Surroundings() {
    user.id = "u-1";
    user.allowImportOwnNodes = true;
    user.subscription.kind = SubscriptionAccessKind::available;
    own.source = "https://sub.example.net/list";
    for (int i = 0; i < 10; ++i) {
      ManifestNode node;
      node.id = "own-" + std::to_string(i);
      node.name = "Own " + std::to_string(i);
      node.server = "own-" + std::to_string(i) + ".example.org";
      node.port = 8443;
      own.nodes.push_back(node);
    }
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(1'767'225'000'000, Qt::UTC);
    for (int i = 0; i < 1000; ++i) {
      NodeLatencyCacheEntry entry;
      entry.nodeId = "logical-" + std::to_string(i * 37);
      entry.nodeName = "Hong Kong " + std::to_string(i * 37);
      entry.server = "edge-" + std::to_string(i * 37) + ".ap-east.example-network.net";
      entry.port = 443;
      entry.latencyMs = 20 + i % 300;
      entry.status = NodeLatencyTestStatus::success;
      entry.testedAt = at;
      latencies.push_back(entry);
    }
  }
};

// The answer as the HTTP client hands it over.
const HttpResponse& manifestAnswer() {
  static const HttpResponse response = [] {
    HttpResponse answer;
    answer.statusCode = 200;
    answer.headers = {{"Content-Type", "application/json"}};
    answer.body = manifestText();
    return answer;
  }();
  return response;
}

// Runs `body` in the measured time; `drop` lets go of what it kept, outside that time.
template <typename Body, typename Drop>
void measure(benchmark::State& state, Body body, Drop drop) {
  const std::string& text = manifestText();
  manifestAnswer();  // made before anything is measured
  std::size_t added = 0;
  std::size_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    FixedClock clock;
    auto shellState = std::make_unique<DesktopShellState>(&clock);
    const std::size_t start = halvyn::bench::restartHeapPeak();
    state.ResumeTiming();
    body(text, *shellState, clock);
    state.PauseTiming();
    added = std::max(added, halvyn::bench::heapInUse() - start);
    peak = std::max(peak, halvyn::bench::heapPeak() - start);
    shellState.reset();
    drop();
    state.ResumeTiming();
  }
  state.counters["json_bytes"] = static_cast<double>(text.size());
  state.counters["added_bytes"] = static_cast<double>(added);
  state.counters["added_over_json"] = static_cast<double>(added) / static_cast<double>(text.size());
  state.counters["peak_over_json"] = static_cast<double>(peak) / static_cast<double>(text.size());
}

// The reference: the JSON text parsed into a document, nothing more (the document is kept, as
// the state keeps what a load makes, and dropped outside the measured time).
void BM_BareParse(benchmark::State& state) {
  Json kept;
  measure(
      state,
      [&kept](const std::string& text, DesktopShellState&, const Clock&) {
        kept = Json::parse(text);
        benchmark::DoNotOptimize(kept);
      },
      [&kept] { kept = Json(); });
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoadManifestIntoShellState(benchmark::State& state) {
  static const Surroundings around;
  measure(
      state,
      [](const std::string&, DesktopShellState& s, const Clock& clock) {
        // The backend client's road: the answer checked and read, then the own nodes merged in.
        ClientManifest merged = mergeOwnNodesIntoManifest(
            HALVYNApi::_manifestOfAnswer(manifestAnswer()), around.own, &around.user);
        const QDateTime now = clock.nowUtc();
        std::vector<NodeInfo> nodes = _nodeInfosFromManifest(merged, now);
        nodes = applyCachedNodeLatencies(std::move(nodes), around.latencies, now);
        s._selectedNodeId = _resolveSelectedNodeId(nodes, std::string("logical-49999"));
        s._nodes = std::move(nodes);
        s._manifest = std::make_shared<const ClientManifest>(std::move(merged));
        if (s._nodes.size() != kNodes + 10 || !s._selectedNodeId) std::abort();
      },
      [] {});
}
BENCHMARK(BM_LoadManifestIntoShellState)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
