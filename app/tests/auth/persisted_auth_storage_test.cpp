/*
 * Checks how a session is split over two stores, with the tokens in the secret store and the user
 * id, user record and invalidation flag in preferences, and what survives when a step fails or is
 * overtaken. A save raises the flag, writes tokens and user, and lowers the flag at the end, so a
 * save that stops midway reads back as no session. The tests reach those moments by holding or
 * failing writes in memory stores and reading their logs. One test makes the round trip over real
 * files.
 */
#include "services/auth/persisted_auth_storage.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/platform/data_protector.h"
#include "base/platform/file_system.h"
#include "base/store/file_preferences_store.h"
#include "base/store/file_secret_store.h"
#include "models/json_readers.h"
#include "services/auth/stored_user_record.h"
#include "support/fake_stores.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using test::MemoryPreferencesStore;
using test::MemorySecretStore;
using test::runTask;
using test::taskError;

constexpr const char* kInvalidated = "halvyn.auth.invalidated";
// The two token keys are used in both stores: in the secret store, and in preferences, where older
// data has them as plain text until a load moves them.
constexpr const char* kAccess = "halvyn.auth.access_token";
constexpr const char* kRefresh = "halvyn.auth.refresh_token";
constexpr const char* kUserId = "halvyn.auth.user_id";
constexpr const char* kUser = "halvyn.auth.user";

// Sets most fields to values unlike their defaults, so one that is lost or swapped on the way
// through the stores shows when the users are compared. The blanks around the email are there
// because loading trims them.
UserInfo limitedUser() {
  TrafficQuota quota{TrafficMode::limited, 107374182400};
  UserInfo u;
  u.id = "1042";
  u.email = " ada@example.com ";
  u.nickname = "Ada";
  u.planId = "7";
  u.queuedPlanNames = {"Pro Monthly", "Pro Yearly"};
  u.queuedPlanOrderNumbers = {"ORD-1", ""};
  u.queuedPlanIds = {31, 32};
  u.planLevel = 2;
  u.allowImportOwnNodes = true;
  u.registeredAt = "2025-03-01T10:00:00Z";
  u.planName = "Pro";
  u.expiredAt = "2026-02-01";
  u.remainingTraffic = "80.00 GB";
  u.subscriptionLinkLimit = 3;
  u.usedTrafficBytes = 21474836480;
  u.totalTrafficBytes = 5;  // disagrees with the quota on purpose
  u.hasTotalTrafficData = false;
  u.trafficQuota = quota;
  u.remainingDays = 12;
  u.subscription.kind = SubscriptionAccessKind::available;
  u.subscription.totalBytes = 107374182400;
  u.subscription.trafficQuota = quota;
  // The figures fit together: 100 GiB in total less 20 GiB used leaves 80 GiB.
  u.subscription.usedBytes = 21474836480;
  u.subscription.remainingBytes = 85899345920;
  u.subscription.endAt = "2026-02-01T00:00:00Z";
  return u;
}

// Covers what limitedUser does not: an unlimited quota, a blocked subscription with a message, and
// no value for the remaining days.
UserInfo unlimitedBlockedUser() {
  UserInfo u;
  u.id = "77";
  u.email = "bo@example.com";
  u.trafficQuota = TrafficQuota::unlimited();
  u.hasTotalTrafficData = true;
  u.subscription.kind = SubscriptionAccessKind::serverBlocked;
  u.subscription.accessMessage = "Account under review";
  u.subscription.trafficQuota = TrafficQuota::unlimited();
  u.subscription.queuedPlanName = "Next";
  u.subscription.queuedPlanStartAt = "2026-03-01";
  u.subscription.subscriptionQueuedPlansKnown = true;
  return u;
}

