// Account data, notifications, share links, devices and the account's page hooks, against the
// real backend client and a loopback backend.
#include "session_fixture.h"

namespace halvyn::test {
namespace {

Json linkJson(std::int64_t id, const std::string& alias, const std::string& status = "active") {
  return {{"id", id},
          {"url", "https://sub.test/s/" + std::to_string(id)},
          {"share_alias", alias},
          {"active", true},
          {"status", status},
          {"trafficMode", "unlimited"},
          {"trafficLimitBytes", 0},
          {"used_bytes", 0}};
}

Json deviceJson(std::int64_t id, const std::string& deviceId, bool current) {
  return {{"id", id}, {"device_id", deviceId}, {"device_name", "PC"}, {"is_current", current}};
}

class AccountDataTest : public SessionTest {
 protected:
  AccountDataTest() {
    backend.on("GET", "*", "/api/v1/me/wallet",
               FakeResponse::envelope({{"balance", 12.5}, {"currency", "USD"}}));
    backend.on(
        "GET", "*", "/api/v1/me/invite",
        FakeResponse::envelope(
            {{"totalReferrals", 2}, {"totalRewards", 0}, {"invite_url", "https://x.test/i"}}));
    backend.on("GET", "*", "/api/v1/me/sessions",
               FakeResponse::envelope(
                   {{"deviceLimit", 3},
                    {"items", {deviceJson(1, "dev-me", true), deviceJson(2, "dev-b", false)}}}));
    backend.on("GET", "*", "/api/v1/me/messages",
               FakeResponse::envelope({{"unread", 1},
                                       {"items",
                                        {{{"id", 7}, {"title", "Hi"}, {"read", false}},
                                         {{"id", 8}, {"title", "Old"}, {"read", true}}}}}));
    backend.on("GET", "*", "/api/v1/me/subscription/links",
               FakeResponse::envelope({{"items", {linkJson(5, "Phone")}}}));
  }

