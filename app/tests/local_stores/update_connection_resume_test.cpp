/*
 * Checks the record that lets a connection resume after an update. Saving writes it as JSON under
 * one key, and taking it reads and removes that key, so a record serves once. Without a record,
 * one may be built from the previous run's settings, depending on the stored build identity, the
 * installer flag and the session. Each test needs an opened store of its own, because taking
 * changes what the store holds.
 */
#include "services/local_stores/update_connection_resume.h"

#include <gtest/gtest.h>

#include "support/fake_stores.h"
#include "support/test_support.h"

namespace halvyn {
namespace {

using test::MemoryPreferencesStore;
using test::runTask;
using Record = UpdateConnectionResume;

std::optional<Record> take(MemoryPreferencesStore& prefs, bool byInstaller = false) {
  return runTask(Record::take(&prefs, byInstaller));
}

MemoryPreferencesStore openStore() {
  MemoryPreferencesStore prefs;
  runTask(prefs.open());
  return prefs;
}

TEST(UpdateConnectionResumeTest, SavedRecordIsTakenOnce) {
  auto prefs = openStore();
  // Equal to the running build's identity, so the second take below cannot build a record from
  // settings.
  prefs.seed(Record::kLastInstalledIdentityKey, "1.6.59+2026112001");
  // The fields are positional, in the order of the JSON below; the last two flags are tunEnabled
  // and legacySelection.
  const Record saved{"user-1", "node-9", ProxyMode::tunnel, ProtocolScene::game, true, false};
  runTask(Record::save(saved, &prefs));
  EXPECT_EQ(
      prefs.getString(Record::kRecordKey),
      R"({"accountId":"user-1","nodeId":"node-9","mode":"tunnel","scene":"game","tunEnabled":true,"legacySelection":false})");
  EXPECT_EQ(take(prefs), saved);
  EXPECT_FALSE(prefs.get(Record::kRecordKey).has_value());
  EXPECT_EQ(take(prefs), std::nullopt);
  EXPECT_EQ(prefs.getString(Record::kLastInstalledIdentityKey), "1.6.59+2026112001");
}

// Unusable or absent options fall back: no mode means rule, no scene means automatic, and the
// string "true" is no flag, so tunEnabled stays false. The account must be a string but may be
// empty; the node must not be empty, or there is no record at all.
TEST(UpdateConnectionResumeTest, StoredRecordsAreReadLeniently) {
  struct Case {
    const char* stored;
    std::optional<Record> expected;
  };
  const std::vector<Case> cases = {
      {R"({"accountId":"","nodeId":"n","mode":"tun","tunEnabled":"true"})",
       Record{"", "n", ProxyMode::tunnel, ProtocolScene::automatic, false, false}},
      {R"({"accountId":"a","nodeId":"n","scene":"dedicated","legacySelection":true})",
       Record{"a", "n", ProxyMode::rule, ProtocolScene::dedicated, false, true}},
      {R"({"accountId":"a","nodeId":""})", std::nullopt},
      {R"({"nodeId":"n"})", std::nullopt},
      {R"({"accountId":1,"nodeId":"n"})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"(not json)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto prefs = openStore();
    prefs.seed(Record::kLastInstalledIdentityKey, "1.6.59+2026112001");
    prefs.seed(Record::kRecordKey, c.stored);
    // With a node in the settings, an empty result also shows that an unreadable record is not
    // replaced from them.
    prefs.seed("halvyn.selected_node", "legacy");
    EXPECT_EQ(take(prefs), c.expected) << c.stored;
    EXPECT_FALSE(prefs.get(Record::kRecordKey).has_value()) << "the key is gone all the same";
  }
}

TEST(UpdateConnectionResumeTest, LegacyRecordFromThePreviousRunsSettings) {
  const Record legacy{"user-7", "Tokyo 01", ProxyMode::global, ProtocolScene::game, true, true};
  // Builds a fresh store for each block, since a take records the build identity and would change
  // the outcome of the next block.
  auto withSettings = [] {
    auto prefs = openStore();
    prefs.seed("halvyn.selected_node", "Tokyo 01");
    prefs.seed("halvyn.connection_mode", "global");
    prefs.seed("halvyn.protocol_scene", "game");
    prefs.seed("halvyn.tun_enabled", true);
    prefs.seed("halvyn.auth.user_id", "user-7");
    return prefs;
  };
  {  // First start of a build that records identities, with a session.
    auto prefs = withSettings();
    EXPECT_EQ(take(prefs), legacy);
    // The first take stored the running identity, so the settings no longer count as left by
    // another build.
    EXPECT_EQ(take(prefs), std::nullopt) << "later starts of the same build";
    EXPECT_EQ(prefs.getString("halvyn.selected_node"), "Tokyo 01") << "settings stay";
  }
  {  // Same, but the session was invalidated.
    auto prefs = withSettings();
    prefs.seed("halvyn.auth.invalidated", true);
    // An invalidated session rules the settings out, although the user id is still stored.
    EXPECT_EQ(take(prefs), std::nullopt);
  }
  {  // Another build ran before.
    auto prefs = withSettings();
    prefs.seed(Record::kLastInstalledIdentityKey, "1.6.58+2026100101");
    EXPECT_EQ(take(prefs), legacy);
    // A different build alone is not enough: without a selected node there is nothing to resume.
    auto noNode = openStore();
    noNode.seed(Record::kLastInstalledIdentityKey, "1.6.58+2026100101");
    EXPECT_EQ(take(noNode), std::nullopt);
  }
  {  // Started by the installer, same identity.
    auto prefs = withSettings();
    prefs.seed(Record::kLastInstalledIdentityKey, "1.6.59+2026112001");
    EXPECT_EQ(take(prefs), std::nullopt);
    // The installer flag outweighs the matching identity that made the take before it return
    // nothing.
    EXPECT_EQ(take(prefs, true), legacy);
  }
}

TEST(UpdateConnectionResumeTest, StoreFailuresPassOn) {
  auto prefs = openStore();
  prefs.failWrites("disk full");
  // Taking writes even when no record is stored, so a store that cannot write makes it fail and
  // the caller has to expect that.
  EXPECT_EQ(test::taskError(Record::take(&prefs, false)), "disk full");
  // Saving says what failed in its own words; the store's reason is not passed on.
  EXPECT_EQ(test::taskError(Record::save(Record{"", "n"}, &prefs)),
            "Could not save update connection state");
}

}  // namespace
}  // namespace halvyn
