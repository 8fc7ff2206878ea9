/*
 * Runs ClientActivationReporter against a fake backend, an in-memory preferences store and a
 * virtual clock, and checks both the requests sent and the keys left in the store. A milestone
 * passed to record() is marked pending until the backend accepts it, then marked sent, and a later
 * record() retries what is pending. The store is the only state that outlives a reporter, so a
 * restart is played by building a second reporter on the same store. Time moves only through
 * clock.advance(), which makes the timeout and waiting tests exact.
 */
#include "services/telemetry/client_activation_reporter.h"

#include <gtest/gtest.h>

#include <QFile>
#include <cstdio>

#include "fixtures/fake_backend/fake_backend.h"
#include "services/api/api_endpoints.h"
#include "services/api/endpoint_resolver.h"
#include "support/fake_stores.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using test::FakeBackend;
using test::FakeResponse;
using test::MemoryPreferencesStore;
using test::RecordedRequest;
using test::runTask;
using test::taskError;
using M = ClientActivationMilestone;

constexpr const char* kSession = "3f2a9c1e-7b4d-4e8f-a1b2-0c9d8e7f6a5b";
constexpr const char* kChannel = "kbc1_42_windows_0123456789abcdef0123456789abcdef";
constexpr const char* kReportPath = "/api/v1/downloads/activation";

// Gives predictable ids that still pass as version-4 UUIDs, which the installation id must be: 2
// becomes 00000000-0000-4000-8000-000000000002. The text is 36 characters plus the terminator, so
// it fits the buffer as long as n has at most 12 digits.
std::string uuidNumber(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// GoogleTest builds a new fixture for each test, so the store, the recorded requests and the id
// counter start afresh.
class ClientActivationReporterTest : public ::testing::Test {
 protected:
  // The default answer accepts a report on either host; a test that needs a failure or a delay
  // registers its own answer for the same path afterwards.
  ClientActivationReporterTest() {
    backend.addHost("api.a.test");
    backend.addHost("api.b.test");
    backend.on("POST", "*", kReportPath, FakeResponse::json({{"accepted", true}}));
  }

  // The store, the clock and the id counter are passed by pointer or captured through this, so a
  // reporter must not outlive the fixture. Reporters built from separate calls share them, which
  // lets one see what another stored and keeps their ids distinct.
  ClientActivationReporter::Options options() {
    ClientActivationReporter::Options o;
    o.arch = "x64";
    o.baseUrl = "https://api.a.test/api/v1/";
    o.preferences = &prefs;
    o.client = client;
    o.timers = &clock;
    o.uuidFactory = [this] { return uuidNumber(++uuids); };
    return o;
  }

  std::vector<RecordedRequest> reports() const {
    std::vector<RecordedRequest> out;
    for (const auto& r : backend.requests()) {
      if (r.path == kReportPath) out.push_back(r);
    }
    return out;
  }

  // A missing key and a stored false both give false; use hasKey() where a test must prove that
  // the key was removed.
  bool flag(M milestone, const char* suffix) const {
    return prefs.getBool("halvyn.activation." + std::string(milestoneWireName(milestone)) + suffix)
        .value_or(false);
  }
  bool hasKey(M milestone, const char* suffix) const {
    return prefs.get("halvyn.activation." + std::string(milestoneWireName(milestone)) + suffix)
        .has_value();
  }

  test::VirtualClock clock;  // 2026-01-01T00:00:00Z
  FakeBackend backend;
  MemoryPreferencesStore prefs;
  // Built from backend and clock, so it has to stay declared after them: members are initialised
  // in declaration order and destroyed in reverse.
  std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>(backend.clientOptions(&clock));
  int uuids = 0;
};

TEST_F(ClientActivationReporterTest, FirstLaunchIsReportedOnceWithItsBody) {
  ClientActivationReporter reporter(options());
  runTask(reporter.record(M::firstLaunch, ""));
  runTask(reporter.record(M::firstLaunch, ""));

  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].host, "api.a.test");
  EXPECT_EQ(sent[0].method, "POST");
  // The body is compared as text, so the order of the fields counts as well. The idempotency key
  // has number 1 and the installation id number 2 because the factory is asked for the key first.
  // A change in the order of those two steps would swap the numbers.
  EXPECT_EQ(sent[0].body, R"({"installation_id":"00000000-0000-4000-8000-000000000002",)"
                          R"("milestone":"client_first_launch",)"
                          R"("idempotency_key":"00000000-0000-4000-8000-000000000001",)"
                          R"("version":"1.6.59","platform":"windows","arch":"x64",)"
                          R"("event_time":"2026-01-01T00:00:00.000Z"})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].header("authorization"), std::nullopt);
  EXPECT_TRUE(flag(M::firstLaunch, ".sent"));
  EXPECT_FALSE(hasKey(M::firstLaunch, ".pending"));
  EXPECT_EQ(prefs.getString(ClientActivationReporter::kInstallationIdKey), uuidNumber(2));
}

