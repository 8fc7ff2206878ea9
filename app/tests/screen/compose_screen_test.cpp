/*
 * Checks how composeScreen turns a shell state, an environment and a set of operations into one
 * screen. A test writes the state's fields directly, composes, then reads the screen's values or
 * fires its callbacks. Fired callbacks end up as lines of text in the Recorder, so one comparison
 * covers the operations, their arguments and their order. A screen is a snapshot: after a change
 * of the state it has to be composed again to show it. Some tests skip the screen and call the
 * helpers for the ticker's scope, the connection time and the frequent nodes directly.
 */
#include "shell/compose_screen.h"

#include <gtest/gtest.h>

#include <QObject>
#include <functional>
#include <string>
#include <vector>

#include "../guest_access/guest_grant_fixture.h"
#include "l10n/translations.h"
#include "models/messages_info.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using test::runTask;

NodeInfo node(std::string id, bool available = true) {
  NodeInfo n;
  n.id = id;
  n.name = "Node " + id;
  n.available = available;
  return n;
}

// Available access and a plan, but no rights to private or own nodes set here; tests about those
// set them on the result.
UserInfo user(std::string id = "u1") {
  UserInfo u;
  u.id = std::move(id);
  u.email = "ada@example.com";
  u.planName = "Pro";
  u.subscription.kind = SubscriptionAccessKind::available;
  return u;
}

// Sets the fields that mark a session without going through a sign-in. The token is plain text
// without claims, which matters to the tests of the ticker's scope.
void signIn(DesktopShellState& s, UserInfo u = user()) {
  s._authState.signedIn = true;
  s._authState.accessToken = "token";
  s._authState.user = std::move(u);
}

// The defaults give the identity "1.7.0+7", version and build joined by a plus sign, which the
// install and dismiss tests expect.
ReleaseUpdateInfo release(std::string level, std::string version = "1.7.0", int build = 7) {
  ReleaseUpdateInfo info;
  info.hasUpdate = true;
  info.latestVersion = std::move(version);
  info.latestBuild = build;
  info.updateLevel = std::move(level);
  return info;
}

// Records every shell operation a callback reached, as "<operation> <arguments>".
struct Recorder {
  std::vector<std::string> calls;
  // Its address is what counts: a callback has to hand on the context built around this very
  // object.
  QObject page;

  // Tells whether the context came from environment(), so a callback passing another one shows up
  // as "other" in the recorded line.
  std::string ctx(const ScreenContext& context) const {
    return context.data() == &page ? "page" : "other";
  }

  // The lambdas keep a pointer to this Recorder, so it must outlive every screen built with them.
  // Operations not bound here stay empty.
  ShellActions actions() {
    ShellActions a;
    a.showPage = [this](MonoPageId p) { calls.push_back("showPage " + std::to_string(int(p))); };
    a.openNotifications = [this](ScreenContext c) { calls.push_back("notifications " + ctx(c)); };
    a.openPackages = [this] { calls.push_back("openPackages"); };
    a.toggleConnection = [this](ScreenContext c) { calls.push_back("toggle " + ctx(c)); };
    // This lambda is not a coroutine itself: it records at once and returns the task of answer().
    // The line is therefore there even before the task is awaited.
    a.saveConnectionMode = [this](ProxyMode m) -> QCoro::Task<bool> {
      calls.push_back("mode " + std::string(nameOf(m)));
      return answer(true);
    };
    // Answers false where the mode above answers true, so a test can see that the page gets the
    // operation's own result and not a fixed one.
    a.saveProtocolScene = [this](ProtocolScene v) -> QCoro::Task<bool> {
      calls.push_back("scene " + std::string(nameOf(v)));
      return answer(false);
    };
    a.selectNode = [this](ScreenContext c, std::string id) {
      calls.push_back("select " + ctx(c) + " " + id);
    };
    a.goNodesAndRetest = [this] { calls.push_back("goNodes"); };
    a.openWebsite = [this](ScreenContext c, std::string path) {
      calls.push_back("website " + ctx(c) + " " + path);
    };
    a.logout = [this](bool notify) -> QCoro::Task<void> {
      calls.push_back(std::string("logout ") + (notify ? "notify" : "silent"));
      return answer();
    };
    a.setStartOnBoot = [this](ScreenContext c, bool on) -> QCoro::Task<void> {
      calls.push_back("startOnBoot " + ctx(c) + (on ? " on" : " off"));
      return answer();
    };
    a.startReleaseInstall = [this](ReleaseUpdateInfo r) {
      calls.push_back("install " + r.identity());
    };
    a.dismissReleaseUpdate = [this](std::string identity) {
      calls.push_back("dismiss " + identity);
    };
    a.copyLogs = [this](ScreenContext c, std::string text) {
      calls.push_back("copyLogs " + ctx(c) + " " + text);
    };
    return a;
  }