  void startSignedIn(std::int64_t linkLimit = 3) {
    AuthSession s = session("a1", "r1");
    s.user.subscriptionLinkLimit = linkLimit;
    storeSession(s);
    validTokens = {"a1"};
    startSession();
    settleAll();
    ASSERT_EQ(accessToken(), "a1");
    // The profile answer knows no limit; the plan's limit is what the test says.
    mutableState()._authState.user->subscriptionLinkLimit = linkLimit;
  }
  DesktopShellState& mutableState() { return const_cast<DesktopShellState&>(state()); }
  bool logged(const std::string& prefix) const {
    for (const auto& line : logLines()) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  std::vector<std::string> toastTexts() const {
    std::vector<std::string> texts;
    for (const auto& toast : ui.toasts) texts.push_back(toast.message);
    return texts;
  }
  CallerContext page() const { return CallerContext(&pageObject); }

  QObject pageObject;
};

TEST_F(AccountDataTest, ASessionLoadsWalletInvitationsDevicesMessagesAndLinks) {
  startSignedIn();
  ASSERT_TRUE(state()._wallet);
  EXPECT_EQ(state()._wallet->currency, "USD");
  ASSERT_TRUE(state()._invite);
  EXPECT_EQ(state()._invite->totalReferrals, 2);
  ASSERT_TRUE(state()._deviceSessions);
  EXPECT_EQ(state()._deviceSessions->items.size(), 2u);
  ASSERT_TRUE(state()._messages);
  EXPECT_EQ(state()._messages->unreadCount, 1);
  ASSERT_EQ(state()._subscriptionLinks.size(), 1u);
  EXPECT_EQ(state()._subscriptionLinks[0].shareAlias, "Phone");
  EXPECT_FALSE(state()._plansLoading);
  // The title bar counts the unread messages.
  EXPECT_EQ(shell->screen(page()).topBar.unreadCount, 1);
  EXPECT_EQ(shell->screen(page()).overview.deviceSessions, state()._deviceSessions);
}

TEST_F(AccountDataTest, EachFailedLoadKeepsWhatItHadAndLogsItsText) {
  struct Case {
    const char* path;
    const char* log;
  };
  const std::vector<Case> cases = {{"/me/wallet", "Error Load wallet failed: "},
                                   {"/me/invite", "Error Load invite failed: "},
                                   {"/me/sessions", "Error Load device sessions failed: "},
                                   {"/me/messages", "Error Load notifications failed: "}};
  startSignedIn();
  for (const auto& c : cases) {
    const auto wallet = state()._wallet;
    const auto invite = state()._invite;
    const auto devices = state()._deviceSessions;
    const auto messages = *state()._messages;
    backend.on("GET", "*", std::string("/api/v1") + c.path,
               FakeResponse::apiError(500, "INTERNAL", "boom"));
    runTask(shell->_loadAccountData(accessToken()));
    runTask(shell->_loadMessages(accessToken()));
    EXPECT_TRUE(logged(c.log)) << c.path;
    EXPECT_EQ(state()._wallet, wallet) << c.path;
    EXPECT_EQ(state()._invite, invite) << c.path;
    EXPECT_EQ(state()._deviceSessions, devices) << c.path;
    EXPECT_EQ(*state()._messages, messages) << c.path;
  }
  EXPECT_TRUE(ui.toasts.empty());  // background loads never toast
}

TEST_F(AccountDataTest, AFailedWalletStillLoadsTheRestAndIsReportedWhenAsked) {
  startSignedIn();
  backend.on("GET", "*", "/api/v1/me/wallet", FakeResponse::apiError(500, "INTERNAL", "wallet"));
  backend.on(
      "GET", "*", "/api/v1/me/sessions",
      FakeResponse::envelope({{"deviceLimit", 3}, {"items", {deviceJson(1, "dev-me", true)}}}));
  backend.clearLog();
  EXPECT_NE(taskError(shell->_loadAccountData(accessToken(), true)), "<no exception>");
  EXPECT_EQ(requestsTo("/me/invite").size(), 1u);
  std::size_t deviceLoads = 0;
  for (const auto& request : requestsTo("/me/sessions")) deviceLoads += request.method == "GET";
  EXPECT_EQ(deviceLoads, 1u);
  EXPECT_EQ(state()._deviceSessions->items.size(), 1u);
}

TEST_F(AccountDataTest, ASignOutDuringTheWalletRequestWritesNothing) {
  startSignedIn();
  FakeResponse held = FakeResponse::envelope({{"balance", 99}, {"currency", "EUR"}});
  held.hold = true;
  backend.on("GET", "*", "/api/v1/me/wallet", held);
  backend.clearLog();
  TaskTracker tasks;
  auto load = startTracked(tasks, shell->_loadAccountData(accessToken()));
  ASSERT_TRUE(spinUntil([&] { return backend.heldCount() == 1; }));
  runTask(shell->_logout(false));
  const std::size_t lines = logLines().size();
  backend.releaseHeld();
  ASSERT_TRUE(spinUntil([&] { return load->done; }));
  EXPECT_FALSE(state()._wallet);
  EXPECT_TRUE(requestsTo("/me/invite").empty());
  EXPECT_EQ(logLines().size(), lines);
}

TEST_F(AccountDataTest, PlansEndLoadingOnEveryPath) {
  struct Case {
    const char* what;
    bool plansFail;
    bool methodsFail;
    bool methodsKnown;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"both load", false, false, true, nullptr},
      {"methods fail", false, true, true, "Error Load payment methods failed: "},
      {"plans fail", true, false, false, "Error Load plans failed: "},
  };
  for (const auto& c : cases) {
    backend.on("GET", "*", "/api/v1/shop/plans",
               c.plansFail ? FakeResponse::apiError(500, "INTERNAL", "plans")
                           : FakeResponse::envelope(
                                 {{"plans", Json::array({Json{{"id", 1},
                                                              {"name", "Pro"},
                                                              {"level", 1},
                                                              {"price_cents", 499},
                                                              {"currency", "USD"},
                                                              {"trafficMode", "limited"},
                                                              {"trafficLimitBytes", 1073741824},
                                                              {"durationDays", 30}}})}}));
    backend.on("GET", "*", "/api/v1/shop/payment-methods",
               c.methodsFail ? FakeResponse::apiError(500, "INTERNAL", "methods")
                             : FakeResponse::envelope({{"items", Json::array()}}));
    startSession();
    settleAll();
    EXPECT_FALSE(state()._plansLoading) << c.what;
    EXPECT_EQ(state()._plans.size(), c.plansFail ? 0u : 1u)
        << c.what << ::testing::PrintToString(logLines());
    EXPECT_EQ(state()._paymentMethods.has_value(), c.methodsKnown) << c.what;
    if (c.log) {
      EXPECT_TRUE(logged(c.log)) << c.what << ::testing::PrintToString(logLines());
    }
    if (c.plansFail) {
      EXPECT_NE(taskError(shell->_loadPlans(true)), "<no exception>") << c.what;
    }
  }
}

TEST_F(AccountDataTest, TheAnnouncementLoadsIsDismissedAndAFailureIsLoggedOnce) {
  backend.on("GET", "*", "/api/v1/portal-content",
             FakeResponse::envelope({{"announcement", "  Maintenance tonight  "}}));
  startSession();
  settleAll();
  EXPECT_EQ(state()._homepageAnnouncement, "Maintenance tonight");
  EXPECT_EQ(shell->screen(page()).overview.homepageAnnouncement, "Maintenance tonight");

  runTask(shell->_dismissHomepageAnnouncement());
  EXPECT_EQ(state()._homepageAnnouncement, "");
  // The same text (blanks aside) stays dismissed; showing the overview loads it again.
  shell->_showPage(MonoPageId::overview);
  settleAll();
  EXPECT_EQ(state()._homepageAnnouncement, "");
  EXPECT_EQ(requestsTo("/portal-content").size(), 2u);

  backend.on("GET", "*", "/api/v1/portal-content", FakeResponse::apiError(500, "INTERNAL", "x"));
  for (int i = 0; i < 3; ++i) runTask(shell->_loadHomepageAnnouncement());
  int failures = 0;
  for (const auto& line : logLines()) {
    if (line.rfind("Warning Homepage announcement load failed: ", 0) == 0) ++failures;
  }
  EXPECT_EQ(failures, 1);
}

TEST_F(AccountDataTest, MarkAllReadSendsOneRequestAndZeroesTheCount) {
  startSignedIn();
  backend.on("POST", "*", "/api/v1/me/messages/read", FakeResponse::envelope(nullptr));
  ui.onNotifications = [](std::shared_ptr<NotificationsDialogModel> dialog) {
    return dialog->markAllRead();
  };
  runTask(shell->_openNotifications(page()));
  ASSERT_EQ(ui.notifications.size(), 1u);
  const auto& dialog = *ui.notifications[0];
  ASSERT_EQ(requestsTo("/me/messages/read").size(), 1u);
  EXPECT_EQ(requestsTo("/me/messages/read")[0].json(), (Json{{"ids", Json::array()}}));
  EXPECT_EQ(state()._messages->unreadCount, 0);
  EXPECT_EQ(dialog.messages().unreadCount, 0);
  EXPECT_TRUE(dialog.messages().items[0].read);
  EXPECT_FALSE(dialog.canMarkAllRead());
  EXPECT_EQ(ui.toasts.back().message, "Notifications marked read");

  // A failure leaves the count and says so.
  mutableState()._messages = std::make_shared<const MessagesInfo>(MessagesInfo{1, {}});
  backend.on("POST", "*", "/api/v1/me/messages/read",
             FakeResponse::apiError(500, "INTERNAL", "down"));
  EXPECT_FALSE(runTask(shell->_markMessagesRead(page())));
  EXPECT_EQ(state()._messages->unreadCount, 1);
  EXPECT_EQ(ui.toasts.back().message, "Notification operation failed");
  EXPECT_TRUE(logged("Error Mark notifications read failed: "));
}

TEST_F(AccountDataTest, SignedOutAccountActionsShowTheAccountPageAndAWarning) {
  startSession();
  settleAll();
  SubscriptionLinkInfo link;
  link.id = 5;
  struct Case {
    const char* what;
    std::function<void()> run;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"notifications", [&] { runTask(shell->_openNotifications(page())); }, "Please sign in"},
      {"create link", [&] { runTask(shell->_createLink(page())); },
       "Please sign in to manage shared links"},
      {"QR code", [&] { runTask(shell->_showLinkQr(page(), link)); },
       "Please sign in to manage shared links"},
      {"device", [&] { runTask(shell->_revokeDeviceSession(page(), DeviceSessionInfo{})); },
       "Please sign in"},
      {"invite link", [&] { shell->_copyInviteLink(page()); }, "Please sign in"},
  };
  for (const auto& c : cases) {
    mutableState()._page = MonoPageId::overview;
    c.run();
    EXPECT_EQ(state()._page, MonoPageId::account) << c.what;
    EXPECT_EQ(ui.toasts.back(), (ShownToast{t("en", c.message), c.message, "warning"})) << c.what;
  }
  EXPECT_TRUE(ui.notifications.empty());
  EXPECT_TRUE(ui.qrDialogs.empty());
}

TEST_F(AccountDataTest, ShareLinkActionsSendOneRequestAndUpdateTheList) {
  startSignedIn();
  SubscriptionLinkInfo held = state()._subscriptionLinks.at(0);
  const std::string path = "/api/v1/me/subscription/links/5";
  backend.on("POST", "*", "/api/v1/me/subscription/links",
             FakeResponse::envelope(linkJson(6, "Tablet")));
  backend.on("POST", "*", path, FakeResponse::envelope(linkJson(5, "Phone", "disabled")));
  backend.on("DELETE", "*", path, FakeResponse::envelope(nullptr));

  struct Case {
    const char* what;
    std::function<void()> run;
    std::vector<std::pair<std::string, std::string>> requests;  // method and path, in order
    std::string toast;
    std::size_t links;
  };
  SubscriptionLinkUpdateInput limits{"Tablet", "2026-06-01 10:00", 2, "GB", true, true};
  const std::vector<Case> cases = {
      {"create with an alias only",
       [&] {
         ui.shareLinkEdit = SubscriptionLinkUpdateInput{"Tablet", "", 0, "GB", false, false};
         runTask(shell->_createLink(page()));
       },
       {{"POST", "/api/v1/me/subscription/links"}},
       "Share link created: Tablet",
       2},
      {"create with limits",
       [&] {
         backend.on("POST", "*", "/api/v1/me/subscription/links/6",
                    FakeResponse::envelope(linkJson(6, "Tablet 2")));
         ui.shareLinkEdit = limits;
         runTask(shell->_createLink(page()));
       },
       {{"POST", "/api/v1/me/subscription/links"}, {"POST", "/api/v1/me/subscription/links/6"}},
       "Share link created: Tablet 2",
       3},
      {"limit reached",
       [&] { runTask(shell->_createLink(page())); },
       {},
       "Current plan share link limit reached",
       3},
      {"cancelled edit",
       [&] {
         ui.shareLinkEdit.reset();
         runTask(shell->_editLink(page(), held));
       },
       {},
       "Current plan share link limit reached",
       3},
      {"edit reloads the list",
       [&] {
         ui.shareLinkEdit = limits;
         runTask(shell->_editLink(page(), held));
       },
       {{"POST", path}, {"GET", "/api/v1/me/subscription/links"}},
       "Share link updated",
       1},
      {"toggle",
       [&] { runTask(shell->_toggleLink(page(), held)); },
       {{"POST", path}},
       "Share link disabled",
       1},
      {"reset cancelled",
       [&] {
         ui.confirmReset = false;
         runTask(shell->_resetLink(page(), held));
       },
       {},
       "Share link disabled",
       1},
      {"reset",
       [&] {
         ui.confirmReset = true;
         runTask(shell->_resetLink(page(), held));
       },
       {{"POST", path}},
       "Share link reset",
       1},
      {"delete",
       [&] { runTask(shell->_deleteLink(page(), held)); },
       {{"DELETE", path}},
       "Share link deleted",
       0},
  };
  for (const auto& c : cases) {
    backend.clearLog();
    c.run();
    settleAll();
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& request : backend.requestsTo("api.a.test")) {
      if (request.path.find("/subscription/links") != std::string::npos) {
        sent.emplace_back(request.method, request.path);
      }
    }
    EXPECT_EQ(sent, c.requests) << c.what;
    EXPECT_EQ(ui.toasts.back().message, c.toast) << c.what;
    EXPECT_EQ(state()._subscriptionLinks.size(), c.links) << c.what;
  }
  EXPECT_EQ(ui.shareLinkEditors.at(0).title, "Create share link");
  EXPECT_EQ(ui.shareLinkEditors.at(2).confirmLabel, "Save");
  EXPECT_EQ(ui.resetConfirmations, (std::vector<std::string>{"Phone", "Phone"}));
}