TEST_F(ClientActivationReporterTest, UndeliveredMilestoneStaysPendingAndALaterRunSendsItOnce) {
  backend.onSequence(
      "POST", "*", kReportPath,
      {FakeResponse::apiError(500, "INTERNAL", "boom"), FakeResponse::json({{"accepted", true}})});
  {
    // The inner scope destroys this reporter, so the second one can learn of the undelivered
    // milestone only from the store.
    ClientActivationReporter reporter(options());
    runTask(reporter.record(M::firstLaunch, ""));
  }
  EXPECT_TRUE(flag(M::firstLaunch, ".pending"));
  EXPECT_FALSE(flag(M::firstLaunch, ".sent"));

  // The next run: an hour later, and the endpoint resolver has moved to another host.
  clock.advance(std::chrono::hours(1));
  auto o = options();
  // The callback gets the configured address unchanged, with its trailing slash, and returns one
  // without. Both forms must lead to the same report path, or reports() would not find the second
  // request.
  o.reportBaseUrl = [](const std::string& base) {
    EXPECT_EQ(base, "https://api.a.test/api/v1/");
    return std::string("https://api.b.test/api/v1");
  };
  ClientActivationReporter restarted(std::move(o));
  runTask(restarted.record(M::firstLaunch, ""));
  runTask(restarted.record(M::firstLaunch, ""));

  const auto sent = reports();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].host, "api.b.test");
  // The retry repeats the stored values instead of making new ones. The clock has moved on by an
  // hour, so an event_time taken at sending would differ from the first.
  for (const char* key : {"idempotency_key", "event_time", "installation_id"}) {
    EXPECT_EQ(sent[1].json()[key], sent[0].json()[key]) << key;
  }
  EXPECT_TRUE(flag(M::firstLaunch, ".sent"));
  EXPECT_FALSE(hasKey(M::firstLaunch, ".pending"));
}

TEST_F(ClientActivationReporterTest, ProductionAddressFollowsTheResolversActiveHost) {
  ApiEndpointResolverOptions resolverOptions;
  resolverOptions.timers = &clock;
  resolverOptions.preferences = &prefs;
  resolverOptions.builtInHosts = {"api.b.test"};
  auto resolver = ApiEndpointResolver::create(std::move(resolverOptions));
  // Only the built-in address is replaced by the resolver's active host. An address configured
  // otherwise passes through as it is, and without a resolver the built-in one does too.
  const auto follow = ClientActivationReporter::resolverReportBaseUrl(resolver);
  EXPECT_EQ(follow(builtInApiBaseUrl()), "https://api.b.test/api/v1");
  EXPECT_EQ(follow("https://api.a.test/api/v1"), "https://api.a.test/api/v1") << "not production";
  EXPECT_EQ(ClientActivationReporter::resolverReportBaseUrl(nullptr)(builtInApiBaseUrl()),
            builtInApiBaseUrl());

  auto o = options();
  o.baseUrl = builtInApiBaseUrl();
  o.reportBaseUrl = follow;
  ClientActivationReporter reporter(std::move(o));
  runTask(reporter.record(M::firstLaunch, ""));
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].host, "api.b.test");
}

