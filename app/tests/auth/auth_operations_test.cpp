/*
 * Runs the API client's sign-in, account and token renewal calls against a fake backend on a
 * virtual clock, then checks the recorded requests and the sessions or failures that come back.
 * The base fixture answers the profile and subscription fetches by default, so a test registers
 * just the answers for its own endpoint, and a later registration for the same method and path
 * takes over from the earlier one. The renewal tests add hooks whose flags and logs let a test end
 * the session at a chosen moment, such as during the request, in the commit or during the user
 * fetch.
 */
#include "services/api/auth_operations.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/codec/base64.h"
#include "base/crypto/ed25519.h"
#include "fixtures/fake_backend/fake_backend.h"
#include "services/api/halvyn_api.h"
#include "support/fake_stores.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using test::FakeResponse;
using test::RecordedRequest;
using test::runTask;
using test::taskError;

// Gives a constant machine id, so the login test can compare the proof's machine_id with a
// literal.
class FixedMachine final : public MachineGuidSource {
 public:
  QCoro::Task<std::string> machineId() override {
    co_return "windows:7e2b1c9a-0d4e-4f1a-9c3b-2a5d6e7f8091";
  }
};

// The plan name Pro appears in this answer and in no auth or profile answer here, so tests use it
// to tell a fully fetched user from one built from the auth answer alone.
Json subscriptionAnswer() {
  return {{"status", "active"}, {"planName", "Pro"},          {"remainingBytes", 1024},
          {"usedBytes", 0},     {"trafficMode", "unlimited"}, {"trafficLimitBytes", nullptr}};
}

// The real API client against one loopback backend host (no failover).
class AuthOperationsTest : public ::testing::Test {
 protected:
  // Login and renewal fetch the profile and the subscription once they hold a token, so both paths
  // need an answer before a test can get a session back.
  AuthOperationsTest() {
    backend.addHost("api.a.test");
    backend.on("GET", "*", "/api/v1/me/profile",
               FakeResponse::envelope({{"id", 42}, {"email", "ada@example.com"}}));
    backend.on("GET", "*", "/api/v1/me/subscription", FakeResponse::envelope(subscriptionAnswer()));
    HALVYNApiOptions options;
    // The client and its HTTP options get the same virtual clock, which lets a test reach a
    // request timeout by advancing the clock instead of waiting in real time.
    options.timers = &clock;
    options.http = backend.clientOptions(&clock);
    // The identity is kept in `prefs`, where a test reads the device id back and compares it with
    // the x-device-id header. The version given here is the source of the expected os_version and
    // device name.
    options.loadDeviceIdentity = [this] {
      return ClientDeviceIdentity::load(&prefs, "10.0.22631");
    };
    options.builtInBaseUrl = "https://api.a.test/api/v1";
    // These are plain pointers to fixture members, so the members have to outlive the client's use
    // of them.
    options.guest = GuestProofSources{&machine, &secrets, &prefs, &locale};
    api = HALVYNApi::create(std::move(options));
  }
  // Close first, then wait for the background work to go idle. The stores, the clock and the
  // backend are destroyed once this body ends, and work still running could reach them through its
  // pointers.
  ~AuthOperationsTest() override {
    api->close();
    runTask(api->background().idle());
  }

  // Takes the path without its prefix: "/me/profile" looks up "/api/v1/me/profile" on the one host
  // the fixture adds.
  std::vector<RecordedRequest> requestsTo(const std::string& path) const {
    return backend.requestsTo("api.a.test", "/api/v1" + path);
  }

  test::VirtualClock clock;
  test::FakeBackend backend;
  test::MemoryPreferencesStore prefs;
  test::MemorySecretStore secrets;
  FixedMachine machine;
  FixedLocaleInfo locale{"en_US", "UTC"};
  // Declared last, so the fixture's reference to the client is dropped before the members it
  // points to are destroyed.
  std::shared_ptr<HALVYNApi> api;
};

