/*
 * Exercises the HTTP client against servers on loopback: a scripted TLS backend, and a small
 * plain-HTTP host that counts requests and connections. Together the tests pin what counts as an
 * answer and what as a failure, which exception type and text a failure has, and when connections
 * are reused, ended or left alone. Time limits run on a virtual clock. Tests of requests in flight
 * first wait until the server has them, and then abort, close or advance. The last tests cover
 * body decoding and the TLS trust, without a server.
 */
#include "services/http/http_client.h"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <cerrno>

#include "fixtures/fake_backend/fake_backend.h"
#include "services/http/tls_trust.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using test::FakeBackend;
using test::FakeHostBehaviour;
using test::FakeResponse;
using test::runTask;
using test::taskError;
using test::VirtualClock;

// Leaves the other fields at their defaults; tests then set the method, headers, body or abort
// trigger before sending.
HttpRequest get(const std::string& url) {
  HttpRequest request;
  request.url = QUrl(QString::fromStdString(url));
  return request;
}

// Runs `task` and gives the failure it ends with as an exception pointer.
template <typename T>
std::exception_ptr failureOf(QCoro::Task<T> task) {
  // Keeps the exception itself, where taskError gives just its text, so a test can rethrow it and
  // check the type and its fields.
  try {
    (void)runTask(std::move(task));
  } catch (...) {
    return std::current_exception();
  }
  // Null means that the task succeeded. std::rethrow_exception needs a non-null pointer, so this
  // helper is for tasks that are expected to fail.
  return nullptr;
}