// What a saved user looks like when it is read back.
UserInfo asLoaded(UserInfo u) {
  u.email = trimText(u.email);
  // The totals follow from the quota and not from the stored fields. For limitedUser the stored 5
  // becomes 107374182400 and the false flag becomes true; a quota without a limit gives 0 but
  // still counts as having data unless its mode is unknown.
  u.totalTrafficBytes = u.trafficQuota.trafficLimitBytes.value_or(0);
  u.hasTotalTrafficData = u.trafficQuota.mode != TrafficMode::unknown;
  // A saved record holds the alert state instead of the raw subscription. For limitedUser this
  // fills the queued plan name with Pro Monthly, the first of the queued names.
  u.subscription = u.subscriptionAlertState();
  return u;
}

AuthSession sessionFor(std::string access, std::optional<std::string> refresh, UserInfo user) {
  return AuthSession{std::move(access), std::move(refresh), std::move(user), false};
}

// A secret store whose reads can be made to fail while deletes still work.
class FlakySecureStore final : public AuthSecureStore {
 public:
  explicit FlakySecureStore(MemorySecretStore* inner) : _inner(inner) {}
  bool failReads = false;
  QCoro::Task<std::optional<std::string>> read(std::string key) override {
    // This method is not a coroutine, so the exception leaves at the call itself and not when the
    // task is awaited.
    if (failReads) throw StoreCorruptError("secret store damaged");
    return _inner->read(std::move(key));
  }
  QCoro::Task<void> write(std::string key, std::string value) override {
    return _inner->write(std::move(key), std::move(value));
  }
  QCoro::Task<void> remove(std::string key) override { return _inner->remove(std::move(key)); }

 private:
  MemorySecretStore* _inner;
};

// The order of the members matters: `secure` points to `secrets`, and `storage` points to the
// three stores and clock before it, so they are built earlier and destroyed later.
struct Stores {
  MemoryPreferencesStore prefs;
  MemorySecretStore secrets;
  FlakySecureStore secure{&secrets};
  test::VirtualClock clock;
  PersistedAuthStorage storage{&prefs, &secure, &clock};
};

// Entries read "set " or "remove " followed by the key, and the whole entry has to match.
bool logged(const std::vector<std::string>& log, const std::string& entry) {
  return std::find(log.begin(), log.end(), entry) != log.end();
}

// Lets held preference writes through one at a time until `done` holds; the write after that
// stays held.
void stepWritesUntil(MemoryPreferencesStore& prefs, const std::function<bool()>& done) {
  while (!done()) {
    // Waits for a held write or for the goal, since the goal can be reached by a secret store
    // write before another preference write turns up.
    ASSERT_TRUE(test::spinUntil([&] { return prefs.heldWrites() > 0 || done(); }));
    if (done()) break;
    prefs.releaseWrites();
    // Holding again before the events are drained catches the next write, so the save moves on one
    // preference write per round.
    prefs.holdWrites();
    test::drainEvents();
  }
  // On return the next write is waiting, which lets the caller change something at exactly that
  // point. A failed ASSERT leaves this helper but not the test that called it.
  ASSERT_TRUE(test::spinUntil([&] { return prefs.heldWrites() > 0; }));
}