TEST_F(AccountDataTest, AFailedShareLinkRequestToastsItsShortTextAndKeepsTheList) {
  startSignedIn();
  backend.on("DELETE", "*", "/api/v1/me/subscription/links/5",
             FakeResponse::apiError(500, "INTERNAL", "gone wrong"));
  runTask(shell->_deleteLink(page(), state()._subscriptionLinks.at(0)));
  EXPECT_EQ(state()._subscriptionLinks.size(), 1u);
  EXPECT_EQ(ui.toasts.back().tone, "error");
  EXPECT_EQ(ui.toasts.back().message.rfind("Share link operation failed: ", 0), 0u);
  EXPECT_TRUE(logged("Error Share link delete failed: "));
}

TEST_F(AccountDataTest, TheQrDialogCopiesTheLinkAndWarnsForAnInvalidOne) {
  startSignedIn();
  SubscriptionLinkInfo link = state()._subscriptionLinks.at(0);
  link.status = "disabled";
  runTask(shell->_showLinkQr(page(), link));
  ASSERT_EQ(ui.qrDialogs.size(), 1u);
  EXPECT_EQ(ui.qrDialogs[0].title, "Phone");
  EXPECT_FALSE(ui.qrDialogs[0].valid);
  ui.qrDialogs[0].onCopy();
  EXPECT_EQ(ui.clipboard.back(), "https://sub.test/s/5");
  EXPECT_EQ(ui.toasts.back().message, "Share link copied");
}

