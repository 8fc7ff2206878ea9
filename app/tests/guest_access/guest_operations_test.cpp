/*
 * Drives the guest calls of the real API client against a fake loopback backend and a virtual
 * clock. The fixture stores one device key pair and builds a grant bound to that key, so the
 * client's proof and the backend's capability refer to the same device. A test scripts an answer,
 * runs a call and then reads the recorded requests, or checks the stored grant. Timing tests start
 * the call without waiting for it and move the clock by hand, so the limits are checked to the
 * millisecond.
 */
#include "services/api/guest_operations.h"

#include <gtest/gtest.h>

#include "fixtures/fake_backend/fake_backend.h"
#include "guest_grant_fixture.h"
#include "services/api/halvyn_api.h"
#include "services/guest/guest_cache.h"
#include "services/platform/locale_info.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using test::FakeResponse;
using test::runTask;
using test::taskError;

// A machine id that takes its time, as reg.exe may on a first start.
class SlowMachine final : public MachineGuidSource {
 public:
  SlowMachine(TimerService* timers, Millis delay) : _timers(timers), _delay(delay) {}
  QCoro::Task<std::string> machineId() override {
    // A zero delay skips the timer altogether, so tests that never advance the clock still get the
    // id. With a real delay the id arrives when the test has advanced the clock that far.
    if (_delay.count() > 0) co_await _timers->sleep(_delay);
    co_return "windows:6f1c2d3e-4a5b-4c6d";
  }

 private:
  TimerService* _timers;
  Millis _delay;
};

// Where a tracked task reports its end. The test and the running coroutine share it through a
// shared_ptr, so the coroutine still has a valid place to write if the test returns first.
template <typename T>
struct Outcome {
  bool done = false;
  std::string error;
};

// Runs a task to its end while the test goes on moving the clock. QCoro tasks start at once and
// keep running when the returned Task is dropped, so callers ignore the result. Both parameters
// are taken by value because they must live in the coroutine frame.
template <typename T>
QCoro::Task<void> track(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    out->error = e.what();
  }
  // Set last and on both paths, so a test that sees `done` can read the final `error`; an empty
  // error means that the task succeeded.
  out->done = true;
}

// The real API client against one loopback host, with a device key pair already stored so the
// backend side can bind grants to it.
class GuestOperationsTest : public ::testing::Test {
 protected:
  explicit GuestOperationsTest(Millis machineDelay = Millis(0)) : machine(&clock, machineDelay) {
    backend.addHost("api.a.test");
    // The pair is stored in base64url, while `deviceKey` holds raw bytes. The grant's thumbprint
    // is taken over the same public key, so a client that made its own pair instead would fail the
    // binding check.
    secrets.seed(GuestAccessIdentity::kPrivateKeyKey, base64UrlEncode(deviceKey.privateSeed));
    secrets.seed(GuestAccessIdentity::kPublicKeyKey, base64UrlEncode(deviceKey.publicKey));
    HALVYNApiOptions options;
    options.timers = &clock;
    options.http = backend.clientOptions(&clock);
    options.loadDeviceIdentity = [this] {
      return ClientDeviceIdentity::load(&prefs, "10.0.22631");
    };
    options.builtInBaseUrl = "https://api.a.test/api/v1";
    options.guest = GuestProofSources{&machine, &secrets, &prefs, &locale};
    // The capability key is generated anew for each fixture, so the client has to be given its
    // public half to verify these grants.
    options.guestCapabilityKey = grant.verificationKey();
    api = HALVYNApi::create(std::move(options));
  }
  ~GuestOperationsTest() override {
    // Close first, then wait until the background work is idle: the client was given plain
    // pointers to the clock, stores and machine, which are destroyed right after this body.
    api->close();
    runTask(api->background().idle());
  }

  std::vector<test::RecordedRequest> requestsTo(const std::string& path) const {
    return backend.requestsTo("api.a.test", "/api/v1" + path);
  }

  // The order of these members matters. `grant` reads `deviceKey` and `clock` while it is built,
  // `machine` keeps a pointer to `clock`, and `api` comes last so that it is destroyed before what
  // it points to.
  test::VirtualClock clock;
  crypto::Ed25519KeyPair deviceKey = crypto::ed25519Generate();
  test::GuestGrantFixture grant{deviceKey.publicKey, clock.nowMs()};
  test::FakeBackend backend;
  test::MemoryPreferencesStore prefs;
  test::MemorySecretStore secrets;
  SlowMachine machine;
  FixedLocaleInfo locale{"en_US", "Asia/Shanghai"};
  std::shared_ptr<HALVYNApi> api;
};

