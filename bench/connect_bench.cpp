// Connect time: from the app's start request to a verified connection, through the real
// HALVYNService (from the test-bin folder) and the fake core beside it, for manifests of 8, 1,000
// and 10,000 nodes shaped like the demo account's (a Hysteria2 and a VLESS REALITY variant each).
// The app's own road is used throughout: the runtime controller renders and writes the
// configuration, the supervisor starts the service, the readiness polls wait for the core, and
// the connection check measures the node's delay through the core and fetches a page through the
// core's mixed port (the fake core relays it to a loopback page of this program).
//
// Each benchmark alternates the 8-node start (the reference) with the measured one, so that a
// busy moment of the machine falls on both alike, and stops the connection after each. Counters,
// medians in milliseconds:
//   connect_ms       start + check of the measured manifest
//   reference_8_ms   the same for 8 nodes, in the same run
//   ratio            connect_ms / reference_8_ms
//   first_ms         the first connect of a fresh controller (with its stale-runtime cleanup)
//   start_ms         the start alone (render, write, service and core start, readiness polls)
//   check_ms         the connection check alone
//   render_ms        rendering the configuration alone (in this process, outside the start)
//   config_kb        the size of the configuration
//
// BM_LatencyRun: a latency run of 1,000 loopback nodes by the app's batch tester (ten at a time,
// 4 s each), measured four ways in the same run:
//   front       through the running service's front (POST /latency/test) with its real limit of
//               one test of a host and port in 10 s; "demo" puts the nodes on 40 ports as the
//               demo's regions do, "distinct" gives each its own port. `again_ms` is a second run
//               started as the first ends: every server is refused once and waited out, the floor
//               the limit sets.
//   served      no service running: one serving service process for the whole run.
//   one_shot    no service running, the earlier way: one service process per node.
//   bare        the reference: a plain TCP connect to each node's port from this process.
// Counters: run_ms, again_ms, measured (nodes with a latency), refused (refusals waited out),
// processes (service processes started for the run).
//
// Figures come from an optimised build; the ci preset only compiles it:
//   cmake --preset release -DHALVYN_RELEASE_SIGNER_THUMBPRINT=<40 hex digits>
//   cmake --build build/release -j3 --target connect_bench && build/release/bench/connect_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QCoro/QCoroAbstractSocket>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "models/client_manifest.h"
#include "models/node_info.h"
#include "models/routing_rules.h"
#include "services/http/http_client.h"
#include "services/latency/node_latency_probe.h"
#include "services/latency/node_latency_tester.h"
#include "services/latency/served_latency_probe.h"
#include "services/platform/threaded_process_runner.h"
#include "services/runtime/config/core_config.h"
#include "services/runtime/node_latency_errors.h"
#include "services/runtime/proxy_runtime_controller.h"
#include "services/runtime/runtime_config_writer.h"
#include "services/runtime/runtime_release.h"
#include "services/runtime/service_supervisor.h"

