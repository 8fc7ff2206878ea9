// Finding, starting and ending HALVYNService, and the wait until an earlier runtime is gone.

#include "services/runtime/service_supervisor.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <deque>

#include "models/runtime_errors.h"
#include "runtime_control/runtime_harness.h"
#include "services/runtime/runtime_release.h"
#include "support/virtual_clock.h"

namespace halvyn::test {
namespace {

// Makes the missing parent folders first, since QFile does not create them, and leaves an empty
// file. A failed ASSERT here returns from this helper alone: the calling test is marked as failed
// but runs on.
void touch(const QString& path) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
}

TEST(ServiceSupervisor, PlainStartArguments) {
  // The parent's pid goes in as text, and only when the second argument asks for it: with false,
  // 4242 leaves no trace in the list.
  EXPECT_EQ(
      localServiceArguments("/s/halvynservice.yaml", true, 4242),
      (std::vector<std::string>{"-f", "/s/halvynservice.yaml", "--halvyn-parent-pid", "4242"}));
  EXPECT_EQ(localServiceArguments("/s/halvynservice.yaml", false, 4242),
            (std::vector<std::string>{"-f", "/s/halvynservice.yaml"}));
}

// Copies are planted in both places under the working folder that would match beside the program,
// so a lookup by relative path would find one and fail the first check.
TEST(ServiceSupervisor, FindsTheServiceOnlyBesideTheProgram) {
  TempDir program, work;
  ServiceSupervisorOptions options;
  options.executableDirectory = program.path().toStdString();
  DefaultHALVYNServiceSupervisor supervisor(options);
  const std::string name = "HALVYNService";

  // A copy planted in the working folder is never taken.
  touch(work.file(QString::fromStdString(name)));
  touch(work.file("bin/" + QString::fromStdString(name)));
  // The current folder belongs to the whole process, so it must be put back for later tests. The
  // checks in between are EXPECT, not ASSERT, so that a failure still reaches the last line.
  const QString previous = QDir::currentPath();
  QDir::setCurrent(work.path());
  EXPECT_EQ(supervisor.findServiceFile(name), std::nullopt);

  touch(program.file("bin/" + QString::fromStdString(name)));
  EXPECT_EQ(supervisor.findServiceFile(name), program.file("bin/HALVYNService").toStdString());
  // Both places now hold the file, and the one directly beside the program wins over the one in
  // bin.
  touch(program.file(QString::fromStdString(name)));
  EXPECT_EQ(supervisor.findServiceFile(name), program.file("HALVYNService").toStdString());
  QDir::setCurrent(previous);
}

TEST(ServiceSupervisor, StaleShutdownGoesOnlyToALoopbackController) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"127.0.0.1:9090", "http://127.0.0.1:9090/runtime/shutdown"},
      {" [::1]:19090 ", "http://[::1]:19090/runtime/shutdown"},
      {"localhost:1", "http://localhost:1/runtime/shutdown"},
      {"0.0.0.0:9090", std::nullopt},
      {"192.0.2.1:9090", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:9090/x", std::nullopt},
      {"127.0.0.1:9090/", std::nullopt},
      {"user@127.0.0.1:9090", std::nullopt},
      {"127.0.0.1:9090?a=b", std::nullopt},
      {"127.0.0.1:9090#f", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, url] : cases) EXPECT_EQ(staleShutdownUrl(value), url) << value;
}

