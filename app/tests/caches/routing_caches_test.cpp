/*
 * Checks two stores of routing rules: a cache with one entry per account email, which also keeps
 * an active snapshot in memory, and the store for guests, which edits snapshots as well as saving
 * them. Both write a snapshot as JSON text under a preferences key and ask a caller's callback
 * whether a save is still wanted. Guest edits return a new snapshot with a raised revision and
 * write nothing, so a caller must pass the result to a save. An in-memory store and a virtual
 * clock make writes and timestamps exact.
 */
#include <gtest/gtest.h>

#include "services/local_stores/guest_routing_rules_store.h"
#include "services/local_stores/routing_rules_cache.h"
#include "support/fake_stores.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::taskError;

// The times keep their defaults, so two calls with the same arguments compare equal; a test that
// expects a changed time sets it on its own copy.
AccountDomainRule rule(std::int64_t id, std::string domain,
                       RoutingAction action = RoutingAction::proxy) {
  AccountDomainRule r;
  r.id = id;
  r.domain = domain;
  r.displayDomain = domain;
  r.action = action;
  return r;
}

AccountRoutingSnapshot snapshotOf(std::int64_t revision, std::vector<AccountDomainRule> rules,
                                  RoutingAction defaultAction = RoutingAction::proxy) {
  AccountRoutingSnapshot snapshot;
  snapshot.defaultAction = defaultAction;
  snapshot.revision = revision;
  snapshot.rules = std::move(rules);
  return snapshot;
}

class RoutingRulesCacheTest : public ::testing::Test {
 protected:
  test::MemoryPreferencesStore preferences;
  RoutingRulesCache cache{&preferences};
  bool current = true;
  std::function<bool()> isCurrent = [this] { return current; };
};

// The email is trimmed and lowercased before it becomes part of the key, so differently typed
// forms of one address share an entry. Saving also makes the snapshot active, and clearing the
// active one leaves the stored text for a later load to bring back.
TEST_F(RoutingRulesCacheTest, OneEntryPerNormalisedEmail) {
  const auto snapshot = snapshotOf(4, {rule(1, "example.com", RoutingAction::direct)});
  runTask(cache.save(" Alice@Example.COM ", snapshot, isCurrent));
  EXPECT_EQ(preferences.log,
            std::vector<std::string>{"set halvyn.routing-rules.alice@example.com"});
  EXPECT_EQ(*preferences.get("halvyn.routing-rules.alice@example.com"),
            Json(snapshot.toJson().dump()));
  EXPECT_EQ(cache.active(), snapshot);

  cache.clearActive();
  EXPECT_FALSE(cache.active());
  EXPECT_EQ(runTask(cache.load("alice@example.com")), snapshot);
  EXPECT_EQ(cache.active(), snapshot);
  EXPECT_FALSE(runTask(cache.load("bob@example.com")));
  EXPECT_EQ(cache.active(), snapshot);  // a miss leaves the active snapshot alone
}

// The store is set to fail when opened, so a blank address has to be turned away before the store
// is reached. Otherwise different blank inputs could end up sharing an entry that belongs to no
// account.
TEST_F(RoutingRulesCacheTest, BlankEmailsTouchNothing) {
  preferences.failOpen("store locked");
  EXPECT_FALSE(runTask(cache.load("   ")));
  runTask(cache.save(" ", snapshotOf(1, {}), isCurrent));
  EXPECT_TRUE(preferences.log.empty());
  EXPECT_FALSE(cache.active());
}

TEST_F(RoutingRulesCacheTest, UnreadableEntriesLoadAsNone) {
  runTask(cache.save("a@example.com", snapshotOf(2, {}), isCurrent));
  for (const Json& stored :
       {Json("not json"), Json("  "), Json(R"({"rules": [{"domain": " "}]})")}) {
    preferences.seed("halvyn.routing-rules.b@example.com", stored);
    EXPECT_FALSE(runTask(cache.load("b@example.com"))) << stored.dump();
    EXPECT_EQ(cache.active()->revision, 2);
  }
}

