#include "node_shell_fixture.h"
#include "services/http/http_client.h"
#include "services/own_nodes/own_node_store.h"

namespace halvyn::test {
namespace {

constexpr const char* kTwoLinks = "trojan://pw@192.0.2.1:443#One\ntrojan://pw@192.0.2.2:443#Two\n";
constexpr const char* kOneLink = "trojan://pw@192.0.2.3:443#Three\n";

// The shell of a signed-in user whose plan allows own nodes, with "sub.test" serving
// subscriptions on loopback.
class OwnNodesShellTest : public NodeShellTest {
 protected:
  void SetUp() override {
    backend.addHost("sub.test");
    backend.on("GET", "sub.test", "/links", FakeResponse::text(200, kTwoLinks));
    DesktopShellConfig c = config();
    c.api = makeApi();
    c.secrets = nodeSecrets;
    c.nodeRuntime = nodeRuntime;
    c.makeSubscriptionClient = [this] {
      return std::make_shared<HttpClient>(backend.clientOptions(&clock));
    };
    shell = std::make_unique<DesktopShell>(std::move(c));
    shell->initState();
    settle();
    signIn(ownUser());
    writable()._nodes = {listed("a", 50), listed("b", 30)};
    writable()._selectedNodeId = "a";
  }

  static UserInfo ownUser(bool allowed = true) {
    UserInfo u = user();
    u.allowImportOwnNodes = allowed;
    return u;
  }

  QCoro::Task<int> importText(std::string text, std::string name = "") {
    return shell->_importOwnNodes(
        {OwnNodeImportSourceType::configuration, std::move(text), std::move(name)});
  }
  QCoro::Task<int> importUrl(std::string url) {
    return shell->_importOwnNodes({OwnNodeImportSourceType::subscription, std::move(url), ""});
  }

  std::vector<std::string> visibleIds() const {
    std::vector<std::string> ids;
    for (const auto& node : state()._nodes)
      ids.push_back((node.isImported ? "own:" : "") + node.name);
    return ids;
  }
  std::optional<std::string> stored() const {
    return nodeSecrets->peek(SecureOwnNodeStore::_key("u-1"));
  }
  // Runs an operation that goes out to loopback, letting real I/O and virtual time move.
  template <typename T>
  std::string outcomeOf(QCoro::Task<T> task) {
    std::optional<std::string> error;
    _tasks.start(
        [](QCoro::Task<T> task, std::optional<std::string>* error) -> QCoro::Task<void> {
          try {
            co_await std::move(task);
            *error = "";
          } catch (const std::exception& e) {
            *error = e.what();
          }
        }(std::move(task), &error),
        "operation");
    EXPECT_TRUE(driveUntil([&] { return error.has_value(); }));
    return error.value_or("<still running>");
  }

