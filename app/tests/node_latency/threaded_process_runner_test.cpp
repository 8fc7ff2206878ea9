#include "services/platform/threaded_process_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QFile>
#include <QThread>
#include <algorithm>
#include <map>

#include "base/async/with_timeout.h"
#include "services/latency/node_latency_probe.h"
#include "services/latency/node_latency_tester.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn::test {
namespace {

QString writeTool(const TempDir& dir, const QString& name, const QString& body) {
  const QString path = dir.file(name);
  QFile file(path);
  file.open(QIODevice::WriteOnly);
  file.write(("#!/bin/sh\n" + body + "\n").toUtf8());
  file.close();
  file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return path;
}

bool processAlive(qint64 pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

qint64 readPid(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return 0;
  return file.readAll().trimmed().toLongLong();
}

QCoro::Task<void> runAndNote(ThreadedProcessRunner* runner, std::string program, int n,
                             std::optional<ProcessResult>* out, QThread** thread) {
  std::vector<std::string> arguments{std::to_string(n)};
  auto running = runner->run(std::move(program), std::move(arguments), Millis(20'000));
  *out = co_await std::move(running);
  *thread = QThread::currentThread();
}

// Many runs at once, each answered with its own output, exit code and error text, on the
// caller's thread.
// A wait the runner settles as it ends (or a child's end settles after a time limit) resumes
// from a queued event: each test lets those end before it is over.
class ThreadedProcessRunnerTest : public ::testing::Test {
 protected:
  void TearDown() override { drainEvents(); }
};

TEST_F(ThreadedProcessRunnerTest, RunsChildrenSideBySideAndAnswersEachOnTheCallersThread) {
  TempDir dir;
  VirtualClock clock;
  ThreadedProcessRunner runner(&clock);
  const std::string tool =
      writeTool(dir, "tool", "echo \"out $1\"; echo \"err $1\" >&2; exit $1").toStdString();
  constexpr int kRuns = 12;
  std::vector<std::optional<ProcessResult>> results(kRuns);
  std::vector<QThread*> threads(kRuns, nullptr);
  std::vector<QCoro::Task<void>> running;
  for (int i = 0; i < kRuns; ++i) {
    running.push_back(runAndNote(&runner, tool, i, &results[i], &threads[i]));
  }
  ASSERT_TRUE(spinUntil([&] {
    return std::all_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); });
  }));
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i]->exitCode, i);
    EXPECT_FALSE(results[i]->crashed);
    EXPECT_EQ(results[i]->standardOutput, "out " + std::to_string(i) + "\n");
    EXPECT_EQ(results[i]->standardError, "err " + std::to_string(i) + "\n");
    EXPECT_EQ(threads[i], QThread::currentThread());
  }
}

TEST_F(ThreadedProcessRunnerTest, RefusesRelativeProgramsAndReportsStartFailures) {
  VirtualClock clock;
  ThreadedProcessRunner runner(&clock);
  EXPECT_NE(taskError(runner.run("tool", {}, Millis(1000))).find("absolute path"),
            std::string::npos);
  EXPECT_NE(taskError(runner.run("/nonexistent/tool", {}, Millis(1000))).find("cannot start"),
            std::string::npos);
}

// The time limit runs on the caller's clock; a child past it is killed.
TEST_F(ThreadedProcessRunnerTest, AChildPastItsTimeLimitIsKilled) {
  TempDir dir;
  VirtualClock clock;
  ThreadedProcessRunner runner(&clock);
  const QString pidFile = dir.file("pid");
  const std::string tool =
      writeTool(dir, "tool", "echo $$ > '" + pidFile + "'; exec sleep 30").toStdString();
  std::string error;
  auto pending = [](ThreadedProcessRunner* r, std::string program,
                    std::string* out) -> QCoro::Task<void> {
    try {
      auto running = r->run(program, std::vector<std::string>(), Millis(4000));
      co_await std::move(running);
    } catch (const std::exception& e) {
      *out = e.what();
    }
  }(&runner, tool, &error);
  ASSERT_TRUE(spinUntil([&] { return readPid(pidFile) > 0; }));
  const qint64 pid = readPid(pidFile);
  clock.advance(Millis(3999));
  drainEvents();
  EXPECT_TRUE(error.empty());
  EXPECT_TRUE(processAlive(pid));
  clock.advance(Millis(1));
  ASSERT_TRUE(spinUntil([&] { return !error.empty(); }));
  EXPECT_NE(error.find("did not end within 4000 ms"), std::string::npos) << error;
  EXPECT_TRUE(spinUntil([&] { return !processAlive(pid); }));
}

