/*
 * Follows an API request from URL and headers through the timeout to its result, and checks when a
 * transport failure moves the client to another host and whether the request is sent again there.
 * Fake hosts refuse, hold or misdirect connections, while the virtual clock runs the timeouts
 * without real waiting. Requests that must be watched in flight are started through Pending, which
 * keeps their value or exception for later. Two tests at the end look at the parts on their own:
 * the shared time budget and the classification of failures that the resend rule depends on.
 */
#include "api_test_fixture.h"
#include "base/codec/base64.h"
#include "services/api/api_request_deadline.h"
#include "services/http/http_errors.h"

namespace halvyn {
namespace {

using test::FakeHostBehaviour;
using test::FakeResponse;
using test::Pending;
using test::runTask;

// The client isn't created here: tests first set up hosts and routes, then choose the base URL
// through makeApi().
class RequestRoadTest : public test::ApiRoadFixture {};

// The claims travel as base64url JSON in the middle part of the token, the only part that differs
// between the tokens built here.
std::string jwtWith(const Json& claims) { return "e30." + base64UrlEncode(claims.dump()) + ".sig"; }

TEST_F(RequestRoadTest, EnvelopesBecomeDataOrHALVYNApiError) {
  struct Case {
    std::string name;
    FakeResponse response;
    std::string expected;  // "data:<json>" or "error:<code>|<message>|<detail>|<status>"
  };
  // An error's code falls back to the HTTP status and its message to the code: a bare
  // success:false with status 200 gives 200 for both. Only the boolean true counts as success, so
  // the text "true" is an error. A 2xx answer that isn't a JSON object is a format error, while
  // the HTML page with status 502 becomes an ordinary API error.
  const std::vector<Case> cases = {
      {"data", FakeResponse::envelope({{"a", 1}}), R"(data:{"a":1})"},
      {"no data", FakeResponse::json({{"success", true}}), "data:null"},
      {"success false, nothing else", FakeResponse::json({{"success", false}}),
       "error:200|200||200"},
      {"success not true", FakeResponse::json({{"success", "true"}, {"data", 1}}),
       "error:200|200||200"},
      {"html 502", FakeResponse::html(502, "<html>Bad gateway</html>"),
       "error:502|API request failed (HTTP 502)||502"},
      {"numeric code", FakeResponse::json({{"success", false}, {"error", {{"code", 401}}}}, 401),
       "error:401|401||401"},
      {"error object",
       FakeResponse::json({{"success", false},
                           {"error",
                            {{"code", " AUTH_DEVICE_LIMIT "},
                             {"message", "Too many devices"},
                             {"detail", {{"device_limit", 3}}}}}},
                          200),
       R"(error:AUTH_DEVICE_LIMIT|Too many devices|{"device_limit":3}|200)"},
      {"error text", FakeResponse::json({{"success", false}, {"error", "  denied  "}}, 403),
       "error:403|denied||403"},
      {"message and detail",
       FakeResponse::json({{"success", false}, {"message", "bad"}, {"detail", 7}}, 400),
       "error:400|bad|7|400"},
      {"2xx that is not an object", FakeResponse::json(Json::array({1})),
       "format:invalid API response"},
      {"2xx that is not JSON", FakeResponse::text(200, "hello"), "format"},
      {"204 without body", FakeResponse::text(204, "", ""), "format"},
      {"latin-1 body",
       FakeResponse::text(200, "{\"success\":true,\"data\":\"caf\xE9\"}", "text/plain"),
       "data:\"caf\xC3\xA9\""},
  };
  makeApi();
  // Each case gets its own path, /case0 onwards, so all the answers can be set up before the first
  // request.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    backend.on("GET", "*", "/api/v1/case" + std::to_string(i), cases[i].response);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string got;
    try {
      got = "data:" + runTask(api->_request("/case" + std::to_string(i))).dump();
    } catch (const HALVYNApiError& e) {
      got = "error:" + e.code() + "|" + e.message() + "|" + e.detail() + "|" +
            std::to_string(e.statusCode());
    } catch (const ApiFormatError& e) {
      // An expectation that starts with "format:" also compares the message; a bare "format"
      // accepts any text.
      got =
          cases[i].expected.rfind("format:", 0) == 0 ? std::string("format:") + e.what() : "format";
    }
    EXPECT_EQ(got, cases[i].expected) << cases[i].name;
  }
  // The limit is read from the detail as JSON, where the text "3" counts as 3; a detail that
  // doesn't parse gives 0. With an empty message what() shows the code.
  const HALVYNApiError limit("AUTH_DEVICE_LIMIT", "", R"({"device_limit":"3"})", 409);
  EXPECT_TRUE(limit.isDeviceLimit());
  EXPECT_EQ(limit.deviceLimit(), 3);
  EXPECT_STREQ(limit.what(), "AUTH_DEVICE_LIMIT");
  EXPECT_EQ(HALVYNApiError("401", "x", "not json", 401).deviceLimit(), 0);
  EXPECT_TRUE(HALVYNApiError("401", "", "", 401).isUnauthorized());
  // The code decides here, not the status: "auth_401" with status 401 isn't treated as
  // unauthorized.
  EXPECT_FALSE(HALVYNApiError("auth_401", "", "", 401).isUnauthorized());
}

TEST_F(RequestRoadTest, HeadersCarryTokenAndDevice) {
  backend.on("*", "*", "/api/v1/echo", FakeResponse::envelope(nullptr));
  makeApi();
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> authorization;
    std::string deviceId;  // "stored" for the stored device id
  };
  // A device_id claim in the token, trimmed, takes the place of the stored device id. A token
  // without that claim, or one that can't be decoded, leaves the stored id in use.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "stored"},
      {"", std::nullopt, "stored"},
      {"a.b", "Bearer a.b", "stored"},
      {"e30.!!!.sig", "Bearer e30.!!!.sig", "stored"},
      {jwtWith({{"device_id", "  dev-7  "}}), std::nullopt, "dev-7"},
      {jwtWith({{"sub", 1}}), std::nullopt, "stored"},
  };
  for (const auto& c : cases) {
    HALVYNApi::RequestOptions options;
    options.token = c.token;
    runTask(api->_request("/echo", options));
    const auto& sent = backend.requests().back();
    EXPECT_EQ(sent.header("content-type"), "application/json");
    if (c.authorization) {
      EXPECT_EQ(sent.header("authorization"), c.authorization);
    } else if (c.token && !c.token->empty()) {
      EXPECT_EQ(sent.header("authorization"), "Bearer " + *c.token);
    } else {
      EXPECT_FALSE(sent.header("authorization").has_value());
    }
    EXPECT_EQ(sent.header("x-device-id"), c.deviceId == "stored" ? storedDeviceId() : c.deviceId);
  }
  EXPECT_EQ(storedDeviceId().size(), 36u);

  HALVYNApi::RequestOptions post;
  post.method = "POST";
  post.body = Json{{"name", "ü"}};
  runTask(api->_request("/echo?x=1", post));
  EXPECT_EQ(backend.requests().back().method, "POST");
  // The query stays in the target, while the route was matched by the path alone.
  EXPECT_EQ(backend.requests().back().target, "/api/v1/echo?x=1");
  EXPECT_EQ(backend.requests().back().body, R"({"name":"ü"})");
}