// Returns the keys in iteration order, so comparing them with a list checks the order of the
// fields as well as their presence. The expected lists are not alphabetical and hold only if Json
// keeps insertion order.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(AuthOperationsTest, LoginSendsTheDeviceRecordWithAVerifiableGuestProof) {
  backend.on(
      "POST", "*", "/api/v1/auth/login",
      FakeResponse::envelope({{"access_token", "access-1"}, {"refresh_token", "refresh-1"}}));
  // The blanks around the arguments show what gets trimmed: email and password are expected in the
  // body exactly as given, the code as 123456.
  const AuthSession session = runTask(api->login(" Ada@Example.com ", " pw ", " 123456 "));

  EXPECT_EQ(session.accessToken, "access-1");
  EXPECT_EQ(session.refreshToken, "refresh-1");
  // The profile sends the id as the number 42; the session carries it as text.
  EXPECT_EQ(session.user.id, "42");
  // Neither the login answer nor the profile holds a plan, so this value shows that the
  // subscription was fetched and merged in too.
  EXPECT_EQ(session.user.planName, "Pro");
  EXPECT_FALSE(session.userIsPartial);

  const auto sent = requestsTo("/auth/login");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), std::nullopt);
  const std::string deviceId = prefs.getString("halvyn.device.id").value();
  EXPECT_EQ(sent[0].header("x-device-id"), deviceId);
  const Json body = sent[0].json();
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"email", "password", "code", "device"}));
  EXPECT_EQ(body["email"], " Ada@Example.com ");
  EXPECT_EQ(body["password"], " pw ");
  EXPECT_EQ(body["code"], "123456");
  const Json& device = body["device"];
  EXPECT_EQ(keysOf(device), (std::vector<std::string>{"device_id", "device_name", "platform",
                                                      "os_version", "app_version", "guest_proof"}));
  EXPECT_EQ(device["device_id"], deviceId);
  // Windows 11 kept the version prefix 10.0, so the name has to come from the build number, here
  // 22631.
  EXPECT_EQ(device["device_name"], "Windows 11 (10.0.22631)");
  EXPECT_EQ(device["platform"], "windows");
  EXPECT_EQ(device["os_version"], "10.0.22631");
  EXPECT_EQ(device["app_version"], "1.6.59");

  const Json& proof = device["guest_proof"];
  EXPECT_EQ(proof["machine_id"], "windows:7e2b1c9a-0d4e-4f1a-9c3b-2a5d6e7f8091");
  EXPECT_EQ(proof["local_cache_version"], 0);
  EXPECT_EQ(proof["device_public_key"], *secrets.peek(GuestAccessIdentity::kPublicKeyKey));
  const auto publicKey = base64UrlDecode(*secrets.peek(GuestAccessIdentity::kPublicKeyKey));
  // The signed text is rebuilt from the proof's own fields and checked with the stored public key.
  // A field altered after signing, or signed in another order, would make the verification below
  // fail. The final 0 is the cache version asserted above.
  const std::string text = GuestAccessIdentity::proofText(
      proof["machine_id"], proof["device_public_key"], proof["timestamp"], proof["nonce"], 0);
  // Seven line breaks split the signed text into eight parts; a value that brought its own line
  // break would change the count.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);
  EXPECT_TRUE(crypto::ed25519Verify(*publicKey, text,
                                    *base64UrlDecode(proof["proof_signature"].get<std::string>())));

  // The user is fetched with the new token.
  ASSERT_EQ(requestsTo("/me/profile").size(), 1u);
  EXPECT_EQ(requestsTo("/me/profile")[0].header("authorization"), "Bearer access-1");
}