// The callback is asked before the write and again after it. A save that is stale from the start
// writes nothing. A failed write reaches the caller and leaves no active snapshot, since a
// snapshot becomes active only once it is stored.
TEST_F(RoutingRulesCacheTest, SavesOfAnOutdatedGenerationDoNotBecomeActive) {
  current = false;
  runTask(cache.save("a@example.com", snapshotOf(1, {}), isCurrent));
  EXPECT_TRUE(preferences.log.empty());

  // Turning stale during the write: stored, but not active.
  current = true;
  preferences.holdWrites();
  auto saving = cache.save("a@example.com", snapshotOf(2, {}), isCurrent);
  // Lets the save get as far as the held write before the flag changes, so the second check is the
  // one tested.
  test::drainEvents();
  current = false;
  preferences.releaseWrites();
  runTask(std::move(saving));
  EXPECT_EQ(preferences.log.size(), 1u);
  EXPECT_FALSE(cache.active());

  current = true;
  preferences.failWrites("disk full");
  EXPECT_EQ(taskError(cache.save("a@example.com", snapshotOf(3, {}), isCurrent)), "disk full");
  EXPECT_FALSE(cache.active());
}

class GuestRoutingRulesStoreTest : public ::testing::Test {
 protected:
  test::VirtualClock clock;
  test::MemoryPreferencesStore preferences;
  GuestRoutingRulesStore store{&preferences, &clock};

  RoutingTime now() const { return RoutingTime(std::chrono::milliseconds(clock.nowMs())); }
};

// Input may be a bare host or an http or https address; scheme, port, path and final dot are
// dropped and letters lowered. Non-ASCII names turn into their ASCII form, as bücher.de does. The
// expected value gives that same text for both fields.
TEST(GuestRoutingPreviewTest, AcceptsPublicHostNamesOnly) {
  struct Accepted {
    const char* input;
    const char* domain;
  };
  for (const Accepted& c : {
           Accepted{"example.com", "example.com"},
           Accepted{"  WWW.Example.com.  ", "www.example.com"},
           Accepted{"https://Video.Example.com:8443/watch?v=1#t", "video.example.com"},
           Accepted{"HTTP://example.org/", "example.org"},
           Accepted{"example.com:443", "example.com"},
           Accepted{"bücher.de", "xn--bcher-kva.de"},
           Accepted{"a-b.c0.io", "a-b.c0.io"},
       }) {
    EXPECT_EQ(GuestRoutingRulesStore::preview(c.input), (RoutingDomainPreview{c.domain, c.domain}))
        << c.input;
  }

  // One letter past the 63 that DNS allows in a label. The last input in the list is too long as a
  // whole as well, at 254 characters.
  const std::string label64(64, 'a');
  for (const std::string& input : std::vector<std::string>{
           "",
           "   ",
           "localhost",
           "example",
           "exa mple.com",
           "example.com\t/x",
           "ftp://example.com",
           "mailto:someone@example.com",
           "https://user:pw@example.com",
           "user@example.com",
           "https:///path",
           "https://example.com:80x/",
           "192.168.1.10",
           "8.8.8.8",
           "https://[2001:db8::1]/",
           "printer.local",
           "router.lan",
           "fd12::1",
           label64 + ".com",
           "bad-.example.com",
           "-bad.example.com",
           "a_b.example.com",
           "example..com",
           std::string(250, 'a') + ".com",
       }) {
    try {
      GuestRoutingRulesStore::preview(input);
      ADD_FAILURE() << "accepted " << input;
    } catch (const RoutingDomainError& error) {
      EXPECT_STREQ(error.what(), "invalid routing domain") << input;
    }
  }
}

// A new rule gets the highest id plus one: 3 and 7 give 8, and an empty snapshot starts at 1. The
// new rule goes to the end.
TEST_F(GuestRoutingRulesStoreTest, UpsertAddsOrMovesTheDomainsRule) {
  EXPECT_EQ(store.upsertRule(AccountRoutingSnapshot::empty(), "example.com", RoutingAction::direct)
                .rules[0]
                .id,
            1);

  auto created = rule(3, "example.com");
  created.createdAt = now() - std::chrono::hours(24);
  const auto before = snapshotOf(5, {created, rule(7, "other.org")}, RoutingAction::direct);
  const auto added = store.upsertRule(before, "new.net", RoutingAction::proxy);
  EXPECT_EQ(added.revision, 6);
  EXPECT_EQ(added.defaultAction, RoutingAction::direct);
  ASSERT_EQ(added.rules.size(), 3u);
  EXPECT_EQ(added.rules[2].id, 8);
  EXPECT_EQ(added.rules[2].createdAt, now());
  EXPECT_EQ(added.rules[2].updatedAt, now());

  clock.advance(1min);
  // The address normalises to example.com, so the rule with id 3 is found again rather than added
  // twice. It moves to the end with its id and creation time kept; only the action and update time
  // change.
  const auto moved = store.upsertRule(added, "https://EXAMPLE.com/x", RoutingAction::direct);
  EXPECT_EQ(moved.revision, 7);
  ASSERT_EQ(moved.rules.size(), 3u);
  EXPECT_EQ(moved.rules[0].domain, "other.org");
  EXPECT_EQ(moved.rules[2].id, 3);
  EXPECT_EQ(moved.rules[2].domain, "example.com");
  EXPECT_EQ(moved.rules[2].action, RoutingAction::direct);
  EXPECT_EQ(moved.rules[2].createdAt, created.createdAt);
  EXPECT_EQ(moved.rules[2].updatedAt, now());

  EXPECT_THROW(store.upsertRule(moved, "nas.local", RoutingAction::direct), RoutingDomainError);
}