TEST_F(RequestRoadTest, RefusedConnectionFailsOverAndResendsOnce) {
  backend.addHost(hostA, FakeHostBehaviour::refuse);
  backend.on("GET", "*", "/api/v1/items", FakeResponse::envelope({{"n", 1}}));
  backend.on("POST", "*", "/api/v1/orders", FakeResponse::envelope({{"order", 9}}));
  makeApi();
  // A refuses, the probe settles on B and the GET is sent again there, so the caller sees only the
  // result.
  EXPECT_EQ(runTask(api->_request("/items")), (Json{{"n", 1}}));
  EXPECT_EQ(backend.requestsTo(hostB, "/api/v1/items").size(), 1u);
  EXPECT_EQ(resolver->activeHost(), hostB);
  EXPECT_EQ(api->baseUrl(), "https://" + hostB + "/api/v1");

  // The next POST goes to B at once; a POST that meets a refusal is resent, since it cannot
  // have reached the server.
  backend.addHost(hostB, FakeHostBehaviour::refuse);
  HALVYNApi::RequestOptions post;
  post.method = "POST";
  post.body = Json::object();
  // B now refuses as well and A still does, so this POST ends at C.
  EXPECT_EQ(runTask(api->_request("/orders", post)), (Json{{"order", 9}}));
  EXPECT_EQ(backend.requestsTo(hostC, "/api/v1/orders").size(), 1u);
  EXPECT_EQ(backend.requestsTo(hostB, "/api/v1/orders").size(), 0u);
}

