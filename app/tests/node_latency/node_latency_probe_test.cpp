/*
 * Drives two ways of measuring a node's latency without a real network: a probe that runs a
 * one-shot command-line tool, and a runtime controller that asks a local service over HTTP. The
 * probe tests replace the process runner with one that records each call and returns a preset
 * answer, so arguments, remaining budget and output parsing can be checked together. The
 * controller tests talk to a loopback HTTP stub whose readiness, status and body each test sets
 * before measuring. Both halves take their time from a virtual clock, which makes budgets exact
 * numbers.
 */
#include "services/latency/node_latency_probe.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <map>

#include "services/runtime/proxy_runtime_controller.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn::test {
namespace {

TEST(NodeLatencyProbeTest, OnlyPlainHostsReachTheCommandLine) {
  const std::pair<std::string, bool> cases[] = {
      {"node.example.net", true},
      {" 203.0.113.7 ", true},
      {"2001:db8::1", true},
      {"-x", false},
      {"a b", false},
      {"under_score", false},
      {"", false},
      {std::string(253, 'a'), true},
      {std::string(254, 'a'), false},
      {"host;rm", false},
      {"--icmp-latency", false},
  };
  for (const auto& [host, safe] : cases) EXPECT_EQ(_isSafeLatencyHost(host), safe) << host;
}

class ScriptedProcesses final : public ProcessRunner {
 public:
  QCoro::Task<ProcessResult> run(std::string program, std::vector<std::string> arguments,
                                 Millis timeout) override {
    // Recorded before the answer is given, so a test can check the call whatever the scripted
    // result is. The braces fill Run by position and must follow its field order.
    runs.push_back({program, arguments, timeout});
    co_return answer;
  }
  struct Run {
    std::string program;
    std::vector<std::string> arguments;
    Millis timeout;
  };
  std::vector<Run> runs;
  // Tests set this before each measurement that is expected to start a process.
  ProcessResult answer;
};

TEST(NodeLatencyProbeTest, TheOneShotToolGetsTheRemainingBudgetAndItsAnswerIsRead) {
  VirtualClock clock;
  ScriptedProcesses processes;
  // The lookup below captures this by reference, so resetting it later makes the same probe find
  // no program.
  std::optional<std::string> found = "/opt/halvyn/HALVYNService";
  IcmpNodeLatencyProbe probe(
      &processes,
      [&](std::string) {
        clock.setNowMs(clock.nowMs() + 300);  // the lookup took 300 ms
        return found;
      },
      &clock);
  struct Case {
    const char* name;
    ProcessResult answer;
    std::optional<std::int64_t> latency;
  };
  // An error text discards the value beside it, while a null error counts as none and leaves the 9
  // valid. A bare 35 is not accepted in place of an object, and 3.5 gives no result rather than
  // being rounded.
  const Case cases[] = {
      {"measured", {0, false, "{\"latencyMs\":35}\n", ""}, 35},
      {"no reply", {0, false, "{\"latencyMs\":0,\"error\":\"no direct ICMP reply\"}", ""}, {}},
      {"error beside a value", {0, false, "{\"latencyMs\":9,\"error\":\"x\"}", ""}, {}},
      {"null error", {0, false, "{\"latencyMs\":9,\"error\":null}", ""}, 9},
      {"bad arguments", {2, false, "", ""}, {}},
      {"not json", {0, false, "35", ""}, {}},
      {"fraction", {0, false, "{\"latencyMs\":3.5}", ""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    processes.answer = c.answer;
    EXPECT_EQ(runTask(probe.measure(" node.example.net ", 443, Millis(4000))), c.latency);
  }
  ASSERT_FALSE(processes.runs.empty());
  const auto& run = processes.runs.front();
  EXPECT_EQ(run.program, "/opt/halvyn/HALVYNService");
  // The host arrives trimmed, and the lookup's 300 ms come off the budget: 4000 - 300 = 3700. The
  // same figure goes to the tool as an argument and to the runner as its timeout.
  EXPECT_EQ(run.arguments,
            (std::vector<std::string>{"--icmp-latency", "node.example.net", "3700"}));
  EXPECT_EQ(run.timeout, Millis(3700));

  // Nothing is started for an unsafe host, a missing port or a missing program.
  processes.runs.clear();
  EXPECT_FALSE(runTask(probe.measure("-oProxyCommand=x", 443, Millis(4000))));
  EXPECT_FALSE(runTask(probe.measure("node.example.net", 0, Millis(4000))));
  found.reset();
  EXPECT_FALSE(runTask(probe.measure("node.example.net", 443, Millis(4000))));
  EXPECT_TRUE(processes.runs.empty());
}

// An internationalised name, or an address in full-width digits and stops, is measured where the
// core dials it: in its ASCII form.
TEST(NodeLatencyProbeTest, InternationalNamesReachTheToolInTheirAsciiForm) {
  VirtualClock clock;
  ScriptedProcesses processes;
  IcmpNodeLatencyProbe probe(
      &processes, [](std::string) { return std::optional<std::string>("/opt/HALVYNService"); },
      &clock);
  const std::pair<std::string, std::string> cases[] = {
      {" bücher.example ", "xn--bcher-kva.example"},
      {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
      {"１９２．０．２．１", "192.0.2.1"},
  };
  for (const auto& [host, ascii] : cases) {
    processes.runs.clear();
    processes.answer = {0, false, "{\"latencyMs\":7}\n", ""};
    EXPECT_EQ(runTask(probe.measure(host, 443, Millis(4000))), 7) << host;
    // Stops the test here if no process ran, since indexing an empty list below would be
    // undefined. The list is cleared for each case, so index 0 is this case's run.
    ASSERT_EQ(processes.runs.size(), 1u) << host;
    EXPECT_EQ(processes.runs[0].arguments[1], ascii);
  }
}

TEST(NodeLatencyProbeTest, WherePortsArePassedTheToolGetsTheNodesPortAndAConnectIsLoggedOnce) {
  VirtualClock clock;
  ScriptedProcesses processes;
  IcmpNodeLatencyProbe probe(
      &processes, [](std::string) { return std::optional<std::string>("/opt/HALVYNService"); },
      &clock, /*passNodePort=*/true);
  // Static because a Qt message handler is a plain function pointer, so its lambda cannot capture
  // a local. It is cleared next because its contents outlive one pass of the test.
  static QStringList logged;
  logged.clear();
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext& context, const QString& text) {
        if (QByteArray(context.category) == "halvyn.latency") logged.push_back(text);
      });
  // The scripted answer is handed out once.
  const ProcessResult connected{0, false, "{\"latencyMs\":2,\"via\":\"tcp-connect\"}\n", ""};
  processes.answer = connected;
  EXPECT_EQ(runTask(probe.measure("127.0.0.1", 30007, Millis(4000))), 2);
  processes.answer = connected;
  EXPECT_EQ(runTask(probe.measure("127.0.0.1", 30008, Millis(4000))), 2);
  processes.answer = {0, false, "{\"latencyMs\":0,\"error\":\"TCP connect failed\"}\n", ""};
  EXPECT_EQ(runTask(probe.measure("127.0.0.1", 30009, Millis(4000))), std::nullopt);
  // Restored before the first ASSERT: a failing one returns from the test at once and would leave
  // this handler installed for the tests that follow.
  qInstallMessageHandler(previous);

  ASSERT_EQ(processes.runs.size(), 3u);
  // The port follows the budget as a fourth argument. The clock never moves in this test, so the
  // full 4000 ms remain.
  EXPECT_EQ(processes.runs[0].arguments,
            (std::vector<std::string>{"--icmp-latency", "127.0.0.1", "4000", "30007"}));
  // Two measurements answered via tcp-connect, yet one line is logged; the failed third adds none.
  ASSERT_EQ(logged.size(), 1) << logged.join('\n').toStdString();
  EXPECT_TRUE(logged[0].contains("TCP connect")) << logged[0].toStdString();
}

// A loopback stand-in for the service's controller front: answers GET /configs and POST
// /latency/test with the scripted status and body.
class StubController {
 public:
  // Port 0 lets the system pick a free port, which url() then reports. The inner loop takes every
  // waiting connection, as one signal may stand for several.
  StubController() {
    _server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&_server, &QTcpServer::newConnection, [this] {
      while (auto* socket = _server.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
      }
    });
  }
  QUrl url() const { return QUrl("http://127.0.0.1:" + QString::number(_server.serverPort())); }

  int status = 200;
  std::string body;
  bool ready = true;
  std::vector<std::string> latencyBodies;

 private:
  // A request may arrive in pieces, so the bytes of each socket are gathered across calls and
  // nothing is answered until the header and the whole body are there.
  void serve(QTcpSocket* socket) {
    QByteArray& buffer = _buffers[socket];
    buffer += socket->readAll();
    const int headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) return;
    const QByteArray head = buffer.left(headerEnd);
    int length = 0;
    for (const QByteArray& line : head.split('\n')) {
      // "content-length:" is 15 characters long, hence mid(15); trimming removes the space and the
      // carriage return left by splitting at the line feed.
      if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toInt();
    }
    if (buffer.size() < headerEnd + 4 + length) return;
    const QByteArray requestBody = buffer.mid(headerEnd + 4, length);
    const bool latency = head.startsWith("POST /latency/test ");
    // Requests other than the latency POST are answered from the ready flag alone; the scripted
    // status and body apply only to the POST.
    int answerStatus = ready ? 200 : 503;
    QByteArray answer = "{}";
    if (latency) {
      latencyBodies.push_back(requestBody.toStdString());
      answerStatus = status;
      answer = QByteArray::fromStdString(body);
    }
    socket->write("HTTP/1.1 " + QByteArray::number(answerStatus) +
                  " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                  QByteArray::number(answer.size()) + "\r\n\r\n" + answer);
    // Qt sends the bytes still waiting to be written before it closes the connection.
    socket->disconnectFromHost();
    // Ends the life of the buffer reference taken above, so this must stay the last step.
    _buffers.erase(socket);
  }

  QTcpServer _server;
  std::map<QTcpSocket*, QByteArray> _buffers;
};

class ServiceLatencyTest : public ::testing::Test {
 protected:
  ServiceLatencyTest() {
    HttpClientOptions http;
    http.timers = &clock;
    RuntimeControllerOptions options;
    options.timers = &clock;
    options.httpClient = std::make_shared<HttpClient>(http);
    options.controllerBaseUrl = stub.url();
    const std::string appData = dir.path().toStdString();
    // Only APPDATA is answered, with the temporary directory, so the machine's own settings do not
    // leak in. The path is captured by value because the function outlives this constructor.
    options.environment = [appData](const std::string& name) -> std::optional<std::string> {
      if (name == "APPDATA") return appData;
      return std::nullopt;
    };
    controller = std::make_unique<HALVYNRuntimeController>(std::move(options));
  }

