// The account's routing rules at a start from a stored sign-in: the cached rules show at once and
// the backend's rules replace them, whatever revision the cache was left at.
#include "services/local_stores/routing_rules_cache.h"
#include "session_fixture.h"

namespace halvyn::test {
namespace {

class RestoredRoutingTest : public SessionTest {
 protected:
  // Moves the virtual clock a second at a time and lets the work each second starts reach the
  // backend and back, so that no request's time-out falls inside the same move.
  void advanceSettled(Millis by) {
    for (Millis step(0); step < by; step += Millis(1'000)) {
      clock.advance(Millis(1'000));
      settleAll();
    }
  }
};

AccountRoutingSnapshot restoredRules(std::int64_t revision, const std::string& domain) {
  AccountRoutingSnapshot snapshot;
  snapshot.revision = revision;
  snapshot.defaultAction = RoutingAction::direct;
  AccountDomainRule rule;
  rule.id = 1;
  rule.domain = rule.displayDomain = domain;
  rule.action = RoutingAction::proxy;
  snapshot.rules.push_back(rule);
  return snapshot;
}

TEST_F(RestoredRoutingTest, TheBackendsRulesReplaceTheCachedOnesAtAStoredSignIn) {
  struct Case {
    std::string name;
    std::int64_t cachedRevision;
    std::int64_t backendRevision;
  };
  // The backend's revision can be behind the cache's: its rules were reset, or the account was
  // deleted and made again under the same e-mail.
  const Case cases[] = {
      {"backend ahead of the cache", 3, 7},
      {"backend at the cache's revision", 6, 6},
      {"backend behind the cache", 6, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingRulesCache cache(prefs.get());
    runTask(cache.save("ada@example.com", restoredRules(c.cachedRevision, "cached.example"),
                       [] { return true; }));
    const AccountRoutingSnapshot served = restoredRules(c.backendRevision, "served.example");
    backend.on("GET", "*", "/api/v1/me/routing-rules", FakeResponse::envelope(served.toJson()));
    backend.on("GET", "*", "/api/v1/me/routing-rules/revision",
               FakeResponse::envelope({{"revision", c.backendRevision}, {"changed", false}}));
    prefs->seed("halvyn.auto_connect", true);
    storeSession(session("a1", "r1"));
    validTokens = {"a1"};

    startSession();
    settleAll();
    EXPECT_EQ(state()._routingSyncStatus, "synced");
    EXPECT_EQ(state()._routingSnapshot, served);
    EXPECT_EQ(state()._serverRoutingSnapshot, served);
    EXPECT_TRUE(shell->_routingEditingEnabled());
    EXPECT_EQ(runTask(RoutingRulesCache(prefs.get()).load("ada@example.com")), served);

    // The periodic synchronisation keeps it so.
    advanceSettled(Millis(300'000));
    EXPECT_EQ(state()._routingSyncStatus, "synced");
    EXPECT_EQ(state()._routingSnapshot, served);
    shell.reset();
  }
}

TEST_F(RestoredRoutingTest, CachedRulesTheBackendConfirmsLaterAreEditedAtTheirRevision) {
  const AccountRoutingSnapshot cached = restoredRules(6, "cached.example");
  RoutingRulesCache cache(prefs.get());
  runTask(cache.save("ada@example.com", cached, [] { return true; }));
  backend.on("GET", "*", "/api/v1/me/routing-rules",
             FakeResponse::apiError(503, "UNAVAILABLE", "down"));
  backend.on("GET", "*", "/api/v1/me/routing-rules/revision",
             FakeResponse::envelope({{"revision", 6}, {"changed", false}}));
  storeSession(session("a1", "r1"));
  validTokens = {"a1"};

  startSession();
  settleAll();
  EXPECT_EQ(state()._routingSyncStatus, "stale-cache");
  EXPECT_EQ(state()._routingSnapshot, cached);
  EXPECT_FALSE(shell->_routingEditingEnabled());

  // The periodic probe finds the cached revision current: no fetch, and the rules can be edited.
  advanceSettled(Millis(300'000));
  EXPECT_EQ(state()._routingSyncStatus, "synced");
  EXPECT_EQ(requestsTo("/me/routing-rules").size(), 1u);
  AccountRoutingSnapshot answer = cached;
  answer.revision = 7;
  answer.defaultAction = RoutingAction::proxy;
  backend.on("PUT", "*", "/api/v1/me/routing-rules/preferences",
             FakeResponse::envelope(answer.toJson()));
  runTask(shell->_setRoutingDefault(RoutingAction::proxy));
  settleAll();
  const auto changes = requestsTo("/me/routing-rules/preferences");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].json(), (Json{{"action", "PROXY"}, {"expectedRevision", 6}}));
  EXPECT_EQ(state()._routingSnapshot, answer);
}

}  // namespace
}  // namespace halvyn::test
