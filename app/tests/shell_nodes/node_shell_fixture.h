#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixtures/fake_backend/endpoint_list_signer.h"
#include "fixtures/fake_backend/fake_backend.h"
#include "services/api/api_endpoints.h"
#include "services/local_stores/client_manifest_cache.h"
#include "shell/shell_fixture.h"

namespace halvyn::test {

// The running proxy as the node operations see it: records each call and answers as scripted.
class FakeNodeRuntime final : public ShellNodeRuntime {
 public:
  QCoro::Task<void> applyRoutingSnapshot(bool, SharedClientManifest manifest, std::int64_t,
                                         ProxyMode, NodeInfo node, AccountRoutingSnapshot,
                                         ProtocolScene, bool) override {
    calls.push_back("reload " + node.name + " (" + std::to_string(manifest->nodes.size()) +
                    " nodes)");
    co_return;
  }
  QCoro::Task<void> switchProtocolScene(ProtocolScene, std::string nodeName) override {
    calls.push_back("select " + nodeName);
    if (!failSelects.empty()) {
      const std::string failure = failSelects.front();
      failSelects.erase(failSelects.begin());
      if (!failure.empty()) throw std::runtime_error(failure);
    }
    co_return;
  }
  QCoro::Task<void> verifyConnection(std::int64_t, ProxyMode, std::string nodeName,
                                     Millis) override {
    calls.push_back("verify " + nodeName);
    if (failVerifyOf == nodeName) throw std::runtime_error("Proxy probe failed");
    co_return;
  }
  QCoro::Task<std::optional<std::int64_t>> measureNodeLatency(std::string host, std::int64_t,
                                                              bool required,
                                                              Millis budget) override {
    calls.push_back(std::string("measure ") + host + (required ? " required" : ""));
    if (measure) co_return co_await measure(host, budget);
    co_return std::nullopt;
  }

  std::vector<std::string> calls;
  std::string failVerifyOf;
  std::vector<std::string> failSelects;  // one per scene switch in turn: "" passes
  std::function<QCoro::Task<std::optional<std::int64_t>>(std::string, Millis)> measure;
};

// A node of the shell's list as the node operations see it: `id`, "name-<id>" and
// "<id>.example.net":443.
inline NodeInfo listed(const std::string& id, std::int64_t latency = 0, bool available = true) {
  NodeInfo n;
  n.id = id;
  n.name = "name-" + id;
  n.server = id + ".example.net";
  n.port = 443;
  n.latencyMs = latency;
  n.available = available;
  return n;
}

// The shell with the real backend client on the fake backend, the secret store of the manifest
// cache, and fakes for the probe and the running proxy.
class NodeShellTest : public ShellTest {
 protected:
  NodeShellTest() {
    for (const auto& host : builtInApiHosts()) backend.addHost(host);
    backend.on("GET", "*", "/health", FakeResponse::text(200, "ok"));
  }

  // The log without the start's release check, whose line comes at a moment the loopback answer
  // decides.
  std::vector<std::string> nodeLogLines() const {
    std::vector<std::string> lines = logLines();
    std::erase_if(lines, [](const std::string& line) {
      return line.find("update check failed") != std::string::npos ||
             line.find("No update available") != std::string::npos;
    });
    return lines;
  }

  void TearDown() override {
    if (shell) {
      // A shell that ends connected stops its runtime on the way out; let that finish.
      shell->dispose();
      runTask(shell->tasks().idle());
    }
    ShellTest::TearDown();
  }

  ~NodeShellTest() override {
    if (api) {
      api->close();
      runTask(api->background().idle());
    }
    if (resolver) runTask(resolver->background().idle());
  }