  // Static coroutines that finish without waiting, so the tasks given to the pages are already
  // complete.
  static QCoro::Task<bool> answer(bool value) { co_return value; }
  static QCoro::Task<void> answer() { co_return; }

  ScreenEnvironment environment(std::string language = "en") {
    ScreenEnvironment env;
    env.languageCode = std::move(language);
    env.apiBaseUrl = "https://api.example.net";
    env.context = ScreenContext(&page);
    // A change of language is reported through the environment rather than the operations, but
    // lands in the same list and so keeps its place in the order.
    env.onLanguageChanged = [this](std::string code) { calls.push_back("language " + code); };
    return env;
  }
};

class ComposeScreenTest : public ::testing::Test {
 protected:
  // Builds a new screen from the state as it is now, so a test may change fields and call it
  // again.
  ShellScreen compose() { return composeScreen(state, rec.environment(), rec.actions()); }

  // Stands before the state, which receives its address and so needs it first.
  test::VirtualClock clock;
  DesktopShellState state{&clock};
  Recorder rec;
};

TEST_F(ComposeScreenTest, NavigationSelectsThePageAndFallsBackWhileLogsAreHidden) {
  struct Case {
    bool showLogs;
    MonoPageId page;
    int selected;
    MonoPageId onScreen;
    std::size_t items;
  };
  // Hiding the logs takes one entry out, so settings moves from index 6 to 5 while package, which
  // stands before the logs, keeps 2. If the logs are the current page while hidden, the overview
  // is shown and selected instead.
  const Case cases[] = {
      {false, MonoPageId::overview, 0, MonoPageId::overview, 6},
      {false, MonoPageId::package, 2, MonoPageId::package, 6},
      {false, MonoPageId::logs, 0, MonoPageId::overview, 6},
      {false, MonoPageId::settings, 5, MonoPageId::settings, 6},
      {true, MonoPageId::logs, 4, MonoPageId::logs, 7},
      {true, MonoPageId::settings, 6, MonoPageId::settings, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.page) << " logs " << c.showLogs);
    state._settings.showLogs = c.showLogs;
    state._page = c.page;
    const ShellScreen screen = compose();
    EXPECT_EQ(screen.contentName, "desktop-shell");
    EXPECT_FALSE(screen.requiredUpdate);
    EXPECT_EQ(screen.topNav.items.size(), c.items);
    EXPECT_EQ(screen.topNav.selectedIndex, c.selected);
    EXPECT_EQ(screen.pageOnScreen, c.onScreen);
    // The title bar must follow the page really shown, not the one stored in the state; the two
    // differ in the hidden logs case.
    EXPECT_EQ(screen.topBar.item.pageId, c.onScreen);
    // The ticker belongs to the overview alone.
    EXPECT_EQ(screen.topBar.ticker.has_value(), c.onScreen == MonoPageId::overview);
  }
}

