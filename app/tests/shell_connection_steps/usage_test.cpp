// Usage of signed-in connections: collected into the outbox on the traffic clock and delivered to
// the backend, batch by batch, keeping what was not taken.
#include "steps_fixture.h"

namespace halvyn::test {
namespace {

constexpr const char* kReportPath = "/api/v1/client/usage/report";
constexpr std::int64_t kMiB = 1'048'576;

class UsageTest : public StepsTest {
 protected:
  void SetUp() override { backend.on("POST", "*", kReportPath, FakeResponse::envelope(Json())); }

  std::vector<Json> reports() const {
    std::vector<Json> out;
    for (const auto& request : requestsTo("/client/usage/report")) out.push_back(request.json());
    return out;
  }
  std::int64_t reportedBytes() const {
    std::int64_t total = 0;
    for (const auto& report : reports()) total += report["total_bytes"].get<std::int64_t>();
    return total;
  }
  void moveBytes(std::int64_t upload, std::int64_t download) {
    runtime->usage.uploadTotal += upload;
    runtime->usage.downloadTotal += download;
  }
};

TEST_F(UsageTest, ADisconnectDeliversWhatTheConnectionMovedOnce) {
  startQuiet();
  signIn();
  connect();
  moveBytes(1'000, 2'000);
  advance(Millis(30'000));
  EXPECT_TRUE(reports().empty());  // below 1 MiB pending: collected, not sent
  moveBytes(500, 0);

  toggle();
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["upload_bytes"], 1'500);
  EXPECT_EQ(sent[0]["download_bytes"], 2'000);
  EXPECT_EQ(sent[0]["node_name"], "Tokyo 01");
  EXPECT_EQ(sent[0]["nonce"].get<std::string>().size(), 32u);
  EXPECT_EQ(requestsTo("/client/usage/report")[0].header("authorization"), "Bearer access");

  // Nothing is left to send: a later delivery sends nothing again.
  runTask(shell->_retryPersistedUsageReports());
  settleAll();
  EXPECT_EQ(reports().size(), 1u);
}

TEST_F(UsageTest, APendingMebibyteIsDeliveredWhileConnectedAndTheNextWaitsAMinute) {
  startQuiet();
  signIn();
  connect();
  moveBytes(0, 2 * kMiB);
  advance(Millis(1'000));
  EXPECT_EQ(reportedBytes(), 2 * kMiB);

  moveBytes(0, 2 * kMiB);
  advance(Millis(40'000));
  EXPECT_EQ(reports().size(), 1u);  // within 60 s of the last delivery
  advance(Millis(21'000));
  EXPECT_EQ(reportedBytes(), 4 * kMiB);
}

TEST_F(UsageTest, AnOutageKeepsTheBatchForTheNextSignInWithItsNonce) {
  backend.on("POST", "*", kReportPath, FakeResponse::apiError(503, "UNAVAILABLE", "down"));
  startQuiet();
  signIn();
  connect();
  moveBytes(100, 200);
  toggle();
  ASSERT_EQ(reports().size(), 1u);
  const std::string nonce = reports()[0]["nonce"];
  bool deferred = false;
  for (const auto& entry : state()._runtimeLogs) {
    if (entry.message.starts_with("Usage report deferred: ")) deferred = entry.detailedOnly;
  }
  EXPECT_TRUE(deferred);

  backend.on("POST", "*", kReportPath, FakeResponse::envelope(Json()));
  runTask(shell->_retryPersistedUsageReports());
  settleAll();
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_EQ(reports()[1]["nonce"], nonce);
  EXPECT_EQ(reports()[1]["total_bytes"], 300);
}

// A sign-out ends the session's token: what the connection moved is not reported with it (the
// backend would refuse it, and the log would say "Usage report failed"); it waits in the outbox
// for the user's next sign-in.
TEST_F(UsageTest, ASignOutKeepsTheUsageForTheNextSignIn) {
  startQuiet();
  signIn();
  connect();
  moveBytes(700, 800);
  backend.on("POST", "*", kReportPath,
             FakeResponse::apiError(401, "AUTH_401", "Please sign in again"));
  runTask(shell->_logout());
  settleAll();
  EXPECT_TRUE(reports().empty());
  for (const auto& entry : state()._runtimeLogs) {
    EXPECT_FALSE(entry.message.starts_with("Usage report failed")) << entry.message;
  }

  backend.on("POST", "*", kReportPath, FakeResponse::envelope(Json()));
  signIn();
  runTask(shell->_retryPersistedUsageReports());
  settleAll();
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0]["total_bytes"], 1'500);
}

TEST_F(UsageTest, TheExitStopKeepsTheUsageCountedSinceTheLastCollection) {
  backend.on("POST", "*", kReportPath, FakeResponse::apiError(503, "UNAVAILABLE", "down"));
  startQuiet();
  signIn();
  connect();
  moveBytes(1'234, 5'678);
  const int stopsBefore = runtime->stops;
  // The app goes away while connected: the exit stop collects once more before the core goes.
  shell->dispose();
  runTask(shell->exitStop());
  settleAll();
  EXPECT_EQ(runtime->stops, stopsBefore + 1);

  // The next start delivers what the outbox kept.
  backend.on("POST", "*", kReportPath, FakeResponse::envelope(Json()));
  startQuiet();
  signIn();
  runTask(shell->_retryPersistedUsageReports());
  settleAll();
  ASSERT_FALSE(reports().empty());
  EXPECT_EQ(reports().back()["upload_bytes"], 1'234);
  EXPECT_EQ(reports().back()["download_bytes"], 5'678);
}

TEST_F(UsageTest, AGuestConnectionIsNotMetered) {
  startQuiet();
  auto& s = edit();
  grant.answer["manifest"]["subscription"] = activeSubscription();
  grant.rehashManifest();
  const auto identity = runTask(GuestAccessIdentity::load(&machine, &secrets));
  s._guestAuthorization = GuestAuthorization::fromJson(grant.signedAnswer(), identity, verifier);
  s._nodes = s._guestAuthorization->nodes();
  s._selectedNodeId = "jp-1";
  connect();
  moveBytes(0, 2 * kMiB);
  advance(Millis(5'000));
  toggle();
  EXPECT_FALSE(state()._usageCollectionSession);
  EXPECT_TRUE(reports().empty());
}

}  // namespace
}  // namespace halvyn::test