TEST(PersistedAuthStorageTest, SessionSurvivesARestartOnRealFiles) {
  test::TempDir dir;
  auto files = createNativeFileSystem();
  const auto prefsPath = dir.file("preferences.json").toStdString();
  const auto secretsPath = dir.file("secrets.bin").toStdString();
  const auto keyPath = dir.file("secrets.key").toStdString();
  test::VirtualClock clock;

  // The second round saves over the files of the first. Its session has no refresh token, so the
  // refresh-1 written before must be gone when it is loaded.
  for (const auto& [user, refresh] : std::vector<std::pair<UserInfo, std::optional<std::string>>>{
           {limitedUser(), "refresh-1"}, {unlimitedBlockedUser(), std::nullopt}}) {
    {
      // This set of stores is destroyed before the next one is built, so the session read back can
      // only have come from the files.
      FilePreferencesStore prefs(files.get(), prefsPath);
      auto protector = createUserDataProtector(files.get(), keyPath);
      FileSecretStore secrets(files.get(), protector.get(), secretsPath);
      PlatformAuthSecureStore secure(&secrets);
      PersistedAuthStorage storage(&prefs, &secure, &clock);
      runTask(storage.save(sessionFor("access-" + user.id, refresh, user), [] { return true; }));
    }
    FilePreferencesStore prefs(files.get(), prefsPath);
    auto protector = createUserDataProtector(files.get(), keyPath);
    FileSecretStore secrets(files.get(), protector.get(), secretsPath);
    PlatformAuthSecureStore secure(&secrets);
    PersistedAuthStorage storage(&prefs, &secure, &clock);
    const auto loaded = runTask(storage.load());
    ASSERT_TRUE(loaded.has_value()) << user.id;
    EXPECT_EQ(loaded->accessToken, "access-" + user.id);
    EXPECT_EQ(loaded->refreshToken, refresh);
    EXPECT_EQ(loaded->user, asLoaded(user));
    EXPECT_EQ(prefs.getBool(kInvalidated), false);
    EXPECT_EQ(files->readFile(prefsPath).value_or("").find("access-"), std::string::npos)
        << "tokens never reach the preferences file";
  }
}

// The keys are spelled out because stored records depend on them: a renamed key would make
// existing records lose that field. The spelling is mixed, with trafficMode and trafficLimitBytes
// among snake case names.
TEST(PersistedAuthStorageTest, StoredUserRecordKeepsItsKeyOrder) {
  const std::vector<std::string> expected = {"id",
                                             "email",
                                             "nickname",
                                             "plan_id",
                                             "plan_level",
                                             "allow_import_own_nodes",
                                             "allow_create_private_nodes",
                                             "registered_at",
                                             "plan_name",
                                             "queued_plan_names",
                                             "queued_plan_order_numbers",
                                             "queued_plan_ids",
                                             "expired_at",
                                             "remaining_traffic",
                                             "subscription_link_limit",
                                             "used_traffic_bytes",
                                             "total_traffic_bytes",
                                             "has_total_traffic_data",
                                             "trafficMode",
                                             "trafficLimitBytes",
                                             "remaining_days",
                                             "subscription_access_kind",
                                             "subscription_access_message",
                                             "subscription_total_bytes",
                                             "subscription_used_bytes",
                                             "subscription_remaining_bytes",
                                             "subscription_end_at",
                                             "subscription_queued_plan_name",
                                             "subscription_queued_plans_known",
                                             "subscription_queued_plan_start_at"};
  const Json record = _encodeUser(limitedUser());
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(record["subscription_queued_plan_name"], "Pro Monthly") << "from the alert state";
  EXPECT_EQ(record["subscription_queued_plans_known"], true);

  const Json unlimited = _encodeUser(unlimitedBlockedUser());
  // The two kinds of absence are written differently: no remaining days leaves the key out, while
  // no traffic limit is stored as null.
  EXPECT_FALSE(unlimited.contains("remaining_days"));
  EXPECT_TRUE(unlimited["trafficLimitBytes"].is_null());
  EXPECT_EQ(unlimited["trafficMode"], "unlimited");
  EXPECT_EQ(unlimited["subscription_access_kind"], "serverBlocked");
}