TEST_F(GuestOperationsTest, AuthorizeSendsAProofAndVerifiesTheGrant) {
  backend.on("POST", "*", "/api/v1/guest-access/authorize",
             FakeResponse::envelope(grant.signedAnswer()));
  // The 7 is the version the client says it has cached; it comes back below in the body and in the
  // signed proof text. The grant's own config version is set to 7 by the fixture.
  const GuestAuthorization result = runTask(api->authorizeGuest(7));
  EXPECT_EQ(result.configVersion(), 7);
  // The locked node counts too: the manifest has three nodes, although the claims allow two by
  // name.
  EXPECT_EQ(result.nodes().size(), 3u);

  const auto sent = requestsTo("/guest-access/authorize");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].header("authorization").has_value());
  EXPECT_TRUE(sent[0].header("x-device-id").has_value());
  const Json body = sent[0].json();
  EXPECT_EQ(body["local_cache_version"], 7);
  EXPECT_EQ(body["device_public_key"], base64UrlEncode(deviceKey.publicKey));
  EXPECT_EQ(body["machine_id"], "windows:6f1c2d3e-4a5b-4c6d");
  EXPECT_EQ(body["timezone"], "Asia/Shanghai");
  // The proof text is rebuilt from the fields that were really sent, so signing one value and
  // sending another would fail here. A signature that does not decode becomes an empty string,
  // which cannot verify.
  const std::string proofText = GuestAccessIdentity::proofText(
      body["machine_id"], body["device_public_key"], body["timestamp"], body["nonce"], 7);
  EXPECT_TRUE(crypto::ed25519Verify(
      deviceKey.publicKey, proofText,
      base64UrlDecode(body["proof_signature"].get<std::string>()).value_or("")));
  // Storing the grant is the caller's step.
  EXPECT_FALSE(secrets.peek(GuestAccessCache::kKey).has_value());
}

TEST_F(GuestOperationsTest, AuthorizeFailuresPassThrough) {
  struct Case {
    const char* name;
    FakeResponse response;
    std::string expected;
  };
  test::GuestGrantFixture otherDevice{crypto::ed25519Generate().publicKey, clock.nowMs()};
  // Signing with the shared capability key keeps the signature valid, so the device thumbprint is
  // what makes this grant fail.
  otherDevice.capabilityKey = grant.capabilityKey;
  Json unsigned_ = grant.signedAnswer();
  // Changed after signing: the claims still say 1024 while the answer says 0. The signature covers
  // the header and claims, so it holds, and the comparison of figures has to catch the difference.
  unsigned_["traffic_used_bytes"] = 0;
  const std::vector<Case> cases = {
      {"refused", FakeResponse::apiError(403, "GUEST_DISABLED", "Guest access is closed"),
       "Guest access is closed"},
      {"another device", FakeResponse::envelope(otherDevice.signedAnswer()),
       "guest capability is bound to another device key"},
      {"figure changed", FakeResponse::envelope(unsigned_),
       "guest authorization claims do not match the response"},
      {"no data", FakeResponse::json({{"success", true}}), "invalid guest authorization"},
  };
  for (const auto& c : cases) {
    backend.on("POST", "*", "/api/v1/guest-access/authorize", c.response);
    EXPECT_EQ(taskError(api->authorizeGuest(0)), c.expected) << c.name;
  }
}

// The budget counts from the start of the call: a slow identity load leaves less for the request.
class GuestBudgetTest : public GuestOperationsTest, public ::testing::WithParamInterface<int> {
 protected:
  // GetParam() is static and its value is set before the fixture is built, so it can be used here
  // although the WithParamInterface base is constructed later.
  GuestBudgetTest() : GuestOperationsTest(Millis(GetParam())) {}
};

