/*
 * Drives an ApiEndpointResolver against a fake backend, with a virtual clock, an in-memory
 * preferences store and lists signed by a test key, to check how it picks, remembers and changes
 * the active API host. The resolvers a test builds with make() share that clock, store and
 * backend, so a restart is played by making a second resolver over what the first one stored. A
 * newer list or a region with other hosts first moves the active host and then probes in the
 * background; tests therefore hold a health answer, look at the state in between, release it and
 * wait for the background work. The last two tests cover the device country, which is worked out
 * from time zone and locale hints.
 */
#include "services/api/endpoint_resolver.h"

#include <gtest/gtest.h>

#include "fixtures/fake_backend/endpoint_list_signer.h"
#include "fixtures/fake_backend/fake_backend.h"
#include "support/fake_stores.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using test::EndpointListSigner;
using test::FakeBackend;
using test::FakeHostBehaviour;
using test::FakeResponse;
using test::runTask;
using Hosts = std::vector<std::string>;

// The order A, B, C matters: make() passes it as the built-in order, so with nothing stored kA is
// active first, and among healthy hosts the earliest candidate wins.
constexpr const char* kA = "api.a.test";
constexpr const char* kB = "api.b.test";
constexpr const char* kC = "api.c.test";
constexpr const char* kMirror = "mirror.test";
constexpr const char* kEndpointsPath = "/api/v1/client/endpoints";

// The resolvers are given the addresses of clock and prefs, so these must outlive them. Members
// are destroyed in reverse order of declaration, which is why made stands last.
class EndpointResolverTest : public ::testing::Test {
 protected:
  // Each host starts out healthy: the wildcard route answers 200 on /health. A test makes a host
  // fail by adding it again with another behaviour, or by setting a route for that host alone.
  EndpointResolverTest() {
    for (const char* host : {kA, kB, kC, kMirror}) backend.addHost(host);
    backend.on("GET", "*", "/health", FakeResponse::text(200, "ok"));
  }

  // Background probes use the clock, the store and the backend, so they have to finish while those
  // members still exist. A test that holds a health answer must release it before it ends, so that
  // this wait can finish.
  ~EndpointResolverTest() override {
    for (auto& resolver : made) runTask(resolver->background().idle());
  }

  // Builds a resolver over the shared store and keeps it in made for the destructor. The first
  // mirror URL has spaces around it and the second is plain http; the first test checks that just
  // the trimmed https one is asked. The given device country replaces the machine's own hints, so
  // results don't depend on where the tests run.
  std::shared_ptr<ApiEndpointResolver> make(std::optional<std::string> deviceCountry = {}) {
    ApiEndpointResolverOptions options;
    options.timers = &clock;
    options.preferences = &prefs;
    options.http = backend.clientOptions(&clock);
    options.keys = signer.keyTable();
    options.builtInHosts = {kA, kB, kC};
    options.mirrorUrls = {" https://mirror.test/endpoints.json ", "http://mirror.test/plain.json"};
    options.detectDeviceCountry = [deviceCountry] { return deviceCountry; };
    made.push_back(ApiEndpointResolver::create(std::move(options)));
    return made.back();
  }

  // Signs a list dated at the virtual clock's present time, so its age grows only when a test
  // advances the clock. With regions left null the payload has no regions key at all.
  std::string document(std::int64_t sequence, Hosts apiHosts, Json regions = nullptr) {
    Json payload = EndpointListSigner::payload(sequence, clock.nowMs(), std::move(apiHosts));
    if (!regions.is_null()) payload["regions"] = std::move(regions);
    return signer.document(payload);
  }

  // Serving the same host and path again replaces the earlier answer; tests use this to publish
  // one sequence after another.
  void serveList(const std::string& host, const std::string& path, const std::string& doc) {
    backend.on("GET", host, path, FakeResponse::text(200, doc, "application/json"));
  }

  // The host's health answers wait until the test releases them.
  void holdHealth(const std::string& host) {
    FakeResponse held = FakeResponse::text(200, "ok");
    // A held request counts in heldCount(), which tells a test that the probe has reached this
    // host and is waiting.
    held.hold = true;
    backend.on("GET", host, "/health", held);
  }

