#include "session_fixture.h"

namespace halvyn::test {
namespace {

// A signed-in shell whose session the backend has just confirmed with the token "a1".
class AuthorisedCallsTest : public SessionTest {
 protected:
  void SetUp() override {
    storeSession(session("a1", "r1"));
    validTokens = {"a1"};
    startSession();
    settleAll();
    ASSERT_EQ(accessToken(), "a1");
    backend.clearLog();
  }

  std::function<QCoro::Task<UserInfo>(std::string)> fetchUser() {
    return [api = api](std::string token) { return api->fetchCurrentUser(std::move(token)); };
  }
  std::function<QCoro::Task<void>(std::string)> validate() {
    return [api = api](std::string token) { return api->validateCurrentSession(std::move(token)); };
  }

  // Answers the session check for valid tokens; a token in `rejectOnce` is refused once.
  void serveSessionCheck() {
    backend.onHandler("GET", "*", "/api/v1/me/session/current",
                      [this](const RecordedRequest& request, std::shared_ptr<FakeExchange> out) {
                        const std::string token =
                            request.header("authorization").value_or("").substr(7);
                        if (rejectOnce.erase(token) || !validTokens.count(token)) {
                          out->respond(FakeResponse::apiError(401, "AUTH_401", "expired"));
                        } else {
                          out->respond(FakeResponse::envelope(Json::object()));
                        }
                      });
  }

  int requestsWithToken(const std::string& path, const std::string& token) const {
    int count = 0;
    for (const auto& request : requestsTo(path)) {
      if (request.header("authorization") == "Bearer " + token) ++count;
    }
    return count;
  }