  // `timers` runs the client's own time limits: the virtual clock by default, or real time for
  // tests that move the virtual clock while requests are out.
  std::shared_ptr<HALVYNApi> makeApi(TimerService* timers = nullptr) {
    if (!timers) timers = &clock;
    ApiEndpointResolverOptions resolverOptions;
    resolverOptions.timers = timers;
    resolverOptions.preferences = &apiPrefs;
    resolverOptions.http = backend.clientOptions(timers);
    resolverOptions.keys = signer.keyTable();
    resolverOptions.mirrorUrls = {};
    resolverOptions.detectDeviceCountry = [] { return std::optional<std::string>(); };
    resolver = ApiEndpointResolver::create(std::move(resolverOptions));
    HALVYNApiOptions options;
    options.timers = timers;
    options.http = backend.clientOptions(timers);
    options.resolver = resolver;
    options.loadDeviceIdentity = [this] {
      return ClientDeviceIdentity::load(&apiPrefs, "10.0.22631");
    };
    api = HALVYNApi::create(std::move(options));
    return api;
  }

  DesktopShell& startNodes() {
    DesktopShellConfig c = config();
    c.api = api ? api : makeApi();
    c.secrets = nodeSecrets;
    c.latencyProbe = probe;
    c.nodeRuntime = nodeRuntime;
    if (adjustConfig) adjustConfig(c);
    shell = std::make_unique<DesktopShell>(std::move(c));
    shell->initState();
    settle();
    return *shell;
  }
  // What a test changes in the shell's configuration before startNodes makes the shell.
  std::function<void(DesktopShellConfig&)> adjustConfig;

  // A sign-in writes these fields and shows the overview; the fixture does the same.
  DesktopShellState& writable() { return const_cast<DesktopShellState&>(shell->state()); }
  void signIn(UserInfo user) {
    auto& s = writable();
    ++s._authGeneration;
    s._authState.signedIn = true;
    s._authState.accessToken = "token-1";
    s._authState.user = std::move(user);
    s._page = MonoPageId::overview;
    s._initialLatencyRefreshConsumed = false;
  }
  static UserInfo user(const std::string& id = "u-1") {
    UserInfo u;
    u.id = id;
    u.subscription.kind = SubscriptionAccessKind::available;
    return u;
  }

  // One page of the node list with these nodes in one group.
  static FakeResponse nodesPage(const Json& nodes, const Json& privateNodes = Json::array()) {
    Json group = {{"groupName", "Asia"}, {"nodes", nodes}};
    Json data = {{"groups", Json::array({group})}, {"privateNodes", privateNodes}};
    return FakeResponse::envelope(data);
  }
  static Json node(const std::string& id, const std::string& name, const std::string& server,
                   int port = 443) {
    return {{"id", id}, {"name", name}, {"server", server}, {"port", port}, {"available", true}};
  }
  static ManifestNode manifestNode(const std::string& id, const std::string& name,
                                   const std::string& server) {
    ManifestNode n;
    n.id = id;
    n.name = name;
    n.server = server;
    n.port = 443;
    n.uuid = "3f1c2b4a-0000-4000-8000-000000000001";
    return n;
  }

  void loadNodes() { runTask(shell->_loadNodes()); }

  // Lets real I/O run while virtual time moves on in small steps, until `done` holds.
  bool driveUntil(const std::function<bool()>& done, Millis step = Millis(50),
                  Millis limit = Millis(120'000)) {
    Millis moved{0};
    while (!done()) {
      if (moved >= limit) return false;
      spinUntil([] { return false; }, Millis(5));
      clock.advance(step);
      moved += step;
    }
    return true;
  }

  FakeBackend backend;
  EndpointListSigner signer;
  MemoryPreferencesStore apiPrefs;
  std::shared_ptr<ApiEndpointResolver> resolver;
  std::shared_ptr<HALVYNApi> api;
  std::shared_ptr<MemorySecretStore> nodeSecrets = std::make_shared<MemorySecretStore>();
  std::shared_ptr<NodeLatencyProbe> probe;
  std::shared_ptr<FakeNodeRuntime> nodeRuntime = std::make_shared<FakeNodeRuntime>();
};

}  // namespace halvyn::test
