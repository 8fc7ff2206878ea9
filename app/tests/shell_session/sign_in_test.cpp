/*
 * Runs the shell's sign-in, sign-out, account deletion and password change against the fake
 * backend, and compares the state in memory with the stored session, the requests sent and the
 * log. Where two operations must overlap, a test holds one backend answer, runs the other
 * operation to its end and then releases the first. That order shows that a late answer cannot
 * replace the newer session. Connection state is set directly, so no proxy has to run for a test
 * to see it stopped.
 */
#include "models/account_deletion.h"
#include "session_fixture.h"

namespace halvyn::test {
namespace {

// Carries no user, so the shell has to fetch one: a test also puts the access token in
// validTokens. The refresh token is derived from it, "b1" giving "r-b1".
Json loginAnswer(const std::string& access) {
  return {{"access_token", access}, {"refresh_token", "r-" + access}};
}

// A failed ASSERT in a start helper leaves only the helper; the test itself goes on with the
// failure recorded.
class SignInTest : public SessionTest {
 protected:
  // A start without a stored session and without guest access.
  void startSignedOut() {
    startSession();
    settleAll();
    ASSERT_FALSE(state()._authState.signedIn);
  }
  // The session is stored before the start so that it is restored, and a1 is valid so that it is
  // confirmed without a renewal.
  void startSignedIn() {
    storeSession(session("a1", "r1"));
    validTokens = {"a1"};
    startSession();
    settleAll();
    ASSERT_EQ(accessToken(), "a1");
  }
  // Lets a test put the shell into a state, such as connected, without the steps that lead there.
  // Nothing the shell does on such a change runs.
  DesktopShellState& mutableState() { return const_cast<DesktopShellState&>(state()); }