TEST_P(GuestBudgetTest, SlowBackendTimesOutWithinThreeSeconds) {
  FakeResponse late = FakeResponse::envelope(grant.signedAnswer());
  late.hold = true;  // answered at 4 s, after the budget
  backend.on("POST", "*", "/api/v1/guest-access/authorize", late);

  const std::int64_t start = clock.nowMs();
  auto outcome = std::make_shared<Outcome<GuestAuthorization>>();
  track(api->authorizeGuest(0), outcome);
  const Millis identityDelay(GetParam());
  // The request goes out after the identity has loaded, so this delay must pass before the backend
  // can hold anything.
  if (identityDelay.count() > 0) clock.advance(identityDelay);
  ASSERT_TRUE(test::spinUntil([&] { return backend.heldCount() == 1; }));

  // Stops 1 ms before the limit, counted from the start of the call: with a delay of 2500 this
  // advances 499, to 2999. The next step of 1 ms reaches 3000.
  clock.advance(Millis(2999) - identityDelay);
  test::drainEvents();
  EXPECT_FALSE(outcome->done);
  clock.advance(Millis(1));
  ASSERT_TRUE(test::spinUntil([&] { return outcome->done; }));
  EXPECT_EQ(outcome->error, "API request timed out");
  EXPECT_EQ(clock.nowMs() - start, 3000);

  // The late answer changes nothing, and the POST was not sent again.
  clock.advance(Millis(1000));
  backend.releaseHeld();
  test::drainEvents();
  EXPECT_EQ(requestsTo("/guest-access/authorize").size(), 1u);
}

// With 0 the request has the whole budget; with 2500 it has 500 ms left. Both must end at 3000 ms.
INSTANTIATE_TEST_SUITE_P(IdentityLoad, GuestBudgetTest, ::testing::Values(0, 2500));

TEST_F(GuestOperationsTest, IdentityLoadThatOutlastsTheBudgetSendsNothing) {
  // Takes 3500 ms, longer than the budget of 3000, so the call ends while the identity is still
  // loading. Declared before the client, which keeps a pointer to it.
  SlowMachine slowMachine(&clock, Millis(3500));
  // The same set-up as the fixture's client, with the same stores and keys; the machine is what
  // differs.
  auto slowApi = [&] {
    HALVYNApiOptions options;
    options.timers = &clock;
    options.http = backend.clientOptions(&clock);
    options.loadDeviceIdentity = [this] {
      return ClientDeviceIdentity::load(&prefs, "10.0.22631");
    };
    options.builtInBaseUrl = "https://api.a.test/api/v1";
    options.guest = GuestProofSources{&slowMachine, &secrets, &prefs, &locale};
    options.guestCapabilityKey = grant.verificationKey();
    return HALVYNApi::create(std::move(options));
  }();
  auto outcome = std::make_shared<Outcome<GuestAuthorization>>();
  track(slowApi->authorizeGuest(0), outcome);
  clock.advance(Millis(3000));
  ASSERT_TRUE(test::spinUntil([&] { return outcome->done; }));
  EXPECT_EQ(outcome->error, "API request timed out");
  // The clock now stands at 4000, past the 3500 of the load. The load resumes although its call
  // has already failed, and no request may follow from it.
  clock.advance(Millis(1000));  // the identity arrives late
  test::drainEvents();
  EXPECT_TRUE(backend.requests().empty());
  // The fixture's destructor closes its own client, so this one is closed here, before
  // `slowMachine` goes out of scope.
  slowApi->close();
}