TEST_F(AccountDataTest, SigningAnotherDeviceOutReloadsTheDevices) {
  startSignedIn();
  backend.on("POST", "*", "/api/v1/me/sessions", FakeResponse::envelope(nullptr));
  backend.clearLog();
  backend.on(
      "GET", "*", "/api/v1/me/sessions",
      FakeResponse::envelope({{"deviceLimit", 3}, {"items", {deviceJson(1, "dev-me", true)}}}));
  DeviceSessionInfo other = state()._deviceSessions->items.at(1);
  runTask(shell->_revokeDeviceSession(page(), other));
  std::vector<RecordedRequest> posts;
  for (const auto& request : requestsTo("/me/sessions")) {
    if (request.method == "POST") posts.push_back(request);
  }
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].json(), (Json{{"device_id", "dev-b"}}));
  EXPECT_EQ(state()._deviceSessions->items.size(), 1u);
  EXPECT_EQ(ui.toasts.back().message, "Device signed out");
  EXPECT_TRUE(state()._authState.signedIn);

  // This app's own device signs the app out.
  runTask(shell->_revokeDeviceSession(page(), state()._deviceSessions->items.at(0)));
  settleAll();
  EXPECT_FALSE(state()._authState.signedIn);
  EXPECT_EQ(ui.toasts.back().message, "Device signed out");
}