// The earlier run's controller and secret come from their own top-level lines, read as YAML.
TEST(ServiceSupervisor, StaleControllerAccessReadsTheTopLevelLines) {
  struct Case {
    const char* config;
    const char* controller;
    const char* secret;
  };
  // Where a key stands twice, the first line wins, so the secret is "first". A space before the
  // colon still makes the same key, while "secretive" is a different one. A list or a null (~) is
  // no text and reads as empty. Quoted values lose their quotes and escapes, and the note after
  // the value is not part of it.
  const Case cases[] = {
      {"mixed-port: 1\nexternal-controller: 127.0.0.1:9090\nsecret: abc\n", "127.0.0.1:9090",
       "abc"},
      // Proxies before and after: their indented keys of the same names belong to them.
      {"proxies:\n  - name: a\n    secret: inner\n    external-controller: 1.2.3.4:1\n"
       "secret: \"q \\\"x\\\"\"  # note\nexternal-controller: '[::1]:19090'\n",
       "[::1]:19090", "q \"x\""},
      {"secret: first\nsecret: second\nexternal-controller :  127.0.0.1:1  \n", "127.0.0.1:1",
       "first"},
      {"secretive: no\nexternal-controllers: no\n", "", ""},
      {"secret: [a, b]\nexternal-controller: ~\n", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const StaleControllerAccess access = staleControllerAccess(c.config);
    EXPECT_EQ(access.controller, c.controller) << c.config;
    EXPECT_EQ(access.secret, c.secret) << c.config;
  }
  // A quote that never closes is an error for the caller to handle; it is not folded into the
  // empty answer that an absent key gives.
  EXPECT_ANY_THROW(staleControllerAccess("secret: \"open\n"));
}

// The elevated service as the runner reports it.
class FakeElevatedChannel final : public ElevatedServiceChannel {
 public:
  // Holds three outcomes: a pid is answered as it is, 0 becomes an answer without a pid, and an
  // empty value makes the launch throw.
  std::optional<std::int64_t> launchAnswer = 4321;
  // Functions rather than values, so that an answer can also throw. They are used from the front,
  // and the last one stays and repeats for later queries. With an empty queue the query gives no
  // exit code.
  std::deque<std::function<std::optional<std::int64_t>()>> exitAnswers;
  int exitQueries = 0;
  std::vector<std::int64_t> terminated;
  std::vector<std::string> launched;

  QCoro::Task<std::optional<std::int64_t>> launchElevated(std::string executable,
                                                          std::string config,
                                                          bool monitorParent) override {
    // Noted before the possible throw, so a cancelled launch is on record as well.
    launched = {executable, config, monitorParent ? "true" : "false"};
    if (!launchAnswer) throw std::runtime_error("elevation-cancelled: The user said no");
    co_return launchAnswer == 0 ? std::nullopt : launchAnswer;
  }
  QCoro::Task<std::optional<std::int64_t>> queryElevatedExit(std::int64_t) override {
    ++exitQueries;
    if (exitAnswers.empty()) co_return std::nullopt;
    auto answer = exitAnswers.front();
    // The front answer was copied out above, so it can be called after its slot is gone.
    if (exitAnswers.size() > 1) exitAnswers.pop_front();
    co_return answer();
  }
  QCoro::Task<void> terminateElevated(std::int64_t pid) override {
    terminated.push_back(pid);
    throw std::runtime_error("ignored");
    // Never reached, but it makes this function a coroutine. Without it the throw would hit the
    // caller directly instead of travelling in the returned task.
    co_return;
  }
};

TEST(ServiceSupervisor, ElevatedStartThroughTheRunner) {
  VirtualClock clock;
  auto channel = std::make_shared<FakeElevatedChannel>();
  ServiceSupervisorOptions options;
  options.timers = &clock;
  options.elevatedChannel = channel;
  DefaultHALVYNServiceSupervisor supervisor(options);

  auto handle = runTask(supervisor.startService("C:\\HALVYN\\HALVYNService.exe",
                                                "C:\\state\\halvynservice.yaml", true, true));
  EXPECT_EQ(channel->launched, (std::vector<std::string>{"C:\\HALVYN\\HALVYNService.exe",
                                                         "C:\\state\\halvynservice.yaml", "true"}));
  auto* elevated = dynamic_cast<ElevatedHALVYNServiceHandle*>(handle.get());
  ASSERT_NE(elevated, nullptr);
  EXPECT_EQ(elevated->pid(), 4321);

  // An answer that fails only leads to the next question, 100 ms later.
  channel->exitAnswers = {[]() -> std::optional<std::int64_t> { throw std::runtime_error("x"); },
                          [] { return std::optional<std::int64_t>(); },
                          [] { return std::optional<std::int64_t>(3); }};
  // Lets work already queued run before the count is taken. The check below then compares with
  // that count, so it doesn't matter how many questions the handle has asked by now.
  drainEvents();
  const int before = channel->exitQueries;
  clock.advance(Millis(100));
  EXPECT_EQ(channel->exitQueries, before + 1);
  // Time enough for the answers still queued: the empty one keeps the handle waiting, and the 3
  // ends the wait and becomes the exit code.
  clock.advance(Millis(300));
  ASSERT_TRUE(handle->exitCode().isDone());
  EXPECT_EQ(runTask(handle->exitCode().task()), 3);

  // The answer comes back true although the channel's terminate throws: that failure stays inside
  // the handle. The pid is looked up after the events have run, to give the request time to
  // arrive.
  EXPECT_TRUE(handle->kill());
  drainEvents();
  EXPECT_EQ(channel->terminated, (std::vector<std::int64_t>{4321}));

  // With 0 the channel reports no pid, which must end as an error, not as a handle without a
  // process. With an empty value the channel's own message comes through unchanged.
  channel->launchAnswer = 0;
  EXPECT_EQ(taskError(supervisor.startService("s", "c", true, true)),
            "Windows did not return the elevated runtime process ID");
  channel->launchAnswer = std::nullopt;
  EXPECT_EQ(taskError(supervisor.startService("s", "c", true, true)),
            "elevation-cancelled: The user said no");
}

TEST(RuntimeReleaseScript, PlaceholdersAndVerdicts) {
  const std::string accepted =
      runtimeReleaseScript(Millis(10000), true, "C:\\Users\\Zoë\\AppData\\HALVYN\\HALVYNService");
  // Two underscores mark a placeholder in the script's template, so none may be left once the
  // values are in.
  EXPECT_EQ(accepted.find("__"), std::string::npos);
  // An accepted shutdown gets 2500 ms of the 10000 to end by itself; a refused one, checked
  // further down, gets 0. The folder goes in as Base64 of its UTF-8 text, which keeps the ë and
  // the backslashes out of the script's own quoting.
  EXPECT_NE(accepted.find("$timeoutMs = 10000\n$graceMs = 2500\n"), std::string::npos);
  EXPECT_NE(
      accepted.find("FromBase64String('QzpcVXNlcnNcWm/Dq1xBcHBEYXRhXEhBTFZZTlxIQUxWWU5TZXJ2aWNl')"),
      std::string::npos);
  const std::string refused = runtimeReleaseScript(Millis(10000), false, "x");
  EXPECT_NE(refused.find("$graceMs = 0\n"), std::string::npos);
  for (const char* piece :
       {"Get-NetAdapter -Name 'HALVYN' -IncludeHidden", "Get-NetRoute -InterfaceAlias 'HALVYN'",
        "@('0.0.0.0/0', '0.0.0.0/1', '128.0.0.0/1', '::/0', '::/1', '8000::/1')",
        "Stop-Process -Id $owned.Id -Force", "-ine 'HALVYNService'",
        "Start-Sleep -Milliseconds 200", "[Console]::Out.Write('released')", "exit 3", "exit 2"}) {
    EXPECT_NE(refused.find(piece), std::string::npos) << piece;
  }

  // Exit code 0 is not enough: the trimmed output must also say "released". The flag in the second
  // field outweighs even that word, as the last row shows.
  const std::pair<ProcessResult, RuntimeReleaseVerdict> verdicts[] = {
      {{0, false, " released\r\n", ""}, RuntimeReleaseVerdict::released},
      {{0, false, "", ""}, RuntimeReleaseVerdict::timedOut},
      {{3, false, "", ""}, RuntimeReleaseVerdict::stopFailed},
      {{2, false, "", ""}, RuntimeReleaseVerdict::timedOut},
      {{0, true, "released", ""}, RuntimeReleaseVerdict::timedOut},
  };
  for (const auto& [result, verdict] : verdicts) {
    EXPECT_EQ(runtimeReleaseVerdict(result), verdict) << result.exitCode;
  }
}

TEST(RuntimeReleaseScript, RunsPowerShellByItsSystemPath) {
  ScriptedProcessRunner processes;
  processes.answer = [](const RecordedProcess&) { return ProcessResult{0, false, "released", ""}; };
  const EnvironmentLookup environment = [](const std::string& name) -> std::optional<std::string> {
    // The root ends in a backslash on purpose: the joined path below must not hold it twice.
    if (name == "SystemRoot") return "D:\\Win\\";
    return std::nullopt;
  };
  PowerShellRuntimeReleaseWaiter waiter(&processes, environment);
  EXPECT_EQ(runTask(waiter.waitForRelease("S", true)), RuntimeReleaseVerdict::released);
  ASSERT_EQ(processes.runs.size(), 1u);
  EXPECT_EQ(processes.runs[0].program,
            "D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(processes.runs[0].arguments,
            powerShellArguments(runtimeReleaseScript(Millis(10000), true, "S")));
  // -NoProfile keeps a user's profile script from running first, where it could print text or
  // change the outcome.
  EXPECT_EQ(processes.runs[0].arguments[0], "-NoProfile");

  // A tool that can't be started becomes the timedOut verdict, so a caller gets an answer here and
  // no exception.
  processes.answer = [](const RecordedProcess&) -> ProcessResult {
    throw ProcessError("cannot start");
  };
  EXPECT_EQ(runTask(waiter.waitForRelease("S", false)), RuntimeReleaseVerdict::timedOut);
}

// A process table, adapter and route table the test sets.
class FakeSystemView final : public RuntimeSystemView {
 public:
  std::map<std::int64_t, std::string> processes;
  bool stopWorks = true;
  bool up = false;
  std::vector<std::string> routes;
  std::vector<std::int64_t> stopped;

  std::optional<std::string> processName(std::int64_t pid) override {
    auto found = processes.find(pid);
    if (found == processes.end()) return std::nullopt;
    return found->second;
  }
  bool forceStop(std::int64_t pid) override {
    // Written down before the outcome is known, so failed attempts count too. A stop that works
    // removes the process, and the next name lookup finds nothing under that pid.
    stopped.push_back(pid);
    if (stopWorks) processes.erase(pid);
    return stopWorks;
  }
  bool adapterUp(const std::string& name) override { return name == "HALVYN" && up; }
  std::vector<std::string> routePrefixes(const std::string&) override { return routes; }
};

class NativeReleaseWaitTest : public ::testing::Test {
 protected:
  NativeReleaseWaitTest() {
    QFile file(state.file("runtime.pid"));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    // The line break after the number is part of the test: the waiter must still read 77. The file
    // is closed, and so written out, when the constructor ends.
    file.write("77\n");
  }

  // Runs the wait on the virtual clock; gives the verdict and the time it took.
  std::pair<RuntimeReleaseVerdict, std::int64_t> wait(bool accepted) {
    const std::int64_t start = clock.nowMs();
    std::optional<RuntimeReleaseVerdict> verdict;
    // The lambda captures nothing and takes all it needs as parameters. Those are kept in the
    // coroutine's frame, while captures would die with the temporary lambda at the end of this
    // statement, before the wait is over.
    auto run = [](NativeRuntimeReleaseWaiter* waiter, std::string folder, bool accepted,
                  std::optional<RuntimeReleaseVerdict>* out) -> QCoro::Task<void> {
      *out = co_await waiter->waitForRelease(folder, accepted);
    }(&waiter, state.path().toStdString(), accepted, &verdict);
    while (!verdict) clock.advance(Millis(100));
    // Time moves in steps of 100 ms, so the figure is rounded up to a step. It is 0 when the wait
    // finished without suspending at all.
    return {*verdict, clock.nowMs() - start};
  }

  VirtualClock clock;
  TempDir state;
  std::shared_ptr<FakeSystemView> view = std::make_shared<FakeSystemView>();
  // Declared last because it is built from the clock and the view, which must exist before it and
  // outlive it.
  NativeRuntimeReleaseWaiter waiter{&clock, view};
};

TEST_F(NativeReleaseWaitTest, AcceptedShutdownGetsItsGraceBeforeTheForcedStop) {
  view->processes[77] = "HALVYNService";
  const auto [verdict, took] = wait(true);
  EXPECT_EQ(verdict, RuntimeReleaseVerdict::released);
  EXPECT_EQ(view->stopped, (std::vector<std::int64_t>{77}));
  // The process stays in the table for the whole grace of 2500 ms, so the release can't come
  // earlier; the upper bound shows that it follows soon after the forced stop.
  EXPECT_GE(took, 2500);
  EXPECT_LT(took, 3000);
}

TEST_F(NativeReleaseWaitTest, RefusedShutdownStopsAtOnce) {
  // The name differs in case from the service's own and is still recognised as ours.
  view->processes[77] = "halvynservice";
  const auto [verdict, took] = wait(false);
  EXPECT_EQ(verdict, RuntimeReleaseVerdict::released);
  EXPECT_EQ(took, 0);
}

TEST_F(NativeReleaseWaitTest, WhatHoldsTheReleaseUp) {
  // Another program under the pid file's number is not ours: never stopped.
  view->processes[77] = "notepad";
  view->up = false;
  // An ordinary route does not hold up the release; the half of the default route set further down
  // does, until the limit of 10000 ms.
  view->routes = {"10.0.0.0/8"};
  EXPECT_EQ(wait(false).first, RuntimeReleaseVerdict::released);
  EXPECT_TRUE(view->stopped.empty());

  view->routes = {"128.0.0.0/1"};
  const auto [verdict, took] = wait(false);
  EXPECT_EQ(verdict, RuntimeReleaseVerdict::timedOut);
  EXPECT_GE(took, 10000);

  view->routes.clear();
  // With no routes left, the adapter being up is enough by itself to hold the release back.
  view->up = true;
  EXPECT_EQ(wait(false).first, RuntimeReleaseVerdict::timedOut);
}

TEST_F(NativeReleaseWaitTest, AServiceThatCannotBeStopped) {
  view->processes[77] = "HALVYNService";
  view->stopWorks = false;
  EXPECT_EQ(wait(false).first, RuntimeReleaseVerdict::stopFailed);
  // One attempt and no more: a forced stop that fails ends the wait with its own verdict instead
  // of being tried until the time runs out.
  EXPECT_EQ(view->stopped.size(), 1u);
}

}  // namespace
}  // namespace halvyn::test
