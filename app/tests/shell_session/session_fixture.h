/*
 * Wires a desktop shell to a real HALVYNApi that talks to a FakeBackend, with the session and
 * guest stores kept over the base fixture's preferences and secrets. The constructor registers
 * default answers; a test then adds its own, stores a session if it wants one restored, and calls
 * startSession. The profile and subscription handlers read validTokens and subscriptions at each
 * request, so a test can change what the backend accepts while the shell runs. The clock is
 * virtual but the backend answers in real time, so tests wait with settleAll or spinUntil before
 * they check state.
 */
#pragma once

#include <map>
#include <set>
#include <string>

#include "../guest_access/guest_grant_fixture.h"
#include "../shell/shell_fixture.h"
#include "base/codec/base64.h"
#include "fixtures/fake_backend/fake_backend.h"
#include "services/api/halvyn_api.h"
#include "services/auth/auth_secure_store.h"
#include "services/platform/locale_info.h"

namespace halvyn::test {

// Outcome of a task the test starts and inspects later.
struct Outcome {
  // Set last, after success and failure alike, so error is final once this is true.
  bool done = false;
  std::string error;  // empty on success
};

// The coroutine frame owns both the task and a share of the outcome, so neither depends on the
// caller's variables while it is suspended. The task's value is dropped; a failure is kept as its
// text.
template <typename T>
QCoro::Task<void> trackInto(QCoro::Task<T> task, std::shared_ptr<Outcome> out) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    out->error = e.what();
  }
  out->done = true;
}

// QCoro tasks start eagerly, so the work has already run up to its first suspension when this
// returns. Poll done with spinUntil before reading error.
template <typename T>
std::shared_ptr<Outcome> startTracked(TaskTracker& tasks, QCoro::Task<T> task) {
  auto out = std::make_shared<Outcome>();
  tasks.start(trackInto(std::move(task), out), "test task");
  return out;
}

inline Json activeSubscription() {
  return {{"status", "active"}, {"planName", "Pro"},          {"remainingBytes", 1024},
          {"usedBytes", 0},     {"trafficMode", "unlimited"}, {"trafficLimitBytes", nullptr}};
}

// Differs from the active answer in the status alone, so a change of access in a test can come
// from nothing else.
inline Json expiredSubscription() {
  Json answer = activeSubscription();
  answer["status"] = "expired";
  return answer;
}

// The shell with the real backend client against a loopback backend, the real session store
// over in-memory stores, and a guest device key the backend side can bind grants to.
class SessionTest : public ShellTest {
 protected:
  // The members below are built before this body runs, so the device key seeded here is the one
  // the grant was made for.
  SessionTest() {
    backend.addHost("api.a.test");
    secrets.seed(GuestAccessIdentity::kPrivateKeyKey, base64UrlEncode(deviceKey.privateSeed));
    secrets.seed(GuestAccessIdentity::kPublicKeyKey, base64UrlEncode(deviceKey.publicKey));
    HALVYNApiOptions options;
    // Time-outs follow the virtual clock: a large advance can expire a request whose answer is
    // still on its way.
    options.timers = &clock;
    options.http = backend.clientOptions(&clock);
    // The callback reads the fixture's preferences, which the destructor keeps alive until the
    // client's work has ended.
    options.loadDeviceIdentity = [this] {
      return ClientDeviceIdentity::load(prefs.get(), "10.0.22631");
    };
    options.builtInBaseUrl = "https://api.a.test/api/v1";
    options.guest = GuestProofSources{&machine, &secrets, prefs.get(), &locale};
    // The same key as the verifier's below, so the client and the guest cache accept the same
    // grants.
    options.guestCapabilityKey = grant.verificationKey();
    api = HALVYNApi::create(std::move(options));
    authStorage = std::make_shared<PersistedAuthStorage>(prefs.get(), &authSecrets, &clock);
    guestCache = std::make_shared<GuestAccessCache>(&secrets, &verifier);
    serveUsers();
    // The account's routing rules, which every sign-in synchronises: none yet.
    backend.on("GET", "*", "/api/v1/me/routing-rules",
               FakeResponse::envelope(AccountRoutingSnapshot().toJson()));
    backend.on("GET", "*", "/api/v1/me/routing-rules/revision",
               FakeResponse::envelope({{"revision", 0}, {"changed", false}}));

    // The account data every session loads, and the shop and portal every start loads: empty.
    serveEmptyAccount();

    // The node list that every sign-in loads: one node to pick.
    backend.on("GET", "*", "/api/v1/client/nodes",
               FakeResponse::envelope(
                   {{"groups", Json::array({{{"groupName", "Asia"},
                                             {"nodes", Json::array({{{"id", "n1"},
                                                                     {"name", "Tokyo"},
                                                                     {"server", "t.example.net"},
                                                                     {"port", 443},
                                                                     {"available", true}}})}}})}}));
  }
  // The shell goes first because it uses the client. The client's remaining work is then drained
  // while the backend and the stores, which are members, still exist.
  ~SessionTest() override {
    shell.reset();
    api->close();
    runTask(api->background().idle());
  }

