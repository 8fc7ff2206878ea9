/*
 * Runs the proxy, tunnel, route table and DNS checks against a scripted program runner and a
 * scripted route inspector, so exact command lines and the wording of results and failures can be
 * compared. The fixture owns both fakes and hands them to each checker it builds; a test sets the
 * answers first, runs a check to its end, then reads the recorded runs. Because the fakes are
 * shared, recorded runs and the inspection count carry over from one checker to the next until a
 * test resets them. The text formatters are called directly on strings, and one test at the end
 * uses the system's curl against a loopback proxy.
 */
#include "services/network_test/network_diagnostics.h"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <functional>
#include <set>

#include "services/diagnostics/diagnostic_url.h"
#include "services/platform/process_runner.h"
#include "services/runtime/windows_tun_route_inspector.h"
#include "support/test_support.h"

namespace halvyn {
namespace {

using test::runTask;
using test::taskError;
using Args = std::vector<std::string>;

struct ProgramRun {
  std::string program;
  Args arguments;
};

// Answers each run from `answer` (a thrown ProcessError stands for a program that cannot start).
class RecordingProcessRunner final : public ProcessRunner {
 public:
  // Exit code 0 with "204" as output is what a successful curl probe looks like here, so a test
  // that sets no answer gets passing HTTP checks.
  std::function<ProcessResult(const ProgramRun&)> answer = [](const ProgramRun&) {
    return ProcessResult{0, false, "204", ""};
  };
  std::vector<ProgramRun> runs;

  QCoro::Task<ProcessResult> run(std::string program, std::vector<std::string> arguments,
                                 Millis) override {
    // Recorded before the answer is asked for, so a run whose answer throws still appears in
    // `runs`.
    runs.push_back({program, arguments});
    co_return answer(runs.back());
  }
};

// Our adapter holds the capture routes while `active` is set; `afterInspections` switches it
// after that many inspections.
class ScriptedRoutes final : public WindowsTunRouteInspector {
 public:
  bool active = true;
  int inspections = 0;
  // The count starts at 0 and only grows, so -1 never matches and the routes stay as `active`
  // says.
  int dropAfter = -1;