  TaskTracker tasks;
  std::set<std::string> rejectOnce;
};

TEST_F(AuthorisedCallsTest, TwoExpiredCallsShareOneRefreshAndRetryOnceEach) {
  validTokens = {"a2"};
  answerRefresh("a2", "r2");
  auto one = startTracked(tasks, shell->_withFreshAuth<UserInfo>(fetchUser()));
  auto two = startTracked(tasks, shell->_withFreshAuth<UserInfo>(fetchUser()));
  ASSERT_TRUE(spinUntil([&] { return one->done && two->done; }));
  settleAll();

  EXPECT_EQ(one->error, "");
  EXPECT_EQ(two->error, "");
  EXPECT_EQ(requestsTo("/auth/refresh").size(), 1u);
  EXPECT_EQ(requestsWithToken("/me/profile", "a1"), 2);
  // The refresh's own user fetch, then one retry of each call.
  EXPECT_EQ(requestsWithToken("/me/profile", "a2"), 3);
  EXPECT_EQ(accessToken(), "a2");
  EXPECT_FALSE(state()._authRefreshInFlight.has_value());
  EXPECT_EQ(storedSession()->accessToken, "a2");
}

// The account's live rates renew an expired token like any other call instead of dropping out.
TEST_F(AuthorisedCallsTest, AccountLiveRatesRenewAnExpiredTokenAndAreShown) {
  validTokens = {"a2"};
  answerRefresh("a2", "r2");
  backend.onHandler("GET", "*", "/api/v1/client/live-traffic",
                    [this](const RecordedRequest& request, std::shared_ptr<FakeExchange> out) {
                      const std::string token =
                          request.header("authorization").value_or("").substr(7);
                      if (!validTokens.count(token)) {
                        out->respond(FakeResponse::apiError(401, "AUTH_401", "expired"));
                      } else {
                        out->respond(FakeResponse::envelope({{"down", 300}, {"up", 40}}));
                      }
                    });
  runtime->traffic = TrafficSnapshot{100, 50};
  auto& s = const_cast<DesktopShellState&>(state());
  s._connected = true;
  s._liveTrafficEnabled = true;
  s._windowVisible = true;
  shell->_startTrafficPolling();  // its first sample asks for the account's rates
  ASSERT_TRUE(spinUntil([&] { return requestsWithToken("/client/live-traffic", "a2") == 1; }));
  settleAll();

  EXPECT_EQ(requestsWithToken("/client/live-traffic", "a1"), 1);
  EXPECT_EQ(requestsWithToken("/client/live-traffic", "a2"), 1);
  ASSERT_TRUE(state()._accountTrafficSnapshot.has_value());
  EXPECT_EQ(state()._accountTrafficSnapshot->download, 300);
  ASSERT_TRUE(state()._trafficSnapshot.has_value());
  EXPECT_EQ(state()._trafficSnapshot->download, 400);
  EXPECT_EQ(state()._trafficSnapshot->upload, 90);
  EXPECT_FALSE(state()._accountLiveTrafficToken);
  shell->_stopTrafficPolling();
  s._connected = false;  // nothing ran to be stopped at the end
}

TEST_F(AuthorisedCallsTest, RejectedRefreshSignsOutToTheAccountPageAndFailsWithTheBackendsError) {
  validTokens.clear();
  backend.on("POST", "*", "/api/v1/auth/refresh",
             FakeResponse::apiError(401, "AUTH_REFRESH_EXPIRED", "refresh token expired"));
  const std::string error = taskError(shell->_withFreshAuth<UserInfo>(fetchUser()));
  settleAll();

  EXPECT_EQ(error, "refresh token expired");
  EXPECT_FALSE(state()._authState.signedIn);
  EXPECT_EQ(state()._page, MonoPageId::account);
  EXPECT_FALSE(storedSession().has_value());
  EXPECT_FALSE(state()._authRefreshInFlight.has_value());
}

TEST_F(AuthorisedCallsTest, ARefreshThatFailsOtherwiseKeepsTheSession) {
  validTokens.clear();
  backend.on("POST", "*", "/api/v1/auth/refresh",
             FakeResponse::apiError(503, "SERVICE_UNAVAILABLE", "try later"));
  EXPECT_EQ(taskError(shell->_withFreshAuth<UserInfo>(fetchUser())), "try later");
  settleAll();
  EXPECT_TRUE(state()._authState.signedIn);
  EXPECT_EQ(accessToken(), "a1");
}

TEST_F(AuthorisedCallsTest, AFailedCredentialWriteIsLoggedAndDoneByTheNextCall) {
  validTokens = {"a2"};
  answerRefresh("a2", "r2");
  secrets.failWrites("disk full");
  EXPECT_EQ(runTask(shell->_withFreshAuth<UserInfo>(fetchUser())).id, "42");
  settleAll();
  EXPECT_EQ(accessToken(), "a2");
  ASSERT_FALSE(logLines().empty());
  EXPECT_EQ(
      logLines().front(),
      "Error Session credentials could not be saved; retrying on the next request: disk full");
  ASSERT_TRUE(state()._pendingAuthCredentialSave.has_value());

  secrets.stopFailing();
  serveSessionCheck();
  runTask(shell->_withFreshAuth<void>(validate()));
  settleAll();
  EXPECT_FALSE(state()._pendingAuthCredentialSave.has_value());
  ASSERT_TRUE(storedSession().has_value());
  EXPECT_EQ(storedSession()->accessToken, "a2");
  EXPECT_EQ(storedSession()->refreshToken, "r2");
}

TEST_F(AuthorisedCallsTest, ASignOutWhileACallWaitsFailsTheCallAndChangesNothing) {
  FakeResponse held = FakeResponse::envelope(Json::object());
  held.hold = true;
  backend.on("GET", "*", "/api/v1/me/session/current", held);
  backend.on("POST", "*", "/api/v1/auth/logout", FakeResponse::envelope(Json::object()));
  auto call = startTracked(tasks, shell->_withFreshAuth<void>(validate()));
  ASSERT_TRUE(spinUntil([&] { return backend.heldCount() == 1; }));
  runTask(shell->_logout());
  backend.releaseHeld();
  ASSERT_TRUE(spinUntil([&] { return call->done; }));
  settleAll();

  EXPECT_EQ(call->error, "authentication session changed");
  EXPECT_FALSE(state()._authState.signedIn);
}

QCoro::Task<void> holdGate(MutationGate::Lease lease, DesktopShell* shell,
                           std::function<QCoro::Task<void>(std::string)> call, Shared<void> go,
                           std::shared_ptr<int> stopsSeen, FakeRuntime* runtime) {
  co_await go;
  auto calling = shell->_withFreshAuth<void>(std::move(call), lease);
  co_await std::move(calling);
  *stopsSeen = runtime->stops;
}

// A background load renews the expired token without a gate lease while a connect holds the
// gate. The renewed user's access is blocked, so the proxy must stop: that stop queues at the
// gate behind the connect, and the connect then meets an expired token itself. Nothing may wait
// in a circle: the refresh never waits for the gate, and the stop runs once the connect is done.
// When the connect joins a refresh still in flight, it lends its lease and the stop runs inside
// the connect.
TEST_F(AuthorisedCallsTest, ARefreshAndAConnectHoldingTheGateNeverWaitForEachOther) {
  for (const bool joinInFlight : {false, true}) {
    SCOPED_TRACE(joinInFlight ? "connect joins the refresh in flight" : "stop queued first");
    if (joinInFlight) {
      TearDown();
      runtime->stops = 0;
      storeSession(session("a1", "r1"));
      validTokens = {"a1"};
      startSession();
      settleAll();
      backend.clearLog();
    }
    validTokens = {"a2", "a3"};
    subscriptions["a2"] = expiredSubscription();
    subscriptions["a3"] = expiredSubscription();
    serveSessionCheck();
    std::vector<FakeResponse> renewals;
    for (const char* token : {"a2", "a3"}) {
      renewals.push_back(FakeResponse::envelope(
          {{"access_token", token}, {"user", {{"id", 42}, {"email", "ada@example.com"}}}}));
    }
    if (joinInFlight) renewals.front().hold = true;
    backend.onSequence("POST", "*", "/api/v1/auth/refresh", renewals);

    auto& gate = const_cast<DesktopShellState&>(state())._mutationGate;
    Shared<void> go;
    auto stopsSeen = std::make_shared<int>(-1);
    DesktopShell* target = shell.get();
    auto call = validate();
    FakeRuntime* runtimePort = runtime.get();
    auto connect = startTracked(tasks, gate.runExclusive([=](MutationGate::Lease lease) {
      return holdGate(lease, target, call, go, stopsSeen, runtimePort);
    }));
    drainEvents();

    auto load = startTracked(tasks, shell->_withFreshAuth<UserInfo>(fetchUser()));
    if (joinInFlight) {
      ASSERT_TRUE(spinUntil([&] { return backend.heldCount() == 1; }));
      go.setValue();
      // The connect's call meets the expired token and joins the refresh with its lease.
      ASSERT_TRUE(spinUntil([&] { return state()._authRefreshMutationLease.has_value(); }));
      backend.releaseHeld();
    } else {
      // The load's refresh ends although its stop waits behind the connect.
      ASSERT_TRUE(spinUntil([&] { return load->done; }));
      EXPECT_EQ(gate.pending(), 2);
      EXPECT_EQ(runtime->stops, 0);
      rejectOnce = {"a2"};
      go.setValue();
    }
    ASSERT_TRUE(spinUntil([&] { return connect->done && load->done; }));
    settleAll();

    EXPECT_EQ(connect->error, "");
    EXPECT_EQ(load->error, "");
    EXPECT_EQ(gate.pending(), 0);
    EXPECT_EQ(runtime->stops, 1);
    // Inside the connect when it lent its lease, after it otherwise.
    EXPECT_EQ(*stopsSeen, joinInFlight ? 1 : 0);
    EXPECT_EQ(requestsTo("/auth/refresh").size(), joinInFlight ? 1u : 2u);
    EXPECT_FALSE(state()._blockedStopIncomplete);
    EXPECT_EQ(shell->_subscriptionAccess().kind, SubscriptionAccessKind::expired);
    const auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Warning Proxy stopped because subscription access is blocked"),
              lines.end());
  }
}

}  // namespace
}  // namespace halvyn::test