namespace {

using namespace halvyn;

QTemporaryDir* gHome = nullptr;

// The page the connection check fetches through the mixed port: 204 to every request.
class CheckPage {
 public:
  CheckPage() {
    _server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&_server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = _server.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
          if (!socket->readAll().contains("\r\n\r\n")) return;
          socket->write(
              "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          socket->disconnectFromHost();
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(_server.serverPort()) + "/generate_204";
  }

 private:
  QTcpServer _server;
};

std::uint16_t freePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

const char* const kCities[] = {"Tokyo", "Singapore", "Seattle", "Frankfurt", "London",
                               "Paris", "Amsterdam", "Seoul",   "Hong Kong", "Taipei"};

// A manifest as the demo backend serves it, read by the app's own reader.
ClientManifest demoManifest(int count) {
  Json nodes = Json::array();
  for (int i = 0; i < count; ++i) {
    const std::string city = kCities[i % std::size(kCities)];
    const int number = i / static_cast<int>(std::size(kCities)) + 1;
    const std::string id = city.substr(0, 2) + "-" + std::to_string(number);
    const std::string name = city + " " + (number < 10 ? "0" : "") + std::to_string(number);
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "6f1c2d3e-4a5b-4c6d-8e7f-%012d", i);
    const int port = 20000 + i % std::size(kCities);
    Json hysteria = {{"id", id + "-hy2"},         {"type", "hysteria2"},
                     {"server", "127.0.0.1"},     {"port", port},
                     {"username", "demo"},        {"password", "demo-" + id},
                     {"sni", "demo.halvyn.test"}, {"certificateSHA256", std::string(64, 'a')}};
    Json vless = {
        {"id", id + "-vless"},
        {"type", "vless"},
        {"server", "127.0.0.1"},
        {"port", port},
        {"auth", {{"uuid", uuid}, {"flow", "xtls-rprx-vision"}}},
        {"security", "reality"},
        {"sni", "www.example.com"},
        {"reality",
         {{"publicKey", "DauLGHw_FHW8aYrdjzlMBw1KJ9_nI1t5uWqHRM7Tt3k"}, {"shortId", "ab12"}}}};
    nodes.push_back({{"id", id},
                     {"name", name},
                     {"type", "hysteria2"},
                     {"server", "127.0.0.1"},
                     {"port", port},
                     {"countryCode", "jp"},
                     {"cityName", city},
                     {"status", "online"},
                     {"protocols", Json::array({hysteria, vless})}});
  }
  return ClientManifest::fromJson(
      {{"defaults", {{"mixedPort", 20260}, {"mode", "rule"}}},
       {"dns", {{"enabled", true}}},
       {"nodes", nodes},
       {"proxyGroups", Json::array({{{"name", "PROXY"}, {"type", "select"}}})}});
}

// The runtime control as the app wires it on this system, in a private state folder.
struct Road {
  Road() {
    HttpClientOptions http;
    http.timers = &timers;
    http.connectTimeout = Millis(3000);
    RuntimeControllerOptions options;
    options.timers = &timers;
    options.httpClient = std::make_shared<HttpClient>(http);
    ServiceSupervisorOptions supervision;
    supervision.timers = &timers;
    supervision.environment = environment();
    supervision.executableDirectory = HALVYN_BENCH_TEST_BIN;
    supervision.ownProcessId = QCoreApplication::applicationPid();
    supervision.releaseWaiter =
        std::make_shared<NativeRuntimeReleaseWaiter>(&timers, createNativeRuntimeSystemView());
    options.supervisor = std::make_shared<DefaultHALVYNServiceSupervisor>(supervision);
    options.configWriter = createNativeRuntimeConfigWriter();
    options.environment = environment();
    options.controllerBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(freePort()));
    options.connectionProbeUrls = {page.url()};
    controller = std::make_unique<HALVYNRuntimeController>(std::move(options));
  }

  static EnvironmentLookup environment() {
    const std::string folder = gHome->path().toStdString();
    return [folder](const std::string& name) -> std::optional<std::string> {
      if (name == "XDG_CONFIG_HOME" || name == "APPDATA") return folder;
      return std::nullopt;
    };
  }

  // Start and check, in milliseconds each; the connection is stopped again afterwards.
  std::pair<double, double> connect(const ClientManifest& manifest, const NodeInfo& node) {
    const std::int64_t port = freePort();
    QElapsedTimer clock;
    clock.start();
    QCoro::waitFor(controller->start(true, false, std::make_shared<const ClientManifest>(manifest),
                                     port, ProxyMode::rule, node, AccountRoutingSnapshot::empty(),
                                     ProtocolScene::automatic, false));
    const double started = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    QCoro::waitFor(controller->verifyConnection(port, ProxyMode::rule, node.name));
    const double checked = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    QCoro::waitFor(controller->stop());
    return {started, checked - started};
  }

