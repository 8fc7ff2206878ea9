#include "services/http/http_errors.h"
#include "session_fixture.h"

namespace halvyn::test {
namespace {

using BootstrapTest = SessionTest;

TEST_F(BootstrapTest, StoredSessionShowsAtOnceThenTheBackendsUserIsAdoptedAndStored) {
  AuthSession stored = session("a1", "r1");
  stored.user.subscription.kind = SubscriptionAccessKind::quotaExceeded;
  storeSession(stored);
  validTokens = {"a1"};
  FakeResponse held = FakeResponse::envelope({{"id", 42}, {"email", "ada@example.com"}});
  held.hold = true;
  backend.on("GET", "*", "/api/v1/me/profile", held);

  startSession(/*settleAfter=*/false);
  ASSERT_TRUE(spinUntil([&] { return backend.heldCount() == 1; }));

  // Signed in from storage before the backend answered; a user stored as blocked shows with
  // unknown access until the backend confirms it.
  EXPECT_TRUE(state()._authState.signedIn);
  EXPECT_EQ(accessToken(), "a1");
  EXPECT_TRUE(state()._restoredAccessUnverified);
  EXPECT_EQ(shell->_subscriptionAccess().kind, SubscriptionAccessKind::unknown);
  // The node list is asked for beside the account, and shown only once the account answered.
  ASSERT_TRUE(spinUntil([&] { return requestsTo("/client/nodes").size() == 1; }));
  drainEvents();
  EXPECT_TRUE(state()._nodes.empty());

  backend.releaseHeld();
  ASSERT_TRUE(spinUntil([&] { return !state()._restoredAccessUnverified; }));
  settleAll();
  EXPECT_EQ(shell->_subscriptionAccess().kind, SubscriptionAccessKind::available);
  EXPECT_EQ(state()._authState.refreshToken, "r1");
  const auto kept = storedSession();
  ASSERT_TRUE(kept && kept->user);
  EXPECT_EQ(kept->user->planName, "Pro");
  EXPECT_EQ(kept->user->subscription.kind, SubscriptionAccessKind::available);
  EXPECT_TRUE(requestsTo("/guest-access/authorize").empty());
  EXPECT_EQ(requestsTo("/client/nodes").size(), 1u);  // the early answer was the one shown
  EXPECT_EQ(state()._nodes.size(), 1u);
  EXPECT_TRUE(logLines().empty()) << logLines().front();
}

TEST_F(BootstrapTest, BackendOutageAtStartKeepsTheCachedSessionWithOneWarning) {
  storeSession(session("a1", "r1"));
  backend.setBehaviour("api.a.test", FakeHostBehaviour::refuse);
  startSession();
  settleAll();

  EXPECT_TRUE(state()._authState.signedIn);
  EXPECT_EQ(accessToken(), "a1");
  // One warning for the account, the routing synchronisation's own (its rules stay cached) and
  // the homepage announcement's; the node list, which has no offline copy here, reports its own
  // failure.
  const auto lines = logLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with(
                                "Warning Account refresh deferred; cached session retained: ");
                          }),
            1)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("Warning Routing rules sync failed: ");
                          }),
            1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("Warning"); }),
            3);
  EXPECT_TRUE(storedSession().has_value());
}

TEST_F(BootstrapTest, ExpiredTokenIsRenewedOnceAndTheNewSessionStored) {
  storeSession(session("a1", "r1"));
  validTokens = {"a2"};
  answerRefresh("a2", "r2");
  startSession();
  ASSERT_TRUE(spinUntil([&] { return accessToken() == "a2"; }));
  settleAll();

  ASSERT_EQ(requestsTo("/auth/refresh").size(), 1u);
  EXPECT_EQ(requestsTo("/auth/refresh")[0].header("authorization"), "Bearer r1");
  EXPECT_EQ(state()._authState.refreshToken, "r2");
  EXPECT_EQ(state()._authState.user->nickname, "a2");  // the full user, fetched with a2
  const auto kept = storedSession();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->accessToken, "a2");
  EXPECT_EQ(kept->refreshToken, "r2");
}