TEST_F(ComposeScreenTest, NavigationEntriesCarryTheirTextsInOrder) {
  const auto items = visibleMonoNavItems(true);
  std::vector<std::string> labels;
  // Joins both texts because they can differ: the entry for packages reads "Package" in the
  // navigation but "Packages" as the page's title.
  for (const auto& item : items) labels.push_back(item.navLabel + "/" + item.pageTitle);
  EXPECT_EQ(labels, (std::vector<std::string>{"Overview/Overview", "Nodes/Nodes",
                                              "Package/Packages", "Account/Account", "Logs/Logs",
                                              "Test/Test", "Settings/Settings"}));
}

TEST_F(ComposeScreenTest, NavigationCallbacksReachTheShell) {
  state._settings.showLogs = false;
  ShellScreen screen = compose();
  // An index counts the visible entries, whereas showPage gets the page's own number. With the
  // logs hidden, index 4 therefore has to arrive as page 5.
  screen.topNav.onSelect(4);  // test: the logs entry is not in the list
  screen.topNav.onSelect(9);  // out of range: nothing
  screen.topNav.onProfile();
  screen.topBar.onStatus();
  screen.topBar.onNotifications();
  screen.topNav.onLanguage("zh");
  // The index out of range leaves no line. Profile leads to the account page, 3, and the status to
  // the overview, 0.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"showPage 5", "showPage 3", "showPage 0",
                                                 "notifications page", "language zh"}));
}

TEST_F(ComposeScreenTest, RequiredUpdateIsTheWholeScreen) {
  // A stored page and a failed check are set as well, to show that the required update still takes
  // over and carries the check's error with it.
  state._page = MonoPageId::settings;
  state._releaseUpdate = release("required");
  state._releaseCheckError = "offline";
  ShellScreen screen = compose();
  // Stops the test when there is no such screen, since the lines below look inside it.
  ASSERT_TRUE(screen.requiredUpdate);
  EXPECT_EQ(screen.contentName, "required-update");
  EXPECT_TRUE(screen.topNav.items.empty());
  EXPECT_FALSE(screen.updateBanner);
  EXPECT_FALSE(screen.guestStrip);
  EXPECT_EQ(screen.requiredUpdate->checkError, "offline");
  screen.requiredUpdate->onInstall();
  EXPECT_EQ(rec.calls, std::vector<std::string>{"install 1.7.0+7"});
}