// Each call starts from the same revision 9 and returns 10, so the input snapshot is left as it
// was. Application rules are dropped by deleting and by setting the default action.
TEST_F(GuestRoutingRulesStoreTest, EveryChangeRaisesTheRevisionByOne) {
  auto withApps = snapshotOf(9, {rule(1, "a.com"), rule(2, "b.com")});
  withApps.applicationRules.push_back(ApplicationRoutingRule{});

  const auto deleted = store.deleteRule(withApps, rule(1, "a.com"));
  EXPECT_EQ(deleted.revision, 10);
  EXPECT_EQ(deleted.rules, std::vector<AccountDomainRule>{rule(2, "b.com")});
  EXPECT_TRUE(deleted.applicationRules.empty());
  EXPECT_EQ(store.deleteRule(withApps, rule(42, "x.com")).rules, withApps.rules);
  // Deleting a rule that isn't there changes no rule but still raises the revision.
  EXPECT_EQ(store.deleteRule(withApps, rule(42, "x.com")).revision, 10);

  clock.advance(5s);
  // Unlike an upsert, this keeps the rule at its place in the list.
  const auto moved = store.moveRule(withApps, rule(2, "b.com"), RoutingAction::direct);
  EXPECT_EQ(moved.revision, 10);
  EXPECT_EQ(moved.rules[0], rule(1, "a.com"));
  auto expected = rule(2, "b.com", RoutingAction::direct);
  expected.updatedAt = now();
  EXPECT_EQ(moved.rules[1], expected);

  const auto defaulted = store.setDefaultAction(withApps, RoutingAction::direct);
  EXPECT_EQ(defaulted.revision, 10);
  EXPECT_EQ(defaulted.defaultAction, RoutingAction::direct);
  EXPECT_EQ(defaulted.rules, withApps.rules);
  EXPECT_TRUE(defaulted.applicationRules.empty());
}

// Loading falls back to an empty snapshot when there is no entry, when a rule lacks its domain, or
// when the store can't be opened. Saving does not hide such a failure, because the caller would
// otherwise believe the rules were kept.
TEST_F(GuestRoutingRulesStoreTest, StoresTheGuestsSnapshot) {
  EXPECT_EQ(runTask(store.load()), AccountRoutingSnapshot::empty());

  const auto snapshot =
      store.upsertRule(AccountRoutingSnapshot::empty(), "example.com", RoutingAction::direct);
  runTask(store.save(snapshot, [] { return false; }));
  EXPECT_TRUE(preferences.log.empty());
  runTask(store.save(snapshot, [] { return true; }));
  EXPECT_EQ(preferences.log, std::vector<std::string>{"set halvyn.guest.routing-rules.v1"});
  EXPECT_EQ(runTask(store.load()), snapshot);

  preferences.seed(GuestRoutingRulesStore::kKey, R"({"rules": [{"id": 1}]})");
  EXPECT_EQ(runTask(store.load()), AccountRoutingSnapshot::empty());

  test::MemoryPreferencesStore broken;
  broken.failOpen("store locked");
  GuestRoutingRulesStore unreadable(&broken, &clock);
  EXPECT_EQ(runTask(unreadable.load()), AccountRoutingSnapshot::empty());
  EXPECT_EQ(taskError(unreadable.save(snapshot, [] { return true; })), "store locked");
}

}  // namespace
}  // namespace halvyn