// The node list runs to many pages for a large account: a start fetches it once with a token
// that holds, whether the stored session is confirmed, renewed or rejected (none then), and ends
// with the list loaded. (The stored token's early ask is all a renewed or rejected start spends
// on it.)
TEST_F(BootstrapTest, EveryStartFetchesTheNodeListOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> valid;
    bool renewed;
    std::size_t nodeFetches;
  };
  for (const Case& c : {Case{"confirmed", {"a1"}, false, 1}, Case{"renewed", {"a2"}, true, 1},
                        Case{"rejected", {}, false, 0}}) {
    SCOPED_TRACE(c.name);
    backend.clearLog();
    runTask(authStorage->clear());
    storeSession(session("a1", c.valid.empty() ? std::nullopt : std::optional<std::string>("r1")));
    validTokens = std::set<std::string>(c.valid.begin(), c.valid.end());
    if (c.renewed) {
      answerRefresh("a2", "r2");
    } else {
      backend.on("POST", "*", "/api/v1/auth/refresh",
                 FakeResponse::apiError(401, "AUTH_REFRESH_INVALID", "refresh token invalid"));
    }
    startSession();
    settleAll();

    const auto asked = requestsTo("/client/nodes");
    EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                            [&](const RecordedRequest& request) {
                              return validTokens.count(
                                  request.header("authorization").value_or("").substr(7));
                            }),
              c.nodeFetches);
    EXPECT_LE(asked.size(), c.nodeFetches + 1);
    EXPECT_EQ(state()._nodes.size(), c.nodeFetches);
    EXPECT_FALSE(state()._nodesLoading);
    shell.reset();
  }
}

// Rejected credentials end signed out on the account page with nothing stored, and guest access
// is not started by the reset.
TEST_F(BootstrapTest, RejectedCredentialsResetTheSession) {
  struct Case {
    const char* name;
    std::optional<std::string> refreshToken;
    int refreshRequests;
  };
  for (const Case& c :
       {Case{"no refresh token", std::nullopt, 0}, Case{"refresh rejected", "r1", 1}}) {
    SCOPED_TRACE(c.name);
    backend.clearLog();
    runTask(authStorage->clear());
    storeSession(session("a1", c.refreshToken));
    backend.on("POST", "*", "/api/v1/auth/refresh",
               FakeResponse::apiError(401, "AUTH_REFRESH_INVALID", "refresh token invalid"));
    startSession();
    settleAll();

    EXPECT_FALSE(state()._authState.signedIn);
    EXPECT_EQ(state()._page, MonoPageId::account);
    EXPECT_FALSE(storedSession().has_value());
    EXPECT_EQ(static_cast<int>(requestsTo("/auth/refresh").size()), c.refreshRequests);
    EXPECT_TRUE(requestsTo("/guest-access/authorize").empty());
    EXPECT_FALSE(state()._guestAuthorization.has_value());
    // The sign-out stop turned the system proxy off.
    ASSERT_FALSE(systemSettings->proxyCalls.empty());
    EXPECT_EQ(systemSettings->proxyCalls.back(), std::make_pair(false, 20260));
    shell.reset();
    systemSettings->proxyCalls.clear();
  }
}