TEST_F(RequestRoadTest, APostThatTimedOutIsNotResentButTheActiveHostMoves) {
  backend.on("POST", "*", "/api/v1/orders", FakeResponse::envelope(2));
  backend.on("POST", hostA, "/api/v1/orders", held(FakeResponse::envelope(1)));
  // A still accepts connections, so the probe must find it unhealthy through the 503 for the
  // active host to move.
  backend.on("GET", hostA, "/health", FakeResponse::text(503, "down"));
  makeApi();
  HALVYNApi::RequestOptions post;
  post.method = "POST";
  post.body = Json::object();
  auto pending = Pending<Json>::start(api->_request("/orders", post));
  ASSERT_TRUE(test::spinUntil([&] { return backend.heldCount() == 1; }));
  // The default timeout is 20 seconds: still pending at 19'999 ms, failed one millisecond later.
  clock.advance(Millis(19'999));
  EXPECT_FALSE(pending->done);
  clock.advance(Millis(1));
  ASSERT_TRUE(test::spinUntil([&] { return pending->done; }));
  try {
    std::rethrow_exception(pending->error);
  } catch (const ApiRequestTimeoutError& e) {
    EXPECT_STREQ(e.what(), "API request timed out");
    EXPECT_EQ(e.duration(), Millis(20'000));
  }
  // The server may already have acted on the POST, and sending it to B could place the order
  // twice. The failover runs all the same, for the benefit of later requests.
  EXPECT_EQ(backend.requestsTo(hostB, "/api/v1/orders").size(), 0u);
  EXPECT_EQ(resolver->activeHost(), hostB);
  backend.releaseHeld();
}

TEST_F(RequestRoadTest, AGetThatTimedOutIsResentWithAFullNewTimeout) {
  backend.on("GET", hostA, "/api/v1/slow", held(FakeResponse::envelope(1)));
  backend.on("GET", hostA, "/health", FakeResponse::text(503, "down"));
  backend.on("GET", hostB, "/api/v1/slow", held(FakeResponse::envelope("from B")));
  makeApi();
  HALVYNApi::RequestOptions options;
  options.timeout = Millis(8000);
  auto pending = Pending<Json>::start(api->_request("/slow", options));
  ASSERT_TRUE(test::spinUntil([&] { return backend.heldCount() == 1; }));
  clock.advance(Millis(8000));
  // The second held request is the resend at B; the first is the one at A that timed out.
  ASSERT_TRUE(test::spinUntil([&] { return backend.heldCount() == 2; }));
  // The resend has its own eight seconds.
  clock.advance(Millis(7999));
  EXPECT_FALSE(pending->done);
  // This releases both answers. A's value 1 belongs to the abandoned request, so the result must
  // be B's.
  backend.releaseHeld();
  ASSERT_TRUE(test::spinUntil([&] { return pending->done; }));
  EXPECT_EQ(pending->value, Json("from B")) << pending->errorText();
}

TEST_F(RequestRoadTest, GuestAccessPathsDefaultToThreeSeconds) {
  backend.on("GET", "*", "/api/v1/guest-access/status", held(FakeResponse::envelope(1)));
  makeApi("https://api.other.test/api/v1");  // not a production URL: no failover
  backend.addHost("api.other.test");
  auto pending = Pending<Json>::start(api->_request("/guest-access/status"));
  ASSERT_TRUE(test::spinUntil([&] { return backend.heldCount() == 1; }));
  // Three seconds are enough for this path, against the 20 seconds that other requests get by
  // default.
  clock.advance(Millis(3000));
  ASSERT_TRUE(test::spinUntil([&] { return pending->done; }));
  try {
    std::rethrow_exception(pending->error);
  } catch (const ApiRequestTimeoutError& e) {
    EXPECT_EQ(e.duration(), Millis(3000));
  }
  // Even a GET isn't sent again here, as this base URL has no failover.
  EXPECT_EQ(backend.requests().size(), 1u);
  backend.releaseHeld();
}

TEST_F(RequestRoadTest, HandshakeFailureIsRetriedOnceThenFailsOverWhateverTheMethod) {
  // A's name goes to another server, whose certificate does not name A.
  backend.addHost("wrong.test");
  // The name now leads to the other server's port, so the connection opens but the handshake fails
  // on the certificate.
  backend.hostMap().add(hostA, backend.port("wrong.test"));
  backend.on("POST", "*", "/api/v1/orders", FakeResponse::envelope("ok"));
  makeApi();
  HALVYNApi::RequestOptions post;
  post.method = "POST";
  post.body = Json::object();
  auto pending = Pending<Json>::start(api->_request("/orders", post));
  ASSERT_TRUE(driveUntil([&] { return pending->done; }));
  // A failed handshake means that no request was sent, so even a POST may go to B.
  EXPECT_EQ(pending->value, Json("ok")) << pending->errorText();
  EXPECT_EQ(backend.requestsTo(hostB, "/api/v1/orders").size(), 1u);
  EXPECT_EQ(backend.requestsTo(hostC, "/api/v1/orders").size(), 0u);
  // Two handshakes for the request, one for the resolver's probe of A.
  EXPECT_EQ(backend.acceptedConnections("wrong.test"), 3);
}

TEST_F(RequestRoadTest, CloseAbortsExchangesInFlightWithoutAResend) {
  backend.on("GET", "*", "/api/v1/slow", held(FakeResponse::envelope(1)));
  makeApi();
  auto pending = Pending<Json>::start(api->_request("/slow"));
  ASSERT_TRUE(test::spinUntil([&] { return backend.heldCount() == 1; }));
  api->close();
  ASSERT_TRUE(test::spinUntil([&] { return pending->done; }));
  // An abort is the client's own doing and isn't a transport failure, so it starts no failover
  // although this is a GET.
  EXPECT_THROW(std::rethrow_exception(pending->error), HttpAbortedError);
  EXPECT_EQ(backend.requests().size(), 1u) << "nothing resent, no probe";

  const auto before = backend.requests().size();
  EXPECT_EQ(test::taskError(api->_request("/slow")), "API client is closed");
  EXPECT_EQ(test::taskError(api->fetchCurrentUser("t")), "API client is closed");
  // Give a request that was wrongly started the chance to show up in the log before counting.
  test::drainEvents();
  EXPECT_EQ(backend.requests().size(), before);
  api->close();  // a second close does nothing
  backend.releaseHeld();
}

TEST_F(RequestRoadTest, WithoutAResolverThereIsNoFailover) {
  backend.addHost("api.other.test", FakeHostBehaviour::refuse);
  makeApi("https://api.other.test/api/v1/");
  // baseUrl() keeps the trailing slash as given, while _uri() joins the path without doubling it
  // and persistenceScope() drops it.
  EXPECT_EQ(api->baseUrl(), "https://api.other.test/api/v1/");
  // Without failover the socket error reaches the caller unchanged.
  EXPECT_EQ(test::taskError(api->_request("/items")), "Connection refused");
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_EQ(api->_uri("/me?x=1").toString().toStdString(), "https://api.other.test/api/v1/me?x=1");
  EXPECT_EQ(api->persistenceScope(), "https://api.other.test/api/v1");
}

TEST_F(RequestRoadTest, UrlsAndScopeFollowTheResolver) {
  makeApi();
  // The releases address lies directly under /api, without the /v1 of the other calls.
  EXPECT_EQ(
      api->_apiRootUri({{"version", "1.6.59"}, {"platform", "windows"}}).toString().toStdString(),
      "https://" + hostA + "/api/releases/check-update?version=1.6.59&platform=windows");
  // Maintenance loads the resolver and, with no attempt on record, refreshes the list.
  const Json payload = test::EndpointListSigner::payload(4, clock.nowMs(), {"api.signed.test"});
  backend.on("GET", hostA, "/api/v1/client/endpoints",
             FakeResponse::text(200, signer.document(payload)));
  backend.addHost("api.signed.test");
  api->startEndpointMaintenance();
  // The order of the two waits matters: the client's maintenance starts the refresh, and the
  // refresh starts the resolver's probe.
  runTask(api->background().idle());
  runTask(resolver->background().idle());
  EXPECT_EQ(resolver->activeHost(), "api.signed.test");
  EXPECT_EQ(api->baseUrl(), "https://api.signed.test/api/v1");
  // The scope keeps the built-in URL when the active host moves, so anything filed under it stays
  // in one place.
  EXPECT_EQ(api->persistenceScope(), builtInApiBaseUrl());
  EXPECT_TRUE(api->endpoints().isOfficialDownloadHost("api.signed.test"));
  // A URL on a known host goes to the active host.
  backend.on("GET", "*", "/api/v1/where", FakeResponse::envelope("here"));
  runTask(
      api->_sendRequest(QUrl(QString::fromStdString("https://" + hostC + "/api/v1/where")), {}));
  // Look the request up by path: a background probe may have been logged after it.
  std::vector<std::string> hosts;
  // Expecting exactly one entry also shows that the request didn't go to hostC first.
  for (const auto& request : backend.requests()) {
    if (request.path == "/api/v1/where") hosts.push_back(request.host);
  }
  EXPECT_EQ(hosts, std::vector<std::string>{"api.signed.test"});
}

TEST(ApiRequestDeadlineTest, OneBudgetForAllSteps) {
  test::VirtualClock clock;
  ApiRequestDeadline deadline(&clock);
  Shared<int> ready;
  ready.setValue(1);
  // A step that is ready at once costs nothing, so the whole budget is still there for the next
  // one.
  EXPECT_EQ(runTask(deadline.wait<int>([ready] { return ready.task(); })), 1);
  clock.advance(Millis(2000));
  // The budget is three seconds in all: 3000 - 2000 = 1000 ms are left, and they are shared by the
  // steps that follow.
  EXPECT_EQ(deadline.remaining(), Millis(1000));
  // A step that outlives what is left fails when the budget runs out.
  Shared<int> never;
  auto slow = Pending<int>::start(deadline.wait<int>([never] { return never.task(); }));
  // 2000 + 999 = 2999 ms are used, so the step is still waiting; the next millisecond uses up the
  // budget.
  clock.advance(Millis(999));
  EXPECT_FALSE(slow->done);
  clock.advance(Millis(1));
  ASSERT_TRUE(test::spinUntil([&] { return slow->done; }));
  EXPECT_EQ(slow->errorText(), "API request timed out");
  // Nothing left: the next step is not even started.
  bool started = false;
  // The error is thrown by the call to wait() itself, not through the task it would return, so no
  // runTask() is needed here.
  EXPECT_THROW(deadline.wait<int>([&started, never] {
    started = true;
    return never.task();
  }),
               ApiRequestTimeoutError);
  EXPECT_FALSE(started);
  never.setValue(0);  // lets the abandoned step finish
  test::drainEvents();
}

TEST(TransportFailureTest, ClassificationAndResendRule) {
  using F = ApiTransportFailure;
  struct Case {
    std::exception_ptr failure;
    F expected;
  };
  // The question is whether the request can have reached the server. A refused connection, a
  // failed lookup or a failed handshake comes before sending; a reset, a timeout or a later TLS
  // error leaves it open. For sockets either the text or the number can decide: "oops" counts as
  // before sending just because of its code. Aborts, a closed client and format errors aren't
  // transport failures.
  const std::vector<Case> cases = {
      {std::make_exception_ptr(HttpAbortedError()), F::none},
      {std::make_exception_ptr(HttpClientClosedError()), F::none},
      {std::make_exception_ptr(HttpTlsError("handshake", true)), F::beforeSend},
      {std::make_exception_ptr(HttpTlsError("record MAC failure", false)), F::ambiguous},
      {std::make_exception_ptr(HttpSocketError("Connection refused", 0)), F::beforeSend},
      {std::make_exception_ptr(HttpSocketError("Failed host lookup: 'x'", 0)), F::beforeSend},
      {std::make_exception_ptr(HttpSocketError("oops", 10065)), F::beforeSend},
      {std::make_exception_ptr(HttpSocketError("oops", 11004)), F::beforeSend},
      {std::make_exception_ptr(HttpSocketError("Connection timed out", 110)), F::ambiguous},
      {std::make_exception_ptr(HttpSocketError("Connection reset by peer", 104)), F::ambiguous},
      {std::make_exception_ptr(ApiRequestTimeoutError("API request timed out", Millis(1))),
       F::ambiguous},
      {std::make_exception_ptr(HttpError("Redirect limit exceeded")), F::ambiguous},
      {std::make_exception_ptr(ApiStateError("API client is closed")), F::none},
      {std::make_exception_ptr(ApiFormatError("invalid API response")), F::none},
  };
  // The index is printed on a mismatch, since the rows have no names.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(classifyApiTransportFailure(cases[i].failure), cases[i].expected) << i;
  }
  // After an ambiguous failure only methods that can be repeated without harm are sent again,
  // whatever their case. If nothing was sent, even a DELETE may be repeated; with no transport
  // failure not even a GET is.
  EXPECT_TRUE(mayRetryApiCallAfterFailover("get", F::ambiguous));
  EXPECT_TRUE(mayRetryApiCallAfterFailover("HEAD", F::ambiguous));
  EXPECT_FALSE(mayRetryApiCallAfterFailover("POST", F::ambiguous));
  EXPECT_TRUE(mayRetryApiCallAfterFailover("DELETE", F::beforeSend));
  EXPECT_FALSE(mayRetryApiCallAfterFailover("GET", F::none));
}

}  // namespace
}  // namespace halvyn