TEST_F(AuthOperationsTest, RevokingLoginAndRegistrationShareTheDeviceRecord) {
  for (const char* path : {"/api/v1/auth/login-revoke", "/api/v1/auth/register"}) {
    backend.on("POST", "*", path, FakeResponse::envelope({{"access_token", "a"}}));
  }
  // The code is three blanks, and the expected key list has no "code": a code with nothing left
  // after trimming is left out instead of being sent empty.
  runTask(api->loginRevokingDevice("ada@example.com", "pw", "   ", "dev-9"));
  // The order here is code, email, invite, password. Registration is expected to trim the email,
  // which login leaves as typed, while the password keeps its blanks in both.
  runTask(api->registerAccount(" 654321 ", " new@example.com ", " INV1 ", " secret "));

  const Json revoke = requestsTo("/auth/login-revoke").at(0).json();
  EXPECT_EQ(keysOf(revoke),
            (std::vector<std::string>{"email", "password", "device", "revoke_device_id"}));
  EXPECT_EQ(revoke["revoke_device_id"], "dev-9");

  const Json reg = requestsTo("/auth/register").at(0).json();
  EXPECT_EQ(keysOf(reg),
            (std::vector<std::string>{"email", "password", "code", "invite", "device"}));
  EXPECT_EQ(reg["email"], "new@example.com");
  EXPECT_EQ(reg["password"], " secret ");
  EXPECT_EQ(reg["code"], "654321");
  EXPECT_EQ(reg["invite"], "INV1");
  // One identity for the client: both proofs carry the same key and session.
  EXPECT_EQ(reg["device"]["guest_proof"]["device_public_key"],
            revoke["device"]["guest_proof"]["device_public_key"]);
  EXPECT_EQ(reg["device"]["guest_proof"]["guest_session_id"],
            revoke["device"]["guest_proof"]["guest_session_id"]);
  // Key and session id are shared, but the nonce is new for each proof, so two proofs from one
  // identity still differ.
  EXPECT_NE(reg["device"]["guest_proof"]["nonce"], revoke["device"]["guest_proof"]["nonce"]);
}