// Two hosts, so that redirects can go from one origin to another. The clock and backend are
// members, and the clients are locals of the tests, so the clients are destroyed first.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() {
    backend.addHost("api.a.test");
    backend.addHost("www.b.test");
  }
  VirtualClock clock;
  FakeBackend backend;
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyToTheNamedHostOverLoopback) {
  backend.on("POST", "api.a.test", "/api/v1/items",
             FakeResponse::json({{"ok", true}}, 201).withHeader("X-Trace", "t1"));
  backend.on("DELETE", "api.a.test", "/api/v1/items/7", FakeResponse::json({{"deleted", 7}}));
  backend.on("PATCH", "api.a.test", "/api/v1/items/7", FakeResponse::json({{"patched", 7}}));
  HttpClient client(backend.clientOptions(&clock));

  HttpRequest post = get("https://api.a.test/api/v1/items?x=1");
  // Written in lower case on purpose: the server must see "POST", as checked below.
  post.method = "post";
  post.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer abc"}};
  post.body = R"({"name":"ü"})";
  const HttpResponse created = runTask(client.send(post));
  EXPECT_EQ(created.statusCode, 201);
  // The server sent "X-Trace", so this also shows that header lookup ignores case.
  EXPECT_EQ(created.header("x-trace"), "t1");
  EXPECT_EQ(created.body, R"({"ok":true})");

  // DELETE with a body and PATCH go out as custom verbs.
  HttpRequest del = get("https://api.a.test/api/v1/items/7");
  del.method = "DELETE";
  del.body = R"({"reason":"x"})";
  EXPECT_EQ(runTask(client.send(del)).body, R"({"deleted":7})");
  HttpRequest patch = get("https://api.a.test/api/v1/items/7");
  patch.method = "PATCH";
  patch.body = "{}";
  EXPECT_EQ(runTask(client.send(patch)).body, R"({"patched":7})");

  ASSERT_EQ(backend.requests().size(), 3u);
  const auto& first = backend.requests()[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/api/v1/items?x=1");
  // The connection goes to a loopback port, yet the Host header names the host of the URL, without
  // that port.
  EXPECT_EQ(first.header("host"), "api.a.test");
  EXPECT_EQ(first.header("authorization"), "Bearer abc");
  EXPECT_EQ(first.body, R"({"name":"ü"})");
  EXPECT_EQ(backend.requests()[1].method, "DELETE");
  EXPECT_EQ(backend.requests()[1].body, R"({"reason":"x"})");
  EXPECT_EQ(backend.requests()[2].method, "PATCH");
}

TEST_F(HttpClientTest, ErrorStatusesAreAnswers) {
  backend.on("GET", "api.a.test", "/down", FakeResponse::html(502, "<html>bad gateway</html>"));
  HttpClient client(backend.clientOptions(&clock));
  // An HTTP error status does not throw; exceptions are kept for exchanges that end without a
  // usable answer.
  const auto bad = runTask(client.send(get("https://api.a.test/down")));
  EXPECT_EQ(bad.statusCode, 502);
  EXPECT_EQ(bad.body, "<html>bad gateway</html>");
  // An unscripted path gets the fixture's 404, also as an answer.
  EXPECT_EQ(runTask(client.send(get("https://api.a.test/nothing"))).statusCode, 404);
}

TEST_F(HttpClientTest, TrustComesFromTheOptionsAndTheNameCheckStaysOnTheNamedHost) {
  backend.on("GET", "*", "/health", FakeResponse::text(200, "ok"));
  // Without the test CA the handshake fails.
  HttpClientOptions untrusted = backend.clientOptions(&clock);
  // Without these settings the client falls back to its default trust, which does not know the
  // test CA.
  untrusted.tls.reset();
  HttpClient plain(untrusted);
  auto failure = failureOf(plain.send(get("https://api.a.test/health")));
  try {
    std::rethrow_exception(failure);
  } catch (const HttpTlsError& e) {
    // The failure must come from the handshake, not from a later TLS error or a plain socket
    // error.
    EXPECT_TRUE(e.handshake());
  } catch (const std::exception& e) {
    ADD_FAILURE() << "expected a TLS handshake failure, got: " << e.what();
  }

  // A name mapped onto another host's server fails: its certificate names api.a.test.
  HttpClientOptions options = backend.clientOptions(&clock);
  // The name leads to the port of api.a.test, whose certificate chain this client trusts. The name
  // check is therefore the one thing that can make the request fail.
  options.hostMap.add("impostor.test", backend.port("api.a.test"));
  HttpClient client(options);
  // This has to succeed first: it shows that the trust works, and it leaves open the connection
  // that the last step of the test depends on.
  EXPECT_EQ(runTask(client.send(get("https://api.a.test/health"))).statusCode, 200);
  failure = failureOf(client.send(get("https://impostor.test/health")));
  try {
    std::rethrow_exception(failure);
  } catch (const HttpTlsError& e) {
    EXPECT_TRUE(e.handshake());
  } catch (const std::exception& e) {
    ADD_FAILURE() << "expected a TLS handshake failure, got: " << e.what();
  }

  // The connection the trusting client left open is not lent to the one without the test CA.
  failure = failureOf(plain.send(get("https://api.a.test/health")));
  // Host and port are the same as in the successful request, so sharing connections regardless of
  // trust would have returned an answer here.
  try {
    std::rethrow_exception(failure);
  } catch (const HttpTlsError& e) {
    EXPECT_TRUE(e.handshake());
  } catch (const std::exception& e) {
    ADD_FAILURE() << "expected a TLS handshake failure, got: " << e.what();
  }
}

TEST_F(HttpClientTest, ConnectionFailuresHaveTheirKinds) {
  backend.addHost("refused.test", FakeHostBehaviour::refuse);
  HttpClient client(backend.clientOptions(&clock));

  auto refused = failureOf(client.send(get("https://refused.test/health")));
  try {
    std::rethrow_exception(refused);
  } catch (const HttpSocketError& e) {
    // Both the text and the system's error code are pinned, so callers can rely on either.
    EXPECT_STREQ(e.what(), "Connection refused");
    EXPECT_EQ(e.osErrorCode(), ECONNREFUSED);
  }
  // A host the strict map does not name never leaves the machine.
  auto unknown = failureOf(client.send(get("https://example.com/")));
  // The backend's options carry a strict host map, so an unmapped name fails as a lookup error
  // that contains the name, without a real DNS query.
  try {
    std::rethrow_exception(unknown);
  } catch (const HttpSocketError& e) {
    EXPECT_STREQ(e.what(), "Failed host lookup: 'example.com'");
  }
}

TEST_F(HttpClientTest, ConnectionNotEstablishedWithinFifteenSecondsIsASocketFailure) {
  backend.addHost("hang.test", FakeHostBehaviour::hang);
  HttpClient client(backend.clientOptions(&clock));
  bool done = false;
  std::string error;
  // The lambda captures nothing and takes pointers as parameters: the closure is gone after this
  // statement, while the coroutine runs on. Parameters are copied into the coroutine frame,
  // captures are not.
  auto run = [](HttpClient* c, std::string* out, bool* fin) -> QCoro::Task<void> {
    try {
      HttpRequest request;
      request.url = QUrl("https://hang.test/health");
      co_await c->send(request);
      *out = "<answered>";
    } catch (const HttpSocketError& e) {
      *out = std::string("socket: ") + e.what();
    } catch (const std::exception& e) {
      *out = e.what();
    }
    *fin = true;
  }(&client, &error, &done);
  // The clock may move only once the connection attempt is under way; otherwise the time would
  // pass before the limit had started to count.
  ASSERT_TRUE(test::spinUntil([&] { return backend.hangingConnections() == 1; }));
  // The limit is 15 000 ms: nothing happens at 14 999, and the next millisecond ends the attempt.
  clock.advance(std::chrono::milliseconds(14'999));
  EXPECT_FALSE(done);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(test::spinUntil([&] { return done; }));
  // The prefix is added in the HttpSocketError handler, so this checks the type of the failure as
  // well as its text.
  EXPECT_EQ(error, "socket: Connection timed out");
}

// A server that accepted a connection and went silent holds no later request, of the same client
// or of another one, once the exchange that waited for it has ended.
TEST_F(HttpClientTest, ConnectionThatNeverStoodIsNotWaitedForAgain) {
  backend.addHost("flaky.test", FakeHostBehaviour::hang);
  HttpClient first(backend.clientOptions(&clock));
  HttpClient second(backend.clientOptions(&clock));
  HttpRequest request = get("https://flaky.test/health");
  request.abort = std::make_shared<AbortTrigger>();
  auto pending = first.send(request);
  // The server has accepted the connection but stays silent, so the abort below hits a connection
  // that was never fully set up.
  ASSERT_TRUE(test::spinUntil([&] { return backend.hangingConnections() == 1; }));
  request.abort->fire();
  EXPECT_THROW(std::rethrow_exception(failureOf(std::move(pending))), HttpAbortedError);

  // The same name now answers. The clock does not move in this test, so a request queued behind
  // the silent connection would not be freed by the connection time limit either; it has to get a
  // new connection.
  backend.addHost("flaky.test", FakeHostBehaviour::serve);
  backend.on("GET", "flaky.test", "/health", FakeResponse::text(200, "ok"));
  // The other client goes first, then the one that was aborted: neither may be held up by the dead
  // connection.
  EXPECT_EQ(runTask(second.send(get("https://flaky.test/health"))).body, "ok");
  EXPECT_EQ(runTask(first.send(get("https://flaky.test/health"))).body, "ok");
}

TEST_F(HttpClientTest, RequestsAreNotSentAgainWhenTheConnectionDrops) {
  FakeResponse dropped = FakeResponse::text(200, "");
  // The server takes the request and then drops the connection without answering, so the client
  // cannot know whether the request was carried out. Sending it again could place an order twice.
  dropped.dropConnection = true;
  struct Case {
    const char* method;
    std::optional<std::string> body;
  };
  // Methods appear with and without a body, because a missing body (nullopt) and a present one may
  // be sent in different ways.
  const std::vector<Case> cases = {
      {"GET", std::nullopt}, {"GET", "{}"},   {"POST", R"({"order":1})"}, {"POST", std::nullopt},
      {"PUT", "{}"},         {"PATCH", "{}"}, {"DELETE", "{}"},           {"DELETE", std::nullopt},
  };
  for (const auto& c : cases) {
    backend.on(c.method, "api.a.test", "/orders", dropped);
    // Cleared for each case, so that the count of one at the end of the loop belongs to this case
    // alone.
    backend.clearLog();
    HttpClient client(backend.clientOptions(&clock));  // Qt retries most on a new client
    HttpRequest request = get("https://api.a.test/orders");
    request.method = c.method;
    request.body = c.body;
    auto failure = failureOf(client.send(request));
    try {
      std::rethrow_exception(failure);
    } catch (const HttpSocketError& e) {
      EXPECT_STREQ(e.what(), "Connection closed") << c.method;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.method << ": expected a socket failure, got: " << e.what();
    }
    EXPECT_EQ(backend.requests().size(), 1u) << c.method << " reached the server again";
  }
}

// A plain-HTTP host on loopback that counts connections, reads each request's head, counts it,
// and then writes `answer` and keeps the connection open, or drops it when there is no answer.
class PlainHost {
 public:
  explicit PlainHost(QByteArray answer = {}) : _answer(std::move(answer)) {
    // Port 0 lets the system choose a free port; url() reads it back from the server.
    _server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
      while (QTcpSocket* socket = _server.nextPendingConnection()) {
        ++connections;
        // The server owns the socket, so it and its handler, which uses `this`, are gone once the
        // host is destroyed.
        socket->setParent(&_server);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          // A request head may arrive in several pieces. The bytes so far are kept in a property
          // of the socket until the blank line that ends the head has arrived.
          const QByteArray head = socket->property("head").toByteArray() + socket->readAll();
          socket->setProperty("head", head);
          if (!head.contains("\r\n\r\n")) return;
          ++requests;
          // Emptied so that the next request on this connection starts with a new head. Bodies are
          // not read separately, so the host suits requests without one.
          socket->setProperty("head", QByteArray());
          if (_answer.isEmpty()) {
            // Dropped after the request was read and counted, so a repeated request would show up
            // as a second count.
            socket->abort();
          } else {
            socket->write(_answer);
          }
        });
      }
    });
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(_server.serverPort()) + path;
  }
  // Kept apart from `connections`, because several requests can use one connection; the difference
  // between the two shows reuse.
  int requests = 0;
  int connections = 0;

 private:
  QByteArray _answer;
  QTcpServer _server;
};