TEST(PersistedAuthStorageTest, DecodingTakesWhatItCanAndRefusesAForeignOrBrokenRecord) {
  Json base = _encodeUser(limitedUser());
  // Each helper changes one key in a copy of a valid record, so a failing row points at that key.
  auto with = [&base](const char* key, Json value) {
    Json record = base;
    record[key] = std::move(value);
    return record.dump();
  };
  auto without = [&base](const char* key) {
    Json record = base;
    record.erase(key);
    return record.dump();
  };

  struct Refused {
    std::optional<std::string> text;
    std::string why;
  };
  // 1042 is the id the caller expects. A record for 1043 is refused even though it is otherwise
  // valid, and a list key holding something other than a list spoils the whole record.
  for (const auto& c : std::vector<Refused>{
           {std::nullopt, "missing"},
           {"   ", "blank"},
           {"{not json", "not JSON"},
           {"[1]", "not an object"},
           {with("id", "1043"), "another user"},
           {with("id", " "), "blank id"},
           {with("queued_plan_names", "Pro"), "list key holding a text"},
           {with("queued_plan_ids", Json::object()), "list key holding an object"},
       }) {
    EXPECT_EQ(_decodeUser(c.text, "1042"), std::nullopt) << c.why;
  }

  struct Read {
    std::string text;
    std::function<bool(const UserInfo&)> check;
    std::string why;
  };
  // Single values are read leniently: the text " 12 " gives 12, -3.9 is cut to -3, and "twelve"
  // gives 0 instead of refusing the record. For the remaining days null and absent differ: null
  // reads as 0, absent as no value.
  const std::vector<Read> reads = {
      {with("id", 1042), [](auto& u) { return u.id == "1042"; }, "numeric id"},
      {with("subscription_access_kind", " serverBlocked "),
       [](auto& u) { return u.subscription.kind == SubscriptionAccessKind::serverBlocked; },
       "kind by trimmed name"},
      {with("subscription_access_kind", "SubscriptionAccessKind.expired"),
       [](auto& u) { return u.subscription.kind == SubscriptionAccessKind::unknown; },
       "unknown kind name"},
      {with("plan_level", " 12 "), [](auto& u) { return u.planLevel == 12; }, "integer text"},
      {with("plan_level", -3.9), [](auto& u) { return u.planLevel == -3; }, "real cut to zero"},
      {with("plan_level", "twelve"), [](auto& u) { return u.planLevel == 0; }, "bad text"},
      {with("allow_create_private_nodes", " TRUE "),
       [](auto& u) { return u.allowCreatePrivateNodes; }, "boolean text"},
      {with("allow_import_own_nodes", "yes"), [](auto& u) { return !u.allowImportOwnNodes; },
       "only true and 1 count"},
      {with("allow_create_private_nodes", 2), [](auto& u) { return u.allowCreatePrivateNodes; },
       "non-zero number"},
      {with("queued_plan_ids", Json::array({4.7, "5", 6})),
       [](auto& u) {
         // 4.7 is cut to 4, the text "5" is dropped and not converted, and 6 stays.
         return u.queuedPlanIds == std::vector<std::int64_t>{4, 6};
       },
       "number items only"},
      {with("queued_plan_names", nullptr), [](auto& u) { return u.queuedPlanNames.empty(); },
       "null list"},
      {with("remaining_days", nullptr), [](auto& u) { return u.remainingDays == 0; }, "null days"},
      {without("remaining_days"), [](auto& u) { return !u.remainingDays.has_value(); }, "no days"},
      {with("nickname", nullptr), [](auto& u) { return u.nickname.empty(); }, "null text"},
      {with("trafficLimitBytes", "oops"),
       [](auto& u) {
         // One unreadable limit makes the whole quota unknown. The totals follow it, although the
         // record still holds a stored total of its own.
         return u.trafficQuota == TrafficQuota::unknown() && u.totalTrafficBytes == 0 &&
                !u.hasTotalTrafficData && u.subscription.trafficQuota == TrafficQuota::unknown();
       },
       "quota decides the totals"},
  };
  for (const auto& c : reads) {
    const auto user = _decodeUser(c.text, "1042");
    // Has to stop on failure, as the next line dereferences the user.
    ASSERT_TRUE(user.has_value()) << c.why;
    EXPECT_TRUE(c.check(*user)) << c.why;
  }
}