TEST_F(ComposeScreenTest, RecommendedUpdateBannerRules) {
  struct Case {
    const char* name;
    MonoPageId page;
    bool autoCheck;
    std::string level;
    std::optional<std::string> dismissed;
    bool shown;
  };
  // A dismissal holds for the identity it names: 1.7.0+7 hides the banner for that release, while
  // an earlier 1.6.99+1 does not. The settings page never shows it here, and neither does a shell
  // with the automatic check turned off.
  const Case cases[] = {
      {"shown", MonoPageId::overview, true, "recommended", std::nullopt, true},
      {"not on settings", MonoPageId::settings, true, "recommended", std::nullopt, false},
      {"automatic check off", MonoPageId::nodes, false, "recommended", std::nullopt, false},
      {"dismissed", MonoPageId::overview, true, "recommended", "1.7.0+7", false},
      {"newer than dismissed", MonoPageId::overview, true, "recommended", "1.6.99+1", true},
      {"no update", MonoPageId::overview, true, "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state._page = c.page;
    state._settings.autoCheckUpdate = c.autoCheck;
    state._releaseUpdate = release(c.level);
    // An empty level stands for "no update" in the table, so the flag is switched off with it.
    state._releaseUpdate->hasUpdate = !c.level.empty();
    state._dismissedReleaseIdentity = c.dismissed;
    EXPECT_EQ(compose().updateBanner.has_value(), c.shown);
  }
  // Puts back what the last case left behind; with its empty level there would be no banner to
  // dereference.
  state._page = MonoPageId::overview;
  state._settings.autoCheckUpdate = true;
  state._releaseUpdate = release("recommended");
  state._dismissedReleaseIdentity.reset();
  compose().updateBanner->onDismiss();
  EXPECT_EQ(rec.calls, std::vector<std::string>{"dismiss 1.7.0+7"});
}

TEST_F(ComposeScreenTest, GuestStripOnlyForAGuestAndItOpensTheAccountPage) {
  GuestAccessIdentity identity = test::makeTestIdentity();
  test::GuestGrantFixture grant(identity.publicKey(), clock.nowMs());
  // Grant and verifier use the same virtual clock, and the verifier gets the key belonging to the
  // fixture that signed. The grant is also made out to this identity's public key, so it can be
  // accepted as a real one.
  GuestCapabilityVerifier verifier(&clock, grant.verificationKey());
  state._guestAuthorization =
      GuestAuthorization::fromJson(grant.signedAnswer(), identity, verifier);

  ShellScreen screen = compose();
  ASSERT_TRUE(screen.guestStrip);
  screen.guestStrip->onSignIn();
  // Page 3 is the account page, where signing in takes place.
  EXPECT_EQ(rec.calls, std::vector<std::string>{"showPage 3"});
  // The grant's access: available, never blocked, with its own figures.
  EXPECT_EQ(screen.overview.subscriptionAccess.kind, SubscriptionAccessKind::available);
  // 1073741824 is 1024 x 1024 x 1024 bytes, one GiB. With 1024 used, 1073740800 remain.
  EXPECT_EQ(screen.overview.subscriptionAccess.totalBytes, 1073741824);
  EXPECT_EQ(screen.overview.subscriptionAccess.usedBytes, 1024);
  EXPECT_EQ(screen.overview.subscriptionAccess.remainingBytes, 1073741824 - 1024);
  EXPECT_TRUE(screen.overview.guestAccessActive);
  EXPECT_TRUE(screen.nodes.guestLatencySortOnly);

  // The grant is left in the state on purpose: a session outranks it, so the strip and the guest
  // access disappear without anyone clearing it.
  signIn(state);
  screen = compose();
  EXPECT_FALSE(screen.guestStrip);
  EXPECT_FALSE(screen.overview.guestAccessActive);
}

TEST_F(ComposeScreenTest, TickerScopeFollowsTheSignIn) {
  EXPECT_EQ(compose().topBar.ticker->scope, "guest");
  EXPECT_EQ(compose().topBar.ticker->baseUrl, "https://api.example.net");
  signIn(state);
  // The token here has no claims to read, so the scope comes from its hash; the next check makes
  // sure that it is no longer the one guests share.
  EXPECT_EQ(compose().topBar.ticker->scope, tickerSessionScope("token"));
  EXPECT_NE(compose().topBar.ticker->scope, "guest");
}

TEST(TickerSessionScope, ClaimsThenHash) {
  // Three parts joined by dots, with header and payload in Base64url as in a JWT. The last part is
  // no signature, which shows that the scope is read without checking one.
  const auto token = [](const std::string& payload) {
    return base64UrlEncode("{}") + "." + base64UrlEncode(payload) + ".sig";
  };
  struct Case {
    std::optional<std::string> token;
    std::string scope;
  };
  // The claims are tried in the order sid, logout_sid, sub, email, whatever their order in the
  // payload, and values are trimmed. A null sid is passed over, and a numeric sub becomes text:
  // {"sid":null,"sub":42} gives user:sub:42. A blank token counts as no token.
  const Case cases[] = {
      {std::nullopt, "guest"},
      {"   ", "guest"},
      {token(R"({"sub":"42","sid":" s-1 ","logout_sid":""})"), "user:sid:s-1"},
      {token(R"({"logout_sid":"L","sub":"42"})"), "user:logout_sid:L"},
      {token(R"({"sid":null,"sub":42})"), "user:sub:42"},
      {token(R"({"email":"a@b.c"})"), "user:email:a@b.c"},
      {" " + token(R"({"sub":"x"})") + " ", "user:sub:x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tickerSessionScope(c.token), c.scope) << c.token.value_or("<none>");
  }
  // Anything else is a stable hash of the trimmed token.
  for (const std::string& other :
       {std::string("opaque"), token("[1]"), token(R"({"sub":""})"), std::string("a.b.c.d")}) {
    // None of these has a claim to use: the first has no parts, the second payload is a list, the
    // third has an empty sub and the last has four parts instead of three.
    const std::string scope = tickerSessionScope(other);
    EXPECT_EQ(scope.rfind("user:token:", 0), 0u) << other;
    // The space in front must make no difference, so one session keeps one scope however its token
    // was stored.
    EXPECT_EQ(scope, tickerSessionScope(" " + other));
  }
  EXPECT_NE(tickerSessionScope("one"), tickerSessionScope("two"));
}

TEST(ConnectionDuration, HoursAreNotWrapped) {
  // Part seconds are cut off, not rounded: 59999 ms still shows 59 seconds. The last row has 100
  // hours, 5 minutes and 3 seconds, where the hours simply take a third digit instead of starting
  // again after 24.
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "00:00:00"},
      {59'999, "00:00:59"},
      {3'600'000, "01:00:00"},
      {86'399'000, "23:59:59"},
      {(100 * 3600 + 5 * 60 + 3) * 1000LL, "100:05:03"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(formatConnectionDuration(Millis(ms)), text);
}

TEST_F(ComposeScreenTest, OverviewValuesFromTheState) {
  state._nodes = {node("a"), node("b"), node("c", false)};
  state._selectedNodeId = "b";
  state._connecting = true;
  state._mode = ProxyMode::global;
  state._favoriteNodeIds = {"c", "zz", "a"};
  // Ends 2100 ms from now, and the page must show 3: the seconds are rounded up, so the count
  // doesn't reach 0 while the pause still runs.
  state._latencyCooldownUntil = QDateTime::fromMSecsSinceEpoch(clock.nowMs() + 2'100);
  auto env = rec.environment("zh");
  // The cooldown is measured against the environment's time, so this must be the same clock that
  // set its end.
  env.nowMs = clock.nowMs();
  ShellScreen screen = composeScreen(state, env, rec.actions());
  const auto& o = screen.overview;
  EXPECT_EQ(o.languageCode, "zh");
  // A connection being set up makes the page busy and locks the scene, and the duration still says
  // that nothing is connected.
  EXPECT_TRUE(o.busy);
  EXPECT_TRUE(o.sceneChangeLocked);
  EXPECT_EQ(o.connectionDurationLabel, t("zh", "Not connected"));
  ASSERT_TRUE(o.selectedNode);
  EXPECT_EQ(o.selectedNode->id, "b");
  EXPECT_EQ(o.proxyMode, ProxyMode::global);
  EXPECT_EQ(o.cooldownSeconds, 3);
  // Favourites in their own order, unavailable ones kept, unknown ids skipped.
  ASSERT_EQ(o.favoriteNodes.size(), 2u);
  EXPECT_EQ(o.favoriteNodes[0].id, "c");
  EXPECT_EQ(o.favoriteNodes[1].id, "a");

  state._connecting = false;
  state._connected = true;
  // 3725 seconds are one hour (3600), two minutes (120) and five seconds, hence 01:02:05 below.
  state._connectedDurationNotifier = Millis(3'725'000);
  state._selectedNodeId = "gone";
  screen = compose();
  EXPECT_EQ(screen.overview.connectionDurationLabel, "01:02:05");
  EXPECT_EQ(screen.overview.connectionDuration, Millis(3'725'000));
  EXPECT_EQ(screen.overview.selectedNode->id, "a");  // a missing id falls back to the first node
  EXPECT_TRUE(screen.topBar.connected);
}

TEST_F(ComposeScreenTest, PagesShareTheStatesNodeListAndAChangeInTheShellLeavesTheirsAlone) {
  state._nodes = {node("a"), node("b")};
  const ShellScreen screen = compose();
  // Every build hands the same list on: a thousand nodes are not copied once a second.
  EXPECT_TRUE(screen.overview.nodes.sharesWith(state._nodes));
  EXPECT_TRUE(screen.nodes.nodes.sharesWith(state._nodes));

  // The first edit of a shared list gives the state a copy of its own; the screen keeps the old
  // list and with it the old latency. Anything that wrote to the shared list itself would change
  // pages already handed out.
  state._nodes.edit()[0].latencyMs = 42;
  EXPECT_FALSE(screen.nodes.nodes.sharesWith(state._nodes));
  EXPECT_EQ(screen.overview.nodes[0].latencyMs, 0);
  EXPECT_EQ(screen.nodes.nodes[0].latencyMs, 0);
  // The new value shows once a screen is composed again.
  EXPECT_EQ(compose().nodes.nodes[0].latencyMs, 42);
}

TEST_F(ComposeScreenTest, FrequentNodesNewestFirstAvailableOnlyAtMostFive) {
  // Seven available nodes, more than the five that fit, plus one that is unavailable.
  for (const char* id : {"a", "b", "c", "d", "e", "f", "g"}) state._nodes.push_back(node(id));
  state._nodes.push_back(node("off", false));
  const auto at = [](int minute) { return QDateTime::fromMSecsSinceEpoch(minute * 60'000LL); };
  // Each entry is a node, its last use and a count. "off" and the empty id are the newest but are
  // dropped. b and c tie at minute 5, and c goes first with its count of 3 against 1. Then come d,
  // e and f, which makes five. The nine uses of a do not help it, because time counts before the
  // number.
  state._recentNodeUsages = {{"a", at(1), 9}, {"off", at(9), 1}, {"b", at(5), 1},
                             {"c", at(5), 3}, {"", at(8), 1},    {"d", at(4), 1},
                             {"e", at(3), 1}, {"f", at(2), 1},   {"g", at(0), 1}};
  std::vector<std::string> ids;
  for (const auto& n : frequentNodesOf(state)) ids.push_back(n.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "d", "e", "f"}));
}

TEST_F(ComposeScreenTest, OverviewCallbacksReachTheShell) {
  state._nodes = {node("a")};
  ShellScreen screen = compose();
  auto& o = screen.overview;
  o.onToggleConnection();
  // The page gets the result of the shell's operation: true for the mode and false for the scene,
  // just as the Recorder answers.
  EXPECT_TRUE(runTask(o.onProxyModeSelected(ProxyMode::tunnel)));
  EXPECT_FALSE(runTask(o.onProtocolSceneSelected(ProtocolScene::game)));
  o.onSelectNode(node("a"));
  o.onOpenCustomRules();
  o.onViewAllNodes();
  o.onOpenPackages();
  o.onLanguageChanged("es");
  // Custom rules lead to page 6, the settings. Selecting a node passes on its id alone, together
  // with the page's context.
  EXPECT_EQ(rec.calls,
            (std::vector<std::string>{"toggle page", "mode tunnel", "scene game", "select page a",
                                      "showPage 6", "goNodes", "openPackages", "language es"}));
}

// A control whose operation the shell did not bind must not do nothing quietly: a debug build
// stops and names the operation; a release build logs it and the control does nothing.
using ComposeScreenDeathTest = ComposeScreenTest;
TEST_F(ComposeScreenDeathTest, AnUnboundOperationFailsLoudly) {
  // Makes the child process start the test program afresh instead of only forking it, which is the
  // sounder way when threads may already be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Every operation is left empty. Composing must still succeed, since the complaint belongs to
  // the moment a control is used.
  const ShellScreen screen = composeScreen(state, ScreenEnvironment{}, ShellActions{});
  // Expects the process to die with the operation's name in its output in a debug build. In a
  // release build the statement simply runs and must come back.
  EXPECT_DEBUG_DEATH(screen.overview.onToggleConnection(), "toggleConnection");
  EXPECT_DEBUG_DEATH(screen.topNav.onSelect(1), "showPage");
  // In a release build this waits for the task, so an unbound operation still has to return one
  // that can be awaited.
  EXPECT_DEBUG_DEATH(runTask(screen.settings.onSaveMixedPort(8080)), "saveMixedPort");
  EXPECT_DEBUG_DEATH(screen.account.onOpenWebsite(), "openWebsite");
}

TEST_F(ComposeScreenTest, PagesRouteTheirCallbacksWithTheirFixedArguments) {
  // Both website calls and the logout are fired from a signed-in state, with the token that signIn
  // sets.
  signIn(state);
  ShellScreen screen = compose();
  screen.package.onOpenOrders();
  screen.account.onOpenWebsite();
  runTask(screen.account.onLogout());
  runTask(screen.settings.onStartOnBootChanged(true));
  screen.logs.onCopy("line");
  // The pages supply the paths and the logout's notify flag themselves; the controls pass no
  // argument for them.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"website page /shop/orders", "website page /",
                                                 "logout notify", "startOnBoot page on",
                                                 "copyLogs page line"}));
}

TEST_F(ComposeScreenTest, EntitlementsDecidePrivateNodesAndOwnNodes) {
  struct Case {
    const char* name;
    bool signedIn;
    bool allowCreate;
    bool allowImport;
    SubscriptionAccessKind kind;
    bool createOffered;
    bool ownAllowed;
  };
  // Being signed in and the plan's permission are both needed. Expired or inactive access takes
  // the rights away, while unknown access leaves them, so a state not yet loaded does not lock a
  // paying user out.
  const Case cases[] = {
      {"signed out", false, true, true, SubscriptionAccessKind::available, false, false},
      {"both allowed", true, true, true, SubscriptionAccessKind::available, true, true},
      {"plan allows neither", true, false, false, SubscriptionAccessKind::available, false, false},
      {"blocked", true, true, true, SubscriptionAccessKind::expired, false, false},
      {"inactive", true, true, true, SubscriptionAccessKind::inactive, false, false},
      {"unknown access", true, true, true, SubscriptionAccessKind::unknown, true, true},
  };
  auto imported = std::make_shared<OwnNodeImportState>();
  // Present in every case, so the page must get a null pointer because the right is missing and
  // not because there is no import to show.
  state._ownNodeImportState = imported;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the session of the case before, since signIn is skipped for a signed-out case.
    state._authState = {};
    if (c.signedIn) {
      UserInfo u = user();
      u.allowCreatePrivateNodes = c.allowCreate;
      u.allowImportOwnNodes = c.allowImport;
      u.subscription.kind = c.kind;
      signIn(state, u);
    }
    const ShellScreen screen = compose();
    // An empty callback means that the page does not offer the action, so its presence is the
    // answer.
    EXPECT_EQ(static_cast<bool>(screen.nodes.onCreatePrivateNode), c.createOffered);
    EXPECT_EQ(screen.nodes.ownNodesAllowed, c.ownAllowed);
    EXPECT_EQ(screen.nodes.ownNodeImport.get(), c.ownAllowed ? imported.get() : nullptr);
  }
  state._authState = {};
  UserInfo u = user();
  u.allowCreatePrivateNodes = true;
  signIn(state, u);
  // The composed screen is a temporary that lives to the end of this line, long enough for the
  // callback to run.
  compose().nodes.onCreatePrivateNode();
  EXPECT_EQ(rec.calls, std::vector<std::string>{"website page /nodes?private=create"});
}