  std::optional<std::int64_t> measure(bool required = false) {
    return runTask(
        controller->measureNodeLatency(" node.example.net ", 443, required, Millis(4000)));
  }

  TempDir dir;
  VirtualClock clock;
  StubController stub;
  // Declared last so that it is destroyed first, while the clock and the stub it was built with
  // still exist.
  std::unique_ptr<HALVYNRuntimeController> controller;
};

TEST_F(ServiceLatencyTest, AnswersOfTheLatencyEndpointAreRead) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::int64_t> latency;
    const char* error;  // nullptr: no failure
  };
  // A missing endpoint (404 or 405) and an error answer with status 200 give an empty result, but
  // other bad statuses and a non-object body throw. A null latencyMs falls through to delayMs,
  // where the string "12" reads as 12, and 48.6 rounds to 49. A 429 without the RATE_LIMITED code
  // is an ordinary failure.
  const Case cases[] = {
      {"measured", 200, R"({"latencyMs":35})", 35, nullptr},
      {"delay rounded", 200, R"({"delay":48.6})", 49, nullptr},
      {"null before delay", 200, R"({"latencyMs":null,"delayMs":"12"})", 12, nullptr},
      {"service failure answer",
       200,
       R"({"latencyMs":0,"error":"no direct ICMP reply"})",
       {},
       nullptr},
      {"no endpoint 405", 405, "", {}, nullptr},
      {"no endpoint 404", 404, "", {}, nullptr},
      {"plain 429", 429, "slow down", {}, "HALVYNService latency endpoint returned 429"},
      {"other 429 code",
       429,
       R"({"code":"BUSY"})",
       {},
       "HALVYNService latency endpoint returned 429"},
      {"server error", 500, "{}", {}, "HALVYNService latency endpoint returned 500"},
      {"not an object", 200, "[35]", {}, "invalid runtime node latency response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub.status = c.status;
    stub.body = c.body;
    if (c.error) {
      EXPECT_EQ(
          taskError(controller->measureNodeLatency("node.example.net", 443, false, Millis(4000))),
          c.error);
    } else {
      EXPECT_EQ(measure(), c.latency);
    }
  }
  ASSERT_FALSE(stub.latencyBodies.empty());
  EXPECT_EQ(stub.latencyBodies.front(),
            R"({"host":"node.example.net","port":443,"timeoutMs":4000})");
}