TEST(PersistedAuthStorageTest, LaterSaveSupersedesEarlierOnes) {
  Stores s;
  const auto a = sessionFor("access-a", "refresh-a", limitedUser());
  const auto b = sessionFor("access-b", std::nullopt, unlimitedBlockedUser());

  // A clear in flight keeps both saves queued: the first must write nothing at all.
  runTask(s.prefs.open());
  s.prefs.holdWrites();
  auto clearing = s.storage.clear();
  // Both saves and the load are called while the clear is stuck at its write. The second save is
  // therefore known before the first has begun, and that is how the first finds itself overtaken.
  auto first = s.storage.save(a);
  auto second = s.storage.save(b);
  auto loading = s.storage.load();
  s.prefs.releaseWrites();
  runTask(std::move(clearing));
  runTask(std::move(first));
  runTask(std::move(second));
  // These are the steps of session b alone: having no refresh token, it removes that key, then
  // sets the access token. A write by the first save would have left a "set" entry for the refresh
  // token.
  EXPECT_EQ(s.secrets.log, (std::vector<std::string>{"remove " + std::string(kRefresh),
                                                     "set " + std::string(kAccess)}));
  const auto loaded = runTask(std::move(loading));
  ASSERT_TRUE(loaded.has_value()) << "a load queued after a save sees it";
  EXPECT_EQ(loaded->accessToken, "access-b");
  EXPECT_EQ(loaded->refreshToken, std::nullopt);
  EXPECT_EQ(loaded->user->id, "77");

  // A save already writing stops at its next step when another save is called.
  s.prefs.holdWrites();
  auto writing = s.storage.save(a);  // held at its first preference write
  // The first save must be inside its first write before the second is called; otherwise this
  // would repeat the queued case above.
  ASSERT_TRUE(test::spinUntil([&] { return s.prefs.heldWrites() == 1; }));
  auto replacing = s.storage.save(b);
  s.prefs.releaseWrites();
  runTask(std::move(writing));
  runTask(std::move(replacing));
  EXPECT_EQ(s.prefs.getString(kUserId), "77");
  EXPECT_EQ(s.secrets.peek(kAccess), "access-b");
  // Session b has no refresh token, so refresh-a found here would mean the two sessions had been
  // mixed.
  EXPECT_EQ(s.secrets.peek(kRefresh), std::nullopt);
}

TEST(PersistedAuthStorageTest, ClearQueuedAfterASaveLeavesNoSession) {
  Stores s;
  // An older session is stored first, so the clear has something to remove even if the new save is
  // cut short.
  runTask(s.storage.save(sessionFor("old", "old-refresh", limitedUser())));
  s.prefs.holdWrites();
  auto saving = s.storage.save(sessionFor("new", "new-refresh", limitedUser()));
  // The save has begun and waits at its first write when the clear is called. Whatever the save
  // still manages to write, the end state must be the clear's.
  ASSERT_TRUE(test::spinUntil([&] { return s.prefs.heldWrites() == 1; }));
  auto clearing = s.storage.clear();
  s.prefs.releaseWrites();
  runTask(std::move(saving));
  runTask(std::move(clearing));

  EXPECT_EQ(s.prefs.getBool(kInvalidated), true);
  EXPECT_TRUE(s.secrets.values().empty());
  for (const char* key : {kUserId, kUser, "halvyn.auth.saved_at"}) {
    EXPECT_FALSE(s.prefs.get(key).has_value()) << key;
  }
  EXPECT_EQ(runTask(s.storage.load()), std::nullopt);
}