  // A refused connection leaves no entry in the request log, so this counts just the checks that
  // arrived.
  int healthChecks(const std::string& host) const {
    return static_cast<int>(backend.requestsTo(host, "/health").size());
  }

  test::VirtualClock clock;
  FakeBackend backend;
  test::MemoryPreferencesStore prefs;
  EndpointListSigner signer;
  std::vector<std::shared_ptr<ApiEndpointResolver>> made;
};

TEST_F(EndpointResolverTest, FirstStartUsesBuiltInHostsAndRefreshesEverySixHours) {
  auto resolver = make();
  // The first built-in host is active even before ensureLoaded() has read the store, so a caller
  // has a host to use from the start.
  EXPECT_EQ(resolver->activeHost(), kA);
  runTask(resolver->ensureLoaded());
  EXPECT_EQ(resolver->activeHost(), kA);
  EXPECT_EQ(resolver->candidateHosts(), (Hosts{kA, kB, kC}));
  EXPECT_EQ(resolver->activeBaseUrl(), "https://api.a.test/api/v1");

  // Every API host lacks the document, so the (trimmed, https-only) mirror gives it.
  serveList(kMirror, "/endpoints.json", document(3, {"api.l.test"}));
  // The new list's host must fail its probe; if it were healthy it would stay active and the later
  // switch to kA would not be seen.
  backend.addHost("api.l.test", FakeHostBehaviour::refuse);
  // While kA's answer is held the background probe can't settle, which lets the check below still
  // find api.l.test active.
  holdHealth(kA);
  // Virtual time stands still during the refresh, so the stored attempt time can be compared with
  // this value exactly.
  const std::int64_t start = clock.nowMs();
  EXPECT_TRUE(runTask(resolver->refreshIfDue()));
  std::vector<std::string> order;
  for (const auto& request : backend.requests()) order.push_back(request.host + request.path);
  // Sources are asked one after another: the API hosts in candidate order, then the mirror. The
  // plain http mirror doesn't appear.
  EXPECT_EQ(order,
            (Hosts{"api.a.test/api/v1/client/endpoints", "api.b.test/api/v1/client/endpoints",
                   "api.c.test/api/v1/client/endpoints", "mirror.test/endpoints.json"}));
  EXPECT_EQ(prefs.getInt(ApiEndpointResolver::kLastRefreshKey), start);
  EXPECT_EQ(prefs.getInt(ApiEndpointResolver::kMaxSequenceKey), 3);
  // A newer list resets the primary host to the list's first host and probes in the background;
  // the list's host refuses, so the first built-in host wins once it answers.
  EXPECT_EQ(resolver->activeHost(), "api.l.test");
  ASSERT_TRUE(test::spinUntil([&] { return backend.heldCount() == 1; }));
  // Releasing works only on requests that have arrived, hence the wait for heldCount() just
  // before.
  backend.releaseHeld();
  runTask(resolver->background().idle());
  EXPECT_EQ(resolver->activeHost(), kA);

  backend.clearLog();
  // Six hours are 21'600'000 ms. This moves the clock to start + 21'540'000, one minute short of
  // that; subtracting nowMs() turns the target time into a step, so time already passed doesn't
  // count twice.
  clock.advance(std::chrono::milliseconds(start + 21'600'000 - 60'000 - clock.nowMs()));
  EXPECT_FALSE(runTask(resolver->refreshIfDue()));
  EXPECT_TRUE(backend.requestsTo(kA).empty());
  clock.advance(std::chrono::minutes(1));
  // With the mirror refusing and no API host serving a document, the refresh that is now due finds
  // no list.
  backend.addHost(kMirror, FakeHostBehaviour::refuse);
  EXPECT_FALSE(runTask(resolver->refreshIfDue()));  // tried, failed, and still an attempt
  EXPECT_EQ(prefs.getInt(ApiEndpointResolver::kLastRefreshKey), clock.nowMs());
  // This false has another cause than the one before: the failed attempt has just been stored as
  // the last refresh, so the next one isn't due for another six hours.
  EXPECT_FALSE(runTask(resolver->refreshIfDue()));
}

TEST_F(EndpointResolverTest, FailsOverFromARefusingHostAndRemembersTheHealthyOne) {
  backend.addHost(kA, FakeHostBehaviour::refuse);
  auto resolver = make();
  // kA refuses its health check, so kB is the first healthy host in candidate order and is both
  // returned and made active.
  EXPECT_EQ(runTask(resolver->failoverFrom(kA)), kB);
  EXPECT_EQ(resolver->activeHost(), kB);
  EXPECT_EQ(prefs.getString(ApiEndpointResolver::kLastGoodHostKey), kB);
  // The active host moves to the front and the others keep their order: A, B, C becomes B, A, C.
  EXPECT_EQ(resolver->candidateHosts(), (Hosts{kB, kA, kC}));
  // The winner is the host that just failed: nothing to fail over to.
  EXPECT_EQ(runTask(resolver->failoverFrom("API.B.test.")), std::nullopt);

  // The next start begins at the remembered host.
  auto restarted = make();
  runTask(restarted->ensureLoaded());
  // The new resolver knows kB only through the store, since it shares no other state with the
  // first one.
  EXPECT_EQ(restarted->activeHost(), kB);

  // A remembered host that is no longer known is ignored.
  prefs.seed(ApiEndpointResolver::kLastGoodHostKey, "evil.test");
  auto third = make();
  runTask(third->ensureLoaded());
  // "evil.test" is neither built in nor in a signed list, so the order starts at kA again. kA
  // still refuses connections here: loading picks a host without probing it.
  EXPECT_EQ(third->activeHost(), kA);
}

TEST_F(EndpointResolverTest, RefreshFromAMirrorAcceptsANewerSequenceAndRefusesAnOlder) {
  auto resolver = make();
  // No API host serves a document in this test, so each refresh gets as far as the mirror.
  serveList(kMirror, "/endpoints.json", document(5, {"api.n5.test"}));
  EXPECT_TRUE(runTask(resolver->refreshEndpointList()));
  ASSERT_TRUE(resolver->signedList());
  EXPECT_EQ(resolver->signedList()->sequence(), 5);

  serveList(kMirror, "/endpoints.json", document(4, {"api.n4.test"}));
  // Sequence 4 is below the accepted 5, and no other source has a list, so the refresh reports
  // false and both the list and the stored guard stay at 5.
  EXPECT_FALSE(runTask(resolver->refreshEndpointList()));
  EXPECT_EQ(resolver->signedList()->sequence(), 5);
  EXPECT_EQ(prefs.getInt(ApiEndpointResolver::kMaxSequenceKey), 5);

  serveList(kMirror, "/endpoints.json", document(6, {"api.n6.test"}));
  EXPECT_TRUE(runTask(resolver->refreshEndpointList()));
  EXPECT_EQ(resolver->signedList()->apiHosts(), Hosts{"api.n6.test"});

  // A restart verifies the stored document again and keeps the rollback guard.
  auto restarted = make();
  runTask(restarted->ensureLoaded());
  ASSERT_TRUE(restarted->signedList());
  EXPECT_EQ(restarted->signedList()->sequence(), 6);
  // The guard is also stored apart from the list, so it can outlast the list itself.
  EXPECT_EQ(restarted->maxSequence(), 6);
  // Host names are compared without regard to case.
  EXPECT_TRUE(restarted->isKnownApiHost("API.N6.TEST"));
}

TEST_F(EndpointResolverTest, AcceptanceResetsThePrimaryHostOnlyForANewerSequence) {
  // A guard of 6 without a stored list: a list with sequence 6 can still be accepted, since only
  // lower ones are rollbacks.
  prefs.seed(ApiEndpointResolver::kMaxSequenceKey, 6);
  prefs.seed(ApiEndpointResolver::kLastGoodHostKey, kC);
  auto resolver = make();
  runTask(resolver->ensureLoaded());
  EXPECT_EQ(resolver->activeHost(), kC);
  // Sources: C (no document), A (older than the guard), B (the guard's own sequence).
  serveList(kA, kEndpointsPath, document(5, {"api.five.test"}));
  serveList(kB, kEndpointsPath, document(6, {"api.six.test"}));
  // The active host kC is asked first and has nothing, kA's 5 is below the guard of 6, and kB's 6
  // is accepted. A refused document doesn't end the search; the next source is tried.
  EXPECT_TRUE(runTask(resolver->refreshEndpointList()));
  EXPECT_EQ(resolver->signedList()->sequence(), 6);
  EXPECT_EQ(resolver->activeHost(), kC) << "an equal sequence does not reset the primary host";
  EXPECT_EQ(prefs.getString(ApiEndpointResolver::kLastGoodHostKey), kC);
  // The search stopped at kB, so the mirror was not asked.
  EXPECT_EQ(backend.requestsTo(kMirror).size(), 0u);

  // A newer sequence resets: the last good host is forgotten and the list's host goes first;
  // the background probe then settles on the first healthy candidate.
  serveList(kB, kEndpointsPath, document(7, {"api.seven.test"}));
  // The new host refuses and kA's answer is held, so the test sees the reset to api.seven.test
  // first and the result of the probe afterwards.
  backend.addHost("api.seven.test", FakeHostBehaviour::refuse);
  holdHealth(kA);
  EXPECT_TRUE(runTask(resolver->refreshEndpointList()));
  EXPECT_EQ(resolver->activeHost(), "api.seven.test");
  // With the last good host forgotten, kC is back at its built-in place behind kA and kB.
  EXPECT_EQ(resolver->candidateHosts(), (Hosts{"api.seven.test", kA, kB, kC}));
  // The removal may reach the store only after the refresh has returned, so wait for its log
  // entry. The held probe can't write a new last good host before then, which keeps the removal
  // the latest entry.
  ASSERT_TRUE(test::spinUntil([&] {
    return prefs.log.back() == "remove " + std::string(ApiEndpointResolver::kLastGoodHostKey);
  }));
  ASSERT_TRUE(test::spinUntil([&] { return backend.heldCount() == 1; }));
  backend.releaseHeld();
  runTask(resolver->background().idle());
  EXPECT_EQ(resolver->activeHost(), kA);
  // The winner of a background probe is remembered just like the winner of a failover.
  EXPECT_EQ(prefs.getString(ApiEndpointResolver::kLastGoodHostKey), kA);

  // accept() itself refuses a lower sequence.
  EndpointListVerifier verifier(signer.keyTable());
  // Verifying passes, as the document is signed and current; the comparison with the highest
  // sequence seen, 7 here, belongs to accept().
  auto old = verifier.verify(document(2, {"api.two.test"}), clock.nowMs());
  EXPECT_EQ(test::taskError(resolver->accept(old)), "EndpointListException: sequence rollback");
}

TEST_F(EndpointResolverTest, CandidatesFollowTheStoredListAndCountry) {
  // r1.test stands both in the general list and in the CN region, to show that a host is listed
  // once among the candidates.
  const Json regions = {{"CN", {{"api_hosts", {"r1.test", "r2.test"}}}}};
  prefs.seed(ApiEndpointResolver::kSignedListKey, document(9, {"t1.test", "r1.test"}, regions));
  prefs.seed(ApiEndpointResolver::kCountryKey, "cn");
  prefs.seed(ApiEndpointResolver::kLastGoodHostKey, "T1.test");
  auto resolver = make();
  runTask(resolver->ensureLoaded());
  EXPECT_EQ(resolver->country(), "CN");
  // t1.test leads as the last good host, although stored in another case; the CN region gives
  // r1.test and r2.test, and the built-in hosts close the list.
  EXPECT_EQ(resolver->candidateHosts(), (Hosts{"t1.test", "r1.test", "r2.test", kA, kB, kC}));
  // No guard was seeded, so the 9 comes from the stored document itself.
  EXPECT_EQ(resolver->maxSequence(), 9);

  // Without a server country the device's guess chooses the region.
  prefs.remove(ApiEndpointResolver::kCountryKey);
  prefs.seed(ApiEndpointResolver::kLastGoodHostKey, nullptr);
  // The list has no DE region, so its general hosts t1.test and r1.test apply, in the order the
  // list gives them.
  auto german = make("DE");
  runTask(german->ensureLoaded());
  EXPECT_EQ(german->candidateHosts(), (Hosts{"t1.test", "r1.test", kA, kB, kC}));

  // An expired stored list is dropped; its sequence still guards against rollback.
  clock.advance(std::chrono::hours(24 * 8));
  // The list is about to be dropped, so only this separate key can still supply the 9.
  prefs.seed(ApiEndpointResolver::kMaxSequenceKey, 9);
  auto later = make();
  runTask(later->ensureLoaded());
  EXPECT_FALSE(later->signedList());
  EXPECT_EQ(later->maxSequence(), 9);
  EXPECT_EQ(later->candidateHosts(), (Hosts{kA, kB, kC}));
}

TEST_F(EndpointResolverTest, ProbeResultsAreTakenInCandidateOrder) {
  // A never answers: B wins, but only once A's five seconds are over.
  backend.addHost(kA, FakeHostBehaviour::hang);
  auto resolver = make();
  std::optional<std::string> winner;
  bool done = false;
  // The lambda captures nothing and takes everything as parameters. Parameters are copied into the
  // coroutine's frame, while captures live in the lambda object, which is gone at the end of this
  // statement although the coroutine is still suspended.
  auto probing = [](std::shared_ptr<ApiEndpointResolver> r, std::optional<std::string>* out,
                    bool* fin) -> QCoro::Task<void> {
    *out = co_await r->probe();
    *fin = true;
  }(resolver, &winner, &done);
  // B and C have answered once only A's probe and connection timers are left.
  ASSERT_TRUE(test::spinUntil([&] { return clock.activeTimers() == 2; }));
  // One millisecond short of A's five seconds. kB has answered healthy by now, yet the probe isn't
  // done, because the earlier candidate could still win.
  clock.advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(done);
  // This completes 5000 ms; A counts as failed and kB's waiting result is taken.
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(test::spinUntil([&] { return done; }));
  EXPECT_EQ(winner, kB);

  // A answers late but healthy: the earlier candidate wins over B, which answered at once.
  backend.addHost(kA, FakeHostBehaviour::serve);
  FakeResponse late = FakeResponse::text(200, "ok");
  late.hold = true;
  backend.on("GET", kA, "/health", late);
  // A remembered kB would lead the new resolver's candidates and win at once, so the last good
  // host is cleared to put kA first again.
  prefs.seed(ApiEndpointResolver::kLastGoodHostKey, nullptr);
  auto fresh = make();
  done = false;
  auto second = [](std::shared_ptr<ApiEndpointResolver> r, std::optional<std::string>* out,
                   bool* fin) -> QCoro::Task<void> {
    *out = co_await r->probe();
    *fin = true;
  }(fresh, &winner, &done);
  // kB's first health check came from the probe above; the second shows that this probe has
  // reached kB too.
  ASSERT_TRUE(test::spinUntil([&] { return backend.heldCount() == 1 && healthChecks(kB) == 2; }));
  // Let kB's answer be processed before looking at done, so that a probe that took the fastest
  // host would be caught.
  test::drainEvents();
  EXPECT_FALSE(done);
  backend.releaseHeld();
  ASSERT_TRUE(test::spinUntil([&] { return done; }));
  EXPECT_EQ(winner, kA);
}

TEST_F(EndpointResolverTest, ConcurrentFailoversShareOneProbe) {
  backend.addHost(kA, FakeHostBehaviour::refuse);
  auto resolver = make();
  // QCoro tasks start running when they are called, so both failovers are under way before either
  // is waited for.
  auto first = resolver->failoverFrom(kA);
  auto second = resolver->failoverFrom(kA);
  EXPECT_EQ(runTask(std::move(first)), kB);
  EXPECT_EQ(runTask(std::move(second)), kB);
  // The probe of C may still be out when B wins.
  runTask(resolver->background().idle());
  // One check each on kB and kC shows that both callers waited for the same probe; separate probes
  // would have asked twice.
  EXPECT_EQ(healthChecks(kB), 1);
  EXPECT_EQ(healthChecks(kC), 1);
}

TEST_F(EndpointResolverTest, NoHealthyCandidateRefreshesTheListAndProbesItsNewHosts) {
  for (const char* host : {kA, kB, kC}) backend.addHost(host, FakeHostBehaviour::refuse);
  // The wildcard health route covers this host too, so it is healthy as soon as a list names it.
  backend.addHost("api.new.test");
  serveList(kMirror, "/endpoints.json", document(2, {"api.new.test"}));
  auto resolver = make();
  // The three built-in hosts fail the first probe, the mirror's list adds api.new.test, and a
  // second round of probing finds it healthy.
  EXPECT_EQ(runTask(resolver->failoverFrom(kA)), "api.new.test");
  EXPECT_EQ(resolver->activeHost(), "api.new.test");
  // The refresh skipped the hosts that had just failed their probe.
  EXPECT_EQ(backend.requestsTo(kMirror).size(), 1u);
  EXPECT_EQ(prefs.getString(ApiEndpointResolver::kLastGoodHostKey), "api.new.test");

  // With nothing healthy anywhere the probe gives none and the active host stays.
  backend.addHost("api.new.test", FakeHostBehaviour::refuse);
  backend.addHost(kMirror, FakeHostBehaviour::refuse);
  EXPECT_EQ(runTask(resolver->failoverFrom("api.new.test")), std::nullopt);
  EXPECT_EQ(resolver->activeHost(), "api.new.test");
}

TEST_F(EndpointResolverTest, ServerCountryHeaderChoosesTheRegion) {
  // CA has the same host as the general list and US a different one. The test uses this to
  // separate a country that changes nothing from one that resets the active host.
  const Json regions = {{"US", {{"api_hosts", {"u1.test"}}}}, {"CA", {{"api_hosts", {"t1.test"}}}}};
  prefs.seed(ApiEndpointResolver::kSignedListKey, document(4, {"t1.test"}, regions));
  auto resolver = make();
  runTask(resolver->ensureLoaded());
  EXPECT_EQ(resolver->activeHost(), "t1.test");

  // Absent or malformed headers record nothing.
  for (const char* value : {"usa", "u1"}) {
    backend.setCountry(kA, value);
    // The country comes from the header on kA's answer, although kA has no document to offer, so
    // it is taken even when the refresh finds no list.
    runTask(resolver->refreshEndpointList({"t1.test"}));
    EXPECT_EQ(resolver->country(), std::nullopt) << value;
  }
  EXPECT_FALSE(prefs.get(ApiEndpointResolver::kCountryKey).has_value());

  // Canada's hosts equal the effective hosts so far: no reset.
  backend.setCountry(kA, "ca");
  runTask(resolver->refreshEndpointList({"t1.test"}));
  EXPECT_EQ(resolver->country(), "CA");
  EXPECT_EQ(prefs.getString(ApiEndpointResolver::kCountryKey), "CA");
  EXPECT_EQ(resolver->activeHost(), "t1.test");

  // A country whose region has other hosts resets the primary host to them.
  backend.addHost("u1.test", FakeHostBehaviour::refuse);
  // Holding kA's health answer keeps the probe open, so u1.test can be seen as the active host
  // although it refuses connections.
  holdHealth(kA);
  backend.setCountry(kA, " us ");
  runTask(resolver->refreshEndpointList({"t1.test"}));
  // The header value " us " is trimmed and put in upper case before it is recorded and matched
  // with a region.
  EXPECT_EQ(resolver->country(), "US");
  EXPECT_EQ(resolver->activeHost(), "u1.test");
  EXPECT_EQ(resolver->effectiveApiHosts(), Hosts{"u1.test"});
  ASSERT_TRUE(test::spinUntil([&] { return backend.heldCount() == 1; }));
  // No wait for the background here: once the answer is released, the fixture's destructor waits
  // for the probe.
  backend.releaseHeld();
}

TEST_F(EndpointResolverTest, StoreFailuresNeverFailAnOperation) {
  backend.addHost(kA, FakeHostBehaviour::refuse);
  // Each write to the store now fails, while the state in memory still has to move on as usual.
  prefs.failWrites("disk full");
  // The list names kB itself, so accepting it leaves kB as the host in use.
  serveList(kB, kEndpointsPath, document(3, {kB}));
  auto resolver = make();
  EXPECT_EQ(runTask(resolver->failoverFrom(kA)), kB);
  EXPECT_EQ(resolver->activeHost(), kB);
  EXPECT_TRUE(runTask(resolver->refreshEndpointList()));
  EXPECT_EQ(resolver->signedList()->sequence(), 3);

  test::MemoryPreferencesStore broken;
  // This store can't even be opened; loading then goes on as if nothing had been stored.
  broken.failOpen("cannot open");
  ApiEndpointResolverOptions options;
  options.timers = &clock;
  options.preferences = &broken;
  options.http = backend.clientOptions(&clock);
  options.builtInHosts = {kB};
  auto closed = ApiEndpointResolver::create(options);
  runTask(closed->ensureLoaded());
  EXPECT_EQ(closed->activeHost(), kB);
  // This resolver wasn't built by make(), so the destructor doesn't wait for it. Its work must end
  // here, before the local store goes out of scope.
  runTask(closed->background().idle());
}

TEST(DeviceCountryTest, HintsFromTimeZoneAndLocale) {
  struct Case {
    std::optional<std::string> locale;
    std::optional<std::string> zone;
    std::optional<std::string> expected;
  };
  // The time zone is looked at first: one that points to China gives CN whatever the locale says,
  // so en_US with China Standard Time is CN. Another zone decides nothing, so en_US with
  // Europe/Berlin gives the locale's US. From the locale only a two-letter region counts:
  // "zh-Hans-CN" gives CN, while "en" and "es-419" give none.
  const std::vector<Case> cases = {
      {"en_US.UTF-8", "China Standard Time", "CN"},
      {"en_US.UTF-8", " CHINA STANDARD TIME ", "CN"},
      {std::nullopt, "\xE4\xB8\xAD\xE5\x9B\xBD\xE6\xA0\x87\xE5\x87\x86\xE6\x97\xB6\xE9\x97\xB4",
       "CN"},
      {"de_DE", "Asia/Urumqi", "CN"},
      {"en_US.UTF-8", "Europe/Berlin", "US"},
      {"zh-Hans-CN", std::nullopt, "CN"},
      {"en", std::nullopt, std::nullopt},
      {"de_AT@euro", "CET", "AT"},
      {"sr_Latn@RS", std::nullopt, std::nullopt},  // read only up to the "@"
      {"es-419", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(countryFromDeviceHints(c.locale, c.zone), c.expected)
        << c.locale.value_or("-") << " / " << c.zone.value_or("-");
  }
  EXPECT_EQ(normalizeCountryCode(" us "), "US");
  EXPECT_EQ(normalizeCountryCode("usa"), std::nullopt);
  // Host names are trimmed, put in lower case and lose a trailing dot, so different spellings of
  // one host compare equal.
  EXPECT_EQ(normalizeEndpointHost(" API.A.Test. "), "api.a.test");
  EXPECT_EQ(detectDeviceCountryFallback(FixedLocaleInfo("pt_BR.UTF-8", "America/Sao_Paulo")), "BR");
}

TEST(DeviceCountryTest, LinuxNamesComeFromTheEnvironment) {
  const QByteArray previous = qgetenv("LC_ALL");
  // qgetenv() returns an empty array both for an unset and for an empty variable, so whether it
  // was set has to be asked separately.
  const bool hadPrevious = qEnvironmentVariableIsSet("LC_ALL");
  // LC_ALL takes precedence over the other locale variables, so the result doesn't depend on what
  // else the environment sets.
  qputenv("LC_ALL", "de_AT.UTF-8");
  {
    test::ScopedTimeZone zone("Asia/Shanghai");
    const auto native = createNativeLocaleInfo();
    EXPECT_EQ(native->localeName(), "de_AT.UTF-8");
    EXPECT_EQ(native->timeZoneName(), "Asia/Shanghai");
    // The locale alone would give AT; the Shanghai zone overrules it.
    EXPECT_EQ(detectDeviceCountryFallback(*native), "CN");
  }
  {
    test::ScopedTimeZone zone("Europe/Vienna");
    // Vienna's zone gives no hint, so the AT of the locale set above is used.
    EXPECT_EQ(detectDeviceCountryFallback(*createNativeLocaleInfo()), "AT");
  }
  // The environment belongs to the whole process, so later tests would see the changed locale
  // without this.
  if (hadPrevious) {
    qputenv("LC_ALL", previous);
  } else {
    qunsetenv("LC_ALL");
  }
}

}  // namespace
}  // namespace halvyn