// Each outcome is reduced to one string so that tokens and failures fit one table. A refresh token
// that is absent, empty or null counts as none, and the number 7 becomes the text "7". An absent
// or null access token fails the sign-in instead.
TEST_F(AuthOperationsTest, SignInAnswers) {
  struct Case {
    FakeResponse answer;
    std::string expected;  // the refresh token, "<none>", or the failure
  };
  const std::vector<Case> cases = {
      {FakeResponse::envelope({{"access_token", "a"}}), "<none>"},
      {FakeResponse::envelope({{"access_token", "a"}, {"refresh_token", ""}}), "<none>"},
      {FakeResponse::envelope({{"access_token", "a"}, {"refresh_token", nullptr}}), "<none>"},
      {FakeResponse::envelope({{"access_token", "a"}, {"refresh_token", 7}}), "7"},
      {FakeResponse::envelope({{"refresh_token", "r"}}), "missing access token"},
      {FakeResponse::envelope({{"access_token", nullptr}}), "missing access token"},
      {FakeResponse::envelope(Json::array({"a"})), "invalid auth response"},
      {FakeResponse::envelope(nullptr), "invalid auth response"},
      {FakeResponse::apiError(403, "AUTH_DEVICE_LIMIT", "Too many devices"), "Too many devices"},
  };
  for (const auto& c : cases) {
    backend.on("POST", "*", "/api/v1/auth/login", c.answer);
    std::string got;
    try {
      got = runTask(api->login("a@b.test", "pw", "")).refreshToken.value_or("<none>");
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.answer.body;
  }

  // A user that cannot be fetched fails the sign-in.
  backend.on("POST", "*", "/api/v1/auth/login", FakeResponse::envelope({{"access_token", "a"}}));
  // The login request itself still succeeds; the failure comes from the subscription fetch that
  // follows it, whose answer holds nothing but a status.
  backend.on("GET", "*", "/api/v1/me/subscription", FakeResponse::envelope({{"status", "x"}}));
  EXPECT_EQ(taskError(api->login("a@b.test", "pw", "")), "invalid subscription response");
}

// Makes eight calls in a row and compares the backend's whole log with a table, so an extra,
// missing or reordered request fails the test as well as a wrong body.
TEST_F(AuthOperationsTest, AccountOperationsSendTheirBodies) {
  backend.on("POST", "*", "/api/v1/auth/check-email",
             FakeResponse::envelope({{"valid", true}, {"available", false}}));
  // The ticket comes back with blanks around its 43 characters, and the call is expected to return
  // it trimmed.
  backend.on("POST", "*", "/api/v1/client/browser-handoff",
             FakeResponse::envelope({{"ticket", "  " + std::string(43, 'x') + " "}}));
  for (const char* path :
       {"/api/v1/auth/send-code", "/api/v1/auth/logout", "/api/v1/auth/reset-password",
        "/api/v1/me/security/password", "/api/v1/me/account/delete"}) {
    backend.on("POST", "*", path, FakeResponse::envelope(nullptr));
  }
  // The session check accepts an empty object, whereas the calls above make do with null data. The
  // next test shows null and text being refused for this path.
  backend.on("GET", "*", "/api/v1/me/session/current", FakeResponse::envelope(Json::object()));

  runTask(api->sendAuthCode(" ada@example.com ", " password_reset "));
  EXPECT_EQ(runTask(api->checkRegistrationEmail(" new@example.com ")),
            (RegistrationEmailStatus{true, false}));
  runTask(api->logout(std::string("tok")));
  runTask(api->validateCurrentSession("tok"));
  runTask(api->resetPassword(" 111 ", " ada@example.com ", " new pw "));
  runTask(api->changePassword("tok", " old ", " new "));
  runTask(api->deleteAccount("tok", " pw "));
  EXPECT_EQ(runTask(api->createBrowserHandoff("tok", " /account ")), std::string(43, 'x'));

  struct Expected {
    std::string method;
    std::string path;
    // An empty optional means the header must be absent, not that it goes unchecked.
    std::optional<std::string> authorization;
    std::string body;
  };
  // Bodies are compared as raw text, so key order and spacing count too. The table shows which
  // blanks survive: those in passwords and in redirect_to do, those around emails, codes and the
  // purpose do not. An empty body string stands for a request without a body.
  const std::vector<Expected> expected = {
      {"POST", "/api/v1/auth/send-code", std::nullopt,
       R"({"email":"ada@example.com","purpose":"password_reset"})"},
      {"POST", "/api/v1/auth/check-email", std::nullopt, R"({"email":"new@example.com"})"},
      {"POST", "/api/v1/auth/logout", "Bearer tok", ""},
      {"GET", "/api/v1/me/session/current", "Bearer tok", ""},
      {"POST", "/api/v1/auth/reset-password", std::nullopt,
       R"({"email":"ada@example.com","new_password":" new pw ","code":"111"})"},
      {"POST", "/api/v1/me/security/password", "Bearer tok",
       R"({"current_password":" old ","new_password":" new "})"},
      {"POST", "/api/v1/me/account/delete", "Bearer tok",
       R"({"password":" pw ","confirmation":"DELETE"})"},
      {"POST", "/api/v1/client/browser-handoff", "Bearer tok", R"({"redirect_to":" /account "})"},
  };
  const auto& sent = backend.requests();
  // A mismatch has to stop the test here, because the loop indexes both lists with the same i.
  ASSERT_EQ(sent.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(sent[i].method, expected[i].method) << expected[i].path;
    EXPECT_EQ(sent[i].path, expected[i].path);
    EXPECT_EQ(sent[i].header("authorization"), expected[i].authorization) << expected[i].path;
    EXPECT_EQ(sent[i].body, expected[i].body) << expected[i].path;
    EXPECT_TRUE(sent[i].header("x-device-id").has_value()) << expected[i].path;
  }

  // No token, no request.
  backend.clearLog();
  runTask(api->logout(std::nullopt));
  // An empty token is treated like an absent one, so no request goes out with a Bearer header that
  // carries nothing.
  runTask(api->logout(std::string()));
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(AuthOperationsTest, StrictAnswersAreRefusedWithTheirMessages) {
  struct Case {
    std::string path;
    Json data;
    std::function<QCoro::Task<void>(HALVYNApi*)> call;
    std::string expected;
  };
  // The API calls return values of their own types, so a coroutine awaits the result and drops it
  // to fit the table's Task<void>. The client goes in as a parameter because parameters are copied
  // into the coroutine's frame; a capture would live in the temporary lambda, which is gone once
  // this statement ends.
  auto check = [](HALVYNApi* api) -> QCoro::Task<void> {
    return [](std::shared_ptr<HALVYNApi> a) -> QCoro::Task<void> {
      co_await a->checkRegistrationEmail("a@b.test");
    }(api->shared_from_this());
  };
  auto handoff = [](HALVYNApi* api) -> QCoro::Task<void> {
    return [](std::shared_ptr<HALVYNApi> a) -> QCoro::Task<void> {
      co_await a->createBrowserHandoff("tok", "/");
    }(api->shared_from_this());
  };
  auto validate = [](HALVYNApi* api) { return api->validateCurrentSession("tok"); };
  // Five characters plus 38 make 43, and the five cover upper case, lower case, a digit, an
  // underscore and a hyphen. Dropping the first leaves 42 and adding one gives 44, both refused
  // for length. Putting + or / in first place keeps 43, so those rows fail for the character
  // alone. The unchanged ticket is accepted.
  const std::string ticket43 = "Ab0_-" + std::string(38, 'z');
  const std::vector<Case> cases = {
      {"/auth/check-email",
       {{"valid", "true"}, {"available", true}},
       check,
       "invalid registration email status response"},
      {"/auth/check-email", {{"valid", true}}, check, "invalid registration email status response"},
      {"/auth/check-email", Json::array(), check, "invalid registration email status response"},
      {"/client/browser-handoff", Json::array(), handoff, "invalid browser handoff response"},
      {"/client/browser-handoff",
       {{"ticket", ticket43.substr(1)}},
       handoff,
       "invalid browser handoff ticket"},
      {"/client/browser-handoff",
       {{"ticket", ticket43 + "z"}},
       handoff,
       "invalid browser handoff ticket"},
      {"/client/browser-handoff",
       {{"ticket", "+" + ticket43.substr(1)}},
       handoff,
       "invalid browser handoff ticket"},
      {"/client/browser-handoff",
       {{"ticket", "/" + ticket43.substr(1)}},
       handoff,
       "invalid browser handoff ticket"},
      {"/client/browser-handoff", Json::object(), handoff, "invalid browser handoff ticket"},
      {"/client/browser-handoff", {{"ticket", ticket43}}, handoff, "<no exception>"},
      {"/me/session/current", "ok", validate, "invalid current session response"},
      {"/me/session/current", nullptr, validate, "invalid current session response"},
  };
  for (const auto& c : cases) {
    // The answer must be registered under the method the call uses: the session check is a GET,
    // the other two paths are POSTs.
    const std::string method = c.path == "/me/session/current" ? "GET" : "POST";
    backend.on(method, "*", "/api/v1" + c.path, FakeResponse::envelope(c.data));
    EXPECT_EQ(taskError(c.call(api.get())), c.expected) << c.path << " " << c.data.dump();
  }
}

TEST_F(AuthOperationsTest, RefreshTokenAnswers) {
  struct Case {
    Json data;
    std::string refresh;  // or the failure
    std::string userId;
  };
  // With no refresh token in the answer, or a null one, the session keeps the r1 that was sent. An
  // empty string replaces it, unlike at sign-in, where empty counts as none. A user that is not an
  // object is ignored without failing the refresh.
  const std::vector<Case> cases = {
      {{{"access_token", "a2"}, {"refresh_token", "r2"}, {"user", {{"id", 42}, {"email", "x"}}}},
       "r2",
       "42"},
      {{{"access_token", "a2"}}, "r1", ""},
      {{{"access_token", "a2"}, {"refresh_token", nullptr}, {"user", "nobody"}}, "r1", ""},
      {{{"access_token", "a2"}, {"refresh_token", ""}}, "", ""},
      {{{"access_token", ""}}, "missing access token", ""},
      {"text", "invalid auth response", ""},
  };
  for (const auto& c : cases) {
    backend.on("POST", "*", "/api/v1/auth/refresh", FakeResponse::envelope(c.data));
    std::string got;
    AuthSession session;
    try {
      session = runTask(api->refreshToken("r1"));
      got = session.refreshToken.value_or("<none>");
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.refresh) << c.data.dump();
    // When the call throws, `session` keeps its default empty access token, so these checks are
    // skipped for the failing rows.
    if (!session.accessToken.empty()) {
      EXPECT_EQ(session.accessToken, "a2");
      EXPECT_TRUE(session.userIsPartial);
      EXPECT_EQ(session.user.id, c.userId);
      // Copies just the id and email into a new user and compares the two whole, so a further
      // field filled in by the refresh would show as a difference.
      UserInfo partial;
      partial.id = session.user.id;
      partial.email = session.user.email;
      EXPECT_EQ(session.user, partial) << "nothing else is known";
    }
  }
  const auto sent = requestsTo("/auth/refresh");
  ASSERT_FALSE(sent.empty());
  // The refresh token travels as the bearer token, and the body stays empty.
  EXPECT_EQ(sent[0].header("authorization"), "Bearer r1");
  EXPECT_EQ(sent[0].body, "");
}

// Runs refreshAuthSessionWithCommit with hooks a test can steer. `current` answers whether the
// session being renewed is still the one in use, `loseSessionOnCommit` turns it false from inside
// the commit, and `commits` and `deferred` record what the hooks were given.
class RenewalTest : public AuthOperationsTest {
 protected:
  RenewalTest() {
    held.id = "42";
    held.email = "Ada@Example.com";
    // No backend answer carries a nickname, so finding Ada in a commit shows that the held user
    // was kept.
    held.nickname = "Ada";
    hooks.commit = [this](AuthSession session) -> QCoro::Task<void> {
      commits.push_back(session);
      if (loseSessionOnCommit) current = false;
      // The outer lambda is not a coroutine: it records the commit during the call and hands back
      // a task with nothing left to do. The inner lambda captures nothing, so its task does not
      // depend on the temporary closure.
      return []() -> QCoro::Task<void> { co_return; }();
    };
    // An exception_ptr has to be rethrown to get at its message.
    hooks.reportDeferredRefresh = [this](std::exception_ptr failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        deferred.push_back(e.what());
      }
    };
    hooks.isCurrent = [this] { return current; };
  }

  // The answer carries no refresh token, so a commit has to fall back on the r1 that was sent.
  void renewalAnswers(const Json& user) {
    backend.on("POST", "*", "/api/v1/auth/refresh",
               FakeResponse::envelope({{"access_token", "a2"}, {"user", user}}));
  }
  QCoro::Task<AuthSession> renew() { return refreshAuthSessionWithCommit(api, "r1", held, hooks); }

  UserInfo held;
  AuthRenewalHooks hooks;
  std::vector<AuthSession> commits;
  std::vector<std::string> deferred;
  bool current = true;
  bool loseSessionOnCommit = false;
};

TEST_F(RenewalTest, CommitsTheTokensFirstAndKeepsTheHeldUserWhenTheRenewalAgrees) {
  // The email differs from the held one in letter case alone, which still counts as the same user.
  renewalAnswers({{"id", "42"}, {"email", "ada@example.COM"}});
  const AuthSession result = runTask(renew());
  // One commit, although the user fetched afterwards is fuller: the session with the plan is
  // returned to the caller and not committed a second time.
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].accessToken, "a2");
  EXPECT_EQ(commits[0].refreshToken, "r1") << "the sent one when none came back";
  EXPECT_EQ(commits[0].user, held);
  EXPECT_FALSE(commits[0].userIsPartial);
  EXPECT_EQ(result.user.planName, "Pro") << "then the whole user";
  EXPECT_EQ(result.accessToken, "a2");
  EXPECT_FALSE(result.userIsPartial);
  EXPECT_TRUE(deferred.empty());

  // Someone else's id: the renewal's own user is committed.
  commits.clear();
  // The email still matches the held one apart from case, so the id alone decides that this is
  // someone else.
  renewalAnswers({{"id", "43"}, {"email", "ada@example.com"}});
  runTask(renew());
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].user.id, "43");
  EXPECT_EQ(commits[0].user.nickname, "");
}

