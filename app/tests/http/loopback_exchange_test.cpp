// Plain requests to loopback addresses spoken on the caller's thread (the local controller's
// road): the same answers, failures and streams as through Qt's network thread, with the
// connection kept for the next request when the server leaves it open.
#include <gtest/gtest.h>

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>

#include "services/http/http_client.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using test::runTask;
using test::taskError;
using test::VirtualClock;

// A plain-HTTP server on loopback: each complete request (head and Content-Length body) goes to
// `answer` with its socket; it counts connections and requests.
class ScriptedHost {
 public:
  using Answer = std::function<void(QTcpSocket*, const QByteArray& request)>;

  // Port 0 lets the system pick a free port, which url() reads back. The host answers only while
  // the event loop of the test's thread runs, since its sockets live there.
  explicit ScriptedHost(Answer answer) : _answer(std::move(answer)) {
    _server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
      // One signal can stand for several waiting connections, so the queue is drained.
      while (QTcpSocket* socket = _server.nextPendingConnection()) {
        ++connections;
        socket->setParent(&_server);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
      }
    });
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(_server.serverPort()) + path;
  }

  int connections = 0;
  std::vector<QByteArray> requests;
  // Turns null when the socket is destroyed, so a test can check it before writing more of an
  // answer.
  QPointer<QTcpSocket> last;

 private:
  void read(QTcpSocket* socket) {
    // The unread rest is kept as a property of the socket itself, so connections never mix their
    // bytes. On the first read the property is unset and gives an empty array.
    QByteArray pending = socket->property("pending").toByteArray() + socket->readAll();
    for (;;) {
      // One read may hold part of a request or several; the loop takes out whole requests and
      // stops at an unfinished head or body.
      const int headEnd = pending.indexOf("\r\n\r\n");
      if (headEnd < 0) break;
      int length = 0;
      // Splitting at '\n' leaves a '\r' on each line, which trimmed() removes: "Content-Length:
      // 10\r" gives " 10\r" after 15 characters, then 10. A head without this line counts as
      // having no body.
      for (const QByteArray& line : pending.left(headEnd).split('\n')) {
        if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toInt();
      }
      // With the head ending at 40 and a length of 10, the request is complete at 54 bytes.
      if (pending.size() < headEnd + 4 + length) break;
      const QByteArray request = pending.left(headEnd + 4 + length);
      pending.remove(0, headEnd + 4 + length);
      requests.push_back(request);
      last = socket;
      // The request is recorded before the answer runs, so one whose connection is dropped still
      // counts. An answer may close the socket but must not delete it: the loop and the property
      // below still use it.
      _answer(socket, request);
    }
    socket->setProperty("pending", pending);
  }

  Answer _answer;
  QTcpServer _server;
};

HttpRequest loopbackGet(const std::string& url) {
  HttpRequest request;
  request.url = QUrl(QString::fromStdString(url));
  return request;
}

// The options hold a pointer to the clock, so the clock is declared before the client and outlives
// it.
HttpClientOptions optionsFor(VirtualClock& clock, bool onThisThread) {
  HttpClientOptions options{&clock};
  options.loopbackOnThisThread = onThisThread;
  return options;
}