  // Starts the shell; with `settleAfter` the start's own work has ended on return.
  DesktopShell& startSession(bool settleAfter = true) {
    // The client and the stores are shared, not rebuilt, so a second call after shell.reset() acts
    // like a restart over the data the first run left.
    auto c = config();
    c.api = api;
    c.authStorage = authStorage;
    c.guestCache = guestCache;
    // Null unless the test set it before this call.
    c.links = links;
    shell = std::make_unique<DesktopShell>(std::move(c));
    shell->initState();
    if (settleAfter) settle();
    return *shell;
  }

  // Waits until the shell's work in flight has ended (the backend answers in real time).
  void settleAll() {
    settle();
    // The client tracks background work of its own, which must end too.
    runTask(api->background().idle());
  }

  // Without a refresh token the session cannot be renewed, so a rejected access token ends it. The
  // id is the text form of the 42 the backend answers.
  static AuthSession session(std::string access, std::optional<std::string> refresh,
                             std::string email = "ada@example.com") {
    AuthSession s;
    s.accessToken = std::move(access);
    s.refreshToken = std::move(refresh);
    s.user.id = "42";
    s.user.email = std::move(email);
    s.user.planName = "Pro";
    return s;
  }

  void storeSession(const AuthSession& s) { runTask(authStorage->save(s)); }
  std::optional<PersistedAuth> storedSession() { return runTask(authStorage->load()); }

  // Profile and subscription answer for the tokens in `validTokens`, AUTH_401 for any other.
  void serveUsers() {
    for (const char* path : {"/api/v1/me/profile", "/api/v1/me/subscription"}) {
      // Worked out here and captured by value, as the handler runs long after the loop has ended.
      const bool profile = std::string(path).ends_with("profile");
      backend.onHandler(
          "GET", "*", path,
          [this, profile](const RecordedRequest& request, std::shared_ptr<FakeExchange> exchange) {
            // Drops the seven characters of "Bearer ", so "Bearer a1" gives "a1".
            const std::string token = request.header("authorization").value_or("").substr(7);
            if (!validTokens.count(token)) {
              exchange->respond(FakeResponse::apiError(401, "AUTH_401", "expired"));
            } else if (profile) {
              // The nickname repeats the token, which lets a test tell which token the user was
              // fetched with.
              exchange->respond(FakeResponse::envelope(
                  {{"id", 42}, {"email", "ada@example.com"}, {"nickname", token}}));
            } else {
              exchange->respond(FakeResponse::envelope(
                  subscriptions.count(token) ? subscriptions[token] : activeSubscription()));
            }
          });
    }
  }

  void serveEmptyAccount() {
    const std::vector<std::pair<std::string, Json>> answers = {
        {"/me/wallet", {{"balance", 0}, {"currency", "USD"}}},
        {"/me/invite", {{"totalReferrals", 0}, {"totalRewards", 0}}},
        {"/me/sessions", {{"items", Json::array()}, {"deviceLimit", 1}}},
        {"/me/messages", {{"unread", 0}, {"items", Json::array()}}},
        {"/me/subscription/links", {{"items", Json::array()}}},
        {"/me/session/current", Json::object()},
        {"/shop/plans", {{"plans", Json::array()}}},
        {"/shop/payment-methods", {{"items", Json::array()}}},
        {"/portal-content", {{"announcement", nullptr}}}};
    for (const auto& [path, data] : answers) {
      backend.on("GET", "*", "/api/v1" + path, FakeResponse::envelope(data));
    }
    backend.on("PUT", "*", "/api/v1/me/sessions", FakeResponse::envelope(nullptr));
  }

  // The user comes without nickname or plan, so the full one still has to be fetched. The new
  // token is not made valid here: the test adds it to validTokens.
  void answerRefresh(const std::string& access, const std::string& refresh) {
    backend.on("POST", "*", "/api/v1/auth/refresh",
               FakeResponse::envelope({{"access_token", access},
                                       {"refresh_token", refresh},
                                       {"user", {{"id", 42}, {"email", "ada@example.com"}}}}));
  }

  std::vector<RecordedRequest> requestsTo(const std::string& path) const {
    return backend.requestsTo("api.a.test", "/api/v1" + path);
  }

  std::string accessToken() const { return state()._authState.accessToken.value_or(""); }

  std::shared_ptr<HALVYNApi> api;
  FakeBackend backend;
  crypto::Ed25519KeyPair deviceKey = crypto::ed25519Generate();
  // Members are built in declaration order: this needs deviceKey above it, and verifier below
  // needs this.
  GuestGrantFixture grant{deviceKey.publicKey, clock.nowMs()};
  FixedMachine machine;
  FixedLocaleInfo locale{"en_US", "UTC"};
  PlatformAuthSecureStore authSecrets{&secrets};
  GuestCapabilityVerifier verifier{&clock, grant.verificationKey()};
  std::shared_ptr<PersistedAuthStorage> authStorage;
  std::shared_ptr<GuestAccessCache> guestCache;
  std::shared_ptr<const HALVYNLinks> links;
  // While this is empty, every profile and subscription request is answered with AUTH_401.
  std::set<std::string> validTokens;
  // Keyed by access token; a token without an entry has the active subscription.
  std::map<std::string, Json> subscriptions;
};

}  // namespace halvyn::test