// The favourite and recent nodes belong to the device: a reset keeps them in memory as stored, so
// the next star or use writes whole lists.
TEST_F(BootstrapTest, ARejectedSessionKeepsTheFavouriteAndRecentNodes) {
  const std::string recents =
      R"([{"nodeId":"n1","lastUsedAt":"2026-01-02T03:04:05.000Z","useCount":3}])";
  prefs->seed("halvyn.favorite_nodes", Json(R"(["a","b"])"));
  prefs->seed("halvyn.recent_nodes", Json(recents));
  storeSession(session("a1", std::nullopt));
  startSession();
  settleAll();
  ASSERT_FALSE(state()._authState.signedIn);
  EXPECT_EQ(state()._favoriteNodeIds, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(encodeRecentNodeUsages(state()._recentNodeUsages), recents);

  // The next star stores the whole list.
  runTask(shell->screen({}).nodes.onToggleFavorite("c"));
  settle();
  EXPECT_EQ(prefs->getString("halvyn.favorite_nodes"), R"(["a","b","c"])");
}

TEST_F(BootstrapTest, WithoutAStoredSessionAGuestGrantIsObtainedAndCached) {
  backend.on("POST", "*", "/api/v1/guest-access/authorize",
             FakeResponse::envelope(grant.signedAnswer()));
  backend.on("POST", "*", "/api/v1/guest-access/events",
             FakeResponse::envelope({{"accepted", true}}));
  startSession();
  ASSERT_TRUE(spinUntil([&] { return state()._guestAuthorization.has_value(); }));
  settleAll();

  EXPECT_FALSE(state()._authState.signedIn);
  EXPECT_EQ(state()._nodes.size(), 3u);
  EXPECT_EQ(state()._selectedNodeId, "jp-1");
  EXPECT_TRUE(state()._manifest);
  EXPECT_FALSE(state()._nodesLoading);
  EXPECT_TRUE(secrets.peek(GuestAccessCache::kKey).has_value());
  ASSERT_EQ(requestsTo("/guest-access/authorize").size(), 1u);
  EXPECT_EQ(requestsTo("/guest-access/authorize")[0].json()["local_cache_version"], 0);
  EXPECT_EQ(requestsTo("/guest-access/events").size(), 1u);  // the first launch
  // A guest's access is its grant's, never blocked.
  const auto access = shell->_subscriptionAccess();
  EXPECT_EQ(access.kind, SubscriptionAccessKind::available);
  EXPECT_EQ(access.totalBytes, 1073741824);
  EXPECT_EQ(access.remainingBytes, 1073741824 - 1024);

  // The next start within the grant's life sends no request.
  shell.reset();
  backend.clearLog();
  startSession();
  ASSERT_TRUE(spinUntil([&] { return state()._guestAuthorization.has_value(); }));
  settleAll();
  EXPECT_TRUE(requestsTo("/guest-access/authorize").empty());
}

TEST_F(BootstrapTest, GuestAccessThatCannotBeObtainedLeavesTheAccountPage) {
  secrets.seed(GuestAccessCache::kKey, "{}");
  backend.on("POST", "*", "/api/v1/guest-access/authorize",
             FakeResponse::apiError(503, "GUEST_UNAVAILABLE", "guest access unavailable"));
  startSession();
  settleAll();

  EXPECT_FALSE(state()._guestAuthorization.has_value());
  EXPECT_TRUE(state()._nodes.empty());
  EXPECT_FALSE(state()._nodesLoading);
  EXPECT_EQ(state()._page, MonoPageId::account);
  EXPECT_FALSE(secrets.peek(GuestAccessCache::kKey).has_value());
  ASSERT_EQ(logLines().size(), 1u);
  EXPECT_EQ(logLines()[0], "Warning Guest access unavailable: guest access unavailable");
  EXPECT_TRUE(ui.toasts.empty());
}

// The exit disposes the shell (or has already destroyed it) and closes the backend client under
// the first guest request: the start that loses its request leaves the stores alone, as those
// go with the app.
class GuestStartAtExitTest : public SessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(GuestStartAtExitTest, TheStartCutShortTouchesNoStore) {
  FakeResponse held = FakeResponse::envelope(grant.signedAnswer());
  held.hold = true;
  backend.on("POST", "*", "/api/v1/guest-access/authorize", held);
  startSession(/*settleAfter=*/false);
  ASSERT_TRUE(spinUntil([&] { return backend.heldCount() == 1; }));
  TaskTracker tasks = shell->tasks();
  secrets.log.clear();

  shell->dispose();
  if (GetParam()) shell.reset();
  api->close();
  runTask(tasks.idle());
  EXPECT_TRUE(secrets.log.empty()) << ::testing::PrintToString(secrets.log);
  backend.releaseHeld();
}

INSTANTIATE_TEST_SUITE_P(ShellDisposedOrGone, GuestStartAtExitTest, ::testing::Bool());

TEST_F(BootstrapTest, ValidationRunsEverySixtySecondsOnceAtATimeAndResetsRejectedSessions) {
  storeSession(session("a1", std::nullopt));
  validTokens = {"a1"};
  startSession();
  settleAll();
  ASSERT_TRUE(state()._authState.signedIn);
  // The account data of the start validated once; from now on validations wait.
  FakeResponse held = FakeResponse::envelope(Json::object());
  held.hold = true;
  backend.on("GET", "*", "/api/v1/me/session/current", held);
  backend.clearLog();

  clock.advance(Millis(60'000));
  shell->didChangeAppLifecycleState(AppLifecycleState::resumed);  // a second validation
  ASSERT_TRUE(spinUntil([&] { return backend.heldCount() == 1; }));
  drainEvents();
  EXPECT_EQ(requestsTo("/me/session/current").size(), 1u);
  backend.releaseHeld();
  settleAll();
  EXPECT_TRUE(state()._authState.signedIn);

  // The backend now rejects the session: the next tick resets it.
  backend.on("GET", "*", "/api/v1/me/session/current",
             FakeResponse::apiError(401, "AUTH_SESSION_REVOKED", "revoked"));
  clock.advance(Millis(60'000));
  ASSERT_TRUE(spinUntil([&] { return !state()._authState.signedIn; }));
  settleAll();
  EXPECT_EQ(state()._page, MonoPageId::account);
  EXPECT_FALSE(storedSession().has_value());
}

TEST_F(BootstrapTest, ASignInDuringTheRestoreWinsAndTheRestoreStopsSilently) {
  storeSession(session("a1", "r1"));
  validTokens = {"b1"};
  std::vector<std::shared_ptr<FakeExchange>> parked;
  backend.onHandler("GET", "*", "/api/v1/me/profile",
                    [&parked](const RecordedRequest& request, std::shared_ptr<FakeExchange> out) {
                      if (request.header("authorization") == "Bearer a1") {
                        parked.push_back(out);
                      } else {
                        out->respond(FakeResponse::envelope({{"id", 42}, {"email", "b@x.io"}}));
                      }
                    });
  backend.on("POST", "*", "/api/v1/auth/login",
             FakeResponse::envelope({{"access_token", "b1"}, {"refresh_token", "rb1"}}));
  startSession(/*settleAfter=*/false);
  ASSERT_TRUE(spinUntil([&] { return parked.size() == 1; }));
  runTask(shell->_login("b@x.io", "pw"));
  parked[0]->respond(FakeResponse::envelope({{"id", 42}, {"email", "ada@example.com"}}));
  settleAll();

  EXPECT_EQ(accessToken(), "b1");
  EXPECT_EQ(state()._authState.user->email, "b@x.io");
  EXPECT_EQ(storedSession()->accessToken, "b1");
  EXPECT_TRUE(requestsTo("/auth/refresh").empty());
}

TEST_F(BootstrapTest, AUserRefreshIntoBlockedAccessStopsTheProxyOnce) {
  storeSession(session("a1", "r1"));
  validTokens = {"a1"};
  startSession();
  settleAll();
  subscriptions["a1"] = expiredSubscription();

  EXPECT_EQ(runTask(shell->_refreshCurrentUser()).subscription.kind,
            SubscriptionAccessKind::expired);
  settleAll();
  EXPECT_EQ(shell->_subscriptionAccess().kind, SubscriptionAccessKind::expired);
  EXPECT_EQ(storedSession()->user->subscription.kind, SubscriptionAccessKind::expired);
  EXPECT_EQ(runtime->stops, 1);
  EXPECT_EQ(logLines().front(), "Warning Proxy stopped because subscription access is blocked");

  // Still blocked: nothing more to stop.
  runTask(shell->_refreshCurrentUser());
  settleAll();
  EXPECT_EQ(runtime->stops, 1);
}

TEST(OfflineControlFailureTest, TellsOutagesFromAnswersAboutTheAccount) {
  struct Case {
    std::exception_ptr failure;
    bool offline;
    const char* name;
  };
  auto api = [](const char* code) {
    return std::make_exception_ptr(HALVYNApiError(code, "m", "", 0));
  };
  const Case cases[] = {
      {api("503"), true, "503"},
      {api("404"), false, "404"},
      {api(" upstream_down "), true, "upstream"},
      {api("ACCESS_TIMEOUT"), false, "account word first"},
      {api("AUTH_401"), false, "unauthorised"},
      {api("SOMETHING_ELSE"), false, "other code"},
      {std::make_exception_ptr(std::runtime_error("Connection RESET by peer")), true, "reset"},
      {std::make_exception_ptr(HttpSocketError("Host not found", 0)), true, "socket"},
      {std::make_exception_ptr(std::runtime_error("invalid subscription response")), false,
       "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DesktopShell::_isOfflineControlFailure(c.failure), c.offline) << c.name;
  }
}

}  // namespace
}  // namespace halvyn::test
