// The app's side of a controller request: the runtime controller starts HALVYNService (with the
// fake core beside it, from the test-bin folder), and the app's own HTTP client sends the same GET
// "/configs" 10,000 times through the service's front and 10,000 times straight to the core's
// private controller. Reported in microseconds: p50 and p99 of each road and what the front adds
// at each; and the service's resident memory after the load (current and peak, in KiB).
//
// Run from build/<preset>/bench after building the tests (they fill the test-bin folder).

#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "base/store/secret_store.h"
#include "models/client_manifest.h"
#include "models/json_readers.h"
#include "services/runtime/limited_request.h"
#include "services/runtime/proxy_runtime_controller.h"
#include "services/runtime/runtime_paths.h"

namespace {

using namespace halvyn;
using SteadyClock = std::chrono::steady_clock;

// Drives a coroutine to its end from ordinary code. A small driver coroutine awaits the task,
// stores its result or exception in this function's locals and quits a local event loop. The
// driver writes through pointers into this frame, so one of the two must be stored before the
// function returns.
template <typename T>
T run(QCoro::Task<T> task) {
  std::optional<T> value;
  std::exception_ptr error;
  QEventLoop loop;
  // The lambda captures nothing on purpose: coroutine parameters are moved into the coroutine's
  // own frame, while captures would stay in the closure, which is a temporary gone after this
  // statement.
  auto driver = [](QCoro::Task<T> t, std::optional<T>* out, std::exception_ptr* err,
                   QEventLoop* l) -> QCoro::Task<void> {
    try {
      out->emplace(co_await t);
    } catch (...) {
      *err = std::current_exception();
    }
    l->quit();
  }(std::move(task), &value, &error, &loop);
  // A task that finishes without suspending has already called quit(), which has no effect on a
  // loop that is not running yet. Calling exec() then would wait forever, so the loop runs only
  // while neither result is there.
  if (!value && !error) loop.exec();
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

// run() keeps its result in a std::optional<T>, which cannot hold void, so a void task is wrapped
// to give true. An exception still passes through the co_await to the caller.
QCoro::Task<bool> done(QCoro::Task<void> task) {
  co_await task;
  co_return true;
}

// Secrets are not needed without LAN sharing.
class NoSecrets final : public SecretStore {
 public:
  // A write is dropped, so a later read of the same key still finds nothing. None of the three
  // suspends.
  QCoro::Task<std::optional<std::string>> read(std::string) override { co_return std::nullopt; }
  QCoro::Task<void> write(std::string, std::string) override { co_return; }
  QCoro::Task<void> remove(std::string) override { co_return; }
};

// One node with a single VLESS variant. Its name must stay equal to the NodeInfo name that the
// benchmark passes to start().
ClientManifest benchManifest() {
  ManifestProtocolVariant vless;
  vless.id = "vless";
  vless.type = "vless";
  vless.server = "203.0.113.10";
  vless.port = 443;
  vless.uuid = "11111111-2222-3333-4444-555555555555";
  vless.tls = true;
  vless.security = "reality";
  vless.serverName = "www.example.com";
  vless.realityPublicKey = "DauLGHw_FHW8aYrdjzlMBw1KJ9_nI1t5uWqHRM7Tt3k";
  vless.realityShortId = "abcd";
  vless.sceneEligible = true;
  ManifestNode node;
  node.id = "jp-1";
  node.name = "Tokyo 01";
  node.type = "vless";
  node.server = vless.server;
  node.port = vless.port;
  node.protocols = {vless};
  ClientManifest manifest;
  manifest.nodes = {node};
  return manifest;
}

// Works on its own copy, so sorting leaves the caller's samples in request order. The index is
// rounded down: with 10,000 values, 0.5 picks index 4999 and 0.99 picks 9899 (from 9899.01). At
// least one value is required, because size() - 1 wraps around at zero.
std::int64_t percentile(std::vector<std::int64_t> values, double share) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(share * (values.size() - 1))];
}

// Gives -1 when the process has no readable status file or the field is absent, so a counter of -1
// means "not measured".
std::int64_t statusKib(std::int64_t pid, const char* field) {
  QFile file(QStringLiteral("/proc/%1/status").arg(pid));
  if (!file.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : file.readAll().split('\n')) {
    // `field` includes the colon. For "VmRSS:   5120 kB" the prefix is cut, trimming leaves "5120
    // kB", and the first piece is 5120.
    if (line.startsWith(field))
      return line.mid(qstrlen(field)).trimmed().split(' ')[0].toLongLong();
  }
  return -1;
}

// Microseconds of each of `count` sequential GETs on one keep-alive client.
std::vector<std::int64_t> timeRequests(const std::shared_ptr<HttpClient>& client, QUrl url,
                                       const std::string& secret, int count, TimerService* timers) {
  std::vector<std::int64_t> times;
  times.reserve(count);
  for (int i = 0; i < count; ++i) {
    HttpRequest request;
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + secret}};
    // The clock starts once the request is built, so a sample covers sending, waiting and the
    // event loop of run(), on both roads alike.
    const auto started = SteadyClock::now();
    const HttpResponse response = run(sendWithin(client, request, Millis(12000), timers));
    times.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - started)
            .count());
    // Any other status ends the whole run, so quick error answers cannot enter the percentiles.
    if (response.statusCode != 200) throw std::runtime_error("controller request failed");
  }
  return times;
}