TEST(PersistedAuthStorageTest, GuardedSaveAbandonedMidwayLeavesTheStoreInvalidated) {
  // Turned false after the tokens were written.
  {
    Stores s;
    bool current = true;
    runTask(s.prefs.open());
    s.prefs.holdWrites();
    auto saving = s.storage.save(sessionFor("access-n", "refresh-n", limitedUser()),
                                 [&current] { return current; });
    // Stops with the access token stored and the following preference write held, so the guard
    // turns false between the tokens and the user fields.
    stepWritesUntil(s.prefs, [&] { return logged(s.secrets.log, "set " + std::string(kAccess)); });
    current = false;
    s.prefs.releaseWrites();
    runTask(std::move(saving));
    // The token stays behind in the secret store. It is the flag, still true, that keeps the load
    // below from handing it out.
    EXPECT_EQ(s.secrets.peek(kAccess), "access-n");
    EXPECT_EQ(s.prefs.getBool(kInvalidated), true);
    EXPECT_FALSE(s.prefs.get(kUserId).has_value());
    EXPECT_EQ(runTask(s.storage.load()), std::nullopt);
  }
  // Turned false while the flag was being cleared: the flag goes back to true.
  {
    Stores s;
    bool current = true;
    runTask(s.prefs.open());
    s.prefs.holdWrites();
    auto saving = s.storage.save(sessionFor("access-n", "refresh-n", limitedUser()),
                                 [&current] { return current; });
    // saved_at comes just before the flag is lowered, so the write now held is the one that sets
    // the flag to false.
    stepWritesUntil(s.prefs, [&] { return logged(s.prefs.log, "set halvyn.auth.saved_at"); });
    current = false;
    s.prefs.releaseWrites();
    runTask(std::move(saving));
    // Keeps the index below from wrapping around on a log shorter than two entries.
    ASSERT_GE(s.prefs.log.size(), 2u);
    // The log ends in two flag writes, first false and then true again once the guard was found to
    // have changed. This entry is the first of the two.
    EXPECT_EQ(s.prefs.log[s.prefs.log.size() - 2], "set " + std::string(kInvalidated));
    EXPECT_EQ(s.prefs.getBool(kInvalidated), true);
    EXPECT_EQ(runTask(s.storage.load()), std::nullopt);
  }
}

TEST(PersistedAuthStorageTest, FlagWritesThatDoNotPersistAreReported) {
  {
    Stores s;
    runTask(s.prefs.open());
    s.prefs.failWrites("disk full");
    // The message tells which flag write failed: this one belongs to raising the flag at the
    // start, the one in the next block to lowering it at the end.
    EXPECT_EQ(taskError(s.storage.save(sessionFor("a", "r", limitedUser()), [] { return true; })),
              "Authentication invalidation could not be persisted");
    EXPECT_TRUE(s.secrets.values().empty()) << "nothing written after the flag failed";
  }
  {
    Stores s;
    runTask(s.prefs.open());
    s.prefs.holdWrites();
    auto saving = s.storage.save(sessionFor("a", "r", limitedUser()), [] { return true; });
    stepWritesUntil(s.prefs, [&] { return logged(s.prefs.log, "set halvyn.auth.saved_at"); });
    // The failure is limited to one write, the held one that would lower the flag. The flag stays
    // true, so the load finds no session although tokens and user were written.
    s.prefs.failWrites("disk full", 1);
    s.prefs.releaseWrites();
    EXPECT_EQ(taskError(std::move(saving)), "Authentication persistence could not be completed");
    EXPECT_EQ(runTask(s.storage.load()), std::nullopt);
  }
  {
    Stores s;
    runTask(s.storage.save(sessionFor("a", "r", limitedUser())));
    // A clear raises the flag first and stops if that fails, so the session stays as it was
    // instead of being half removed.
    s.prefs.failWrites("disk full", 1);
    EXPECT_EQ(taskError(s.storage.clear()), "Authentication invalidation could not be persisted");
    EXPECT_EQ(s.secrets.peek(kAccess), "a") << "nothing deleted";
  }
  {
    // A failing secret delete is reported after the rest of the clear ran.
    Stores s;
    runTask(s.storage.save(sessionFor("a", "r", limitedUser())));
    // The single failure falls on the access token's delete: that token is still there afterwards,
    // while the refresh token and the user id are gone. With the flag raised, the leftover token
    // is not loaded.
    s.secrets.failWrites("vault locked", 1);
    EXPECT_EQ(taskError(s.storage.clear()), "vault locked");
    EXPECT_EQ(s.secrets.peek(kAccess), "a");
    EXPECT_EQ(s.secrets.peek(kRefresh), std::nullopt);
    EXPECT_FALSE(s.prefs.get(kUserId).has_value());
    EXPECT_EQ(s.prefs.getBool(kInvalidated), true);
    EXPECT_EQ(runTask(s.storage.load()), std::nullopt);
  }
}

