#include "services/latency/served_latency_probe.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include "services/latency/node_latency_tester.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn::test {
namespace {

// Counts the children the probe starts.
struct CountingStarter {
  int started = 0;
  StartLineChild start() {
    return [this](std::string program, std::vector<std::string> arguments,
                  std::function<void(std::string)> onLine, std::function<void()> onEnded) {
      ++started;
      return threadedLineChildStarter()(std::move(program), std::move(arguments), std::move(onLine),
                                        std::move(onEnded));
    };
  }
};

// A loopback port that takes connections and drops them at once, as a node's server.
struct LoopbackNode {
  QTcpServer server;
  LoopbackNode() {
    server.listen(QHostAddress::LocalHost);
    QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
      while (QTcpSocket* socket = server.nextPendingConnection()) {
        socket->abort();
        socket->deleteLater();
      }
    });
  }
  std::int64_t port() const { return server.serverPort(); }
};

class ServedLatencyProbeTest : public ::testing::Test {
 protected:
  void TearDown() override { drainEvents(); }
};

// A whole run goes through one service process, measured by a connect to each node's port.
TEST_F(ServedLatencyProbeTest, ARunOfManyNodesStartsOneServiceProcess) {
  QtTimerService timers;
  CountingStarter starter;
  std::vector<LoopbackNode> nodes(10);
  ServedNodeLatencyProbe probe(
      starter.start(),
      [](std::string name) { return std::optional(std::string(HALVYN_TEST_BIN_DIR) + "/" + name); },
      &timers, true, Millis(200));
  NodeLatencyTester tester(
      [&probe](NodeLatencyTestTarget target, Millis budget) {
        return probe.measure(target.host, target.port, budget);
      },
      &timers);
  std::vector<NodeLatencyTestTarget> targets;
  for (int i = 0; i < 30; ++i) {
    targets.push_back(
        {"n" + std::to_string(i), "Node " + std::to_string(i), "127.0.0.1", nodes[i % 10].port()});
  }
  std::optional<NodeLatencyTestSummary> summary;
  tester.start([&](const NodeLatencyTestSummary& s) { summary = s; },
               [](const NodeLatencyTestResult&) {}, targets, "node-latency-1");
  ASSERT_TRUE(spinUntil([&] { return summary.has_value(); }));
  EXPECT_EQ(summary->total, 30);
  if (summary->succeeded == 0) {
    // A machine without a physical interface answers every node with an error.
    EXPECT_EQ(summary->failed, 30);
  } else {
    EXPECT_EQ(summary->succeeded, 30) << ::testing::PrintToString(summary->errors);
  }
  EXPECT_EQ(starter.started, 1);

  // Idle, the process ends; the next measurement starts another.
  runTask([](TimerService* timers) -> QCoro::Task<void> {
    co_await timers->sleep(Millis(400));
  }(&timers));
  (void)runTask(probe.measure("127.0.0.1", nodes[0].port(), Millis(4000)));
  EXPECT_EQ(starter.started, 2);
}

// A child that ends without answering, or that cannot start, gives no result at once (not at the
// end of the budget), and the next measurement tries a new one.
TEST_F(ServedLatencyProbeTest, AChildThatEndsOrNeverStartsGivesNoResult) {
  QtTimerService timers;
  TempDir dir;
  const QString tool = dir.file("HALVYNService");
  {
    QFile file(tool);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\nread line\nexit 0\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  for (const std::string& program : {tool.toStdString(), dir.file("missing").toStdString()}) {
    CountingStarter starter;
    ServedNodeLatencyProbe probe(
        starter.start(), [&](std::string) { return std::optional(program); }, &timers);
    // (runTask gives up long before the budget would end.)
    EXPECT_EQ(runTask(probe.measure("127.0.0.1", 443, Millis(60'000))), std::nullopt) << program;
    EXPECT_EQ(runTask(probe.measure("127.0.0.1", 443, Millis(60'000))), std::nullopt) << program;
    EXPECT_EQ(starter.started, 2) << program;
  }
}

// A node that never answers is a time-out of the batch, not an empty answer: the probe waits for
// the child a little past the budget, so the tester's own limit of the same budget passes first.
TEST_F(ServedLatencyProbeTest, ANodeThatNeverAnswersTimesOutInTheBatch) {
  VirtualClock clock;
  TempDir dir;
  const QString tool = dir.file("HALVYNService");
  {
    QFile file(tool);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\nexec cat >/dev/null\n");  // reads every request, answers none
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  CountingStarter starter;
  ServedNodeLatencyProbe probe(
      starter.start(), [&](std::string) { return std::optional(tool.toStdString()); }, &clock,
      true);
  NodeLatencyTester tester(
      [&probe](NodeLatencyTestTarget target, Millis budget) {
        return probe.measure(target.host, target.port, budget);
      },
      &clock);
  std::optional<NodeLatencyTestSummary> summary;
  std::vector<NodeLatencyTestResult> results;
  tester.start([&](const NodeLatencyTestSummary& s) { summary = s; },
               [&](const NodeLatencyTestResult& r) { results.push_back(r); },
               {{"n1", "Silent", "192.0.2.1", 443}}, "node-latency-1");
  ASSERT_EQ(starter.started, 1);
  clock.advance(NodeLatencyTester::kBudget);
  ASSERT_TRUE(spinUntil([&] { return summary.has_value(); }));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, NodeLatencyTestStatus::timeout);
  EXPECT_EQ(results[0].errorMessage, "node latency timed out");
  EXPECT_EQ(summary->timedOut, 1);
  EXPECT_EQ(summary->failed, 0);
  EXPECT_EQ(summary->errors, std::vector<std::string>{"Silent: node latency timed out"});
  // The probe's own wait ends later and leaves nothing behind.
  clock.advance(ServedNodeLatencyProbe::kAnswerGrace);
}

// A child dropped while it still runs (the probe's idle end, or the probe going) ends without a
// word on the terminal.
TEST_F(ServedLatencyProbeTest, ADroppedChildEndsQuietly) {
  static QStringList warned;
  warned.clear();
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtDebugMsg && type != QtInfoMsg) warned.push_back(text);
      });
  std::unique_ptr<LineChild> child = threadedLineChildStarter()(
      "/bin/sh", {"-c", "read line; sleep 30"}, [](std::string) {}, [] {});
  ASSERT_TRUE(child);
  // Long enough for the shell to be running.
  QThread::msleep(200);
  drainEvents();
  child.reset();
  drainEvents();
  qInstallMessageHandler(previous);
  EXPECT_TRUE(warned.isEmpty()) << warned.join('\n').toStdString();
}

}  // namespace
}  // namespace halvyn::test