TEST_F(ClientActivationReporterTest, ReportThatTimesOutStaysPending) {
  FakeResponse held = FakeResponse::json({{"accepted", true}});
  held.hold = true;
  backend.on("POST", "*", kReportPath, held);
  ClientActivationReporter reporter(options());
  auto recording = reporter.record(M::firstLaunch, "");
  // The request must have reached the backend before the clock moves; otherwise the 3 seconds
  // could pass before there is a report to time out.
  ASSERT_TRUE(test::spinUntil([&] { return backend.heldCount() == 1; }));
  clock.advance(std::chrono::seconds(3));
  runTask(std::move(recording));
  EXPECT_TRUE(flag(M::firstLaunch, ".pending"));
  EXPECT_FALSE(flag(M::firstLaunch, ".sent"));
  // The held answer comes after record() has already finished, and is let go so that no request
  // stays open when the fixture is torn down.
  backend.releaseHeld();
}

TEST_F(ClientActivationReporterTest, SignedInMilestonesWaitForARecordThatBringsAToken) {
  ClientActivationReporter reporter(options());
  // A token of blanks counts as none. The milestone then leaves no trace in the store, so there is
  // nothing for a later record() to retry.
  runTask(reporter.record(M::loginSuccess, "   "));
  EXPECT_FALSE(hasKey(M::loginSuccess, ".pending"));
  EXPECT_FALSE(hasKey(M::loginSuccess, ".idempotency_key"));
  EXPECT_TRUE(reports().empty());

  backend.onSequence("POST", "*", kReportPath,
                     {FakeResponse::json({}, 503), FakeResponse::json({{"accepted", true}})});
  // The 503 leaves the login pending under its first idempotency key, and the token is trimmed
  // before it goes into the header.
  runTask(reporter.record(M::loginSuccess, " token-1 "));
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].header("authorization"), "Bearer token-1");
  EXPECT_TRUE(flag(M::loginSuccess, ".pending"));

  // A guest connection brings no token, and a first launch's flush has none to give.
  runTask(reporter.record(M::firstConnectionSuccess, ""));
  EXPECT_EQ(reports().size(), 1u);

  // One call sends two reports: first the pending login with its old idempotency key, then the new
  // milestone. Both carry token-2, since the retry uses the token of the current call, not the one
  // from the failed attempt.
  runTask(reporter.record(M::firstConnectionSuccess, "token-2"));
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].json()["milestone"], "client_login_success");
  EXPECT_EQ(sent[1].json()["idempotency_key"], sent[0].json()["idempotency_key"]);
  EXPECT_EQ(sent[2].json()["milestone"], "client_first_connection_success");
  for (int i : {1, 2}) EXPECT_EQ(sent[i].header("authorization"), "Bearer token-2");
  EXPECT_TRUE(flag(M::loginSuccess, ".sent"));
  EXPECT_TRUE(flag(M::firstConnectionSuccess, ".sent"));
}