// The session check hands the same session back every minute: stored already, it writes
// nothing. After a failed save, a clear or a load, the same session is written again.
TEST(PersistedAuthStorageTest, SavingTheStoredSessionAgainWritesNothing) {
  Stores s;
  const AuthSession session = sessionFor("a", "r", limitedUser());
  // Counts the logged preference operations. A save that does its work adds to them, so an
  // unchanged count means the save was skipped.
  const auto writes = [&s] { return s.prefs.log.size(); };
  runTask(s.storage.save(session));
  std::size_t before = writes();
  runTask(s.storage.save(session));
  EXPECT_EQ(writes(), before);

  // Another session is written.
  const AuthSession renewed = sessionFor("b", "r2", limitedUser());
  runTask(s.storage.save(renewed));
  EXPECT_GT(writes(), before);
  EXPECT_EQ(s.secrets.peek(kAccess), "b");

  // A save that failed half way leaves the stored session unknown: the same one is written whole.
  s.secrets.failWrites("vault locked", 1);
  EXPECT_EQ(taskError(s.storage.save(session)), "vault locked");
  before = writes();
  // `renewed` was the last session stored whole. If the storage still went by that, it would skip
  // this save and leave the store half overwritten by the failed one.
  runTask(s.storage.save(renewed));
  EXPECT_GT(writes(), before);
  EXPECT_EQ(s.prefs.getBool(kInvalidated), false);
  EXPECT_EQ(runTask(s.storage.load())->accessToken, "b");

  // After a clear, and after a load, the same session is written again.
  runTask(s.storage.save(renewed));
  runTask(s.storage.clear());
  runTask(s.storage.save(renewed));
  EXPECT_EQ(runTask(s.storage.load())->accessToken, "b");
  before = writes();
  // Nothing was stored since the last save of `renewed`, but the load in between made the storage
  // forget what it holds, so the session is written out again.
  runTask(s.storage.save(renewed));
  EXPECT_GT(writes(), before);
}

TEST(PersistedAuthStorageTest, LoadMigratesLegacyTokensAndFailsClosed) {
  const std::string record = _encodeUser(limitedUser()).dump();
  // Puts the tokens into preferences as plain text, the older layout. The user id and record stay
  // under the same keys in both layouts.
  auto seedLegacy = [&record](Stores& s, std::optional<std::string> refresh) {
    s.prefs.seed(kAccess, "plain-access");
    if (refresh) s.prefs.seed(kRefresh, *refresh);
    s.prefs.seed(kUserId, "1042");
    s.prefs.seed(kUser, record);
  };

  {
    Stores s;
    seedLegacy(s, "plain-refresh");
    const auto loaded = runTask(s.storage.load());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->accessToken, "plain-access");
    EXPECT_EQ(loaded->refreshToken, "plain-refresh");
    EXPECT_EQ(loaded->user, asLoaded(limitedUser()));
    EXPECT_EQ(s.secrets.peek(kAccess), "plain-access");
    EXPECT_EQ(s.secrets.peek(kRefresh), "plain-refresh");
    // The plain copies are removed once the secret store has the tokens.
    EXPECT_FALSE(s.prefs.get(kAccess).has_value());
    EXPECT_FALSE(s.prefs.get(kRefresh).has_value());
  }
  {
    // The legacy pair replaces the secret pair whole, also without a legacy refresh token.
    Stores s;
    seedLegacy(s, std::nullopt);
    // This token belongs to no legacy session. Left in place, it would be paired with
    // plain-access, and two different sessions would be joined.
    s.secrets.seed(kRefresh, "stale-refresh");
    const auto loaded = runTask(s.storage.load());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->refreshToken, std::nullopt);
  }
  {
    Stores s;
    seedLegacy(s, "plain-refresh");
    // One failed secret write breaks the move partway. The load then gives up the session and
    // raises the flag, so the user has to sign in again.
    s.secrets.failWrites("vault locked", 1);
    EXPECT_EQ(runTask(s.storage.load()), std::nullopt);
    EXPECT_EQ(s.prefs.getBool(kInvalidated), true);
    EXPECT_FALSE(s.prefs.get(kAccess).has_value()) << "no plain token is left behind";
  }
  {
    Stores s;
    runTask(s.storage.save(sessionFor("a", "r", limitedUser())));
    // Reads fail while deletes still work, which is why the tokens can be expected gone from the
    // inner store below.
    s.secure.failReads = true;
    EXPECT_EQ(runTask(s.storage.load()), std::nullopt);
    EXPECT_EQ(s.prefs.getBool(kInvalidated), true);
    EXPECT_TRUE(s.secrets.values().empty());
    s.secure.failReads = false;
    EXPECT_EQ(runTask(s.storage.load()), std::nullopt) << "a load never repairs the store";
  }
  {
    // Invalidated: legacy keys go, tokens are not handed out.
    Stores s;
    seedLegacy(s, "plain-refresh");
    // Both stores hold an access token here, yet the raised flag outweighs them and the load
    // returns no session.
    s.prefs.seed(kInvalidated, true);
    s.secrets.seed(kAccess, "secret-access");
    EXPECT_EQ(runTask(s.storage.load()), std::nullopt);
    EXPECT_FALSE(s.prefs.get(kAccess).has_value());
  }
}