  // Destroyed before the base fixture takes the shell down, so the tests wait for a tracked task's
  // done before they end.
  TaskTracker tasks;
};

TEST_F(SignInTest, LoginAdoptsStoresAndShowsTheOverview) {
  startSignedOut();
  backend.on("POST", "*", "/api/v1/auth/login", FakeResponse::envelope(loginAnswer("b1")));
  validTokens = {"b1"};
  // An account of spaces alone counts as empty. Both cases fail before a request is sent, as the
  // empty request list below shows.
  for (const auto& [account, password] :
       std::vector<std::pair<std::string, std::string>>{{"  ", "pw"}, {"ada@example.com", ""}}) {
    EXPECT_EQ(taskError(shell->_login(account, password)), "Please enter account and password");
  }
  EXPECT_TRUE(requestsTo("/auth/login").empty());

  // The account is trimmed, but the password goes out with its spaces, since they can be part of
  // it.
  runTask(shell->_login(" ada@example.com ", " pw "));
  settleAll();
  EXPECT_EQ(requestsTo("/auth/login")[0].json()["email"], "ada@example.com");
  EXPECT_EQ(requestsTo("/auth/login")[0].json()["password"], " pw ");
  EXPECT_EQ(accessToken(), "b1");
  EXPECT_EQ(state()._page, MonoPageId::overview);
  EXPECT_TRUE(state()._awaitingInitialNodeChoice);
  EXPECT_EQ(storedSession()->accessToken, "b1");
  // The log lists the newest line first, so front() is the latest entry.
  EXPECT_EQ(logLines().front(), "Info Signed in");
}

TEST_F(SignInTest, OnlyTheLaterOfTwoQuickSignInsIsAdopted) {
  startSignedOut();
  FakeResponse first = FakeResponse::envelope(loginAnswer("b1"));
  first.hold = true;
  // The first login gets the held b1 answer and the second gets b2 at once.
  backend.onSequence("POST", "*", "/api/v1/auth/login",
                     {first, FakeResponse::envelope(loginAnswer("b2"))});
  // Both tokens are valid, so b1 can lose only for being the earlier sign-in, not for being
  // rejected.
  validTokens = {"b1", "b2"};
  auto earlier = startTracked(tasks, shell->_login("ada@example.com", "pw"));
  // The first request must have taken the held answer before the second login starts, or the two
  // could swap answers.
  ASSERT_TRUE(spinUntil([&] { return backend.heldCount() == 1; }));
  runTask(shell->_login("ada@example.com", "pw"));
  // Released only after b2 is adopted, so the b1 answer arrives late.
  backend.releaseHeld();
  ASSERT_TRUE(spinUntil([&] { return earlier->done; }));
  settleAll();

  EXPECT_EQ(earlier->error, "authentication session changed");
  EXPECT_EQ(accessToken(), "b2");
  EXPECT_EQ(storedSession()->accessToken, "b2");
}

TEST_F(SignInTest, SignInOverAGuestEndsTheGuestConnection) {
  backend.on("POST", "*", "/api/v1/guest-access/authorize",
             FakeResponse::envelope(grant.signedAnswer()));
  startSession();
  ASSERT_TRUE(spinUntil([&] { return state()._guestAuthorization.has_value(); }));
  settleAll();
  // Marks the guest as connected, so that the sign-in has a connection to end.
  mutableState()._connected = true;
  backend.on("POST", "*", "/api/v1/auth/login", FakeResponse::envelope(loginAnswer("b1")));
  validTokens = {"b1"};

  runTask(shell->_login("ada@example.com", "pw"));
  settleAll();
  EXPECT_FALSE(state()._guestAuthorization.has_value());
  EXPECT_FALSE(state()._connected);
  EXPECT_EQ(runtime->stops, 1);
  EXPECT_EQ(systemSettings->proxyCalls.back(), std::make_pair(false, 20260));
  EXPECT_FALSE(secrets.peek(GuestAccessCache::kKey).has_value());
  EXPECT_EQ(state()._page, MonoPageId::overview);
  EXPECT_EQ(accessToken(), "b1");
}

TEST_F(SignInTest, ASignInDuringARefreshDropsTheRefreshAndItsLease) {
  startSignedIn();
  // The restored a1 stops being valid, so the next user fetch gets AUTH_401 and needs a renewal,
  // which is held below.
  validTokens = {"b1"};
  FakeResponse renewal = FakeResponse::envelope(
      {{"access_token", "a2"}, {"user", {{"id", 42}, {"email", "ada@example.com"}}}});
  renewal.hold = true;
  backend.on("POST", "*", "/api/v1/auth/refresh", renewal);
  backend.on("POST", "*", "/api/v1/auth/login", FakeResponse::envelope(loginAnswer("b1")));

  auto& gate = mutableState()._mutationGate;
  auto api = this->api;
  DesktopShell* target = shell.get();
  // Stands for an operation that already holds the mutation gate when its token turns out to be
  // expired. It passes its lease on, and the refresh records that lease in the state.
  auto connect = startTracked(tasks, gate.runExclusive([api, target](MutationGate::Lease lease) {
    return target->_withFreshAuth<UserInfo>(
        [api](std::string token) { return api->fetchCurrentUser(std::move(token)); }, lease);
  }));
  ASSERT_TRUE(spinUntil([&] { return backend.heldCount() == 1; }));
  EXPECT_TRUE(state()._authRefreshMutationLease.has_value());

  // This login ends while the renewal is still held, so it does not wait for it. The refresh and
  // its lease are gone from the state before the late a2 answer is released.
  runTask(shell->_login("ada@example.com", "pw"));
  EXPECT_FALSE(state()._authRefreshInFlight.has_value());
  EXPECT_FALSE(state()._authRefreshMutationLease.has_value());
  backend.releaseHeld();
  ASSERT_TRUE(spinUntil([&] { return connect->done; }));
  settleAll();

  // The dropped refresh ends unseen: its caller fails and the new session stays.
  EXPECT_EQ(connect->error, "authentication session changed");
  EXPECT_EQ(accessToken(), "b1");
  EXPECT_EQ(storedSession()->accessToken, "b1");
}

TEST_F(SignInTest, SignOutResetsTheAccountStopsTheProxyAndTellsTheServer) {
  startSignedIn();
  backend.on("POST", "*", "/api/v1/auth/logout", FakeResponse::envelope(Json::object()));
  mutableState()._connected = true;
  mutableState()._favoriteNodeIds = {"jp-1"};
  // An ordinary sign-out stays on the page the user was on, unlike a rejected session, which leads
  // to the account page.
  shell->_showPage(MonoPageId::nodes);

  runTask(shell->_logout());
  // Waits for the request itself rather than relying on it having arrived by the time _logout
  // returns.
  ASSERT_TRUE(spinUntil([&] { return requestsTo("/auth/logout").size() == 1; }));
  settleAll();
  // The request still carries the token of the session being ended.
  EXPECT_EQ(requestsTo("/auth/logout")[0].header("authorization"), "Bearer a1");
  EXPECT_FALSE(state()._authState.signedIn);
  EXPECT_FALSE(state()._connected);
  EXPECT_EQ(runtime->stops, 1);
  EXPECT_EQ(systemSettings->proxyCalls.back(), std::make_pair(false, 20260));
  EXPECT_EQ(state()._page, MonoPageId::nodes);
  EXPECT_EQ(state()._favoriteNodeIds, std::vector<std::string>{"jp-1"});
  EXPECT_FALSE(storedSession().has_value());
  EXPECT_FALSE(state()._sessionEndCleanupIncomplete);
  EXPECT_EQ(logLines().front(), "Info Sign out");
  EXPECT_TRUE(requestsTo("/guest-access/authorize").empty());
}

// A system proxy the runner would not turn off is never a clean sign-out: it is reported and
// tried again until the runner takes it.
TEST_F(SignInTest, ARefusedProxyOffAtSignOutIsMarkedAndRetried) {
  startSignedIn();
  // From here the runner refuses each proxy change until the answer is set back to true.
  systemSettings->proxyAnswer = false;
  runTask(shell->_logout(false));
  settleAll();
  EXPECT_TRUE(state()._sessionEndCleanupIncomplete);
  const auto lines = logLines();
  // Searched for rather than read from the front, as other lines may follow it.
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "Error System proxy cleanup on sign out was rejected"),
      lines.end());

