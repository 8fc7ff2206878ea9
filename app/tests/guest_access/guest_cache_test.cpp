/*
 * Checks that the guest grant survives in a secret store only as long as it still verifies. save()
 * keeps the response text under one key, and load() verifies it again with the identity it is
 * given and the verifier's clock. An entry that fails is deleted and reported as none, while a
 * failure of the store itself reaches the caller as an exception.
 */
#include "services/guest/guest_cache.h"

#include <gtest/gtest.h>

#include "guest_grant_fixture.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using test::runTask;

class GuestAccessCacheTest : public ::testing::Test {
 protected:
  test::VirtualClock clock;
  test::MemorySecretStore secrets;
  GuestAccessIdentity identity = test::makeTestIdentity();
  test::GuestGrantFixture grant{identity.publicKey(), clock.nowMs()};
  GuestCapabilityVerifier verifier{&clock, grant.verificationKey()};
  GuestAccessCache cache{&secrets, &verifier};

  std::optional<GuestAuthorization> load() { return runTask(cache.load(identity)); }
};

TEST_F(GuestAccessCacheTest, SavedGrantReloadsVerified) {
  const auto saved = GuestAuthorization::fromJson(grant.signedAnswer(), identity, verifier);
  runTask(cache.save(saved));
  EXPECT_EQ(Json::parse(*secrets.peek(GuestAccessCache::kKey)), grant.signedAnswer());

  const auto loaded = load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->responseText(), saved.responseText());
  EXPECT_EQ(loaded->nodes(), saved.nodes());
  // Loading keeps the entry for the next start.
  EXPECT_TRUE(secrets.peek(GuestAccessCache::kKey).has_value());

  runTask(cache.clear());
  EXPECT_FALSE(secrets.peek(GuestAccessCache::kKey).has_value());
}

TEST_F(GuestAccessCacheTest, EntryThatNoLongerVerifiesIsDeleted) {
  struct Case {
    const char* name;
    std::string stored;
    std::int64_t laterSeconds;
  };
  const std::vector<Case> cases = {
      {"capability ended", grant.signedAnswer().dump(), 300},
      {"not JSON", "{\"enabled\": tru", 0},
      {"tampered",
       [&] {
         Json answer = grant.signedAnswer();
         // Only the answer is edited; the signed claim keeps its own bandwidth, so the two no
         // longer match.
         answer["bandwidth_limit_bps"] = 0;
         return answer.dump();
       }(),
       0},
  };
  for (const auto& c : cases) {
    // The later clock starts 300 s on, exactly at the exclusive end of the capability.
    test::VirtualClock later(clock.nowMs() + c.laterSeconds * 1000);
    GuestCapabilityVerifier laterVerifier(&later, grant.verificationKey());
    GuestAccessCache laterCache(&secrets, &laterVerifier);
    // Stored anew for each case, because the load before it has deleted the entry.
    secrets.seed(GuestAccessCache::kKey, c.stored);
    EXPECT_FALSE(runTask(laterCache.load(identity)).has_value()) << c.name;
    EXPECT_FALSE(secrets.peek(GuestAccessCache::kKey).has_value()) << c.name;
  }
}

TEST_F(GuestAccessCacheTest, EmptyEntryIsNoneAndStoreFailuresPassOn) {
  EXPECT_FALSE(load().has_value());
  secrets.seed(GuestAccessCache::kKey, "");
  EXPECT_FALSE(load().has_value());
  EXPECT_TRUE(secrets.log.empty());  // nothing to delete

  secrets.failOpen("secret store unavailable");
  // The error must not look like an empty cache, so no empty result is returned here.
  EXPECT_EQ(test::taskError(cache.load(identity)), "secret store unavailable");
}

TEST_F(GuestAccessCacheTest, ReloadOnAnotherDeviceKeyIsDropped) {
  runTask(cache.save(GuestAuthorization::fromJson(grant.signedAnswer(), identity, verifier)));
  // The second identity has another key, which the thumbprint in the signed claims doesn't fit.
  EXPECT_FALSE(runTask(cache.load(test::makeTestIdentity())).has_value());
  EXPECT_FALSE(secrets.peek(GuestAccessCache::kKey).has_value());
}

}  // namespace
}  // namespace halvyn