TEST_F(ComposeScreenTest, RoutingRulesUsableAndTunInUse) {
  struct Case {
    bool signedIn;
    bool guest;
    std::string status;
    bool usable;
  };
  GuestAccessIdentity identity = test::makeTestIdentity();
  test::GuestGrantFixture grant(identity.publicKey(), clock.nowMs());
  GuestCapabilityVerifier verifier(&clock, grant.verificationKey());
  // Verified once and reused, as the cases differ only in whether the state holds it.
  const auto guestGrant = GuestAuthorization::fromJson(grant.signedAnswer(), identity, verifier);
  // A session needs rules that are "synced" and a guest alone needs "local" ones. With both
  // present the session decides, so "synced" is usable there. Without either, the rules can't be
  // used.
  const Case cases[] = {
      {true, false, "synced", true}, {true, false, "local", false},  {true, true, "synced", true},
      {false, true, "local", true},  {false, true, "synced", false}, {false, false, "local", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + (c.signedIn ? " signed in" : "") + (c.guest ? " guest" : ""));
    state._authState = {};
    if (c.signedIn) signIn(state);
    // Removes the grant of the case before, which would otherwise turn a later case into a
    // guest's.
    state._guestAuthorization.reset();
    if (c.guest) state._guestAuthorization = guestGrant;
    state._routingSyncStatus = c.status;
    const ShellScreen screen = compose();
    EXPECT_EQ(screen.logs.rulesUsable, c.usable);
    EXPECT_EQ(screen.settings.routingEditable, c.usable);
    EXPECT_EQ(screen.settings.routingStatus, c.status);
  }
  // Either one is enough: the setting, whatever the mode, or the tunnel mode with the setting off.
  const std::tuple<bool, ProxyMode, bool> tun[] = {{false, ProxyMode::rule, false},
                                                   {true, ProxyMode::global, true},
                                                   {false, ProxyMode::tunnel, true}};
  for (const auto& [flag, mode, inUse] : tun) {
    state._settings.tunEnabled = flag;
    state._mode = mode;
    const ShellScreen screen = compose();
    EXPECT_EQ(screen.overview.tunInUse, inUse);
    EXPECT_EQ(screen.logs.tunActive, inUse);
  }
}