  QtTimerService timers;
  CheckPage page;
  std::unique_ptr<HALVYNRuntimeController> controller;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

NodeInfo middleNode(const ClientManifest& manifest) {
  NodeInfo node;
  const ManifestNode& picked = manifest.nodes[manifest.nodes.size() / 2];
  node.id = picked.id;
  node.name = picked.name;
  return node;
}

void BM_Connect(benchmark::State& state) {
  const ClientManifest reference = demoManifest(8);
  const ClientManifest measured = demoManifest(static_cast<int>(state.range(0)));
  const NodeInfo referenceNode = middleNode(reference);
  const NodeInfo measuredNode = middleNode(measured);

  Road road;
  std::vector<double> total;
  std::vector<double> referenceTotal;
  std::vector<double> start;
  std::vector<double> check;
  double first = 0;
  try {
    const auto [firstStart, firstCheck] = road.connect(measured, measuredNode);
    first = firstStart + firstCheck;
    for (auto _ : state) {
      const auto [refStart, refCheck] = road.connect(reference, referenceNode);
      referenceTotal.push_back(refStart + refCheck);
      const auto [started, checked] = road.connect(measured, measuredNode);
      start.push_back(started);
      check.push_back(checked);
      total.push_back(started + checked);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }

  const AccountRoutingSnapshot routing = AccountRoutingSnapshot::empty();
  const ServiceConfigInputs inputs{.controllerAddress = "127.0.0.1:19090",
                                   .controllerSecret = std::string(64, 'a'),
                                   .manifest = measured,
                                   .mixedPort = 20260,
                                   .mode = ProxyMode::rule,
                                   .routingSnapshot = routing,
                                   .scene = ProtocolScene::automatic,
                                   .selectedNodeName = measuredNode.name};
  QElapsedTimer clock;
  clock.start();
  const std::string document = renderHALVYNServiceConfig(inputs);
  const double render = static_cast<double>(clock.nsecsElapsed()) / 1e6;

  state.counters["connect_ms"] = median(total);
  state.counters["reference_8_ms"] = median(referenceTotal);
  state.counters["ratio"] = median(total) / median(referenceTotal);
  state.counters["first_ms"] = first;
  state.counters["start_ms"] = median(start);
  state.counters["check_ms"] = median(check);
  state.counters["render_ms"] = render;
  state.counters["config_kb"] = static_cast<double>(document.size()) / 1024.0;
}
BENCHMARK(BM_Connect)->Arg(8)->Arg(1000)->Arg(10000)->Iterations(7)->Unit(benchmark::kMillisecond);

// Loopback ports that take connections and drop them at once, as the demo's node servers do.
class LoopbackNodes {
 public:
  explicit LoopbackNodes(int count) {
    for (int i = 0; i < count; ++i) {
      auto server = std::make_unique<QTcpServer>();
      server->listen(QHostAddress::LocalHost, 0);
      QTcpServer* raw = server.get();
      QObject::connect(raw, &QTcpServer::newConnection, raw, [raw] {
        while (QTcpSocket* socket = raw->nextPendingConnection()) {
          socket->abort();
          socket->deleteLater();
        }
      });
      _servers.push_back(std::move(server));
    }
  }
  std::int64_t port(int index) const { return _servers[index % _servers.size()]->serverPort(); }

 private:
  std::vector<std::unique_ptr<QTcpServer>> _servers;
};

std::vector<NodeLatencyTestTarget> latencyTargets(const LoopbackNodes& servers, int count) {
  std::vector<NodeLatencyTestTarget> targets;
  for (int i = 0; i < count; ++i) {
    targets.push_back(
        {"node-" + std::to_string(i), "Node " + std::to_string(i), "127.0.0.1", servers.port(i)});
  }
  return targets;
}

struct RunFigures {
  double ms = 0;
  int measured = 0;
};

RunFigures runLatencyBatch(TimerService* timers, const NodeLatencyTester::Measure& measure,
                           std::vector<NodeLatencyTestTarget> targets) {
  NodeLatencyTester tester(measure, timers);
  int measured = 0;
  QElapsedTimer clock;
  clock.start();
  auto session = tester.start([](const NodeLatencyTestSummary&) {},
                              [&measured](const NodeLatencyTestResult& result) {
                                if (result.status == NodeLatencyTestStatus::success) ++measured;
                              },
                              std::move(targets), "node-latency-bench");
  QCoro::waitFor(session->done());
  return {static_cast<double>(clock.nsecsElapsed()) / 1e6, measured};
}

QCoro::Task<std::optional<std::int64_t>> countRefusals(
    QCoro::Task<std::optional<std::int64_t>> measuring, int* refused) {
  try {
    co_return co_await std::move(measuring);
  } catch (const NodeLatencyRejectedException&) {
    ++*refused;
    throw;
  }
}

QCoro::Task<std::optional<std::int64_t>> bareConnect(std::int64_t port) {
  QTcpSocket socket;
  QElapsedTimer clock;
  clock.start();
  socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
  const bool connected = co_await qCoro(socket).waitForConnected(std::chrono::milliseconds(4000));
  if (!connected) co_return std::nullopt;
  co_return std::max<std::int64_t>(1, clock.elapsed());
}

// Counts the serving processes the probe starts.
StartLineChild countingStarter(int* started) {
  return [started](std::string program, std::vector<std::string> arguments,
                   std::function<void(std::string)> onLine, std::function<void()> onEnded) {
    ++*started;
    return threadedLineChildStarter()(std::move(program), std::move(arguments), std::move(onLine),
                                      std::move(onEnded));
  };
}

std::optional<std::string> benchServiceFile(const std::string& name) {
  return std::string(HALVYN_BENCH_TEST_BIN) + "/" + name;
}

enum class LatencyRoad { frontDemo, frontDistinct, served, oneShot, bare };

void BM_LatencyRun(benchmark::State& state, LatencyRoad road) {
  constexpr int kNodes = 1000;
  // A thousand listening ports and as many connections under way need more than 1,024 files.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  const LoopbackNodes servers(road == LatencyRoad::frontDemo ? 40 : kNodes);
  QtTimerService timers;
  int refused = 0;
  int processes = 0;
  std::unique_ptr<Road> front;
  std::shared_ptr<NodeLatencyProbe> probe;
  std::unique_ptr<ThreadedProcessRunner> runner;
  NodeLatencyTester::Measure measure;
  try {
    if (road == LatencyRoad::frontDemo || road == LatencyRoad::frontDistinct) {
      front = std::make_unique<Road>();
      const ClientManifest manifest = demoManifest(8);
      QCoro::waitFor(front->controller->start(
          true, false, std::make_shared<const ClientManifest>(manifest), freePort(),
          ProxyMode::rule, middleNode(manifest), AccountRoutingSnapshot::empty(),
          ProtocolScene::automatic, false));
      HALVYNRuntimeController* controller = front->controller.get();
      measure = [controller, &refused](NodeLatencyTestTarget target, Millis budget) {
        return countRefusals(
            controller->measureNodeLatency(target.host, target.port, false, budget), &refused);
      };
    } else if (road == LatencyRoad::served) {
      probe = std::make_shared<ServedNodeLatencyProbe>(countingStarter(&processes),
                                                       benchServiceFile, &timers, true);
    } else if (road == LatencyRoad::oneShot) {
      runner = std::make_unique<ThreadedProcessRunner>(&timers);
      // Every run is one process: the count is the number of measurements.
      probe = std::make_shared<IcmpNodeLatencyProbe>(
          runner.get(),
          [&processes](std::string name) {
            ++processes;
            return benchServiceFile(name);
          },
          &timers, true);
    } else {
      measure = [](NodeLatencyTestTarget target, Millis) { return bareConnect(target.port); };
    }
    if (probe) {
      measure = [probe](NodeLatencyTestTarget target, Millis budget) {
        return probe->measure(target.host, target.port, budget);
      };
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  RunFigures first;
  RunFigures again;
  for (auto _ : state) {
    first = runLatencyBatch(&timers, measure, latencyTargets(servers, kNodes));
    if (front) again = runLatencyBatch(&timers, measure, latencyTargets(servers, kNodes));
  }
  if (front) QCoro::waitFor(front->controller->stop());
  state.counters["run_ms"] = first.ms;
  state.counters["measured"] = first.measured;
  state.counters["processes"] = processes;
  if (front) {
    state.counters["again_ms"] = again.ms;
    state.counters["again_measured"] = again.measured;
    state.counters["refused"] = refused;
  }
}
BENCHMARK_CAPTURE(BM_LatencyRun, front_demo, LatencyRoad::frontDemo)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LatencyRun, front_distinct, LatencyRoad::frontDistinct)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LatencyRun, served, LatencyRoad::served)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LatencyRun, one_shot, LatencyRoad::oneShot)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LatencyRun, bare, LatencyRoad::bare)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The fake core relays the check's page on its mixed port.
  qputenv("HALVYN_FAKE_CORE_RELAY", "1");
  QCoreApplication app(argc, argv);
  QTemporaryDir home;
  gHome = &home;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