TEST_F(HttpClientTest, GetAndHeadAreNotSentAgainWhenTheConnectionDrops) {
  FakeResponse dropped = FakeResponse::text(200, "");
  dropped.dropConnection = true;
  backend.on("HEAD", "api.a.test", "/health", dropped);
  const struct {
    const char* method;
    // GET over HTTPS is left out here, since the test of dropped requests above already covers it.
    bool https;
  } cases[] = {{"GET", false}, {"HEAD", false}, {"HEAD", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.https ? " over HTTPS" : " over HTTP"));
    PlainHost host;
    backend.clearLog();
    HttpClientOptions options = backend.clientOptions(&clock);
    if (!c.https) options.hostMap = HostMap();
    HttpClient client(options);
    HttpRequest request = get(c.https ? "https://api.a.test/health" : host.url("/controller"));
    request.method = c.method;
    auto failure = failureOf(client.send(request));
    try {
      std::rethrow_exception(failure);
    } catch (const HttpSocketError& e) {
      EXPECT_STREQ(e.what(), "Connection closed");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "expected a socket failure, got: " << e.what();
    }
    // The plain host and the TLS backend count separately, so the count is read from whichever one
    // this case used.
    EXPECT_EQ(c.https ? static_cast<int>(backend.requests().size()) : host.requests, 1);
  }
}