TEST_F(ClientActivationReporterTest, AttributionIsStoredOnceAndReportsTheFirstLaunchAgain) {
  ClientActivationReporter reporter(options());
  // The result tells whether the given value is the one now stored. Malformed input gives false,
  // and so does a valid session that differs from the stored one, because the first valid value is
  // kept.
  EXPECT_FALSE(runTask(reporter.rememberDownloadSession("not-a-session")));
  EXPECT_TRUE(runTask(reporter.rememberDownloadSession(" 3F2A9C1E-7B4D-4E8F-A1B2-0C9D8E7F6A5B ")));
  EXPECT_EQ(prefs.getString(ClientActivationReporter::kDownloadSessionKey), kSession);
  EXPECT_FALSE(runTask(reporter.rememberDownloadSession("11111111-2222-4333-8444-555555555555")));
  // Well formed, but for linux, while the reporter states windows as its platform; it is refused
  // and nothing is written.
  EXPECT_FALSE(runTask(
      reporter.rememberChannelIdentifier("kbc1_42_linux_0123456789abcdef0123456789abcdef")));
  EXPECT_FALSE(prefs.get(ClientActivationReporter::kChannelIdentifierKey).has_value());
  EXPECT_TRUE(runTask(reporter.rememberChannelIdentifier(kChannel)));

  runTask(reporter.record(M::firstLaunch, ""));
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].json()["download_session_id"], kSession);
  EXPECT_EQ(reports()[0].json()["channel_identifier"], kChannel);

  // The same value again, as at every start while the channel file is there.
  EXPECT_TRUE(runTask(reporter.rememberChannelIdentifier(kChannel)));
  // Clearing the sent mark is what allows another report, since record() skips a milestone that
  // has it. The idempotency key is kept, so the second report repeats the first one's key, and its
  // success removes the compensation mark.
  EXPECT_FALSE(flag(M::firstLaunch, ".sent"));
  EXPECT_TRUE(flag(M::firstLaunch, ".pending"));
  EXPECT_TRUE(flag(M::firstLaunch, ".attribution_compensation"));
  runTask(reporter.record(M::firstLaunch, ""));
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_EQ(reports()[1].json()["idempotency_key"], reports()[0].json()["idempotency_key"]);
  EXPECT_TRUE(flag(M::firstLaunch, ".sent"));
  EXPECT_FALSE(hasKey(M::firstLaunch, ".attribution_compensation"));

  // A stored value that is not valid does not count as stored.
  prefs.seed(ClientActivationReporter::kDownloadSessionKey, "garbage");
  EXPECT_TRUE(runTask(reporter.rememberDownloadSession("11111111-2222-4333-8444-555555555555")));
}

TEST_F(ClientActivationReporterTest, FirstLaunchWaitsForTheStartUpAttribution) {
  test::TempDir dir;
  {
    // The file is closed at the end of the scope, which writes out its buffer before the
    // attribution step reads it.
    QFile file(dir.file("halvyn-channel.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("kbc1_42_linux_0123456789abcdef0123456789abcdef\r\n");
  }
  Shared<void> attribution;
  auto o = options();
  // The copy shares its state with the local variable, so setValue() further down releases the
  // waiting reporter.
  o.startupAttribution = attribution;
  ClientActivationReporter reporter(std::move(o));
  auto recording = reporter.record(M::firstLaunch, "");
  // Gives a reporter that does not wait the chance to send, so the empty list checked next means
  // something.
  test::drainEvents();
  EXPECT_TRUE(reports().empty());

  // The channel file wins over the argument even when its identifier is refused.
  runTask(ClientActivationReporter::rememberStartupAttribution(
      {"halvyn.exe", "--channel-identifier=" + std::string(kChannel),
       "halvyn://download-attribution?session_id=" + std::string(kSession)},
      dir.file("halvyn-channel.txt").toStdString(), options()));
  attribution.setValue();
  runTask(std::move(recording));
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].json()["download_session_id"], kSession);
  EXPECT_FALSE(reports()[0].json().contains("channel_identifier"));

  // An attribution step that never ends holds the first launch back for 2 s only.
  MemoryPreferencesStore fresh;
  // A separate store is needed because the fixture's one already marks the first launch as sent,
  // and record() would then send nothing. The backend is still shared, so the count goes from 1 to
  // 2.
  auto late = options();
  late.preferences = &fresh;
  Shared<void> never;
  late.startupAttribution = never;
  ClientActivationReporter second(std::move(late));
  auto waiting = second.record(M::firstLaunch, "");
  // One millisecond short of the limit nothing more has been sent; the next one makes it 2000 and
  // ends the wait.
  clock.advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(reports().size(), 1u);
  clock.advance(std::chrono::milliseconds(1));
  runTask(std::move(waiting));
  EXPECT_EQ(reports().size(), 2u);
  never.setValue();  // lets the abandoned wait end
  test::drainEvents();
}