TEST(LoopbackExchangeTest, AnswersComeWholeAndTheOpenConnectionIsUsedAgain) {
  VirtualClock clock;
  ScriptedHost host([](QTcpSocket* socket, const QByteArray& request) {
    const QByteArray body = request.mid(request.indexOf("\r\n\r\n") + 4);
    // For the body {"mode":0} this sends X-Seen 10 and Content-Length 13, the three extra bytes
    // being "re:".
    socket->write("HTTP/1.1 201 Created\r\nX-Seen: " + QByteArray::number(body.size()) +
                  "\r\nContent-Length: " + QByteArray::number(body.size() + 3) +
                  "\r\n\r\nre:" + body);
  });
  HttpClient client(optionsFor(clock, true));
  for (int round = 0; round < 3; ++round) {
    HttpRequest request = loopbackGet(host.url("/configs?force=true"));
    // Given in lower case on purpose: the request line checked below must carry PATCH.
    request.method = "patch";
    request.headers = {{"Authorization", "Bearer s"}};
    request.body = "{\"mode\":" + std::to_string(round) + "}";
    const HttpResponse response = runTask(client.send(request));
    EXPECT_EQ(response.statusCode, 201);
    EXPECT_EQ(response.reasonPhrase, "Created");
    EXPECT_EQ(response.header("x-seen"), std::to_string(request.body->size()));
    EXPECT_EQ(response.body, "re:" + *request.body);
  }
  // Stops the test here if requests are missing, because back() needs at least one.
  ASSERT_EQ(host.requests.size(), 3u);
  EXPECT_EQ(host.connections, 1);
  const QByteArray& sent = host.requests.back();
  EXPECT_TRUE(sent.startsWith("PATCH /configs?force=true HTTP/1.1\r\n")) << sent.toStdString();
  EXPECT_TRUE(sent.contains("\r\nHost: 127.0.0.1:")) << sent.toStdString();
  EXPECT_TRUE(sent.contains("\r\nAuthorization: Bearer s\r\n")) << sent.toStdString();
}