// The answer to HEAD is its head, even from a server that names a body length and keeps the
// connection open.
TEST_F(HttpClientTest, HeadEndsWithTheAnswersHead) {
  // The answer announces 5 bytes and never sends them. A client that waited for a body after HEAD
  // would hang here.
  PlainHost host("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Size: 5\r\n\r\n");
  HttpClient client(HttpClientOptions{&clock});
  HttpRequest request = get(host.url("/file"));
  request.method = "HEAD";
  const HttpResponse answer = runTask(client.send(request));
  EXPECT_EQ(answer.statusCode, 200);
  EXPECT_EQ(answer.header("x-size"), "5");
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(host.requests, 1);
}

TEST_F(HttpClientTest, ClientsOfOneTrustShareConnectionsAndEachClosesAlone) {
  PlainHost host("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  // Both clients are built from the same options and so have the same trust, which is the
  // condition for sharing connections.
  HttpClient first(HttpClientOptions{&clock});
  HttpClient second(HttpClientOptions{&clock});
  EXPECT_EQ(runTask(first.send(get(host.url("/a")))).body, "ok");
  EXPECT_EQ(runTask(second.send(get(host.url("/b")))).body, "ok");
  first.close();
  EXPECT_EQ(runTask(second.send(get(host.url("/c")))).body, "ok");
  EXPECT_EQ(host.requests, 3);
  // Three requests over one connection: the second client reused the first one's, and closing the
  // first did not take it away.
  EXPECT_EQ(host.connections, 1);
  // With the last open client closed, the connections are gone: a new client connects afresh.
  second.close();
  HttpClient third(HttpClientOptions{&clock});
  EXPECT_EQ(runTask(third.send(get(host.url("/d")))).body, "ok");
  // The third client made the second connection. Had the old one survived the closing of both
  // clients, the count would still be 1.
  EXPECT_EQ(host.connections, 2);

  // Closing one client ends its own exchanges only.
  FakeResponse held = FakeResponse::text(200, "late");
  held.hold = true;
  backend.on("GET", "api.a.test", "/slow", held);
  HttpClient closing(backend.clientOptions(&clock));
  HttpClient waiting(backend.clientOptions(&clock));
  auto inFlight = waiting.send(get("https://api.a.test/slow"));
  ASSERT_TRUE(test::spinUntil([&] { return backend.heldCount() == 1; }));
  // Closed while the other client's request is held by the server; that request must still get its
  // answer once it is released.
  closing.close();
  backend.releaseHeld();
  EXPECT_EQ(runTask(std::move(inFlight)).body, "late");
}

TEST_F(HttpClientTest, AbortTriggerAndCloseEndExchangesInFlight) {
  FakeResponse held = FakeResponse::text(200, "late");
  held.hold = true;
  backend.on("GET", "api.a.test", "/slow", held);
  HttpClient client(backend.clientOptions(&clock));

  HttpRequest request = get("https://api.a.test/slow");
  request.abort = std::make_shared<AbortTrigger>();
  auto pending = client.send(request);
  // Waits until the server has the request, so that the trigger ends an exchange in flight and not
  // one that has yet to start.
  ASSERT_TRUE(test::spinUntil([&] { return backend.heldCount() == 1; }));
  request.abort->fire();
  auto aborted = failureOf(std::move(pending));
  EXPECT_THROW(std::rethrow_exception(aborted), HttpAbortedError);

  // A trigger that has fired before the send sends nothing.
  backend.clearLog();
  // The same request is sent again with its trigger already fired.
  EXPECT_THROW(runTask(client.send(request)), HttpAbortedError);
  EXPECT_TRUE(backend.requests().empty());

  auto inFlight = client.send(get("https://api.a.test/slow"));
  // The count goes to 2 because the backend still holds the first exchange, although the client
  // has aborted it.
  ASSERT_TRUE(test::spinUntil([&] { return backend.heldCount() == 2; }));
  client.close();
  EXPECT_THROW(runTask(std::move(inFlight)), HttpClientClosedError);
  // A closed client refuses new requests with the same error type that it gives to those it cut
  // off.
  EXPECT_THROW(runTask(client.send(get("https://api.a.test/slow"))), HttpClientClosedError);
  backend.releaseHeld();
}

// A reader waiting for more of a body ends with its exchange, however the exchange ends.
TEST_F(HttpClientTest, AReadInProgressEndsWithItsExchange) {
  // Announces 10 bytes but sends 2, so a read after "ok" stays waiting until something else ends
  // it.
  PlainHost host("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nok");
  using End = std::function<void(HttpClient&, std::unique_ptr<HttpStream>&)>;
  // Three ways to end the exchange while a read is waiting. Aborting and destroying the stream
  // give the same text; closing the client gives its own.
  const struct {
    const char* how;
    End end;
    const char* error;
  } cases[] = {
      {"stream aborted", [](HttpClient&, auto& stream) { stream->abort(); },
       "HTTP request aborted"},
      {"stream destroyed", [](HttpClient&, auto& stream) { stream.reset(); },
       "HTTP request aborted"},
      {"client closed", [](HttpClient& client, auto&) { client.close(); }, "HTTP client is closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    HttpClient client(HttpClientOptions{&clock});
    auto stream = runTask(client.open(get(host.url("/file"))));
    std::string body;
    while (body.size() < 2) body += runTask(stream->next()).value_or("<end>");
    // The two bytes may come in separate pieces, hence the loop. If the body ended early, "<end>"
    // would be added, which stops the loop and fails this check.
    ASSERT_EQ(body, "ok");
    // The read is started before the exchange ends. In the second case the stream itself is
    // destroyed, so the waiting read must finish without it.
    auto waiting = stream->next();
    c.end(client, stream);
    EXPECT_EQ(taskError(std::move(waiting)), c.error);
  }
}

TEST_F(HttpClientTest, FollowsRedirectsAndKeepsCredentialsWithTheirOrigin) {
  backend.on("GET", "api.a.test", "/moved",
             FakeResponse::text(302, "").withHeader("Location", "https://www.b.test/final"));
  backend.on("GET", "api.a.test", "/local",
             FakeResponse::text(307, "").withHeader("Location", "/final"));
  // Scripted for any host, so the log shows where a redirect really led.
  backend.on("GET", "*", "/final", FakeResponse::text(200, "here"));
  backend.on("POST", "api.a.test", "/form",
             FakeResponse::text(303, "").withHeader("Location", "/final"));
  backend.on("GET", "api.a.test", "/downgrade",
             FakeResponse::text(301, "").withHeader("Location", "http://www.b.test/final"));
  HttpClient client(backend.clientOptions(&clock));

  HttpRequest request = get("https://api.a.test/moved");
  request.headers = {{"Authorization", "Bearer secret"}, {"X-Device-ID", "d1"}};
  const auto moved = runTask(client.send(request));
  EXPECT_EQ(moved.statusCode, 200);
  EXPECT_EQ(moved.body, "here");
  EXPECT_EQ(moved.url.host(), "www.b.test");
  const auto atB = backend.requestsTo("www.b.test", "/final");
  ASSERT_EQ(atB.size(), 1u);
  EXPECT_FALSE(atB[0].header("authorization").has_value()) << "token leaked to another origin";
  // The Authorization header is dropped at the other origin, while an ordinary header such as this
  // one goes along.
  EXPECT_EQ(atB[0].header("x-device-id"), "d1");

  // The request keeps its headers from above. The relative Location resolves to api.a.test again,
  // the same origin, so the token is sent on.
  request.url = QUrl("https://api.a.test/local");
  EXPECT_EQ(runTask(client.send(request)).body, "here");
  EXPECT_EQ(backend.requestsTo("api.a.test", "/final").back().header("authorization"),
            "Bearer secret");

  HttpRequest form = get("https://api.a.test/form");
  form.method = "POST";
  form.body = "{}";
  EXPECT_EQ(runTask(client.send(form)).body, "here");
  // A 303 turns the POST into a GET and drops its body, as the next check shows.
  EXPECT_EQ(backend.requests().back().method, "GET");
  EXPECT_TRUE(backend.requests().back().body.empty());

  // A redirect from HTTPS to plain HTTP fails the whole request; it is not returned as a 301
  // answer.
  EXPECT_EQ(taskError(client.send(get("https://api.a.test/downgrade"))), "Insecure redirect");

  // A redirect that is not followed is an answer.
  request.url = QUrl("https://api.a.test/moved");
  request.followRedirects = false;
  EXPECT_EQ(runTask(client.send(request)).statusCode, 302);
}

TEST_F(HttpClientTest, RedirectLimitIsFive) {
  // hop0 to hop5 each redirect to the next and hop6 answers. Starting at hop1 takes 5 redirects,
  // which is allowed; starting at hop0 takes 6, one too many.
  for (int i = 0; i < 6; ++i) {
    backend.on("GET", "api.a.test", "/hop" + std::to_string(i),
               FakeResponse::text(302, "").withHeader("Location", "/hop" + std::to_string(i + 1)));
  }
  backend.on("GET", "api.a.test", "/hop6", FakeResponse::text(200, "end"));
  HttpClient client(backend.clientOptions(&clock));
  EXPECT_EQ(runTask(client.send(get("https://api.a.test/hop1"))).body, "end");  // 5 redirects
  EXPECT_EQ(taskError(client.send(get("https://api.a.test/hop0"))), "Redirect limit exceeded");
}

TEST_F(HttpClientTest, ByteRangesAndStreamedBodies) {
  const std::string file = "0123456789";
  backend.onHandler(
      "GET", "api.a.test", "/file",
      [file](const test::RecordedRequest& request, std::shared_ptr<test::FakeExchange> exchange) {
        const auto range = request.header("range");
        // Any other range, or none, gets the whole file with status 200, so a wrongly written
        // Range header would show in the status and body.
        if (range != "bytes=4-") {
          exchange->respond(FakeResponse::text(200, file));
          return;
        }
        exchange->respond(
            FakeResponse::text(206, file.substr(4)).withHeader("Content-Range", "bytes 4-9/10"));
      });
  // Keeps the exchange after its handler has returned, so the test can send the rest of the body
  // when it chooses.
  std::shared_ptr<test::FakeExchange> streaming;
  backend.onHandler(
      "GET", "api.a.test", "/stream",
      [&streaming](const test::RecordedRequest&, std::shared_ptr<test::FakeExchange> exchange) {
        exchange->writeHead(200, {{"Content-Type", "text/plain"}});
        exchange->writeChunk("first|");
        streaming = exchange;
      });
  HttpClient client(backend.clientOptions(&clock));

  HttpRequest partial = get("https://api.a.test/file");
  // A range with no end means from byte 4 to the end of the file and must be sent as "bytes=4-".
  partial.range = HttpByteRange{4, std::nullopt};
  const auto response = runTask(client.send(partial));
  EXPECT_EQ(response.statusCode, 206);
  EXPECT_EQ(response.body, "456789");
  const auto range = response.contentRange();
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->first, 4);
  // The last position is inclusive: bytes 4 to 9 of 10 are the 6 bytes "456789".
  EXPECT_EQ(range->last, 9);
  EXPECT_EQ(range->total, 10);

  // The head and the first piece arrive while the server still holds the rest back.
  auto stream = runTask(client.open(get("https://api.a.test/stream")));
  EXPECT_EQ(stream->head().statusCode, 200);
  EXPECT_EQ(runTask(stream->next()), "first|");
  ASSERT_TRUE(streaming);
  streaming->writeChunk("second");
  streaming->finish();
  // Gives what is left after the first piece, not the whole body; a further next() then reports
  // the end with nullopt.
  EXPECT_EQ(runTask(stream->readAll()), "second");
  EXPECT_EQ(runTask(stream->next()), std::nullopt);

  HttpRequest capped = get("https://api.a.test/file");
  // The file has 10 bytes, one more than allowed. The request fails; the body is not cut down to
  // 9.
  capped.maxBodyBytes = 9;
  EXPECT_EQ(taskError(client.send(capped)), "Response body too large");
}

TEST(HttpBodyDecodingTest, CharsetOfTheContentType) {
  struct Case {
    std::string body;
    std::string contentType;
    std::string expected;  // "!" + message for a failure
  };
  // The result is always UTF-8, so the Latin-1 byte E9 becomes C3 A9. Latin-1 is used when the
  // charset is missing or unknown, except for JSON, which is read as UTF-8. Bytes that are invalid
  // in a named UTF-8 or US-ASCII charset are an error, without falling back to Latin-1.
  const std::vector<Case> cases = {
      {"caf\xC3\xA9", "application/json", "caf\xC3\xA9"},  // JSON without charset: UTF-8
      {"caf\xE9", "text/plain", "caf\xC3\xA9"},            // no charset: Latin-1
      {"caf\xE9", "", "caf\xC3\xA9"},
      {"caf\xC3\xA9", "text/html; charset=\"UTF-8\"", "caf\xC3\xA9"},
      {"caf\xE9", "application/json; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain; charset=koi8-r", "caf\xC3\xA9"},  // unknown: Latin-1
      {"caf\xE9", "application/json", "!Invalid UTF-8 in response body"},
      {"\xC0\xAF", "text/plain;charset=utf-8", "!Invalid UTF-8 in response body"},  // overlong
      {"caf\xE9", "text/plain; charset=us-ascii", "!Invalid US-ASCII in response body"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = decodeHttpBody(c.body, c.contentType);
    } catch (const HttpBodyDecodeError& e) {
      // The mark keeps a failure apart from a body that happens to have the same text, so one
      // table can hold both kinds of result.
      got = std::string("!") + e.what();
    }
    EXPECT_EQ(got, c.expected) << c.contentType;
  }
}

TEST(TlsTrustTest, BuiltInRootsJoinTheSystemsInAFreshTrustAndTheDefaultStaysAsItWas) {
  const auto roots = halvynBuiltInRootCertificates();
  ASSERT_EQ(roots.size(), 2);
  EXPECT_EQ(roots[0].subjectInfo(QSslCertificate::CommonName).value(0), "ISRG Root X1");
  EXPECT_EQ(roots[1].subjectInfo(QSslCertificate::CommonName).value(0), "ISRG Root X2");
  // An empty list is Qt's own loading of the system roots; a set list is all that is trusted.
  const auto system = QSslConfiguration::systemCaCertificates();
  ASSERT_FALSE(system.isEmpty());
  // Handles both forms of a configuration: with an empty list the system's roots decide, otherwise
  // just the list itself.
  const auto trusts = [&system](const QSslConfiguration& config, const QSslCertificate& root) {
    const auto list = config.caCertificates();
    return list.isEmpty() ? system.contains(root) : list.contains(root);
  };

  // A process default that lacks the built-in roots (as on a system whose store lacks them):
  // the trust adds them, and the default is the same afterwards.
  const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
  // The system store may already contain the built-in roots. They are taken out so that finding
  // them in the new trust proves that the call added them.
  QList<QSslCertificate> withoutBuiltIns;
  for (const auto& root : system) {
    if (!roots.contains(root)) withoutBuiltIns.append(root);
  }
  QSslConfiguration narrowed = original;
  narrowed.setCaCertificates(withoutBuiltIns);
  // This default belongs to the whole process. It is changed for one call, read back, and restored
  // before the next check, so a failing check cannot leave the narrowed default to other tests.
  QSslConfiguration::setDefaultConfiguration(narrowed);
  const QSslConfiguration trust = createHALVYNSecurityContext();
  const QSslConfiguration after = QSslConfiguration::defaultConfiguration();
  QSslConfiguration::setDefaultConfiguration(original);

  EXPECT_EQ(after, narrowed) << "the process default is left alone";
  EXPECT_EQ(after.caCertificates().size(), withoutBuiltIns.size());
  for (const auto& root : roots) {
    EXPECT_TRUE(trusts(trust, root));
    EXPECT_FALSE(after.caCertificates().contains(root));
  }
  // The system's roots stay trusted beside them; adding them again does not duplicate them.
  for (const auto& root : withoutBuiltIns) {
    ASSERT_TRUE(trusts(trust, root)) << root.subjectDisplayName().toStdString();
  }
  // The exact sum shows that nothing was lost and nothing was added twice. With 100 other roots,
  // for example, the trust would hold 102.
  EXPECT_EQ(trust.caCertificates().size(), withoutBuiltIns.size() + roots.size());

  // With the untouched default as well: a call leaves it equal to what it was.
  const QSslConfiguration plain = createHALVYNSecurityContext();
  // Here the default may already cover the built-in roots through the system store; they must be
  // trusted either way.
  EXPECT_EQ(QSslConfiguration::defaultConfiguration(), original);
  for (const auto& root : roots) EXPECT_TRUE(trusts(plain, root));
}

}  // namespace
}  // namespace halvyn