TEST(PersistedAuthStorageTest, LoadNeedsATokenAndAUserIdAndCostsOnlyTheUserForABadRecord) {
  // `session` says whether the load returns a session, `user` whether that session carries a user.
  struct Case {
    std::optional<std::string> userId;
    std::optional<std::string> record;
    bool session;
    bool user;
  };
  const std::string good = _encodeUser(limitedUser()).dump();
  // An empty user id still counts as present and gives a session without a user, while an absent
  // one gives no session. The id 999 does not match the 1042 in the record, which costs just the
  // user.
  for (const auto& c : std::vector<Case>{{"1042", good, true, true},
                                         {"999", good, true, false},
                                         {"", good, true, false},
                                         {"1042", std::nullopt, true, false},
                                         {std::nullopt, good, false, false}}) {
    // New stores for each row, so a seeded id or record cannot carry over to the next.
    Stores s;
    s.secrets.seed(kAccess, "secret-access");
    if (c.userId) s.prefs.seed(kUserId, *c.userId);
    if (c.record) s.prefs.seed(kUser, *c.record);
    const auto loaded = runTask(s.storage.load());
    EXPECT_EQ(loaded.has_value(), c.session) << c.userId.value_or("<none>");
    if (loaded) {
      EXPECT_EQ(loaded->user.has_value(), c.user) << c.userId.value_or("<none>");
    }
    EXPECT_EQ(s.secrets.peek(kAccess), "secret-access") << "tokens stay as they are";
  }
}

TEST(PersistedAuthStorageTest, LastLoginAccountIsTrimmedAndBlanksChangeNothing) {
  Stores s;
  EXPECT_EQ(runTask(s.storage.loadLastLoginAccount()), "");
  runTask(s.storage.saveLastLoginAccount("  ada@example.com \n"));
  EXPECT_EQ(s.prefs.getString("halvyn.auth.last_login_account"), "ada@example.com");
  // Trimming leaves nothing, so the account stored before stays.
  runTask(s.storage.saveLastLoginAccount("   "));
  EXPECT_EQ(runTask(s.storage.loadLastLoginAccount()), "ada@example.com");
  runTask(s.storage.clear());
  EXPECT_EQ(runTask(s.storage.loadLastLoginAccount()), "ada@example.com") << "clear keeps it";
  // Seeded directly and with blanks, to show that loading trims too and does not rely on the value
  // having been trimmed when saved.
  s.prefs.seed("halvyn.auth.last_login_account", " bo@example.com ");
  EXPECT_EQ(runTask(s.storage.loadLastLoginAccount()), "bo@example.com");
}

}  // namespace
}  // namespace halvyn