TEST_F(AccountDataTest, InviteCopiesAndTheirRefusals) {
  startSignedIn();
  runTask(shell->_copyInviteCode(page(), " -- "));
  runTask(shell->_copyInviteCode(page(), "  "));
  EXPECT_TRUE(ui.clipboard.empty());
  runTask(shell->_copyInviteCode(page(), " ABC "));
  shell->_copyInviteLink(page());
  EXPECT_EQ(ui.clipboard, (std::vector<std::string>{"ABC", "https://x.test/i"}));
  EXPECT_EQ(toastTexts(), (std::vector<std::string>{"Invite code copied", "Invite link copied"}));
  mutableState()._invite.reset();
  shell->_copyInviteLink(page());
  EXPECT_EQ(ui.toasts.back(), (ShownToast{"No invite link", "No invite link", "warning"}));
}

TEST_F(AccountDataTest, CardRefreshesReplaceTheirDataOrToastRefreshFailed) {
  startSignedIn();
  backend.on("GET", "*", "/api/v1/me/invite",
             FakeResponse::envelope({{"totalReferrals", 9}, {"totalRewards", 0}}));
  runTask(shell->_refreshInviteCard());
  EXPECT_EQ(state()._invite->totalReferrals, 9);
  backend.on("GET", "*", "/api/v1/me/subscription/links",
             FakeResponse::apiError(500, "INTERNAL", "x"));
  runTask(shell->_refreshSharingCard());
  EXPECT_EQ(state()._subscriptionLinks.size(), 1u);
  EXPECT_EQ(ui.toasts.back(), (ShownToast{"Refresh failed", "Refresh failed", "error"}));
  EXPECT_TRUE(logged("Error Refresh share links failed: "));
}

