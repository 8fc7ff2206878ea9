// The network test page's own work over a virtual clock: the checks with their URL rules, time
// limits, failures and invalidation, and the exit-IP test with its access guard.
#include "pages/network_test/network_test_state.h"

#include <gtest/gtest.h>

#include "base/async/shared.h"
#include "base/async/with_timeout.h"
#include "services/network_test/network_diagnostics.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn::test {
namespace state_test {

// The handle is taken by value, so the coroutine keeps its own copy while suspended. Copies share
// one answer: a value or error set on the test's handle later reaches the waiting check.
QCoro::Task<std::string> answerOf(Shared<std::string> answer) { co_return co_await answer; }

// Each check waits for the answer the test gives it; every call is recorded.
class ScriptedDiagnostics final : public NetworkDiagnostics {
 public:
  // Both HTTP checks wait for the same answer, so a test can settle either way of going out; the
  // recorded call tells which one was chosen.
  QCoro::Task<std::string> checkHttpViaProxy(std::string input, std::int64_t port,
                                             bool fallback) override {
    calls.push_back("proxy " + input + " " + std::to_string(port) + (fallback ? " +" : ""));
    return answerOf(http);
  }
  QCoro::Task<std::string> checkHttpViaTun(std::string input, bool fallback) override {
    calls.push_back("tun " + input + (fallback ? " +" : ""));
    return answerOf(http);
  }
  QCoro::Task<std::string> checkRouteTable() override {
    calls.push_back("route");
    return answerOf(route);
  }
  QCoro::Task<std::string> checkDns(std::string host) override {
    calls.push_back("dns " + host);
    return answerOf(dns);
  }

  // There is one answer per kind of check, not per call. Once set, it also ends later calls of
  // that kind at once, until a test assigns a new handle.
  Shared<std::string> dns, http, route;
  std::vector<std::string> calls;
};

QCoro::Task<std::vector<IpTestResult>> rowsOf(Shared<std::vector<IpTestResult>> answer) {
  co_return co_await answer;
}

class ScriptedIpTest final : public IpTestService {
 public:
  // The port is noted before any waiting, so the list counts starts, whether or not they finished.
  // An empty optional means that no proxy port was given.
  QCoro::Task<std::vector<IpTestResult>> queryAll(std::optional<int> port) override {
    ports.push_back(port);
    return rowsOf(answer);
  }
  Shared<std::vector<IpTestResult>> answer;
  std::vector<std::optional<int>> ports;
};

QCoro::Task<void> saved() { co_return; }
QCoro::Task<void> refused() {
  throw std::runtime_error("Health probe URL could not be saved");
  // Never reached, but it makes the function a coroutine. Without it the exception would leave the
  // call itself instead of reaching whoever awaits the returned task.
  co_return;
}

class NetworkTestStateTest : public ::testing::Test {
 protected:
  // Tests change the props after this and before make(), which hands them to the page. saveFails
  // is read when a save is asked for, so it can be set at any time before that.
  NetworkTestStateTest() {
    props.mixedPort = 20260;
    props.healthProbeUrl = "";
    props.diagnostics = diagnostics;
    props.ipTestService = ipTest;
    props.onSaveHealthProbeUrl = [this](std::string url) {
      // The address is noted even when the save is about to be refused, so saves lists attempts.
      saves.push_back(url);
      return saveFails ? refused() : saved();
    };
    props.onAccessProblem = [this] { ++accessProblems; };
  }

  // Checks left hanging by a test end here, so that nothing waits past it.
  ~NetworkTestStateTest() override {
    // The page goes first, so the empty answers given below have no page left to change.
    state.reset();
    for (auto* answer : {&diagnostics->dns, &diagnostics->http, &diagnostics->route}) {
      // Answers that a test has already settled with a value or an error are left as they are.
      if (!answer->isDone()) answer->setValue("");
    }
    if (!ipTest->answer.isDone()) ipTest->answer.setValue({});
    // Lets the coroutines that were just woken run to their end while the fixture's members still
    // exist.
    drainEvents();
  }