TEST_F(ComposeScreenTest, PlanFlagsAndQueuedNotice) {
  UserInfo u = user();
  u.queuedPlanNames = {"Max"};
  signIn(state, u);
  // A running redeem counts only when it was started under the present sign-in. The sequence is 2
  // throughout; with generation 3 against 4 it is ignored, and with 4 against 4 the page shows it.
  state._authGeneration = 4;
  state._activeRedeemSequence = 2;
  state._activeRedeemAuthGeneration = 3;  // a redeem of an earlier sign-in
  EXPECT_FALSE(compose().package.redeeming);
  state._activeRedeemAuthGeneration = 4;
  EXPECT_TRUE(compose().package.redeeming);

  EXPECT_FALSE(compose().overview.queuedNoticeDismissed);
  // The dismissal is stored under an identity worked out from the user, so the same function must
  // be used here as for the lookup. Both pages read it and have to agree.
  state._dismissedQueuedPlanNotices.insert(
      QueuedSubscriptionNoticePreferences::identity(state._authState.user));
  EXPECT_TRUE(compose().overview.queuedNoticeDismissed);
  EXPECT_TRUE(compose().package.queuedNoticeDismissed);
  // The queued plan named by the user fills the alert state the pages read.
  EXPECT_EQ(compose().overview.subscriptionAccess.queuedPlanName, "Max");
}

TEST_F(ComposeScreenTest, UnreadCountOfTheMessages) {
  // No messages have been loaded at this point, and a missing object must count as 0 rather than
  // be dereferenced.
  EXPECT_EQ(compose().topBar.unreadCount, 0);
  auto messages = std::make_shared<MessagesInfo>();
  messages->unreadCount = 12;
  state._messages = messages;
  EXPECT_EQ(compose().topBar.unreadCount, 12);
}

}  // namespace
}  // namespace halvyn