// The rate stream is opened on a connection kept from an earlier request and lasts for minutes:
// the connection time-out is over once the request is out.
TEST(LoopbackExchangeTest, AStreamOnAKeptConnectionOutlivesTheConnectionTimeOut) {
  VirtualClock clock;
  ScriptedHost host([](QTcpSocket* socket, const QByteArray& request) {
    if (request.startsWith("GET /traffic")) {
      // One chunk of three bytes and no closing zero chunk, so the stream stays open.
      socket->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nup\n\r\n");
    } else {
      // A 204 has no body by definition, so the connection can be kept without a Content-Length.
      socket->write("HTTP/1.1 204 No Content\r\n\r\n");
    }
  });
  HttpClientOptions options = optionsFor(clock, true);
  options.connectTimeout = Millis(3000);
  HttpClient client(options);
  EXPECT_EQ(runTask(client.send(loopbackGet(host.url("/configs")))).statusCode, 204);
  auto stream = runTask(client.open(loopbackGet(host.url("/traffic"))));
  EXPECT_EQ(host.connections, 1);
  EXPECT_EQ(runTask(stream->next()), std::optional<std::string>("up\n"));
  // Twenty times the connection time-out. A timer still armed from opening the stream would go off
  // here and make the next read fail.
  clock.advance(Millis(60'000));
  auto waiting = stream->next();
  host.last->write("4\r\ndown\r\n");
  EXPECT_EQ(runTask(std::move(waiting)), std::optional<std::string>("down"));
}

TEST(LoopbackExchangeTest, AClosingAnswerEndsItsConnectionAndTheNextRequestOpensAnother) {
  VirtualClock clock;
  ScriptedHost host([](QTcpSocket* socket, const QByteArray&) {
    socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
    // Qt sends the bytes already written before it closes, so the client still gets the whole
    // "ok".
    socket->disconnectFromHost();
  });
  HttpClient client(optionsFor(clock, true));
  EXPECT_EQ(runTask(client.send(loopbackGet(host.url("/a")))).body, "ok");
  EXPECT_EQ(runTask(client.send(loopbackGet(host.url("/b")))).body, "ok");
  EXPECT_EQ(host.connections, 2);
}

// The rate stream of the controller: each piece is read as it comes, before the answer ends.
TEST(LoopbackExchangeTest, AStreamedBodyArrivesPieceByPieceOnBothRoads) {
  for (const bool onThisThread : {false, true}) {
    SCOPED_TRACE(onThisThread ? "on this thread" : "through the network thread");
    VirtualClock clock;
    ScriptedHost host([](QTcpSocket* socket, const QByteArray&) {
      socket->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      // The chunk size is hexadecimal: e is 14, the length of {"up":1,"down" without its closing
      // bracket.
      socket->write("e\r\n{\"up\":1,\"down\"\r\n");
    });
    HttpClient client(optionsFor(clock, onThisThread));
    auto stream = runTask(client.open(loopbackGet(host.url("/traffic"))));
    EXPECT_EQ(stream->head().statusCode, 200);
    // Pieces may be cut anywhere, so they are gathered up to 14 bytes. A stream that ends early
    // adds "<end>" until the loop stops, and the comparison fails instead of hanging.
    std::string body;
    while (body.size() < 14) body += runTask(stream->next()).value_or("<end>");
    EXPECT_EQ(body, "{\"up\":1,\"down\"");
    ASSERT_TRUE(host.last);
    // Four more bytes, then the zero chunk that makes next() return nothing and ends the loop
    // below.
    host.last->write("4\r\n:2}\n\r\n0\r\n\r\n");
    while (auto piece = runTask(stream->next())) body += *piece;
    EXPECT_EQ(body, "{\"up\":1,\"down\":2}\n");
  }
}

TEST(LoopbackExchangeTest, FailuresHaveTheKindsOfTheNetworkThreadsRoad) {
  const struct {
    const char* what;
    ScriptedHost::Answer answer;
    const char* error;
  } cases[] = {
      {"dropped before the answer", [](QTcpSocket* socket, const QByteArray&) { socket->abort(); },
       "Connection closed"},
      {"dropped inside the body",
       [](QTcpSocket* socket, const QByteArray&) {
         // Ten bytes are promised and two sent, so the close falls inside the body.
         socket->write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nok");
         socket->disconnectFromHost();
       },
       "Connection closed"},
  };
  for (const auto& c : cases) {
    for (const bool onThisThread : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (onThisThread ? " on this thread" : ""));
      VirtualClock clock;
      ScriptedHost host(c.answer);
      HttpClient client(optionsFor(clock, onThisThread));
      EXPECT_EQ(taskError(client.send(loopbackGet(host.url("/x")))), c.error);
      // Exactly one request reached the host: a failure on a new connection is not tried again.
      EXPECT_EQ(host.requests.size(), 1u);
    }
  }
  // Nothing listens.
  VirtualClock clock;
  quint16 port = 0;
  {
    // The probe takes a free port and gives it up at the end of this block, before the request, so
    // the connection is refused.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    port = probe.serverPort();
  }
  HttpClient client(optionsFor(clock, true));
  try {
    runTask(client.send(loopbackGet("http://127.0.0.1:" + std::to_string(port) + "/")));
    ADD_FAILURE() << "no failure";
  } catch (const HttpSocketError& e) {
    EXPECT_STREQ(e.what(), "Connection refused");
    EXPECT_EQ(e.osErrorCode(), SocketErrorCodes::connectionRefused());
  }
}

TEST(LoopbackExchangeTest, AbortCloseAndBodyLimitEndTheExchange) {
  VirtualClock clock;
  ScriptedHost host([](QTcpSocket* socket, const QByteArray& request) {
    // Only /big is answered, and only with four of its eight bytes. The limit of three must
    // therefore end the exchange without waiting for the full body. Other paths get silence.
    if (request.contains("/big")) socket->write("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n1234");
  });
  HttpClient client(optionsFor(clock, true));

  HttpRequest limited = loopbackGet(host.url("/big"));
  limited.maxBodyBytes = 3;
  EXPECT_THROW(runTask(client.send(limited)), HttpBodyTooLargeError);

  HttpRequest silent = loopbackGet(host.url("/silent"));
  silent.abort = std::make_shared<AbortTrigger>();
  auto pending = client.send(silent);
  // The /big request was the first, so two means the silent one has arrived and the abort meets an
  // exchange in flight.
  ASSERT_TRUE(test::spinUntil([&] { return host.requests.size() == 2; }));
  silent.abort->fire();
  EXPECT_THROW(runTask(std::move(pending)), HttpAbortedError);

  // Closing the client ends what is in flight and refuses what comes after.
  auto waiting = client.send(loopbackGet(host.url("/silent")));
  ASSERT_TRUE(test::spinUntil([&] { return host.requests.size() == 3; }));
  client.close();
  EXPECT_THROW(runTask(std::move(waiting)), HttpClientClosedError);
  EXPECT_THROW(runTask(client.send(loopbackGet(host.url("/silent")))), HttpClientClosedError);
}

}  // namespace
}  // namespace halvyn