  // Still refused at the next validation tick: still marked.
  clock.advance(Millis(60'000));
  settleAll();
  EXPECT_TRUE(state()._sessionEndCleanupIncomplete);
  // Counted after the refused retry, so that the successful one can be shown to take exactly one
  // more call.
  const auto calls = systemSettings->proxyCalls.size();
  EXPECT_GE(calls, 2u);

  systemSettings->proxyAnswer = true;
  clock.advance(Millis(60'000));
  settleAll();
  EXPECT_FALSE(state()._sessionEndCleanupIncomplete);
  EXPECT_EQ(systemSettings->proxyCalls.size(), calls + 1);
  EXPECT_EQ(logLines().front(), "Info Sign-out clean-up completed");
}

TEST_F(SignInTest, AccountDeletionChecksItsInputThenSignsOutWithoutTellingTheServer) {
  // With nobody signed in, deletion fails with the general message even though both inputs are
  // filled in.
  EXPECT_EQ(taskError(SessionTest::startSession()._deleteAccount("pw", "DELETE")),
            "The account could not be deleted. Try again later or contact support.");
  settleAll();
  // The signed-out shell has to go before a session is stored and a second one starts.
  shell.reset();
  startSignedIn();
  const std::pair<const char*, const char*> refused[] = {
      {"", "DELETE"},
      {"pw", "delete"},
  };
  EXPECT_EQ(taskError(shell->_deleteAccount(refused[0].first, refused[0].second)),
            "The current password is incorrect.");
  // Case matters, but spaces around the word do not: " DELETE " is accepted below.
  EXPECT_EQ(taskError(shell->_deleteAccount(refused[1].first, refused[1].second)),
            "Type DELETE exactly to confirm deletion.");
  EXPECT_TRUE(requestsTo("/me/account/delete").empty());

  // A wrong password found by the server shows the same text as an empty one, while the log keeps
  // the server's own message.
  backend.on("POST", "*", "/api/v1/me/account/delete",
             FakeResponse::apiError(400, "ME_CURRENT_PASSWORD_INVALID", "wrong password"));
  EXPECT_EQ(taskError(shell->_deleteAccount("pw", " DELETE ")),
            "The current password is incorrect.");
  EXPECT_EQ(logLines().front(), "Warning Account deletion failed: wrong password");

  backend.on("POST", "*", "/api/v1/me/account/delete", FakeResponse::envelope(Json::object()));
  // Stored first, so that the empty value at the end shows the deletion cleared it.
  runTask(authStorage->saveLastLoginAccount("ada@example.com"));
  runTask(shell->_deleteAccount("pw", " DELETE "));
  settleAll();
  // The refused attempt is in the list as well, so the last request is the one that succeeded.
  EXPECT_EQ(requestsTo("/me/account/delete").back().header("authorization"), "Bearer a1");
  EXPECT_FALSE(state()._authState.signedIn);
  EXPECT_TRUE(requestsTo("/auth/logout").empty());
  const auto lines = logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Info Account deleted"), lines.end());
  // The sign-in card offers the deleted account's address no more.
  EXPECT_EQ(runTask(authStorage->loadLastLoginAccount()), "");
}

TEST_F(SignInTest, AccountActionsOfASignedOutUserLeadToTheAccountPage) {
  startSignedOut();
  // Leaves the account page first, so that the move back to it can be seen.
  shell->_showPage(MonoPageId::overview);
  EXPECT_FALSE(shell->_requireLogin(CallerContext(shell.get()), "Please sign in first"));
  EXPECT_EQ(state()._page, MonoPageId::account);
  EXPECT_EQ(logLines().front(), "Warning Please sign in first");
  ASSERT_FALSE(ui.toasts.empty());
  EXPECT_EQ(ui.toasts.back().tone, "warning");
  // A guest has no token for account calls.
  EXPECT_EQ(taskError(shell->_changePassword("old", "new")), "authentication session changed");
  settleAll();  // the overview's announcement load ends before the shell goes
}

// Keeps the addresses instead of opening a browser. With refuse set it throws before recording, as
// a machine without a browser would fail.
class RecordingLauncher final : public BrowserLauncher {
 public:
  void open(const std::string& address) override {
    if (refuse) throw BrowserLaunchError("no browser");
    opened.push_back(address);
  }
  std::vector<std::string> opened;
  bool refuse = false;
};

TEST_F(SignInTest, TheAccountDeletionPageOpensInTheBrowserOrIsLogged) {
  RecordingLauncher launcher;
  // Has to be set before the start, which copies it into the shell's configuration.
  links = std::make_shared<HALVYNLinks>(ApiEndpoints(), &launcher);
  startSignedOut();
  shell->_openAccountDeletionInfo(CallerContext(shell.get()));
  ASSERT_EQ(launcher.opened.size(), 1u);
  EXPECT_TRUE(launcher.opened[0].ends_with("/delete-account/")) << launcher.opened[0];

  // The links hold a pointer to this launcher, so the running shell meets the refusal without a
  // restart. The failure ends as a warning in the log and does not reach the caller.
  launcher.refuse = true;
  shell->_openAccountDeletionInfo(CallerContext(shell.get()));
  EXPECT_EQ(logLines().front(), "Warning Open account deletion info failed: no browser");
}

TEST_F(SignInTest, PasswordChangeGoesWithTheTokenAndIsLogged) {
  startSignedIn();
  // An empty object is enough: the change needs no data back.
  backend.on("POST", "*", "/api/v1/me/security/password", FakeResponse::envelope(Json::object()));
  runTask(shell->_changePassword("old", "new"));
  EXPECT_EQ(requestsTo("/me/security/password")[0].json()["new_password"], "new");
  EXPECT_EQ(logLines().front(), "Info Account password changed");
}

}  // namespace
}  // namespace halvyn::test