  TaskTracker _tasks;
};

TEST_F(OwnNodesShellTest, AnImportIsStoredAndJoinsTheEndOfTheListWithoutTouchingTheConnection) {
  writable()._connected = true;
  writable()._manifest = std::make_shared<const ClientManifest>();
  const int stopsAtStart = runtime->stops;  // the start clears what an earlier run left
  EXPECT_EQ(outcomeOf(importUrl("https://user:secret@sub.test/links?token=abc")), "");
  EXPECT_EQ(visibleIds(),
            (std::vector<std::string>{"name-a", "name-b", "own:Own · One", "own:Own · Two"}));
  EXPECT_EQ(state()._selectedNodeId, "a");
  EXPECT_FALSE(state()._manifest);  // the next connect fetches one with the own nodes
  EXPECT_TRUE(state()._connected);
  EXPECT_EQ(runtime->stops, stopsAtStart);
  EXPECT_FALSE(state()._ownNodeImportBusy);
  EXPECT_FALSE(state()._ownNodeImportCancellation);
  ASSERT_TRUE(state()._ownNodeImportState);
  EXPECT_EQ(state()._ownNodeImportState->name, "https://sub.test/links");
  EXPECT_EQ(state()._ownNodeImportStateOwnerId, "u-1");
  ASSERT_TRUE(stored());
  EXPECT_EQ(Json::parse(*stored())["name"], "https://sub.test/links");
  EXPECT_EQ(logLines().front(), "Info Imported 2 own proxy nodes");

  // The stored subscription is downloaded again under its name; a new text replaces it all.
  backend.on("GET", "sub.test", "/links", FakeResponse::text(200, kOneLink));
  EXPECT_EQ(outcomeOf(shell->_refreshOwnNodes()), "");
  EXPECT_EQ(visibleIds(), (std::vector<std::string>{"name-a", "name-b", "own:Own · Three"}));
  // Written while the interface speaks Chinese, the row keeps its English text (the logs page
  // shows it in the language chosen when it is read).
  shell->didUpdateConfiguration("zh", ThemeMode::system);
  EXPECT_EQ(runTask(importText(kTwoLinks, "Home")), 2);
  EXPECT_EQ(state()._ownNodeImportState->name, "Home");
  EXPECT_EQ(logLines().front(), "Info Imported 2 own proxy nodes");
  // A pasted configuration has nothing to download again.
  backend.clearLog();
  EXPECT_EQ(runTask(shell->_refreshOwnNodes()), 0);
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(OwnNodesShellTest, RefusalsAndHostileInputLeaveTheStoredNodesAsTheyWere) {
  ASSERT_EQ(runTask(importText(kOneLink)), 1);
  const auto before = stored();
  const auto visible = visibleIds();

  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    bomb += "]\n";
  }
  bomb += "proxies: [*j]\n";
  const std::string deepYaml = "proxies: " + std::string(100'000, '[') + std::string(100'000, ']');
  const std::string deepJson =
      "{\"proxies\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  const std::string controls = std::string("trojan://pw@192.0.2.9:443#\x01\x1b[31m\x7f");
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"alias bomb", bomb, "Configuration is too large or too deeply nested"},
      {"deep yaml", deepYaml, "Configuration is too large or too deeply nested"},
      {"deep json", deepJson, "Configuration is too large or too deeply nested"},
      {"control characters", controls, "No supported nodes were found"},
      {"blank", " \n ", "Import source is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(taskError(importText(c.text)), c.error);
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(visibleIds(), visible);
    EXPECT_FALSE(state()._ownNodeImportBusy);
  }

  writable()._authState.user = ownUser(false);
  EXPECT_EQ(taskError(importText(kTwoLinks)), "Your current plan does not allow importing nodes");
  writable()._authState.user->allowImportOwnNodes = true;
  writable()._authState.user->id = "  ";
  EXPECT_EQ(taskError(importText(kTwoLinks)), "Please sign in first");
  EXPECT_EQ(stored(), before);
}

TEST_F(OwnNodesShellTest, AProxyRunningThroughAnOwnNodeStopsFirstAndAFailedStopFailsTheChange) {
  ASSERT_EQ(runTask(importText(kTwoLinks)), 2);
  const std::string ownId = state()._nodes.back().id;
  writable()._selectedNodeId = ownId;
  writable()._connected = true;

  // The runner refuses to turn the system proxy off: the change must not go on.
  systemSettings->refuseProxyOff = true;
  backend.clearLog();
  EXPECT_EQ(taskError(importUrl("https://sub.test/links")),
            "The running proxy could not be stopped");
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_EQ(taskError(shell->_clearOwnNodes()), "The running proxy could not be stopped");
  EXPECT_TRUE(stored());
  EXPECT_EQ(state()._nodes.size(), 4u);
  EXPECT_FALSE(state()._ownNodeImportBusy);

  // Stopped first, before anything is downloaded; then the removal.
  systemSettings->refuseProxyOff = false;
  writable()._connected = true;
  EXPECT_EQ(outcomeOf(importUrl("https://sub.test/links")), "");
  EXPECT_FALSE(state()._connected);
  EXPECT_NE(std::find(logLines().begin(), logLines().end(),
                      "Warning Proxy stopped before imported node update"),
            logLines().end());
  writable()._connected = true;
  runTask(shell->_clearOwnNodes());
  EXPECT_FALSE(state()._connected);
  EXPECT_EQ(logLines().front(), "Info Imported proxy nodes removed");
  EXPECT_FALSE(stored());
  EXPECT_FALSE(state()._ownNodeImportState);
  EXPECT_EQ(visibleIds(), (std::vector<std::string>{"name-a", "name-b"}));
  // The own node that was chosen falls back to the fastest measured one.
  EXPECT_EQ(state()._selectedNodeId, "b");
}

TEST_F(OwnNodesShellTest, ACancelOrANewerImportEndsAStalledDownloadAtOnce) {
  FakeResponse held = FakeResponse::text(200, kTwoLinks);
  held.hold = true;
  backend.on("GET", "sub.test", "/held", held);

  std::optional<std::string> first;
  _tasks.start(
      [](QCoro::Task<int> task, std::optional<std::string>* out) -> QCoro::Task<void> {
        try {
          co_await std::move(task);
          *out = "";
        } catch (const std::exception& e) {
          *out = e.what();
        }
      }(importUrl("https://sub.test/held"), &first),
      "first");
  ASSERT_TRUE(spinUntil([&] { return backend.heldCount() == 1; }));
  EXPECT_TRUE(state()._ownNodeImportBusy);

  // A newer import takes over: the first ends cancelled, the busy flag stays with the second.
  EXPECT_EQ(runTask(importText(kOneLink)), 1);
  ASSERT_TRUE(spinUntil([&] { return first.has_value(); }));
  EXPECT_EQ(*first, "Import cancelled");
  EXPECT_FALSE(state()._ownNodeImportBusy);
  EXPECT_EQ(visibleIds().back(), "own:Own · Three");

  // The page's cancel during a stalled download: no time passes before it ends.
  std::optional<std::string> second;
  _tasks.start(
      [](QCoro::Task<int> task, std::optional<std::string>* out) -> QCoro::Task<void> {
        try {
          co_await std::move(task);
          *out = "";
        } catch (const std::exception& e) {
          *out = e.what();
        }
      }(importUrl("https://sub.test/held"), &second),
      "second");
  ASSERT_TRUE(spinUntil([&] { return backend.heldCount() == 2; }));
  const std::int64_t at = clock.nowMs();
  shell->_cancelOwnNodeImport();
  EXPECT_FALSE(state()._ownNodeImportBusy);
  ASSERT_TRUE(spinUntil([&] { return second.has_value(); }));
  EXPECT_EQ(*second, "Import cancelled");
  EXPECT_EQ(clock.nowMs(), at);
  EXPECT_EQ(visibleIds().back(), "own:Own · Three");

  // Without a cancel, a download that stalls ends on its own within its 30 seconds.
  const std::string timedOut = outcomeOf(importUrl("https://sub.test/held"));
  EXPECT_EQ(timedOut.rfind("Subscription download", 0), 0u) << timedOut;
  EXPECT_LE(clock.nowMs() - at, 30'000);
  EXPECT_FALSE(state()._ownNodeImportBusy);
  backend.releaseHeld();
}

TEST_F(OwnNodesShellTest, LosingTheEntitlementTakesTheOwnNodesAwayAndStopsOnlyTheirConnection) {
  ASSERT_EQ(runTask(importText(kTwoLinks)), 2);
  writable()._connected = true;
  const UserInfo previous = ownUser();
  writable()._authState.user = ownUser(false);
  runTask(shell->_handleOwnNodeEntitlementTransition(previous, ownUser(false), std::nullopt));
  EXPECT_EQ(visibleIds(), (std::vector<std::string>{"name-a", "name-b"}));
  EXPECT_TRUE(state()._connected);  // through a service node
  EXPECT_TRUE(stored());            // a plan that allows them again brings them back
  EXPECT_TRUE(state()._ownNodeImportState);

  // Connected through an own node: the proxy stops with the plan's reason.
  writable()._authState.user = ownUser();
  shell->_replaceVisibleOwnNodes(*state()._ownNodeImportState);
  writable()._selectedNodeId = state()._nodes.back().id;
  writable()._authState.user = ownUser(false);
  runTask(shell->_handleOwnNodeEntitlementTransition(previous, ownUser(false), std::nullopt));
  EXPECT_FALSE(state()._connected);
  EXPECT_EQ(logLines().front(),
            "Warning Proxy stopped because the current plan does not allow imported nodes");
  EXPECT_EQ(state()._selectedNodeId, "b");
}

}  // namespace
}  // namespace halvyn::test