// The service looks the name up itself: it gets the ASCII form the core dials.
TEST_F(ServiceLatencyTest, TheServiceGetsTheAsciiFormOfAnInternationalName) {
  stub.status = 200;
  stub.body = R"({"latencyMs":35})";
  EXPECT_EQ(runTask(controller->measureNodeLatency("bücher.example", 443, false, Millis(4000))),
            35);
  EXPECT_EQ(runTask(controller->measureNodeLatency("１９２．０．２．１", 443, false, Millis(4000))),
            35);
  ASSERT_EQ(stub.latencyBodies.size(), 2u);
  EXPECT_EQ(stub.latencyBodies[0],
            R"({"host":"xn--bcher-kva.example","port":443,"timeoutMs":4000})");
  EXPECT_EQ(stub.latencyBodies[1], R"({"host":"192.0.2.1","port":443,"timeoutMs":4000})");
}

TEST_F(ServiceLatencyTest, ARateLimitAnswerCarriesItsRetryDelay) {
  stub.status = 429;
  // The marker may stand under error or code. Milliseconds round up to whole seconds, so 1000
  // gives 1 and 1001 gives 2; without a delay the result is 0.
  const std::pair<std::string, std::int64_t> cases[] = {
      {R"({"error":"RATE_LIMITED","retryAfterMs":6500})", 7},
      {R"({"code":"RATE_LIMITED","retryAfterMs":1000})", 1},
      {R"({"code":"RATE_LIMITED","retryAfterMs":1001})", 2},
      {R"({"code":"RATE_LIMITED"})", 0},
  };
  for (const auto& [body, seconds] : cases) {
    SCOPED_TRACE(body);
    stub.body = body;
    try {
      measure();
      ADD_FAILURE() << "no refusal";
    } catch (const NodeLatencyRejectedException& refusal) {
      EXPECT_EQ(refusal.retryAfterSeconds(), seconds);
      // The text keeps its {seconds} placeholder unfilled; the number travels separately in
      // retryAfterSeconds().
      EXPECT_STREQ(refusal.what(),
                   "Testing too frequently. Please try again in {seconds} seconds.");
    }
  }
}

TEST_F(ServiceLatencyTest, AControllerThatIsNotReadyGivesNothingOrFailsWhenRequired) {
  stub.ready = false;
  // A valid answer is scripted on purpose: if the latency request were sent despite the 503, the
  // result would be 35 rather than empty.
  stub.body = R"({"latencyMs":35})";
  EXPECT_EQ(measure(false), std::nullopt);
  EXPECT_EQ(taskError(controller->measureNodeLatency("node.example.net", 443, true, Millis(4000))),
            "HALVYNService controller is not ready");
  EXPECT_TRUE(stub.latencyBodies.empty());
  // An empty host gives an empty result even when a controller is required and not ready, where a
  // valid host fails.
  EXPECT_EQ(runTask(controller->measureNodeLatency("", 443, true, Millis(4000))), std::nullopt);
}

}  // namespace
}  // namespace halvyn::test