  // Builds a page from the props as they stand now and destroys the one before it, so a reference
  // from an earlier call must not be used afterwards. The recorders and answers carry over.
  NetworkTestState& make() {
    state = std::make_unique<NetworkTestState>(&clock, props);
    return *state;
  }
  std::string shown(const char* name) {
    const DiagnosticResult result = state->resultFor(name);
    const char* names[] = {"waiting", "running", "success", "failure"};
    return std::string(names[static_cast<int>(result.state)]) + " " + result.message;
  }

  // Declared ahead of the page, which is given its address: members are destroyed in reverse
  // order, so the clock outlives it.
  VirtualClock clock;
  std::shared_ptr<ScriptedDiagnostics> diagnostics = std::make_shared<ScriptedDiagnostics>();
  std::shared_ptr<ScriptedIpTest> ipTest = std::make_shared<ScriptedIpTest>();
  NetworkTestPageProps props;
  std::unique_ptr<NetworkTestState> state;
  std::vector<std::string> saves;
  bool saveFails = false;
  int accessProblems = 0;
};

TEST_F(NetworkTestStateTest, EmptyFieldChecksTheDefaultAddressAfterSavingIt) {
  auto& page = make();
  page.runChecks();
  // runChecks() only starts the work; the save and the start of the checks that follow it need the
  // event loop to run.
  drainEvents();

  EXPECT_EQ(page.urlText(), "https://www.bing.com/");
  EXPECT_EQ(saves, std::vector<std::string>{"https://www.bing.com/"});
  EXPECT_TRUE(page.checking());
  EXPECT_EQ(shown("dns"), "running Checking...");
  // All three calls are recorded before any answer exists, so the checks run side by side. DNS
  // gets the bare host, the HTTP check the whole address and the mixed port.
  EXPECT_EQ(
      diagnostics->calls,
      (std::vector<std::string>{"dns www.bing.com", "proxy https://www.bing.com/ 20260", "route"}));

  diagnostics->dns.setValue("13.107.21.200");
  diagnostics->http.setValue("HTTP 200 via 127.0.0.1:20260\nhttps://www.bing.com/");
  diagnostics->route.setValue("default via 10.0.0.1");
  drainEvents();
  EXPECT_FALSE(page.checking());
  EXPECT_EQ(shown("dns"), "success 13.107.21.200");
  EXPECT_EQ(shown("http"), "success HTTP 200 via 127.0.0.1:20260\nhttps://www.bing.com/");
  EXPECT_EQ(shown("route"), "success default via 10.0.0.1");
}

TEST_F(NetworkTestStateTest, FieldTextIsNormalisedOrRefusedBeforeAnythingRuns) {
  struct Case {
    std::string typed;
    std::string field;  // after the start
    std::string error;  // empty: none
  };
  const std::vector<Case> cases = {
      {"  example.com/path ", "http://example.com/path", ""},
      {"https://a.test:8443/x", "https://a.test:8443/x", ""},
      {"ftp://example.com", "ftp://example.com", "Enter a valid HTTP or HTTPS URL"},
      {"http://", "http://", "Enter a valid HTTP or HTTPS URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // The list belongs to the fixture and outlives each page, so it is emptied for the count of
    // this case.
    saves.clear();
    auto& page = make();
    page.setUrlText(c.typed);
    page.runChecks();
    drainEvents();
    EXPECT_EQ(page.urlText(), c.field);
    EXPECT_EQ(page.urlError().value_or(""), c.error);
    EXPECT_EQ(saves.size(), c.error.empty() ? 1u : 0u);
    if (!c.error.empty()) {
      EXPECT_EQ(shown("dns"), "waiting Waiting for check");
    }
  }
}

TEST_F(NetworkTestStateTest, AFailingStepTurnsRedWithItsReasonWhileTheOthersGoOn) {
  auto& page = make();
  page.runChecks();
  drainEvents();
  // The text of the exception becomes the message, behind the prefix "Check failed: ".
  diagnostics->dns.setError(std::make_exception_ptr(NetworkDiagnosticsError("No DNS records")));
  diagnostics->route.setValue("default via 10.0.0.1");
  drainEvents();
  EXPECT_EQ(shown("dns"), "failure Check failed: No DNS records");
  EXPECT_EQ(shown("route"), "success default via 10.0.0.1");
  EXPECT_EQ(shown("http"), "running Checking...");
  // The run counts as checking until its last step has ended, here the HTTP check.
  EXPECT_TRUE(page.checking());

  // A refused proxy is a failure, never a pass.
  diagnostics->http.setError(std::make_exception_ptr(
      NetworkDiagnosticsError("HTTP probe curl exit 7: Failed to connect to 127.0.0.1")));
  drainEvents();
  EXPECT_EQ(shown("http"),
            "failure Check failed: HTTP probe curl exit 7: Failed to connect to 127.0.0.1");
  EXPECT_FALSE(page.checking());
}

TEST_F(NetworkTestStateTest, ChecksThatHangAreCutOffAtTheirLimits) {
  auto& page = make();
  page.runChecks();
  drainEvents();
  // DNS and the route share the shorter limit. The clock also delivers the timeouts, so the
  // results can be read without draining events.
  clock.advance(NetworkTestState::kDnsLimit);
  EXPECT_EQ(shown("dns"), "failure Check failed: Request timed out");
  EXPECT_EQ(shown("route"), "failure Check failed: Request timed out");
  EXPECT_EQ(shown("http"), "running Checking...");
  // Brings the time since the start to one millisecond short of the HTTP limit, so the next step
  // shows that the cut-off comes at the limit itself and not before.
  clock.advance(NetworkTestState::kHttpLimit - NetworkTestState::kDnsLimit - Millis(1));
  EXPECT_EQ(shown("http"), "running Checking...");
  clock.advance(Millis(1));
  EXPECT_EQ(shown("http"), "failure Check failed: Request timed out");
  EXPECT_FALSE(page.checking());
  // A late answer changes nothing.
  diagnostics->http.setValue("HTTP 200");
  drainEvents();
  EXPECT_EQ(shown("http"), "failure Check failed: Request timed out");
}

TEST_F(NetworkTestStateTest, TunnelModeWithoutConnectionFailsTheHttpCheckAtOnce) {
  props.mode = ProxyMode::tunnel;
  auto& page = make();
  page.runChecks();
  drainEvents();
  EXPECT_EQ(shown("http"),
            "failure Check failed: HALVYN TUN route is not active. Connect in Tunnel mode and "
            "retry.");
  // The HTTP check fails without a call to the diagnostics, while DNS and the route are still
  // looked up.
  EXPECT_EQ(diagnostics->calls, (std::vector<std::string>{"dns www.bing.com", "route"}));

  props.connected = true;
  auto& connected = make();
  connected.runChecks();
  drainEvents();
  // The calls of both pages add up to dns, route, dns, tun, route, so only the last two are
  // compared.
  EXPECT_EQ(diagnostics->calls.back(), "route");
  EXPECT_EQ(diagnostics->calls[diagnostics->calls.size() - 2], "tun https://www.bing.com/");
}

TEST_F(NetworkTestStateTest, TypingOrAConnectionChangeDropsTheRunningChecksButNotTheExitIp) {
  auto& page = make();
  page.runIpTest();
  ipTest->answer.setValue({IpTestResult{"IPinfo", "203.0.113.7", "", 40, std::nullopt, ""}});
  page.runChecks();
  drainEvents();
  // A different address makes the running results meaningless, so the page returns to waiting at
  // once, without a drain.
  page.setUrlText("https://example.com");
  EXPECT_FALSE(page.checking());
  EXPECT_EQ(shown("dns"), "waiting Waiting for check");
  // This answer belongs to the dropped run and must not show up in the new state.
  diagnostics->dns.setValue("1.2.3.4");
  drainEvents();
  EXPECT_EQ(shown("dns"), "waiting Waiting for check");

  // A new run starts while the old one's work is still out.
  page.runChecks();
  // DNS was answered above and ends at once in this run; HTTP and the route are still open and
  // keep it checking.
  drainEvents();
  EXPECT_TRUE(page.checking());
  props.connected = true;
  page.setProps(props);
  EXPECT_FALSE(page.checking());
  EXPECT_EQ(shown("route"), "waiting Waiting for check");
  // The exit IP was found before both invalidations and has survived them.
  ASSERT_EQ(page.ipResults().size(), 1u);
  EXPECT_EQ(page.ipResults()[0].ip, "203.0.113.7");
}

TEST_F(NetworkTestStateTest, ASaveThatFailsStopsTheChecksWithItsError) {
  saveFails = true;
  auto& page = make();
  page.runChecks();
  drainEvents();
  // The save's own text is shown at the field, without the "Check failed: " prefix of a check. The
  // save is awaited first, so a refusal leaves the diagnostics uncalled.
  EXPECT_EQ(page.urlError().value_or(""), "Health probe URL could not be saved");
  EXPECT_FALSE(page.checking());
  EXPECT_TRUE(diagnostics->calls.empty());
}

TEST_F(NetworkTestStateTest, ExitIpGoesThroughTheMixedPortOnlyWhileConnected) {
  auto& direct = make();
  direct.runIpTest();
  direct.runIpTest();  // a second start while one runs does nothing
  drainEvents();
  EXPECT_TRUE(direct.ipTesting());
  ipTest->answer.setValue({});
  drainEvents();
  EXPECT_FALSE(direct.ipTesting());

  props.connected = true;
  // The old answer is already settled and would end the next test at once, so the second page gets
  // a fresh one.
  ipTest->answer = {};
  auto& proxied = make();
  proxied.runIpTest();
  drainEvents();
  // Three starts leave two entries: the repeated start added none, the disconnected page passed no
  // port, and the connected one passed the mixed port.
  EXPECT_EQ(ipTest->ports, (std::vector<std::optional<int>>{std::nullopt, 20260}));
}

TEST_F(NetworkTestStateTest, AWholeExitIpFailureIsOneFailedRow) {
  auto& page = make();
  page.runIpTest();
  // An error of the whole query has no provider rows to attach to, so the page makes one row of
  // its own to carry it.
  ipTest->answer.setError(std::make_exception_ptr(TimeoutError()));
  drainEvents();
  ASSERT_EQ(page.ipResults().size(), 1u);
  const IpTestResult& row = page.ipResults()[0];
  EXPECT_EQ(row.providerLabel, "Exit IP test");
  EXPECT_EQ(row.error.value_or(""), "Request timed out");
  EXPECT_FALSE(row.succeeded());
}

TEST_F(NetworkTestStateTest, BlockedAccessRunsNothingAndReportsTheProblem) {
  for (auto kind : {SubscriptionAccessKind::expired, SubscriptionAccessKind::quotaExceeded,
                    SubscriptionAccessKind::inactive, SubscriptionAccessKind::serverBlocked}) {
    props.subscriptionAccess.kind = kind;
    accessProblems = 0;
    auto& page = make();
    page.runIpTest();
    page.runChecks();
    drainEvents();
    // One report for each of the two refused starts; the counter is reset for every kind of block.
    EXPECT_EQ(accessProblems, 2);
    EXPECT_FALSE(page.ipTesting());
    EXPECT_FALSE(page.checking());
  }
  // The recorders are never cleared in the loop, so these lines cover all four kinds. Even the
  // save is held back by the guard.
  EXPECT_TRUE(ipTest->ports.empty());
  EXPECT_TRUE(diagnostics->calls.empty());
  EXPECT_TRUE(saves.empty());
}

TEST_F(NetworkTestStateTest, OutcomesAfterThePageWentAreDropped) {
  auto& page = make();
  page.runChecks();
  page.runIpTest();
  drainEvents();
  // Taken out before the page is destroyed, so that the number of running tasks can still be read
  // afterwards.
  TaskTracker tasks = state->tasks();
  state.reset();
  diagnostics->dns.setValue("1.2.3.4");
  diagnostics->http.setValue("HTTP 200");
  diagnostics->route.setValue("r");
  ipTest->answer.setValue({});
  // Moves past the longest limit as well, so neither an answer nor a pending timeout can keep a
  // task alive.
  clock.advance(NetworkTestState::kHttpLimit);
  EXPECT_EQ(tasks.running(), 0);
}

}  // namespace state_test
}  // namespace halvyn::test