TEST_F(RenewalTest, FailedUserFetchCostsOnlyTheUserUnlessTheSessionWasRevoked) {
  renewalAnswers({{"id", "42"}});
  FakeResponse slow = FakeResponse::envelope({{"id", 42}});
  slow.hold = true;
  backend.on("GET", "*", "/api/v1/me/profile", slow);
  auto renewing = renew();
  // The profile request must be waiting at the backend before the clock moves; otherwise the
  // advance would not count against its timeout.
  ASSERT_TRUE(test::spinUntil([&] { return backend.heldCount() == 1; }));
  clock.advance(HALVYNApi::kRequestTimeout);
  const AuthSession result = runTask(std::move(renewing));
  backend.releaseHeld();
  // The caller gets exactly what was committed, and the timeout goes to the hook instead of
  // failing the renewal.
  EXPECT_EQ(result, commits.at(0));
  EXPECT_EQ(deferred, std::vector<std::string>{"API request timed out"});

  backend.on("GET", "*", "/api/v1/me/profile",
             FakeResponse::apiError(401, "AUTH_SESSION_REVOKED", "Session revoked"));
  EXPECT_EQ(taskError(renew()), "Session revoked");
  EXPECT_EQ(commits.size(), 2u) << "the tokens were committed before the fetch";
  // Still one entry, from the timeout: the revocation was thrown to the caller and not reported as
  // deferred.
  EXPECT_EQ(deferred.size(), 1u);
}

