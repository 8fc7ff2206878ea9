// The HTTP check of a fresh connection against a loopback server (straight, and as the HTTP
// proxy on the mixed port): which answers count, what is tried, and which failure is reported.

#include "services/runtime/connection_probe.h"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <map>
#include <optional>

#include "support/test_support.h"

namespace halvyn {
namespace {

using test::taskError;

// Answers "GET /s/<status>" (also in the absolute form a proxy is sent) with that status and
// keeps each request line.
class StatusServer {
 public:
  StatusServer() {
    // Port 0 lets the system pick a free port, which url() and port() then report.
    _server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
      while (QTcpSocket* socket = _server.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          QByteArray& buffer = _buffers[socket];
          buffer += socket->readAll();
          // A request may arrive in pieces, so nothing is answered until the blank line that ends
          // the headers is in the buffer.
          if (!buffer.contains("\r\n\r\n")) return;
          const QByteArray line = buffer.left(buffer.indexOf("\r\n"));
          requestLines.push_back(line.toStdString());
          const QByteArray path = line.split(' ').value(1);
          const QByteArray status = path.mid(path.lastIndexOf("/s/") + 3);
          // The Location header goes out with each status, so a client that followed a 302 would
          // leave this server instead of accepting the answer.
          socket->write("HTTP/1.1 " + status + " X\r\nLocation: http://elsewhere.test/\r\n" +
                        "Content-Length: 0\r\nConnection: close\r\n\r\n");
          // Qt closes the connection only after the pending bytes are written, so the answer is
          // not cut short.
          socket->disconnectFromHost();
        });
      }
    });
  }
  std::string url(int status) const {
    return "http://127.0.0.1:" + std::to_string(_server.serverPort()) + "/s/" +
           std::to_string(status);
  }
  int port() const { return _server.serverPort(); }
  std::vector<std::string> requestLines;

 private:
  QTcpServer _server;
  std::map<QTcpSocket*, QByteArray> _buffers;
};

// A loopback address where nothing listens.
std::string refusedUrl() {
  QTcpServer closed;
  closed.listen(QHostAddress::LocalHost, 0);
  // The port has to be read before close(), since a server that is not listening reports 0.
  const auto port = closed.serverPort();
  closed.close();
  return "http://127.0.0.1:" + std::to_string(port) + "/s/204";
}

TEST(ConnectionProbe, RulesOfTheCheck) {
  QtTimerService timers;
  const std::string refused = refusedUrl();
  StatusServer server;
  // The wording of a refused connection is taken from the probe itself, so the table need not
  // spell out a text that comes from the network layer.
  const std::string refusal =
      taskError(probeConnectionHttp(&timers, {refused}, Millis(4000), std::nullopt));
  // Without this, a probe that wrongly succeeded here would make the "last error" row expect
  // success.
  ASSERT_NE(refusal, "<no exception>");
  const std::string none = "HALVYN TUN HTTP probe has no targets";
  const std::string success = "<no exception>";

  struct Case {
    const char* name;
    std::vector<std::string> targets;
    std::int64_t budgetMs;
    std::optional<std::int64_t> mixedPort;
    std::string outcome;
    std::size_t requests;
  };
  // Statuses 200 to 399 count as success and end the check, leaving later targets untried. When
  // all targets fail, the last failure is reported: 500, 500, 503 gives 503. Ports outside 1 to
  // 65535 are rejected before a request is sent. A refused target never reaches the server, so it
  // adds nothing to the request count.
  const std::vector<Case> cases = {
      {"no targets", {}, 4000, std::nullopt, none, 0},
      {"no budget", {server.url(204)}, 0, std::nullopt, none, 0},
      {"port 0", {server.url(204)}, 4000, 0, "Invalid argument (mixedPort): 0", 0},
      {"port 65536", {server.url(204)}, 4000, 65536, "Invalid argument (mixedPort): 65536", 0},
      {"port -1", {server.url(204)}, 4000, -1, "Invalid argument (mixedPort): -1", 0},
      {"the first answers", {server.url(204), server.url(204)}, 4000, std::nullopt, success, 1},
      {"200", {server.url(200)}, 4000, std::nullopt, success, 1},
      {"3xx counts, not followed", {refused, server.url(302)}, 4000, std::nullopt, success, 1},
      {"399", {server.url(399)}, 4000, std::nullopt, success, 1},
      {"400", {server.url(400)}, 4000, std::nullopt, "HALVYN TUN HTTP probe returned 400", 1},
      {"all fail: the last status",
       {server.url(500), server.url(500), server.url(503)},
       4000,
       std::nullopt,
       "HALVYN TUN HTTP probe returned 503",
       3},
      {"all fail: the last error", {server.url(500), refused}, 4000, std::nullopt, refusal, 1},
      {"after an error, a status",
       {refused, server.url(404)},
       4000,
       std::nullopt,
       "HALVYN TUN HTTP probe returned 404",
       1},
  };
  for (const Case& c : cases) {
    // One server serves all the rows, so the lines of the previous row must go before requests are
    // counted.
    server.requestLines.clear();
    EXPECT_EQ(taskError(probeConnectionHttp(&timers, c.targets, Millis(c.budgetMs), c.mixedPort)),
              c.outcome)
        << c.name;
    EXPECT_EQ(server.requestLines.size(), c.requests) << c.name;
  }
}

TEST(ConnectionProbe, GoesThroughTheMixedPort) {
  QtTimerService timers;
  StatusServer proxy;
  // The server plays the proxy here. The name probe.test is passed on inside the request rather
  // than looked up, so the check succeeds without such a host.
  EXPECT_EQ(taskError(probeConnectionHttp(&timers, {"http://probe.test/s/204"}, Millis(4000),
                                          proxy.port())),
            "<no exception>");
  ASSERT_EQ(proxy.requestLines.size(), 1u);
  // The absolute address in the request line is the proof of proxying; a direct request would
  // carry only "/s/204".
  EXPECT_EQ(proxy.requestLines[0], "GET http://probe.test/s/204 HTTP/1.1");
}

}  // namespace
}  // namespace halvyn
