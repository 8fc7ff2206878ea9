#include "session_fixture.h"

namespace halvyn::test {
namespace {

class GuestAccessTest : public SessionTest {
 protected:
  void SetUp() override {
    backend.on("POST", "*", "/api/v1/guest-access/events",
               FakeResponse::envelope({{"accepted", true}}));
  }

  // Signs a grant whose capability ends `capabilitySeconds` from now.
  void issue(std::int64_t meteringSeconds, std::int64_t capabilitySeconds) {
    const std::int64_t now = clock.nowMs() / 1000;
    for (Json* part : {&grant.answer, &grant.claims}) {
      (*part)["metering_interval_seconds"] = meteringSeconds;
    }
    grant.answer["capability_expires_at"] = now + capabilitySeconds;
    grant.claims["exp"] = now + capabilitySeconds;
    grant.claims["iat"] = now;
    backend.on("POST", "*", "/api/v1/guest-access/authorize",
               FakeResponse::envelope(grant.signedAnswer()));
  }

  void startGuest() {
    startSession();
    ASSERT_TRUE(spinUntil([&] { return state()._guestAuthorization.has_value(); }));
    settleAll();
  }

  std::size_t grantRequests() const { return requestsTo("/guest-access/authorize").size(); }

  // Advances the virtual clock and lets the work it starts reach the backend and back. A request
  // started during the advance must not be caught by it: its time-outs run on the same clock.
  void advance(Millis by) {
    clock.advance(by);
    settleAll();
  }
};

TEST_F(GuestAccessTest, TheGrantIsRenewedOnceAMeteringIntervalAndBeforeItsCapabilityEnds) {
  struct Case {
    std::int64_t metering;
    std::int64_t capability;
    std::int64_t renewAfter;
  };
  for (const Case& c : {Case{45, 300, 45}, Case{60, 45, 35}, Case{60, 5, 1}}) {
    SCOPED_TRACE(c.capability);
    issue(c.metering, c.capability);
    startGuest();
    ASSERT_EQ(grantRequests(), 1u);
    if (c.renewAfter > 1) advance(Millis((c.renewAfter - 1) * 1000));
    EXPECT_EQ(grantRequests(), 1u);
    advance(Millis(1000));
    EXPECT_EQ(grantRequests(), 2u);
    // The renewal sends the configuration version of the grant held.
    EXPECT_EQ(requestsTo("/guest-access/authorize").back().json()["local_cache_version"], 7);
    shell.reset();
    backend.clearLog();
    runTask(guestCache->clear());
  }
}

TEST_F(GuestAccessTest, AFailedRenewalEndsGuestAccessAndStopsTheProxy) {
  issue(45, 300);
  startGuest();
  const_cast<DesktopShellState&>(state())._connected = true;
  backend.on("POST", "*", "/api/v1/guest-access/authorize",
             FakeResponse::apiError(503, "GUEST_UNAVAILABLE", "guest access unavailable"));
  advance(Millis(45'000));

  EXPECT_FALSE(state()._guestAuthorization.has_value());
  EXPECT_FALSE(state()._connected);
  EXPECT_EQ(runtime->stops, 1);
  EXPECT_EQ(systemSettings->proxyCalls.back(), std::make_pair(false, 20260));
  EXPECT_TRUE(state()._nodes.empty());
  EXPECT_FALSE(state()._manifest);
  EXPECT_EQ(state()._page, MonoPageId::account);
  EXPECT_FALSE(secrets.peek(GuestAccessCache::kKey).has_value());
  EXPECT_EQ(logLines().front(), "Warning Guest access stopped: guest access unavailable");
  const auto warnings = std::count_if(ui.toasts.begin(), ui.toasts.end(), [](const auto& toast) {
    return toast.message == "Guest access is unavailable. Please sign in.";
  });
  EXPECT_EQ(warnings, 1);

  // Nothing comes back on its own.
  advance(Millis(120'000));
  EXPECT_FALSE(state()._guestAuthorization.has_value());
}

TEST_F(GuestAccessTest, TheGuestNoticeShowsOnceADay) {
  ScopedTimeZone zone("UTC");
  issue(45, 300);
  startGuest();
  advance(Millis(5000));
  ASSERT_EQ(ui.toasts.size(), 1u);
  EXPECT_EQ(ui.toasts[0].key, "guest-access-2026-01-01");
  EXPECT_EQ(ui.toasts[0].tone, "info");
  EXPECT_TRUE(ui.toasts[0].message.starts_with(
      "Guest access is active until 2026-01-02 00:00:00.000. Traffic limit: "))
      << ui.toasts[0].message;
  EXPECT_TRUE(ui.toasts[0].message.ends_with("/s.")) << ui.toasts[0].message;
  EXPECT_EQ(prefs->getString("halvyn.guest.toast_day"), "2026-01-01");

  // The renewal adopts another grant the same day: no second notice. (The clock stops at the
  // renewal: the request's own time budget runs on it too.)
  advance(Millis(40'000));
  ASSERT_EQ(grantRequests(), 2u);
  advance(Millis(5000));
  EXPECT_EQ(ui.toasts.size(), 1u) << ui.toasts.back();
}

TEST_F(GuestAccessTest, AGuestHasNoTokenForAccountCalls) {
  issue(45, 300);
  startGuest();
  backend.clearLog();
  EXPECT_EQ(taskError(shell->_withFreshAuth<void>([api = api](std::string token) {
              return api->validateCurrentSession(std::move(token));
            })),
            "missing bearer token");
  EXPECT_TRUE(backend.requests().empty());
}

}  // namespace
}  // namespace halvyn::test