void BM_ControllerRequestsFrontVsCore(benchmark::State& state) {
  const std::string testBin =
      QDir(QCoreApplication::applicationDirPath() + "/../test-bin").absolutePath().toStdString();
  QTemporaryDir appData;
  const std::string folder = appData.path().toStdString();
  // Answers APPDATA alone, with the temporary folder. The supervisor, the controller and
  // runtimeStateDirectory() below must share this lookup to agree on the state folder.
  const EnvironmentLookup environment = [folder](const std::string& name) {
    return name == "APPDATA" ? std::optional<std::string>(folder) : std::nullopt;
  };
  // Declared before the objects that hold its address, since locals are destroyed in reverse
  // order.
  QtTimerService timers;
  // Port 0 lets the system pick a free port. The socket has to be closed again before the
  // controller starts, because the front is reached on this same port.
  QTcpServer reserve;
  reserve.listen(QHostAddress::LocalHost, 0);
  const quint16 port = reserve.serverPort();
  reserve.close();

  HttpClientOptions http;
  http.timers = &timers;
  auto client = std::make_shared<HttpClient>(http);
  ServiceSupervisorOptions supervisor;
  supervisor.timers = &timers;
  supervisor.environment = environment;
  supervisor.executableDirectory = testBin;
  supervisor.ownProcessId = QCoreApplication::applicationPid();
  supervisor.releaseWaiter =
      std::make_shared<NativeRuntimeReleaseWaiter>(&timers, createNativeRuntimeSystemView());
  // `lan` is built on `secrets`, and the controller gets the address of `lan`, so both must be
  // declared before the controller.
  NoSecrets secrets;
  LanSharingCredentials lan(secrets);
  RuntimeControllerOptions options;
  options.timers = &timers;
  options.httpClient = client;
  options.supervisor = std::make_shared<DefaultHALVYNServiceSupervisor>(supervisor);
  options.configWriter = createNativeRuntimeConfigWriter();
  options.lanCredentials = &lan;
  options.environment = environment;
  options.controllerBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
  HALVYNRuntimeController controller(options);
  NodeInfo node;
  node.name = "Tokyo 01";
  // Blocks until the start has finished; a failure is thrown here, before the record and pid file
  // are read.
  run(done(controller.start(true, false, std::make_shared<const ClientManifest>(benchManifest()),
                            20260, ProxyMode::rule, node, AccountRoutingSnapshot::empty(),
                            ProtocolScene::automatic, false)));

  // The core's private address and secret, from the service's temporary copy of the configuration.
  const std::string stateDirectory = runtimeStateDirectory(environment);
  QFile record(QString::fromStdString(joinNativePath(stateDirectory, "fake-core-record.json")));
  record.open(QIODevice::ReadOnly);
  // Parsing throws on empty text, so a record that could not be opened stops the benchmark here.
  const Json started = Json::parse(record.readAll().toStdString());
  const YAML::Node core = YAML::LoadFile(started["config"].get<std::string>());
  const std::string coreSecret = core["secret"] ? core["secret"].as<std::string>() : "";
  const QUrl coreUrl(
      QString::fromStdString("http://" + started["controller"].get<std::string>() + "/configs"));
  const QUrl frontUrl(QStringLiteral("http://127.0.0.1:%1/configs").arg(port));
  // If no number gets stored, this stays 0, for which /proc has no entry, and both memory counters
  // become -1.
  std::int64_t servicePid = 0;
  {
    QFile pidFile(QString::fromStdString(joinNativePath(stateDirectory, "runtime.pid")));
    pidFile.open(QIODevice::ReadOnly);
    parseIntegerText(trimText(pidFile.readAll().toStdString()), &servicePid);
  }

  // HALVYN_BENCH_REQUESTS shortens a trial run; the figures are taken with the default.
  const int kRequests = qEnvironmentVariableIsSet("HALVYN_BENCH_REQUESTS")
                            ? qEnvironmentVariableIntValue("HALVYN_BENCH_REQUESTS")
                            : 10000;
  for (auto _ : state) {
    // Warm both keep-alive connections first.
    timeRequests(client, frontUrl, controller.controllerSecret(), 100, &timers);
    timeRequests(client, coreUrl, coreSecret, 100, &timers);
    const auto front =
        timeRequests(client, frontUrl, controller.controllerSecret(), kRequests, &timers);
    const auto direct = timeRequests(client, coreUrl, coreSecret, kRequests, &timers);
    state.counters["front_p50_us"] = double(percentile(front, 0.5));
    state.counters["front_p99_us"] = double(percentile(front, 0.99));
    state.counters["core_p50_us"] = double(percentile(direct, 0.5));
    state.counters["core_p99_us"] = double(percentile(direct, 0.99));
    // The difference between two percentiles, not a percentile of per-request differences: a front
    // p50 of 180 and a core p50 of 120 give 60.
    state.counters["added_p50_us"] = double(percentile(front, 0.5) - percentile(direct, 0.5));
    state.counters["added_p99_us"] = double(percentile(front, 0.99) - percentile(direct, 0.99));
  }
  // Memory has to be read before stop(), since the /proc entry goes away with the process.
  state.counters["service_rss_kib"] = double(statusKib(servicePid, "VmRSS:"));
  state.counters["service_peak_rss_kib"] = double(statusKib(servicePid, "VmHWM:"));
  run(done(controller.stop()));
}

// One iteration already sends 20,200 requests by default: 100 to warm each road and 10,000 timed
// on each.
BENCHMARK(BM_ControllerRequestsFrontVsCore)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The application object must exist before the benchmarks run, as they use event loops and
  // applicationDirPath().
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