TEST_F(ClientActivationReporterTest, SwitchingOffForgetsOnlyWhatWasNotSent) {
  // The first launch is accepted and the login fails, which gives one sent and one pending
  // milestone before the switch.
  backend.onSequence("POST", "*", kReportPath,
                     {FakeResponse::json({{"accepted", true}}), FakeResponse::json({}, 500)});
  ClientActivationReporter reporter(options());
  EXPECT_TRUE(reporter.enabled());
  runTask(reporter.record(M::firstLaunch, ""));
  runTask(reporter.record(M::loginSuccess, "token"));
  ASSERT_TRUE(flag(M::loginSuccess, ".pending"));

  runTask(reporter.setEnabled(false));
  EXPECT_FALSE(reporter.enabled());
  for (const char* suffix : {".pending", ".event_time", ".idempotency_key"}) {
    EXPECT_FALSE(hasKey(M::loginSuccess, suffix)) << suffix;
  }
  // The sent mark has to survive, or the first launch would be reported again after switching back
  // on.
  for (const char* suffix : {".sent", ".event_time", ".idempotency_key"}) {
    EXPECT_TRUE(hasKey(M::firstLaunch, suffix)) << suffix;
  }
  // A milestone recorded while off is dropped, not queued, so the count stays at the two reports
  // from before the switch.
  runTask(reporter.record(M::firstConnectionSuccess, "token"));
  runTask(reporter.setEnabled(true));
  EXPECT_EQ(reports().size(), 2u) << "nothing is sent while off, nor by switching on";
}

TEST_F(ClientActivationReporterTest, InstallationIdIsMadeOnceAndItsFailuresAreNamed) {
  // Holding the write keeps the first call unfinished while the second starts, so the two overlap.
  // Both must return the first id, trimmed and in lower case, and the log must show a single
  // write; two separate writes could leave one caller with an id that is not the stored one.
  prefs.holdWrites();
  runTask(prefs.open());
  auto first = ClientActivationReporter::loadOrCreateInstallationId(
      &prefs, [] { return " 6B1D2C3E-4F50-4A6B-8C7D-9E0F1A2B3C4D "; });
  auto second = ClientActivationReporter::loadOrCreateInstallationId(
      &prefs, [] { return std::string("11111111-2222-4333-8444-555555555555"); });
  ASSERT_TRUE(test::spinUntil([&] { return prefs.heldWrites() == 1; }));
  prefs.releaseWrites();
  EXPECT_EQ(runTask(std::move(first)), "6b1d2c3e-4f50-4a6b-8c7d-9e0f1a2b3c4d");
  EXPECT_EQ(runTask(std::move(second)), "6b1d2c3e-4f50-4a6b-8c7d-9e0f1a2b3c4d");
  EXPECT_EQ(prefs.log, std::vector<std::string>{"set halvyn.activation.installation_id"});

  MemoryPreferencesStore empty;
  // The third group starts with 1, so this is not a version-4 id. A bad id from the factory ends
  // in an error instead of being stored.
  EXPECT_EQ(taskError(ClientActivationReporter::loadOrCreateInstallationId(
                &empty, [] { return std::string("6b1d2c3e-4f50-1a6b-8c7d-9e0f1a2b3c4d"); })),
            "invalid client installation id");
  // The store is still without an id after the failed attempt, so this call tries to create one
  // again. The caller gets a fixed message in place of the store's own "disk full".
  empty.failWrites("disk full");
  EXPECT_EQ(taskError(ClientActivationReporter::loadOrCreateInstallationId(&empty)),
            "client installation id could not be persisted");
}

}  // namespace
}  // namespace halvyn
