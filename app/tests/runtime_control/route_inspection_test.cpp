// The outbound interface and the TUN routes: the runner's answer first, PowerShell after it.

#include <gtest/gtest.h>

#include "base/async/with_timeout.h"
#include "models/runtime_exceptions.h"
#include "runtime_control/runtime_harness.h"
#include "services/runtime/windows_tun_route_inspector.h"
#include "support/fake_runner.h"
#include "support/virtual_clock.h"

namespace halvyn::test {
namespace {

// Every lookup comes back empty, so the code under test has to use its built-in PowerShell
// location, which the tests compare with the path below.
const EnvironmentLookup kNoEnvironment = [](const std::string&) { return std::nullopt; };
const std::string kPowerShell = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

// The hardware flag is a ChannelValue rather than a bool so that a test can also pass the text
// "true", which the native parser must reject.
ChannelValue row(const char* alias, const char* prefix, ChannelValue hardware = false) {
  return ChannelMap{{"InterfaceAlias", alias},
                    {"InterfaceDescription", "d"},
                    {"DestinationPrefix", prefix},
                    {"HardwareInterface", hardware}};
}

ChannelValue nativeState(const char* outbound, ChannelList routes) {
  return ChannelMap{{"outboundInterfaceName", outbound}, {"routes", std::move(routes)}};
}

WindowsTunRouteSnapshot snapshotOf(std::vector<WindowsCaptureRoute> routes) {
  return WindowsTunRouteSnapshot{std::move(routes)};
}

TEST(CaptureCoverage, HalfOfAFamilyOrMore) {
  using P = std::vector<std::string>;
  const std::tuple<P, AddressFamily, bool> cases[] = {
      {{"0.0.0.0/1"}, AddressFamily::ipv4, true},
      {{"0.0.0.0/2", "64.0.0.0/2"}, AddressFamily::ipv4, true},
      {{"0.0.0.0/2", "0.0.0.0/3", "32.0.0.0/3"}, AddressFamily::ipv4, false},
      {{"10.0.0.0/8"}, AddressFamily::ipv4, false},
      {{"128.0.0.0/1", "0.0.0.0/0"}, AddressFamily::ipv4, true},
      {{"0.0.0.0/33", "0.0.0.0", "0.0.0.0/1/2", "x/1", "0.0.0.0/-1"}, AddressFamily::ipv4, false},
      {{"::/1"}, AddressFamily::ipv6, true},
      {{"::/0"}, AddressFamily::ipv6, true},
      {{"8000::/1", "::/1"}, AddressFamily::ipv6, true},
      {{"::/2", "4000::/3"}, AddressFamily::ipv6, false},
      {{"0.0.0.0/1"}, AddressFamily::ipv6, false},
      {{"::/1"}, AddressFamily::ipv4, false},
  };
  for (const auto& [prefixes, family, covered] : cases) {
    EXPECT_EQ(_hasCaptureCoverage(prefixes, family), covered)
        << prefixes.front() << " " << int(family);
  }
  // Ownership compares the alias without regard to case or outer blanks, and coverage of one
  // family is enough: here there is no IPv4 route at all.
  EXPECT_TRUE(snapshotOf({{" Halvyn ", "::/1", false}}).hasOwnedCaptureRoute());
  // A full default route on a foreign adapter covers everything and still does not count as owned.
  EXPECT_FALSE(snapshotOf({{"Other", "0.0.0.0/0", false}}).hasOwnedCaptureRoute());
}

TEST(CompetingTun, FirstVirtualAdapterOnACapturePrefix) {
  const auto wifi = WindowsCaptureRoute{"Wi-Fi", "0.0.0.0/0", true};
  // The physical Wi-Fi adapter is passed over although it carries the default route, and the alias
  // found comes back trimmed, ready for an error message.
  EXPECT_EQ(snapshotOf({wifi, {" Clash ", "0.0.0.0/1", false}}).findCompetingInterface("Wi-Fi"),
            "Clash");
  EXPECT_EQ(snapshotOf({wifi, {"Clash", "10.0.0.0/8", false}}).findCompetingInterface("Wi-Fi"),
            std::nullopt);
  // The outbound interface is excluded by a comparison that ignores case and outer blanks. Without
  // that, a virtual adapter that is itself the way out would be reported as competing.
  EXPECT_EQ(snapshotOf({{"WI-FI", "0.0.0.0/1", false}}).findCompetingInterface(" wi-fi "),
            std::nullopt);
  // The program's own adapter is left out too, even when no outbound name is known.
  EXPECT_EQ(snapshotOf({{"HALVYN", "0.0.0.0/1", false}}).findCompetingInterface(""), std::nullopt);
}

TEST(RouteAnswers, NativeAndPowerShellForms) {
  // The cases fail one level deeper each time: the answer itself, the route list, an entry of it,
  // then that entry's fields. An empty alias and a hardware flag sent as text share one message.
  const std::pair<ChannelValue, const char*> bad[] = {
      {ChannelValue("x"), "Expected a native route state map"},
      {ChannelMap{{"routes", "x"}}, "Expected a native route list"},
      {ChannelMap{{"routes", ChannelList{1}}}, "Expected a native route map"},
      {nativeState("E", {row("", "0.0.0.0/0")}), "Native route fields are invalid"},
      {nativeState("E", {row("A", "0.0.0.0/0", "true")}), "Native route fields are invalid"},
  };
  for (const auto& [value, message] : bad) {
    try {
      WindowsNativeRouteState::fromMethodChannelValue(value);
      // Reached when the parser accepted a bad value; the message tells which case it was.
      ADD_FAILURE() << message;
    } catch (const NativeRouteFormatError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  // The expected values show that the outbound name is trimmed.
  const auto state = WindowsNativeRouteState::fromMethodChannelValue(
      nativeState(" Ethernet ", {row("A", "::/1")}));
  EXPECT_EQ(state.outboundInterfaceName, "Ethernet");
  EXPECT_EQ(state.snapshot.routes, (std::vector<WindowsCaptureRoute>{{"A", "::/1", false}}));

  // The PowerShell form is lenient where the native one throws: blank output and broken JSON both
  // give an empty snapshot.
  EXPECT_TRUE(WindowsTunRouteSnapshot::fromPowerShellJson(" \n").routes.empty());
  EXPECT_TRUE(WindowsTunRouteSnapshot::fromPowerShellJson("{broken").routes.empty());
  // ConvertTo-Json writes a single row as a bare object, not as an array of one, so both shapes
  // must parse. The flag may also arrive as text, with any padding ignored.
  EXPECT_EQ(
      WindowsTunRouteSnapshot::fromPowerShellJson(
          R"({"InterfaceAlias":"HALVYN","DestinationPrefix":"0.0.0.0/1","HardwareInterface":" True "})")
          .routes,
      (std::vector<WindowsCaptureRoute>{{"HALVYN", "0.0.0.0/1", true}}));
  // Unusable entries, here a number and a row without an alias, are dropped and the rest kept. A
  // missing hardware flag reads as false, which makes the adapter count as virtual.
  EXPECT_EQ(
      WindowsTunRouteSnapshot::fromPowerShellJson(
          R"([1,{"InterfaceAlias":"","DestinationPrefix":"x"},{"InterfaceAlias":"B","DestinationPrefix":"::/0"}])")
          .routes,
      (std::vector<WindowsCaptureRoute>{{"B", "::/0", false}}));
}

class RouteInspectionTest : public ::testing::Test {
 protected:
  // Each call makes a new inspector that points at the fixture's process runner and clock, so it
  // must not outlive the test.
  DefaultWindowsTunRouteInspector inspector() {
    return DefaultWindowsTunRouteInspector(runnerRouteStateReader(channel), &processes, &clock,
                                           kNoEnvironment);
  }
  OutboundInterfaceResolver resolver(bool windows = true) {
    return OutboundInterfaceResolver(windows, runnerRouteStateReader(channel), &processes,
                                     kNoEnvironment);
  }

  VirtualClock clock;
  FakeRunner runner;
  // Built from the runner's messenger, so it has to stay declared after the runner.
  std::shared_ptr<MethodChannel> channel =
      std::make_shared<MethodChannel>(runner.appMessenger(), "halvyn/runtime");
  ScriptedProcessRunner processes;
};

TEST_F(RouteInspectionTest, OutboundInterface) {
  // The script names a different interface from the first native answer, so the result shows which
  // source was used.
  processes.answer = [](const RecordedProcess&) {
    return ProcessResult{0, false, " Wi-Fi\r\n", ""};
  };
  // The six replies are used up in order. The first gives a usable name. The other five must each
  // send the resolver to PowerShell: two name a tunnel adapter, which would route the tunnel into
  // itself, one has a malformed row, one is an error and one is an unimplemented method.
  runner.answer(FakeRunner::kRuntime, "inspectNetworkRoutes", nativeState("Ethernet", {}));
  runner.answer(FakeRunner::kRuntime, "inspectNetworkRoutes", nativeState("HALVYN", {}));
  runner.answer(FakeRunner::kRuntime, "inspectNetworkRoutes", nativeState("Clash Meta", {}));
  runner.answer(FakeRunner::kRuntime, "inspectNetworkRoutes",
                nativeState("Ethernet", {row("A", "0.0.0.0/0", "true")}));
  runner.fail(FakeRunner::kRuntime, "inspectNetworkRoutes", "route-query-failed", "failed");
  runner.notImplemented(FakeRunner::kRuntime, "inspectNetworkRoutes");

  EXPECT_EQ(runTask(resolver().resolve()), "Ethernet");
  // A usable native answer must not start a PowerShell process.
  EXPECT_TRUE(processes.runs.empty());
  for (int fallback = 0; fallback < 5; ++fallback)
    EXPECT_EQ(runTask(resolver().resolve()), "Wi-Fi");
  ASSERT_EQ(processes.runs.size(), 5u);
  EXPECT_EQ(processes.runs[0].program, kPowerShell);
  EXPECT_EQ(processes.runs[0].arguments, powerShellArguments(outboundInterfaceScript()));
  EXPECT_EQ(processes.runs[0].timeout, Millis(3000));

  // Whatever goes wrong in the fallback, the resolver returns no name instead of throwing. Output
  // of a failed script is ignored even if it looks usable, as "Wi-Fi" with exit code 1 does, and a
  // tunnel adapter is refused here as well.
  const std::pair<std::function<ProcessResult(const RecordedProcess&)>, const char*> failures[] = {
      {[](const RecordedProcess&) -> ProcessResult { throw TimeoutError("late"); }, "time-out"},
      {[](const RecordedProcess&) {
         return ProcessResult{1, false, "Wi-Fi", ""};
       },
       "exit 1"},
      {[](const RecordedProcess&) {
         return ProcessResult{0, false, "  ", ""};
       },
       "empty"},
      {[](const RecordedProcess&) {
         return ProcessResult{0, false, "mihomo tap", ""};
       },
       "loop"},
  };
  for (const auto& [answer, label] : failures) {
    processes.answer = answer;
    EXPECT_EQ(runTask(resolver().resolve()), std::nullopt) << label;
  }
  EXPECT_EQ(runTask(resolver(false).resolve()), std::nullopt);
}

TEST_F(RouteInspectionTest, InspectOnceThroughTheRunnerOrTheScript) {
  // Three replies for the inspector: a good state, a malformed one and an unimplemented method.
  // The last leaves the script as the source for the rest of the test.
  runner.answer(FakeRunner::kRuntime, "inspectNetworkRoutes",
                nativeState("", {row("HALVYN", "0.0.0.0/1")}));
  runner.answer(FakeRunner::kRuntime, "inspectNetworkRoutes",
                nativeState("", {row("HALVYN", "0.0.0.0/1", "true")}));
  runner.notImplemented(FakeRunner::kRuntime, "inspectNetworkRoutes");
  EXPECT_TRUE(runTask(inspector().inspect()).hasOwnedCaptureRoute());
  // Unlike the resolver above, which falls back on the same malformed row, the inspector reports
  // it as an error and does not ask PowerShell.
  EXPECT_EQ(taskError(inspector().inspect()),
            "HALVYN could not inspect Windows TUN routes. Run as administrator and retry. (Native "
            "route inspection returned invalid native route state)");

  // Each row holds the process result, the expected error detail (empty for success) and the
  // number of routes. Blank output and an empty list mean no routes. Rows that the lenient parser
  // would silently drop are an error here, so bad output cannot pass for an empty routing table.
  const std::tuple<ProcessResult, std::string, std::size_t> outputs[] = {
      {{0, false, " \r\n", ""}, "", 0},
      {{0, false, "[]", ""}, "", 0},
      {{0, false, R"({"InterfaceAlias":"HALVYN","DestinationPrefix":"::/0"})", ""}, "", 1},
      {{0, false, "42", ""}, "PowerShell returned invalid output", 0},
      {{0, false, R"([{"InterfaceAlias":"A"}])", ""}, "PowerShell returned invalid output", 0},
      {{1, false, "", ""}, "PowerShell exited with code 1", 0},
  };
  for (const auto& [result, detail, rows] : outputs) {
    // The init-capture gives the stored handler its own copy of the result.
    processes.answer = [result = result](const RecordedProcess&) { return result; };
    try {
      EXPECT_EQ(runTask(inspector().inspect()).routes.size(), rows);
      // Catches a case that should have failed but returned a snapshot with the expected number of
      // rows.
      EXPECT_EQ(detail, "");
    } catch (const TunRouteInspectionException& e) {
      EXPECT_EQ(e.detail(), detail);
    }
  }
  EXPECT_EQ(processes.runs.back().program, kPowerShell);
  EXPECT_EQ(processes.runs.back().arguments, powerShellArguments(routeInspectionScript()));
  EXPECT_EQ(processes.runs.back().timeout, Millis(8000));

  // A script that ran too long and one that could not be run are told apart in the error text.
  processes.answer = [](const RecordedProcess&) -> ProcessResult { throw TimeoutError("late"); };
  EXPECT_NE(taskError(inspector().inspect()).find("(PowerShell route inspection timed out)"),
            std::string::npos);
  processes.answer = [](const RecordedProcess&) -> ProcessResult { throw ProcessError("no"); };
  EXPECT_NE(taskError(inspector().inspect()).find("(PowerShell route inspection failed: "),
            std::string::npos);
}

// Runs `task` on the virtual clock, 50 ms at a time.
template <typename T>
T onClock(VirtualClock& clock, QCoro::Task<T> task) {
  // Either the value or the error gets set, and the loop below ends on the first of them. The task
  // must therefore finish within some amount of virtual time.
  std::optional<T> value;
  std::exception_ptr error;
  // The driver takes what it needs as parameters, which live in the coroutine's frame. Captures
  // would be lost with the temporary lambda once this statement ends, while the task may still be
  // suspended.
  auto driver = [](QCoro::Task<T> t, std::optional<T>* out,
                   std::exception_ptr* err) -> QCoro::Task<void> {
    try {
      out->emplace(co_await t);
    } catch (...) {
      *err = std::current_exception();
    }
  }(std::move(task), &value, &error);
  while (!value && !error) clock.advance(Millis(50));
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

TEST_F(RouteInspectionTest, WaitingForTheCaptureRoute) {
  // Native answers without coverage for the whole 30 s: the last one is the result.
  runner.answer(FakeRunner::kRuntime, "inspectNetworkRoutes",
                nativeState("", {row("Wi-Fi", "0.0.0.0/0", true)}));
  auto waiting = inspector();
  const std::int64_t start = clock.nowMs();
  const auto last = onClock(clock, waiting.waitForCaptureRoute("Wi-Fi"));
  // The limit falls exactly on a clock step (600 steps of 50 ms), so the elapsed time can be
  // compared for equality.
  EXPECT_EQ(clock.nowMs() - start, 30000);
  EXPECT_EQ(last.routes.size(), 1u);
  EXPECT_TRUE(processes.runs.empty());

  // onClock needs a value to store, so a task without a result is wrapped in one that returns
  // true.
  auto withTimeoutCheck = [](WindowsTunRouteInspector* i) -> QCoro::Task<bool> {
    co_await waitForTunnelRouteReady(i, "Wi-Fi");
    co_return true;
  };
  // Where waitForCaptureRoute handed back its last snapshot, waitForTunnelRouteReady turns the
  // same lack of coverage into an exception.
  try {
    onClock(clock, withTimeoutCheck(&waiting));
    ADD_FAILURE();
  } catch (const TunRouteReadinessTimeoutException&) {
  }
}

TEST_F(RouteInspectionTest, OwnedCoverageWithACompetitorIsAConflict) {
  // The owned route already covers half of IPv4, so the wait has what it needs at once. The
  // virtual adapter on the other half must still make the start fail, and the exception names it.
  runner.answer(FakeRunner::kRuntime, "inspectNetworkRoutes",
                nativeState("", {row("HALVYN", "0.0.0.0/1"), row("Clash", "128.0.0.0/1")}));
  auto waiting = inspector();
  try {
    onClock(clock, [](WindowsTunRouteInspector* i) -> QCoro::Task<bool> {
      co_await waitForTunnelRouteReady(i, "Ethernet");
      co_return true;
    }(&waiting));
    ADD_FAILURE();
  } catch (const TunRouteConflictException& e) {
    EXPECT_EQ(e.interfaceAlias(), "Clash");
  }
}

TEST_F(RouteInspectionTest, NativeFailureMidWayHandsTheRestToTheScript) {
  const std::int64_t start = clock.nowMs();
  // Native answers stay valid but empty for the first 10 s and fail from then on, which leaves
  // 30000 - 10000 = 20000 ms for the script.
  runner.respond(FakeRunner::kRuntime, "inspectNetworkRoutes",
                 [&](const MethodCall&, PendingReply& reply) {
                   if (clock.nowMs() - start < 10000) {
                     reply.success(nativeState("", {}));
                   } else {
                     reply.error("route-query-failed", "failed");
                   }
                 });
  processes.answer = [](const RecordedProcess&) {
    return ProcessResult{0, false,
                         R"([{"InterfaceAlias":"HALVYN","DestinationPrefix":"0.0.0.0/1"}])", ""};
  };
  auto waiting = inspector();
  const auto snapshot = onClock(clock, waiting.waitForCaptureRoute("Wi-Fi"));
  EXPECT_TRUE(snapshot.hasOwnedCaptureRoute());
  // One run is enough, because the script does its own waiting and is not polled from here.
  ASSERT_EQ(processes.runs.size(), 1u);
  // The process is allowed 2000 ms more than the wait inside the script, so that the script can
  // reach its own deadline and print a result before it is cut off.
  const Millis remaining = processes.runs[0].timeout - Millis(2000);
  // The failing query comes at 10 s or slightly later, so the remainder cannot exceed 20000 ms,
  // and 100 ms is left for the spacing of the polls.
  EXPECT_GE(remaining.count(), 19900);
  EXPECT_LE(remaining.count(), 20000);
  EXPECT_EQ(processes.runs[0].arguments,
            powerShellArguments(captureRouteWaitScript(remaining, "Wi-Fi")));
}

TEST(RouteScripts, Placeholders) {
  const std::string script = captureRouteWaitScript(Millis(20000), " Wi-Fi ");
  // Placeholders are marked with double underscores, so none may be left once the values are
  // filled in.
  EXPECT_EQ(script.find("__"), std::string::npos);
  // The interface name travels as Base64, so quotes or other special characters in an alias cannot
  // break the script text.
  EXPECT_NE(script.find("FromBase64String('V2ktRmk=')"), std::string::npos);
  EXPECT_NE(script.find("AddMilliseconds(20000)"), std::string::npos);
  EXPECT_NE(script.find("Add-Type -AssemblyName System.Numerics"), std::string::npos);
  EXPECT_NE(script.find("Start-Sleep -Milliseconds 200"), std::string::npos);
  for (const std::string& text : {routeInspectionScript(), script}) {
    // Stop turns a failed adapter query into a script failure. Otherwise PowerShell could carry on
    // and print a list that looks complete.
    EXPECT_NE(text.find("Get-NetAdapter -IncludeHidden -ErrorAction Stop"), std::string::npos);
    EXPECT_NE(text.find("ConvertTo-Json -Compress"), std::string::npos);
  }
  // Sorting by name after the metric keeps the choice stable when two interfaces have equal
  // metrics.
  EXPECT_NE(outboundInterfaceScript().find("Sort-Object Metric, Name"), std::string::npos);
  EXPECT_NE(outboundInterfaceScript().find("'(?i)(halvyn|clash|mihomo)'"), std::string::npos);
}

}  // namespace
}  // namespace halvyn::test