  QCoro::Task<WindowsTunRouteSnapshot> inspect() override {
    // The count is compared before it is raised: with `dropAfter` at 1 the first inspection (0)
    // still sees the routes and the second (1) does not. `active` then stays off until a test sets
    // it again.
    if (inspections++ == dropAfter) active = false;
    WindowsTunRouteSnapshot snapshot;
    if (active)
      snapshot.routes = {{"HALVYN", "0.0.0.0/1", false}, {"HALVYN", "128.0.0.0/1", false}};
    co_return snapshot;
  }
  // Goes through inspect(), so it answers without waiting and counts towards `inspections` and
  // `dropAfter` as well.
  QCoro::Task<WindowsTunRouteSnapshot> waitForCaptureRoute(std::string) override {
    return inspect();
  }
};

// The value ends in a backslash on purpose: the expected paths below hold a single separator
// before System32, so joining must not double it.
const EnvironmentLookup kSystemRoot = [](const std::string& name) -> std::optional<std::string> {
  if (name == "SystemRoot") return "D:\\Win\\";
  return std::nullopt;
};

DiagnosticPrograms windowsPrograms() { return windowsDiagnosticPrograms(kSystemRoot); }

TEST(DiagnosticPrograms, AbsolutePathsPerSystemAndWhatIsMissing) {
  const DiagnosticPrograms windows = windowsPrograms();
  EXPECT_EQ(windows.curl, "D:\\Win\\System32\\curl.exe");
  EXPECT_EQ(windows.route, "D:\\Win\\System32\\route.exe");
  EXPECT_EQ(windows.routeArguments, (Args{"print", "-4"}));
  EXPECT_EQ(windows.discardOutput, "NUL");

  struct Case {
    // The paths the lookup reports as existing; the real file system plays no part in which
    // program is picked.
    std::set<std::string> present;
    std::string curl;
    std::string route;
  };
  // The first case offers several paths and shows the order of preference: /usr/bin before /bin
  // for curl, /sbin before /bin for ip. An empty expected path means that no candidate was found.
  const Case cases[] = {
      {{"/usr/bin/curl", "/bin/curl", "/sbin/ip", "/bin/ip"}, "/usr/bin/curl", "/sbin/ip"},
      {{"/bin/curl", "/bin/ip"}, "/bin/curl", "/bin/ip"},
      // A program on the search path only (here: the working folder) is never taken.
      {{"curl", "ip", "./curl"}, "", ""},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    const DiagnosticPrograms linux = linuxDiagnosticPrograms(
        [&c](const std::string& path) { return c.present.count(path) > 0; });
    EXPECT_EQ(linux.curl, c.curl);
    EXPECT_EQ(linux.route, c.route);
    EXPECT_EQ(linux.routeArguments, (Args{"-4", "route", "show", "table", "all"}));
    EXPECT_EQ(linux.discardOutput, "/dev/null");
  }
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  // Each call builds a new checker around the same runner and routes, so a test may ask for
  // several and still find their runs in one list.
  DefaultNetworkDiagnostics diagnostics(DiagnosticPrograms programs = windowsPrograms()) {
    return DefaultNetworkDiagnostics(&processes, routes, std::move(programs));
  }

  RecordingProcessRunner processes;
  // Shared with the checkers, which lets a test switch the routes off after one has been built.
  std::shared_ptr<ScriptedRoutes> routes = std::make_shared<ScriptedRoutes>();
};

TEST_F(DiagnosticsTest, ArgumentListsOfEveryProgram) {
  // The route program gets empty output, which is why its result below is the bare "Route command
  // exit 0" and not an excerpt of a table.
  processes.answer = [](const ProgramRun& run) {
    const bool curl = run.program.find("curl") != std::string::npos;
    return ProcessResult{0, false, curl ? "204" : "", ""};
  };
  auto checks = diagnostics();
  const Args limits = {
      "--silent", "--show-error", "--connect-timeout", "7",           "--max-time", "7",
      "--output", "NUL",          "--write-out",       "%{http_code}"};
  // Puts a command line together in the order the checks must use: proxy options, then the common
  // limits, then the URL as the last argument.
  auto with = [&limits](Args head, const std::string& url) {
    head.insert(head.end(), limits.begin(), limits.end());
    head.push_back(url);
    return head;
  };

  EXPECT_EQ(runTask(checks.checkHttpViaProxy("example.test/a", 7890, false)),
            "HTTP 204 via 127.0.0.1:7890\nhttp://example.test/a");
  EXPECT_EQ(runTask(checks.checkHttpViaTun("https://example.test/", false)),
            "HTTP 204 via TUN\nhttps://example.test/");
  EXPECT_EQ(runTask(checks.checkRouteTable()), "Route command exit 0");

  ASSERT_EQ(processes.runs.size(), 3u);
  // The proxy check names its proxy on the command line, while `--noproxy *` tells curl to use
  // none for any host, so the tunnel check cannot be answered through a proxy from the
  // environment.
  const std::pair<std::string, Args> expected[] = {
      {"D:\\Win\\System32\\curl.exe",
       with({"--noproxy", "", "--proxy", "http://127.0.0.1:7890"}, "http://example.test/a")},
      {"D:\\Win\\System32\\curl.exe", with({"--noproxy", "*"}, "https://example.test/")},
      {"D:\\Win\\System32\\route.exe", {"print", "-4"}},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(processes.runs[i].program, expected[i].first);
    EXPECT_EQ(processes.runs[i].arguments, expected[i].second);
  }

  // With each path reported as present, the first candidate wins: /usr/bin/curl and /usr/sbin/ip.
  DiagnosticPrograms linux = linuxDiagnosticPrograms([](const std::string&) { return true; });
  processes.runs.clear();
  auto onLinux = diagnostics(linux);
  runTask(onLinux.checkHttpViaProxy("http://example.test/", 1080, false));
  runTask(onLinux.checkRouteTable());
  ASSERT_EQ(processes.runs.size(), 2u);
  EXPECT_EQ(processes.runs[0].program, "/usr/bin/curl");
  // Four proxy arguments fill 0 to 3 and the limits start at 4, so 10 is "--output" and 11 its
  // value.
  EXPECT_EQ(processes.runs[0].arguments[11], "/dev/null");
  EXPECT_EQ(processes.runs[1].program, "/usr/sbin/ip");
  EXPECT_EQ(processes.runs[1].arguments, (Args{"-4", "route", "show", "table", "all"}));
}

TEST_F(DiagnosticsTest, OneCurlRunJudgedByExitCodeAndStatus) {
  struct Case {
    // What the runner hands back; `outcome` is the text expected from it, whether the check
    // returns it or throws it.
    ProcessResult result;
    std::string outcome;
  };
  // A status such as 404 or 599 still proves that something answered, while 0 and 600 fall outside
  // the accepted range. "000" is reported as 0 because the status is read as a number. For a
  // non-zero exit, the first two non-empty error lines are trimmed and joined with " | ", so
  // "third" is dropped; blank error text leaves only the exit code.
  const Case cases[] = {
      {{0, false, " 404\r\n", ""}, "HTTP 404 via 127.0.0.1:1\nhttp://h.test"},
      {{0, false, "599", ""}, "HTTP 599 via 127.0.0.1:1\nhttp://h.test"},
      {{0, false, "", ""}, "HTTP probes failed: h.test: HTTP probe returned no HTTP status"},
      {{0, false, "000", ""}, "HTTP probes failed: h.test: HTTP probe returned 0"},
      {{0, false, "600", ""}, "HTTP probes failed: h.test: HTTP probe returned 600"},
      {{7, false, "000", "\r\ncurl: (7) Failed to connect\r\n  second line \nthird\n"},
       "HTTP probes failed: h.test: HTTP probe curl.exe exit 7: curl: (7) Failed to connect | "
       "second line"},
      {{28, false, "", "  \n"}, "HTTP probes failed: h.test: HTTP probe curl.exe exit 28"},
  };
  for (const auto& c : cases) {
    processes.answer = [&c](const ProgramRun&) { return c.result; };
    auto checks = diagnostics();
    // Failures start with "HTTP probes failed" and successes with "HTTP", a status and "via", so
    // one expected text also settles which of the two paths ran.
    try {
      EXPECT_EQ(runTask(checks.checkHttpViaProxy("h.test", 1, false)), c.outcome);
    } catch (const NetworkDiagnosticsError& e) {
      EXPECT_EQ(e.what(), c.outcome);
    }
  }
}

TEST_F(DiagnosticsTest, ProgramsThatCannotStartOrAreMissing) {
  // The return type must be spelled out: a body that only throws would be deduced as void and
  // would not fit `answer`.
  processes.answer = [](const ProgramRun&) -> ProcessResult {
    throw ProcessError("access denied");
  };
  EXPECT_EQ(taskError(diagnostics().checkHttpViaProxy("h.test", 1, false)),
            "HTTP probes failed: h.test: HTTP probe could not start curl.exe: access denied");
  EXPECT_EQ(taskError(diagnostics().checkRouteTable()),
            "Route command could not start route: access denied");

  processes.runs.clear();
  // No path exists, so both program paths are empty. The checks must then name the places they
  // looked in and stop before reaching the runner.
  auto none = diagnostics(linuxDiagnosticPrograms([](const std::string&) { return false; }));
  EXPECT_EQ(taskError(none.checkHttpViaProxy("h.test", 1, false)),
            "HTTP probes failed: h.test: HTTP probe could not start curl: not installed (looked "
            "for /usr/bin/curl, /bin/curl)");
  EXPECT_EQ(taskError(none.checkRouteTable()),
            "Route command ip route is not installed (looked for /usr/sbin/ip, /sbin/ip, "
            "/usr/bin/ip, /bin/ip)");
  EXPECT_TRUE(processes.runs.empty());
}

TEST_F(DiagnosticsTest, FallbackTargetsInOrderUntilOneAnswers) {
  std::vector<std::string> urls;
  // The URL is the last argument of each curl run, so this list shows which targets were tried and
  // in what order.
  processes.answer = [&urls](const ProgramRun& run) {
    urls.push_back(run.arguments.back());
    return ProcessResult{6, false, "", "curl: (6) Could not resolve host\n"};
  };
  // An empty address stands for the default target; the two fallbacks follow, and each failed host
  // gets its own part in the message.
  const std::string failure = taskError(diagnostics().checkHttpViaProxy("", 1));
  EXPECT_EQ(urls,
            (Args{kDefaultDiagnosticCheckUrl, "http://connectivitycheck.gstatic.com/generate_204",
                  "http://cp.cloudflare.com/generate_204"}));
  const std::string each = ": HTTP probe curl.exe exit 6: curl: (6) Could not resolve host";
  EXPECT_EQ(failure, "HTTP probes failed: www.bing.com" + each +
                         " | connectivitycheck.gstatic.com" + each + " | cp.cloudflare.com" + each);

  urls.clear();
  processes.answer = [&urls](const ProgramRun& run) {
    urls.push_back(run.arguments.back());
    // The URL is added before the size is read, so run 1 fails with exit 7 and run 2 answers 204.
    // The remaining targets are then left alone, which the two-entry list below confirms.
    return urls.size() == 2 ? ProcessResult{0, false, "204", ""} : ProcessResult{7, false, "", ""};
  };
  EXPECT_EQ(runTask(diagnostics().checkHttpViaProxy("mine.test", 2)),
            "HTTP 204 via 127.0.0.1:2\n" + std::string(kDefaultDiagnosticCheckUrl));
  EXPECT_EQ(urls, (Args{"http://mine.test", kDefaultDiagnosticCheckUrl}));
}

TEST_F(DiagnosticsTest, BadInputAndTunnelWithoutRoutesRunNothing) {
  EXPECT_EQ(taskError(diagnostics().checkHttpViaProxy("ftp://h.test/", 1)),
            "Enter a valid HTTP or HTTPS URL");
  // With no capture routes the check must give up before curl starts; otherwise a direct
  // connection could pass for a working tunnel.
  routes->active = false;
  EXPECT_EQ(taskError(diagnostics().checkHttpViaTun("h.test")),
            "HALVYN TUN route is not active. Connect in Tunnel mode and retry.");
  EXPECT_TRUE(processes.runs.empty());

  // The tunnel went away while curl ran: its answer does not count.
  routes->active = true;
  // The check above has already moved the count, so it goes back to 0 to make `dropAfter` count
  // from here: inspection 0 passes, curl runs, and inspection 1 finds the routes gone.
  routes->inspections = 0;
  routes->dropAfter = 1;
  EXPECT_EQ(taskError(diagnostics().checkHttpViaTun("h.test", false)),
            "HALVYN TUN route is not active. Connect in Tunnel mode and retry.");
  // One run and not zero: the first inspection let curl start, and the failure came from the
  // second.
  EXPECT_EQ(processes.runs.size(), 1u);
}

// "route print -4" as a Windows system prints it, shortened.
const char* const kWindowsRoutePrint =
    "===========================================================================\r\n"
    "Interface List\r\n"
    " 12...00 15 5d 01 02 03 ......Ethernet Adapter\r\n"
    "===========================================================================\r\n"
    "\r\n"
    "IPv4 Route Table   \r\n"
    "===========================================================================\r\n"
    "Active Routes:\r\n"
    "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
    "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     25\r\n"
    "Persistent Routes:\r\n"
    "  None\r\n"
    "\r\n"
    "IPv6 Route Table\r\n"
    "===========================================================================\r\n";

// Each line ends in a newline, as program output does, whereas lineRange() only puts newlines
// between lines, as the formatted excerpt does.
std::string numberedLines(int count, const std::string& head = "") {
  std::string text = head;
  for (int i = 1; i <= count; ++i) text += "10.0." + std::to_string(i) + ".0/24 dev eth0\n";
  return text;
}

std::string lineRange(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) {
    if (!text.empty()) text += '\n';
    text += "10.0." + std::to_string(i) + ".0/24 dev eth0";
  }
  return text;
}

TEST(RouteTableText, Ipv4SectionBoundedTo24Lines) {
  // Blank lines and trailing spaces go, but leading spaces stay so the columns keep their
  // alignment, and the excerpt stops before the IPv6 heading. A heading counts towards the limit
  // of 24: after "ipv4" only 23 of the 30 routes fit.
  const std::pair<std::string, std::string> cases[] = {
      {kWindowsRoutePrint,
       "IPv4 Route Table\n"
       "===========================================================================\n"
       "Active Routes:\n"
       "Network Destination        Netmask          Gateway       Interface  Metric\n"
       "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     25\n"
       "Persistent Routes:\n"
       "  None"},
      // No heading: the first 24 non-empty lines.
      {numberedLines(30), lineRange(1, 24)},
      // "Active Routes:" without an IPv4 heading starts the excerpt.
      {numberedLines(2, "junk\n Active Routes: \n"), " Active Routes:\n" + lineRange(1, 2)},
      {numberedLines(30, "ipv4\n"), "ipv4\n" + lineRange(1, 23)},
      {"IPv4x\n" + numberedLines(1), "IPv4x\n" + lineRange(1, 1)},
      {" \r\n\t\n", ""},
  };
  for (const auto& [output, text] : cases) {
    EXPECT_EQ(formatRouteTableOutputForDiagnostics(output), text) << output;
  }
  // The heading is matched without regard to case but as a whole word, so "ipv4x" does not count.
  EXPECT_TRUE(_isIpv4SectionHeading("ipv4 route table"));
  EXPECT_FALSE(_isIpv4SectionHeading("ipv4x"));
}

TEST_F(DiagnosticsTest, RouteCommandFailureSummaries) {
  struct Case {
    ProcessResult result;
    std::string message;
  };
  // Error output is preferred and cut to four non-empty lines; standard output is used only when
  // the error text is blank, and with neither the message ends at the exit code.
  const Case cases[] = {
      {{1, false, "out", " a\n\nb\nc\nd\ne\n"}, "Route command exit 1: a | b | c | d"},
      {{2, false, "only stdout\n", "  \n"}, "Route command exit 2: only stdout"},
      {{3, false, "", ""}, "Route command exit 3"},
  };
  for (const auto& c : cases) {
    processes.answer = [&c](const ProgramRun&) { return c.result; };
    EXPECT_EQ(taskError(diagnostics().checkRouteTable()), c.message);
  }
  processes.answer = [](const ProgramRun&) {
    return ProcessResult{0, false, kWindowsRoutePrint, ""};
  };
  // The heading has 16 characters, so 17 takes in the newline after it and shows that its trailing
  // spaces and carriage return were removed.
  EXPECT_EQ(runTask(diagnostics().checkRouteTable()).substr(0, 17), "IPv4 Route Table\n");
}

TEST(ErrorSummary, TwoLinesAtMost240Characters) {
  EXPECT_EQ(_processErrorSummary("\r\n one \r\n\r\ntwo\nthree"), "one | two");
  const std::string longLine(300, 'x');
  // 237 characters and three dots make exactly 240, the longest summary allowed; the 240
  // characters on the next line therefore pass uncut.
  EXPECT_EQ(_processErrorSummary(longLine), std::string(237, 'x') + "...");
  EXPECT_EQ(_processErrorSummary(std::string(240, 'y')), std::string(240, 'y'));
  EXPECT_EQ(_routeCommandErrorSummary("1\n2\n3\n4\n5"), "1 | 2 | 3 | 4");
  EXPECT_EQ(_processErrorSummary(" \n "), "");
}

TEST(DnsCheck, FirstSixAddressesOrNoRecords) {
  EXPECT_EQ(formatDnsAddresses({}), "No DNS records");
  // Eight addresses go in and the first six come out in their given order, with IPv4 and IPv6
  // neither sorted nor separated.
  EXPECT_EQ(formatDnsAddresses({"1.0.0.1", "1.0.0.2", "::1", "1.0.0.4", "1.0.0.5", "1.0.0.6",
                                "1.0.0.7", "1.0.0.8"}),
            "1.0.0.1, 1.0.0.2, ::1, 1.0.0.4, 1.0.0.5, 1.0.0.6");

  RecordingProcessRunner processes;
  DefaultNetworkDiagnostics diagnostics(&processes, nullptr, windowsPrograms());
  const std::string answer = runTask(diagnostics.checkDns(" localhost "));
  // A system may resolve localhost to the IPv4 loopback address, the IPv6 one or both, so either
  // is accepted.
  EXPECT_TRUE(answer.find("127.0.0.1") != std::string::npos ||
              answer.find("::1") != std::string::npos)
      << answer;
}

// A loopback HTTP proxy that answers every request with 204 and keeps the request lines.
class AnsweringProxy {
 public:
  AnsweringProxy() {
    // Port 0 lets the system choose a free port, which port() reads back, so parallel test runs do
    // not collide.
    _server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
      // One signal may stand for several waiting connections, so the queue is emptied each time.
      while (QTcpSocket* socket = _server.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          // A request can arrive in pieces, so nothing is answered until the blank line that ends
          // its headers. The buffer belongs to the server and not to a socket, so requests must
          // come one after another.
          _buffer += socket->readAll();
          const auto end = _buffer.indexOf("\r\n\r\n");
          if (end < 0) return;
          requestLines.push_back(_buffer.left(_buffer.indexOf("\r\n")).toStdString());
          _buffer.clear();
          socket->write("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
          // Closes only after the pending answer has been written out.
          socket->disconnectFromHost();
        });
      }
    });
  }
  int port() const { return _server.serverPort(); }
  std::vector<std::string> requestLines;

 private:
  QTcpServer _server;
  QByteArray _buffer;
};

// The system's own curl through a loopback proxy, as the network test page runs it.
TEST(RealCurl, ChecksThroughTheMixedPort) {
  const DiagnosticPrograms programs = nativeDiagnosticPrograms();
  if (programs.curl.empty()) GTEST_SKIP() << "no curl on this system";
  // Declared before the runner that keeps a pointer to it, so it is destroyed after it.
  QtTimerService timers;
  QtProcessRunner processes(&timers);
  DefaultNetworkDiagnostics diagnostics(&processes, nullptr, programs);
  AnsweringProxy proxy;
  const std::string port = std::to_string(proxy.port());
  EXPECT_EQ(runTask(diagnostics.checkHttpViaProxy("probe.test/generate_204", proxy.port(), false)),
            "HTTP 204 via 127.0.0.1:" + port + "\nhttp://probe.test/generate_204");
  ASSERT_EQ(proxy.requestLines.size(), 1u);
  // A client sends the full URL in the request line only when it talks to a proxy, so this shows
  // that curl took that way. The host name never has to resolve.
  EXPECT_EQ(proxy.requestLines[0], "GET http://probe.test/generate_204 HTTP/1.1");
}

}  // namespace
}  // namespace halvyn
