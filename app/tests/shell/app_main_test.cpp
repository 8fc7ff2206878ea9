/*
 * Checks how command-line arguments become an AppLaunch, and what the attribution step then does
 * with the preferences store. Each test passes arguments to prepareAppLaunch; all but the
 * handshake test hand the result, with the same arguments, to rememberStartupDownloadAttribution,
 * which does its work through the fixture's task tracker. Timers run on the fixture's virtual
 * clock, so a timeout passes only when a test advances it.
 */
#include "app/app_main.h"

#include <gtest/gtest.h>

#include "base/codec/base64.h"
#include "models/json.h"
#include "support/fake_stores.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn::test {
namespace {

constexpr const char* kSession = "0f3c1a2b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// The argument is a prefix followed by the base64 of a JSON record. The nonce stands in it twice,
// as its own field and inside the file name of the path, so both must come from the same string.
std::string readinessArgument() {
  const std::string nonce(32, 'a');
  const Json record{{"identity", WindowsUpdateReadiness::kIdentity},
                    {"nonce", nonce},
                    {"path", "C:\\T\\application-ready-" + nonce + ".json"}};
  return std::string(WindowsUpdateReadiness::kArgumentPrefix) + base64Encode(record.dump());
}

class AppMainTest : public ::testing::Test {
 protected:
  ClientActivationReporter::Options options() {
    ClientActivationReporter::Options o;
    o.arch = "x64";
    o.baseUrl = "https://api.a.test/api/v1/";
    o.preferences = &prefs;
    HttpClientOptions http;
    http.timers = &clock;
    o.client = std::make_shared<HttpClient>(http);
    o.timers = &clock;
    return o;
  }

  VirtualClock clock;
  MemoryPreferencesStore prefs;
  TempDir dir;
  // Declared last and so destroyed first, before the store and the clock that options() hands out
  // as raw pointers.
  TaskTracker tasks;
};

// The flag wins although the readiness argument precedes it. The launch then carries no
// attribution signal, so no task starts and the store stays closed.
TEST_F(AppMainTest, VerificationStartIgnoresEveryOtherArgument) {
  const std::vector<std::string> arguments = {readinessArgument(), "--smoke-test",
                                              std::string("--download-session-id=") + kSession};
  const AppLaunch launch = prepareAppLaunch(arguments);
  EXPECT_TRUE(launch.smokeTest);
  EXPECT_FALSE(launch.updateReadiness);
  EXPECT_FALSE(launch.startupDownloadAttribution);
  rememberStartupDownloadAttribution(launch, arguments, channelFilePath(dir.path().toStdString()),
                                     options(), tasks);
  EXPECT_EQ(tasks.running(), 0);
  EXPECT_FALSE(prefs.isOpen());
}

TEST_F(AppMainTest, ReadinessArgumentArmsTheHandshake) {
  // The flag must match as a whole: a longer argument that merely begins with it does not start a
  // smoke test.
  const AppLaunch launch = prepareAppLaunch({"--smoke-test-not", readinessArgument()});
  EXPECT_FALSE(launch.smokeTest);
  ASSERT_TRUE(launch.updateReadiness);
  EXPECT_TRUE(launch.startupDownloadAttribution);
}

TEST_F(AppMainTest, WithoutAttributionTheSignalCompletesAtOnceAndNothingIsOpened) {
  const AppLaunch launch = prepareAppLaunch({});
  ASSERT_TRUE(launch.startupDownloadAttribution);
  rememberStartupDownloadAttribution(launch, {}, channelFilePath(dir.path().toStdString()),
                                     options(), tasks);
  runTask(tasks.idle());
  EXPECT_TRUE(launch.startupDownloadAttribution->isDone());
  EXPECT_FALSE(prefs.isOpen());
}

TEST_F(AppMainTest, SlowStoreReleasesTheSignalAfterTwoSecondsAndStillStores) {
  const std::vector<std::string> arguments = {std::string("--download-session-id=") + kSession};
  const AppLaunch launch = prepareAppLaunch(arguments);
  prefs.holdWrites();
  rememberStartupDownloadAttribution(launch, arguments, channelFilePath(dir.path().toStdString()),
                                     options(), tasks);
  drainEvents();
  clock.advance(Millis(1999));
  EXPECT_FALSE(launch.startupDownloadAttribution->isDone());
  // 1999 + 1 = 2000 ms, the exact moment at which the signal stops waiting for the held write.
  clock.advance(Millis(1));
  drainEvents();
  EXPECT_TRUE(launch.startupDownloadAttribution->isDone());

  // Releasing the signal did not abandon the write: once the store lets it through, the session id
  // still arrives.
  prefs.releaseWrites();
  spinUntil(
      [&] { return prefs.getString(ClientActivationReporter::kDownloadSessionKey).has_value(); });
  EXPECT_EQ(prefs.getString(ClientActivationReporter::kDownloadSessionKey), kSession);
  runTask(tasks.idle());
}

}  // namespace
}  // namespace halvyn::test