TEST_F(GuestOperationsTest, CachedGrantLoadsOnlyWhileItVerifies) {
  EXPECT_FALSE(runTask(api->loadCachedGuest()).has_value());
  EXPECT_TRUE(backend.requests().empty());

  secrets.seed(GuestAccessCache::kKey, grant.signedAnswer().dump());
  const auto cached = runTask(api->loadCachedGuest());
  ASSERT_TRUE(cached.has_value());
  // Ed25519 signatures are deterministic, so signing again gives the same answer as the one stored
  // above.
  EXPECT_EQ(Json::parse(cached->responseText()), grant.signedAnswer());

  // The capability expires 300 s after issue, and exactly 300 s already counts as expired. The
  // entitlement still has most of its day left, so it is not the reason for the refusal.
  clock.advance(std::chrono::seconds(300));
  EXPECT_FALSE(runTask(api->loadCachedGuest()).has_value());
  // A grant that no longer verifies is also removed from the store, not just passed over.
  EXPECT_FALSE(secrets.peek(GuestAccessCache::kKey).has_value());
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(GuestOperationsTest, LifecycleReportsCarryFixedKeysAndFreshProofs) {
  backend.on("POST", "*", "/api/v1/guest-access/events",
             FakeResponse::envelope({{"accepted", true}}));
  runTask(api->reportGuestLifecycle(GuestLifecycleEvent::loginEntryView,
                                    {{"entry_point", "windows-account-page"}}));
  clock.advance(Millis(1234));
  runTask(api->reportGuestLifecycle(GuestLifecycleEvent::clientFirstLaunch, {}));

  const auto sent = requestsTo("/guest-access/events");
  ASSERT_EQ(sent.size(), 2u);
  const Json first = sent[0].json();
  const Json second = sent[1].json();
  // The expected list is not alphabetical, so this pins the order in which the keys are written as
  // well as their names.
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"guest_proof", "installation_id", "event_type", "event_time",
                                      "idempotency_key", "guest_session_id", "metadata"}));
  EXPECT_EQ(first["event_type"], "login_entry_view");
  EXPECT_EQ(first["idempotency_key"], "login-entry-view");
  EXPECT_EQ(first["metadata"], Json({{"entry_point", "windows-account-page"}}));
  EXPECT_EQ(first["event_time"], "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(first["guest_proof"]["local_cache_version"], 0);
  EXPECT_FALSE(first["installation_id"].get<std::string>().empty());
  EXPECT_FALSE(sent[0].header("authorization").has_value());

  EXPECT_EQ(second["event_type"], "client_first_launch");
  EXPECT_EQ(second["idempotency_key"], "activation-first-launch");
  EXPECT_EQ(second["metadata"], Json::object());
  EXPECT_EQ(second["event_time"], "2026-01-01T00:00:01.234Z");
  // The session and installation ids stay the same across reports of one client, while the nonce,
  // and with it the signature, is new for each.
  EXPECT_EQ(second["guest_session_id"], first["guest_session_id"]);
  EXPECT_EQ(second["installation_id"], first["installation_id"]);
  EXPECT_NE(second["guest_proof"]["nonce"], first["guest_proof"]["nonce"]);
  EXPECT_NE(second["guest_proof"]["proof_signature"], first["guest_proof"]["proof_signature"]);
}

TEST_F(GuestOperationsTest, LifecycleAnswerMustAccept) {
  // Just the JSON value true under "accepted" counts: false, a missing key, the text "true", a
  // bare array and null are all refused.
  const std::vector<Json> answers = {
      {{"accepted", false}}, Json::object(), {{"accepted", "true"}}, Json::array({true}), nullptr};
  for (const auto& data : answers) {
    backend.on("POST", "*", "/api/v1/guest-access/events", FakeResponse::envelope(data));
    EXPECT_EQ(taskError(api->reportGuestLifecycle(GuestLifecycleEvent::proxyTraffic, {})),
              "invalid guest lifecycle response")
        << data.dump();
  }
  EXPECT_EQ(requestsTo("/guest-access/events").size(), answers.size());  // nothing retried
}

TEST(GuestLifecycleEventTest, FixedTexts) {
  struct Case {
    GuestLifecycleEvent event;
    const char* type;
    const char* key;
    const char* text;
  };
  // The texts are spelled out because one does not follow from another: client_first_launch goes
  // with activation-first-launch, and proxy_traffic with first-proxy-traffic.
  for (const auto& c : std::vector<Case>{
           {GuestLifecycleEvent::clientFirstLaunch, "client_first_launch",
            "activation-first-launch", "GuestLifecycleEvent.clientFirstLaunch"},
           {GuestLifecycleEvent::guestFirstConnection, "guest_first_connection",
            "guest-first-connection", "GuestLifecycleEvent.guestFirstConnection"},
           {GuestLifecycleEvent::proxyTraffic, "proxy_traffic", "first-proxy-traffic",
            "GuestLifecycleEvent.proxyTraffic"},
           {GuestLifecycleEvent::loginEntryView, "login_entry_view", "login-entry-view",
            "GuestLifecycleEvent.loginEntryView"},
           {GuestLifecycleEvent::registrationStarted, "registration_started",
            "registration-started", "GuestLifecycleEvent.registrationStarted"},
       }) {
    EXPECT_EQ(eventTypeOf(c.event), c.type);
    EXPECT_EQ(idempotencyKeyOf(c.event), c.key);
    EXPECT_EQ(toString(c.event), c.text);
  }
}

}  // namespace
}  // namespace halvyn