TEST_F(AccountDataTest, TheGuestsEntryToTheAccountPageIsReportedOnce) {
  backend.on("POST", "*", "/api/v1/guest-access/authorize",
             FakeResponse::envelope(grant.signedAnswer()));
  backend.on("POST", "*", "/api/v1/guest-access/events", FakeResponse::envelope(nullptr));
  startSession();
  ASSERT_TRUE(spinUntil([&] { return state()._guestAuthorization.has_value(); }));
  settleAll();
  backend.clearLog();
  shell->_showPage(MonoPageId::account);
  shell->_showPage(MonoPageId::account);
  settleAll();
  const auto events = requestsTo("/guest-access/events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].body.find("windows-account-page"), std::string::npos);

  // The page's registration start names its method.
  shell->screen(page()).account.onRegistrationStarted();
  settleAll();
  ASSERT_EQ(requestsTo("/guest-access/events").size(), 2u);
  EXPECT_NE(requestsTo("/guest-access/events")[1].body.find("\"registration_method\""),
            std::string::npos);
}

TEST_F(AccountDataTest, TheAccessToastOffersThePlansPage) {
  subscriptions["a1"] = expiredSubscription();
  startSignedIn();
  mutableState()._restoredAccessUnverified = false;
  shell->screen(page()).test.onAccessProblem();
  ASSERT_FALSE(ui.toastActions.empty());
  EXPECT_EQ(ui.toastActions.back().label, "Purchase a plan now");
  ui.toastActions.back().onAction();
  EXPECT_EQ(state()._page, MonoPageId::package);
}

}  // namespace
}  // namespace halvyn::test