TEST_F(ThreadedProcessRunnerTest, EndingTheRunnerKillsItsChildren) {
  TempDir dir;
  VirtualClock clock;
  const QString pidFile = dir.file("pid");
  const std::string tool =
      writeTool(dir, "tool", "echo $$ > '" + pidFile + "'; exec sleep 30").toStdString();
  qint64 pid = 0;
  std::string error;
  std::optional<QCoro::Task<void>> pending;
  {
    ThreadedProcessRunner runner(&clock);
    pending.emplace(
        [](ThreadedProcessRunner* r, std::string program, std::string* out) -> QCoro::Task<void> {
          try {
            auto running = r->run(program, std::vector<std::string>(), Millis(60'000));
            co_await std::move(running);
          } catch (const std::exception& e) {
            *out = e.what();
          }
        }(&runner, tool, &error));
    ASSERT_TRUE(spinUntil([&] { return readPid(pidFile) > 0; }));
    pid = readPid(pidFile);
    ASSERT_TRUE(processAlive(pid));
  }
  EXPECT_FALSE(processAlive(pid));
  // The caller is not left waiting.
  ASSERT_TRUE(spinUntil([&] { return !error.empty(); }));
  EXPECT_EQ(error, "process runner closed");
}

// A child that leaves a process behind holding its outputs open is answered when it ends; its
// standard input is empty, so a program reading it does not wait either.
TEST_F(ThreadedProcessRunnerTest, AnsweredWhenTheChildEndsEvenIfItsOutputsStayOpen) {
  TempDir dir;
  VirtualClock clock;
  ThreadedProcessRunner runner(&clock);
  const QString pidFile = dir.file("pid");
  const std::string tool =
      writeTool(dir, "tool", "cat; sleep 30 & echo $! > '" + pidFile + "'; echo done; exit 3")
          .toStdString();
  const ProcessResult result = runTask(runner.run(tool, {}, Millis(20'000)));
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.standardOutput, "done\n");
  const qint64 left = readPid(pidFile);
  ASSERT_TRUE(processAlive(left));
  ::kill(static_cast<pid_t>(left), SIGKILL);
}

// The one-shot latency tool through the real runner: its answer becomes the probe's result.
TEST_F(ThreadedProcessRunnerTest, CarriesTheLatencyProbesOneShotRuns) {
  TempDir dir;
  VirtualClock clock;
  ThreadedProcessRunner runner(&clock);
  const std::string tool =
      writeTool(dir, "HALVYNService",
                "[ \"$1\" = --icmp-latency ] && [ \"$3\" = 4000 ] && echo '{\"latencyMs\": 17}'")
          .toStdString();
  IcmpNodeLatencyProbe probe(
      &runner, [&](std::string) { return std::optional<std::string>(tool); }, &clock);
  EXPECT_EQ(runTask(probe.measure("127.0.0.1", 443, Millis(4000))), 17);
  EXPECT_EQ(runTask(probe.measure("127.0.0.1", 443, Millis(3000))), std::nullopt);
}

// The log of a one-shot tool stand-in: a "start" and an "end" line per run, appended.
std::vector<std::pair<std::string, std::string>> readRunLog(const QString& path) {
  QFile file(path);
  std::vector<std::pair<std::string, std::string>> lines;
  if (!file.open(QIODevice::ReadOnly)) return lines;
  for (const QByteArray& line : file.readAll().split('\n')) {
    const QList<QByteArray> parts = line.trimmed().split(' ');
    if (parts.size() == 2) lines.emplace_back(parts[0].toStdString(), parts[1].toStdString());
  }
  return lines;
}

// A latency batch over real one-shot runs: the tools start in list order, never more than ten at
// a time, every answer becomes its node's result, and a cancel starts no further run.
TEST_F(ThreadedProcessRunnerTest, ALatencyBatchKeepsItsOrderAndLimitOverRealRuns) {
  TempDir dir;
  VirtualClock clock;
  ThreadedProcessRunner runner(&clock);
  const QString log = dir.file("runs.log");
  // Host "10.0.0.N" answers N milliseconds after a short real pause.
  const std::string tool =
      writeTool(dir, "HALVYNService",
                "echo \"start $2\" >> '" + log + "'; sleep 0.05; echo \"end $2\" >> '" + log +
                    "'; echo \"{\\\"latencyMs\\\": ${2##*.}}\"")
          .toStdString();
  IcmpNodeLatencyProbe probe(
      &runner, [&](std::string) { return std::optional<std::string>(tool); }, &clock);
  std::vector<std::string> handed;
  NodeLatencyTester tester(
      [&probe, &handed](NodeLatencyTestTarget target, Millis budget) {
        handed.push_back(target.host);
        return probe.measure(target.host, target.port, budget);
      },
      &clock);
  auto targetsOf = [](int count) {
    std::vector<NodeLatencyTestTarget> targets;
    for (int i = 1; i <= count; ++i) {
      const std::string n = std::to_string(i);
      targets.push_back({"node-" + n, "Node " + n, "10.0.0." + n, 443});
    }
    return targets;
  };

  std::map<std::string, std::int64_t> measured;
  std::optional<NodeLatencyTestSummary> summary;
  tester.start(
      [&](const NodeLatencyTestSummary& s) { summary = s; },
      [&](const NodeLatencyTestResult& r) { measured[r.nodeId] = r.latencyMs.value_or(0); },
      targetsOf(25), "node-latency-1");
  ASSERT_TRUE(spinUntil([&] { return summary.has_value(); }));
  EXPECT_EQ(summary->succeeded, 25);
  ASSERT_EQ(measured.size(), 25u);
  for (const auto& [id, latency] : measured) EXPECT_EQ("node-" + std::to_string(latency), id);

  // The tester hands the runner its targets in list order; the children, started side by side,
  // may log in another order, but never more than ten of them run at once.
  ASSERT_EQ(handed.size(), 25u);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(handed[i], "10.0.0." + std::to_string(i + 1));
  const auto runs = readRunLog(log);
  int started = 0, running = 0, most = 0;
  for (const auto& [what, host] : runs) {
    started += what == "start" ? 1 : 0;
    running += what == "start" ? 1 : -1;
    most = std::max(most, running);
  }
  EXPECT_EQ(started, 25);
  EXPECT_LE(most, NodeLatencyTester::kConcurrency);

  // Cancelled once the first result is in: what runs ends unreported, nothing more starts.
  QFile::remove(log);
  summary.reset();
  measured.clear();
  std::shared_ptr<NodeLatencyTestSession> session;
  session = tester.start([&](const NodeLatencyTestSummary& s) { summary = s; },
                         [&](const NodeLatencyTestResult& r) {
                           measured[r.nodeId] = r.latencyMs.value_or(0);
                           session->cancel();
                         },
                         targetsOf(25), "node-latency-2");
  ASSERT_TRUE(spinUntil([&] { return summary.has_value(); }));
  EXPECT_EQ(measured.size(), 1u);
  EXPECT_EQ(summary->succeeded, 1);
  EXPECT_EQ(summary->notRun, 24);
  const auto cancelledRuns = readRunLog(log);
  const auto startedBeforeCancel =
      std::count_if(cancelledRuns.begin(), cancelledRuns.end(),
                    [](const auto& line) { return line.first == "start"; });
  EXPECT_LE(startedBeforeCancel, NodeLatencyTester::kConcurrency);
}

}  // namespace
}  // namespace halvyn::test