TEST_F(RenewalTest, SessionThatChangesMeanwhileFailsTheRenewal) {
  renewalAnswers({{"id", "42"}});
  // Changed while the renewal was on its way: nothing is committed.
  FakeResponse slow = FakeResponse::envelope({{"access_token", "a2"}});
  slow.hold = true;
  backend.on("POST", "*", "/api/v1/auth/refresh", slow);
  auto renewing = renew();
  // Waits until the refresh request has reached the backend, so that the flag flips during the
  // request and not before it.
  ASSERT_TRUE(test::spinUntil([&] { return backend.heldCount() == 1; }));
  current = false;
  backend.releaseHeld();
  EXPECT_EQ(taskError(std::move(renewing)), "authentication session changed");
  EXPECT_TRUE(commits.empty());

  // Changed by the commit itself.
  current = true;
  loseSessionOnCommit = true;
  // Replaces the held answer above, so this renewal gets through to its commit.
  renewalAnswers({{"id", "42"}});
  EXPECT_EQ(taskError(renew()), "authentication session changed");
  EXPECT_EQ(commits.size(), 1u);
  // The log was not cleared in between, so this covers the first renewal as well.
  EXPECT_TRUE(requestsTo("/me/profile").empty()) << "no user fetch for a lost session";

  // A fetch failure after the session changed is passed on, not deferred.
  loseSessionOnCommit = false;
  backend.on("GET", "*", "/api/v1/me/profile", FakeResponse::apiError(500, "E500", "boom"));
  hooks.commit = [this](AuthSession session) -> QCoro::Task<void> {
    commits.push_back(session);
    return []() -> QCoro::Task<void> { co_return; }();
  };
  // The session counts as current until a profile request appears in the log. The checks around
  // the commit therefore pass, and the failing fetch then finds the session changed.
  hooks.isCurrent = [this] { return requestsTo("/me/profile").empty(); };
  EXPECT_EQ(taskError(renew()), "boom");
  EXPECT_TRUE(deferred.empty());
}

}  // namespace
}  // namespace halvyn
