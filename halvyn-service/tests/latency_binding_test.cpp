/*
 * Tests latency measurement at three levels: the helpers that normalise a target, encode an answer
 * and parse a number; the one-shot and serving entry points, called in process; and the built
 * service program, started with posix_spawn and read through pipes. The in-process runs take a
 * DirectLatencyEnvironment holding a fake ICMP system and a one-adapter interface list, so they
 * can expect exact figures. The spawned runs use the machine's real interfaces, so they check the
 * form of an answer or a lower bound on it, and the ones that need a measurement accept the error
 * for a machine without a direct interface.
 */
#include "latency_binding.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_icmp.h"
#include "support/service_test_support.h"

// POSIX leaves this declaration to the program. The spawned service gets its environment from it.
extern char** environ;

namespace halvyn::service {
namespace {

using test::FakeIcmpSystem;

TEST(LatencyTarget, NormalisesHostPortAndTimeout) {
  struct Case {
    std::string host;
    // Wider than a port, so that 65536 reaches the range check as it is and does not wrap to 0.
    std::int64_t port;
    std::int64_t timeoutMs;
    std::string expected;  // "host timeout", or the error
  };
  const std::vector<Case> cases = {
      {" https://node.example ", 443, 0, "node.example 3000"},
      {"http://Node.Example", 1, -5, "Node.Example 3000"},
      {"http://https://x", 1, 2500, "x 2500"},
      {"[::1]", 65535, 50, "[::1] 100"},
      {"node.example", 1, 60000, "node.example 10000"},
      {"node.example", 1, 100, "node.example 100"},
      {"", 1, 0, "host is required"},
      {" \t", 1, 0, "host is required"},
      {"node.example/ping", 1, 0, "host must not include a path"},
      {"HTTP://node.example", 1, 0, "host must not include a path"},
      {"node.example", 0, 0, "port must be between 1 and 65535"},
      {"node.example", 65536, 0, "port must be between 1 and 65535"},
  };
  for (const Case& c : cases) {
    // One string holds either outcome, so a case that throws unexpectedly shows its error text in
    // the failed comparison.
    std::string got;
    try {
      LatencyTarget target = normalizeLatencyTarget(c.host, c.port, c.timeoutMs);
      got = target.host + " " + std::to_string(target.timeout.count());
    } catch (const std::exception& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.expected) << "'" << c.host << "' " << c.port << " " << c.timeoutMs;
  }
}

TEST(LatencyResponse, WritesOneJsonLineWithOnlyTheMembersThatHaveValues) {
  EXPECT_EQ(encodeLatencyResponse({12}), "{\"latencyMs\":12}\n");
  EXPECT_EQ(encodeLatencyResponse({0, "dial <a> & <b>"}),
            "{\"latencyMs\":0,\"error\":\"dial \\u003ca\\u003e \\u0026 \\u003cb\\u003e\"}\n");
  LatencyResponse limited{
      0, "RATE_LIMITED", "RATE_LIMITED",
      "\xE6\xB5\x8B\xE9\x80\x9F\xE8\xBF\x87\xE4\xBA\x8E\xE9\xA2\x91\xE7\xB9\x81", 9500};
  EXPECT_EQ(encodeLatencyResponse(limited),
            "{\"latencyMs\":0,\"error\":\"RATE_LIMITED\",\"code\":\"RATE_LIMITED\",\"message\":"
            "\"\xE6\xB5\x8B\xE9\x80\x9F\xE8\xBF\x87\xE4\xBA\x8E\xE9\xA2\x91\xE7\xB9\x81\","
            "\"retryAfterMs\":9500}\n");
}

// The whole text has to be the number: a leading space, a fraction or a lone sign makes it
// invalid, while a leading plus is accepted. The lowest 64-bit value must parse too, though its
// magnitude does not fit a positive std::int64_t. Text beyond the range is refused, not clamped.
TEST(LatencyResponse, DecimalIntegers) {
  struct Case {
    std::string text;
    bool valid;
    std::int64_t value;
  };
  const std::vector<Case> cases = {
      {"300", true, 300},
      {"+300", true, 300},
      {"-5", true, -5},
      {"0", true, 0},
      {"", false, 0},
      {"-", false, 0},
      {"abc", false, 0},
      {"1.5", false, 0},
      {" 5", false, 0},
      {"99999999999999999999", false, 0},
      {"-9223372036854775808", true, INT64_MIN},
  };
  for (const Case& c : cases) {
    std::int64_t value = 0;
    EXPECT_EQ(parseDecimalInteger(c.text, value), c.valid) << c.text;
    // After a failed parse the value is not compared, so callers have no promise about what it
    // holds.
    if (c.valid) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

class OneEthernet : public InterfaceSource {
 public:
  std::vector<SystemInterface> list() override {
    SystemInterface item;
    // The tests pass this index to setRoutes as {2}, which makes this adapter the way to
    // 203.0.113.7. Change both together.
    item.index = 2;
    item.name = "Ethernet";
    item.hardwareAddress = {0, 1, 2, 3, 4, 5};
    item.up = true;
    item.addresses = {{192, 168, 1, 20}};
    return {item};
  }
};

TEST(LatencyCommandLine, PrintsOneAnswerOrExitsTwoOnBadArguments) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{"--icmp-latency", "203.0.113.7", "500"}, 0, "{\"latencyMs\":23}\n"},
      {{"--icmp-latency", "https://203.0.113.7", "+500"}, 0, "{\"latencyMs\":23}\n"},
      {{"--icmp-latency", "203.0.113.8", "500"},
       0,
       "{\"latencyMs\":0,\"error\":\"physical ICMP binding unavailable and default route is not "
       "the selected interface\"}\n"},
      {{"--icmp-latency"}, 2, ""},
      {{"--icmp-latency", "203.0.113.7"}, 2, ""},
      {{"--icmp-latency", "203.0.113.7", "500", "extra"}, 2, ""},
      {{"--icmp-latency", "203.0.113.7", "abc"}, 2, ""},
      {{"--icmp-latency", "203.0.113.7", "1.5"}, 2, ""},
      {{"--icmp-latency", " ", "500"}, 2, ""},
      {{"--icmp-latency", "203.0.113.7/x", "500"}, 2, ""},
      // The node's port, for a TCP connect where the system cannot echo.
      {{"--icmp-latency", "203.0.113.7", "500", "443"}, 0, "{\"latencyMs\":23}\n"},
      {{"--icmp-latency", "127.0.0.1", "500", "30001"},
       0,
       "{\"latencyMs\":4,\"via\":\"tcp-connect\"}\n"},
      {{"--icmp-latency", "127.0.0.1", "500", "0"}, 2, ""},
      {{"--icmp-latency", "127.0.0.1", "500", "65536"}, 2, ""},
      {{"--icmp-latency", "127.0.0.1", "500", "443", "extra"}, 2, ""},
      // Without it, no connect is made.
      {{"--icmp-latency", "127.0.0.1", "500"},
       0,
       "{\"latencyMs\":0,\"error\":\"TCP connect requires the node's port\"}\n"},
  };
  for (const Case& c : cases) {
    // A new fake for each case keeps routes and recorded calls from carrying over to the next.
    auto icmp = std::make_shared<FakeIcmpSystem>();
    icmp->setRoutes({203, 0, 113, 7}, {2});
    icmp->setEcho({203, 0, 113, 7}, FakeIcmpSystem::Echo{true, "", 0, 23});
    // Marks the loopback address as the machine's own, which sends its cases to the connect
    // instead of the echo.
    icmp->localTargets.insert({127, 0, 0, 1});
    icmp->connectAnswer = FakeIcmpSystem::Connect{true, "", 4};
    DirectLatencyEnvironment environment;
    environment.interfaces = std::make_shared<OneEthernet>();
    environment.icmp = icmp;
    std::ostringstream out;
    EXPECT_EQ(runLatencyCLI(c.args, environment, out), c.exitCode)
        << testing::PrintToString(c.args);
    EXPECT_EQ(out.str(), c.output) << testing::PrintToString(c.args);
  }
}

TEST(LatencyCommandLine, ZeroTimeLimitMeasuresWithThreeSeconds) {
  auto icmp = std::make_shared<FakeIcmpSystem>();
  icmp->setRoutes({203, 0, 113, 7}, {2});
  icmp->setEcho({203, 0, 113, 7}, FakeIcmpSystem::Echo{true, "", 0, 8});
  DirectLatencyEnvironment environment;
  environment.interfaces = std::make_shared<OneEthernet>();
  environment.icmp = icmp;
  std::ostringstream out;
  EXPECT_EQ(runLatencyCLI({"--icmp-latency", "203.0.113.7", "0"}, environment, out), 0);
  EXPECT_EQ(out.str(), "{\"latencyMs\":8}\n");
  // The echo may get a little less than the full 3000 ms, as time spent before it can count
  // against the limit. The lower bound leaves room for that and still tells the default apart from
  // a limit raised to the 100 ms minimum.
  EXPECT_GT(icmp->lastTimeoutMs.load(), 2000u);
  EXPECT_LE(icmp->lastTimeoutMs.load(), 3000u);
}

TEST(LatencyServing, AnswersEachRequestLineWithItsIdUntilTheInputEnds) {
  auto icmp = std::make_shared<FakeIcmpSystem>();
  icmp->setRoutes({203, 0, 113, 7}, {2});
  icmp->setEcho({203, 0, 113, 7}, FakeIcmpSystem::Echo{true, "", 0, 23});
  icmp->localTargets.insert({127, 0, 0, 1});
  icmp->connectAnswer = FakeIcmpSystem::Connect{true, "", 4};
  DirectLatencyEnvironment environment;
  environment.interfaces = std::make_shared<OneEthernet>();
  environment.icmp = icmp;
  // Ten lines go in and ten answers must come out, so a bad line neither ends the run nor goes
  // unanswered. The padding alone is kServeLineLimit long, which puts request 6 over the limit
  // whatever its value. The line of digits is twice the limit: a reader that cut it up and took
  // the rest as further lines would give too many answers.
  std::istringstream in(std::string("1 203.0.113.7 500\n"
                                    "2 127.0.0.1 500 30001\r\n"
                                    "\n"
                                    "3 127.0.0.1 abc\n"
                                    "x 127.0.0.1 500 30001\n"
                                    "4 203.0.113.7/x 500\n"
                                    "5 127.0.0.1 500\n") +
                        "6 203.0.113.7 500" + std::string(kServeLineLimit, ' ') + "\n" +
                        std::string(2 * kServeLineLimit, '7') + "\n" + "7 203.0.113.7 500");
  std::ostringstream out;
  // The output is read straight after this call, so it may return only once the last measurement
  // has been written. Bad requests do not change its result of 0.
  EXPECT_EQ(runLatencyServe(in, environment, out), 0);
  // Answers come as measurements end; each names its request.
  std::vector<std::string> lines;
  std::istringstream written(out.str());
  for (std::string line; std::getline(written, line);) lines.push_back(line);
  // Digits sort before "{", so the answers without an ID come last. The IDs have one digit each,
  // which makes text order the same as number order.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "1 {\"latencyMs\":23}",
                       "2 {\"latencyMs\":4,\"via\":\"tcp-connect\"}",
                       "3 {\"latencyMs\":0,\"error\":\"bad request\"}",
                       "4 {\"latencyMs\":0,\"error\":\"bad request\"}",
                       "5 {\"latencyMs\":0,\"error\":\"TCP connect requires the node's port\"}",
                       // Longer than a line may be, though it would read as a request.
                       "6 {\"latencyMs\":0,\"error\":\"bad request\"}",
                       // The last line needs no line end.
                       "7 {\"latencyMs\":23}",
                       // Lines without an ID (the empty one, "x ...", the long one) are answered
                       // without one.
                       "{\"latencyMs\":0,\"error\":\"bad request\"}",
                       "{\"latencyMs\":0,\"error\":\"bad request\"}",
                       "{\"latencyMs\":0,\"error\":\"bad request\"}",
                   }));
}

// Echoes that wait until the test lets them go, counting how many wait at once.
class HeldEchoes : public FakeIcmpSystem {
 public:
  SystemEchoResult sendEcho(const Ipv4Bytes& source, const Ipv4Bytes& target,
                            std::string_view payload, std::uint32_t timeoutMs) override {
    {
      // The lock covers only the counting and the wait. It is given up before the base class
      // answers, so released echoes do not queue behind one another.
      std::unique_lock lock(_held);
      ++waiting;
      most = std::max(most, waiting);
      // The flag stays set after the release, so requests let in later pass straight through.
      // Waiting for the notification alone would leave them stuck, as it is sent only once.
      _release.wait(lock, [this] { return released; });
      --waiting;
    }
    return FakeIcmpSystem::sendEcho(source, target, payload, timeoutMs);
  }
  int waitingNow() {
    std::lock_guard lock(_held);
    return waiting;
  }
  void release() {
    {
      // Setting the flag under the mutex keeps a waiter from testing it, missing the notification
      // and then sleeping for good.
      std::lock_guard lock(_held);
      released = true;
    }
    _release.notify_all();
  }
  int waiting = 0;
  int most = 0;
  bool released = false;

 private:
  std::mutex _held;
  std::condition_variable _release;
};

TEST(LatencyServing, HoldsAtMostItsLimitOfRequestsUnderWay) {
  auto icmp = std::make_shared<HeldEchoes>();
  icmp->setRoutes({203, 0, 113, 7}, {2});
  icmp->setEcho({203, 0, 113, 7}, FakeIcmpSystem::Echo{true, "", 0, 23});
  DirectLatencyEnvironment environment;
  environment.interfaces = std::make_shared<OneEthernet>();
  environment.icmp = icmp;
  // More than twice the limit, so places must be freed and filled again before the input is used
  // up. With a limit of 4, for example, this would be 16 requests.
  constexpr int kRequests = static_cast<int>(kServeRequestsAtOnce) * 2 + 8;
  std::string requests;
  // The long time limit leaves held requests plenty of room for the wait and the pause below.
  for (int i = 1; i <= kRequests; ++i) requests += std::to_string(i) + " 203.0.113.7 9000\n";
  std::istringstream in(requests);
  std::ostringstream out;
  // Serving blocks until its input is done, so it needs its own thread while this one watches the
  // echoes. The lambda uses the streams and the environment by reference, and the join keeps them
  // alive long enough.
  std::thread serving([&] { runLatencyServe(in, environment, out); });
  bool full =
      test::waitUntil([&] { return icmp->waitingNow() >= static_cast<int>(kServeRequestsAtOnce); });
  // Room for any request past the limit to arrive, were it let in.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Release and join come before the assertion on purpose. A failed ASSERT returns from the test
  // at once, and destroying a thread that is still joinable would end the whole test program.
  icmp->release();
  serving.join();
  ASSERT_TRUE(full);
  // Equality checks both sides: the limit is reached and not passed. After the join no echo is
  // running, so the field can be read without the lock.
  EXPECT_EQ(icmp->most, static_cast<int>(kServeRequestsAtOnce));
  std::istringstream written(out.str());
  int answered = 0;
  for (std::string line; std::getline(written, line);) {
    EXPECT_NE(line.find("{\"latencyMs\":23}"), std::string::npos) << line;
    ++answered;
  }
  EXPECT_EQ(answered, kRequests);
}

struct ProgramRun {
  // Stays -1 for a program that did not exit by itself, for example one ended by a signal.
  int exitCode = -1;
  std::string output;
};

// Runs the service program with these arguments, collects its standard output to the end and then
// takes its exit code. The checks are EXPECT because ASSERT cannot be used in a function that
// returns a value.
ProgramRun runProgram(const std::vector<std::string>& args) {
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the program. The copy that adddup2 puts on standard
  // output does not carry the flag, so that one stays open.
  EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  std::vector<std::string> text = {HALVYN_SERVICE_PROGRAM};
  text.insert(text.end(), args.begin(), args.end());
  // These pointers lead into the strings of text, so text must not change from here until the
  // spawn. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (std::string& arg : text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  // This process has closed its own writing end by now; otherwise the read below would never see
  // the end of the output. Reading comes before waitpid because a program that fills the pipe
  // would block, and waiting for it first would hang both.
  ProgramRun run;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, n);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(LatencyCommandLine, ServiceProgramRunsTheOneShotMode) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  };
  const std::vector<Case> bad = {
      {{"--icmp-latency"}, 2},
      {{"--icmp-latency", "127.0.0.1", "abc"}, 2},
      {{"--icmp-latency", "127.0.0.1", "200", "x"}, 2},
  };
  for (const Case& c : bad) {
    ProgramRun run = runProgram(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << testing::PrintToString(c.args);
    EXPECT_EQ(run.output, "") << testing::PrintToString(c.args);
  }

  // Whatever this machine's interfaces give, the answer is one JSON object on one line.
  ProgramRun run = runProgram({"--icmp-latency", "127.0.0.1", "200"});
  EXPECT_EQ(run.exitCode, 0);
  ASSERT_FALSE(run.output.empty());
  // The first line end is also the last character, which proves exactly one line and a closing
  // line end.
  EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << run.output;
  nlohmann::json answer = nlohmann::json::parse(run.output);
  ASSERT_TRUE(answer.is_object()) << run.output;
  EXPECT_TRUE(answer.contains("latencyMs")) << run.output;
  // A latency of 0 stands for no measurement, so it must come with a reason.
  if (answer["latencyMs"] == 0) {
    EXPECT_TRUE(answer.contains("error")) << run.output;
  }
}

// A node on this machine is measured by a connect to its port, with or without ICMP rights.
TEST(LatencyCommandLine, ServiceProgramMeasuresALocalNodeByItsPort) {
  asio::io_context context;
  // Port 0 lets the system choose a free one. Nothing accepts or runs the context: the system
  // completes connects to a listening socket by itself, and that is all the measurement needs.
  asio::ip::tcp::acceptor node(context, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(node.local_endpoint().port());
  ProgramRun run = runProgram({"--icmp-latency", "127.0.0.1", "3000", port});
  EXPECT_EQ(run.exitCode, 0);
  nlohmann::json answer = nlohmann::json::parse(run.output, nullptr, false);
  if (answer.value("error", "") == "no direct IPv4 interface found") {
    GTEST_SKIP() << "this machine has no physical interface";
  }
  // A loopback connect can take less than a millisecond, yet must be reported as at least 1, since
  // 0 goes with an error.
  EXPECT_GE(answer.value("latencyMs", 0), 1) << run.output;
  EXPECT_EQ(answer.value("via", ""), "tcp-connect") << run.output;
}

// One process measures a whole run: requests go in on its standard input, answers come out on its
// standard output, and it ends when the input does.
TEST(LatencyServing, ServiceProgramServesARunInOneProcess) {
  asio::io_context context;
  asio::ip::tcp::acceptor node(context, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(node.local_endpoint().port());
  int input[2];
  int output[2];
  // Close-on-exec is essential here: a program that inherited the writing end of its own input
  // would never see that input end, and the test would hang.
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  std::vector<std::string> text = {HALVYN_SERVICE_PROGRAM, "--icmp-latency-serve"};
  std::vector<char*> argv;
  for (std::string& arg : text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  std::string requests;
  for (int id = 1; id <= 20; ++id)
    requests += std::to_string(id) + " 127.0.0.1 3000 " + port + "\n";
  // All requests are written before any answer is read. That works because 20 lines of at most 24
  // bytes, 480 in all, fit in a pipe; a much larger batch could leave both sides blocked on full
  // pipes.
  ASSERT_EQ(::write(input[1], requests.data(), requests.size()),
            static_cast<ssize_t>(requests.size()));
  ::close(input[1]);
  // Closing the input above is what lets the program finish, and so what ends the reading loop
  // below.
  std::string answers;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(output[0], buffer, sizeof buffer)) > 0) answers.append(buffer, n);
  ::close(output[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // A set, so an answer given twice cannot hide a missing one: 20 lines with one ID repeated would
  // leave 19.
  std::set<int> ids;
  std::istringstream lines(answers);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    ids.insert(std::stoi(line.substr(0, space)));
    nlohmann::json answer = nlohmann::json::parse(line.substr(space + 1), nullptr, false);
    ASSERT_TRUE(answer.is_object()) << line;
    // The ID is already counted, so a machine without an interface still has to answer every
    // request.
    if (answer.value("error", "") == "no direct IPv4 interface found") continue;
    EXPECT_GE(answer.value("latencyMs", 0), 1) << line;
  }
  EXPECT_EQ(ids.size(), 20u) << answers;
}

// The trusted roots are only for the resolvers, which an address never asks: a one-shot run for
// one loads none of them. Here the roots file is a pipe that nobody writes to, so a run that
// opened it would wait there; each time one does, the test opens the other end (letting the run
// go on) and counts it.
TEST(LatencyCommandLine, AnAddressIsMeasuredWithoutLoadingTheTrustedRoots) {
  test::TempDirectory folder;
  const std::string roots = folder.file("roots.pem");
  // Opening a FIFO for reading blocks until some process opens it for writing, which is how a load
  // of the roots shows itself.
  ASSERT_EQ(::mkfifo(roots.c_str(), 0600), 0);
  asio::io_context context;
  asio::ip::tcp::acceptor node(context, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(node.local_endpoint().port());

  std::vector<std::string> environment;
  // The variable goes into a copy given only to the spawned program, so this process and the other
  // tests keep their environment. OpenSSL takes its default roots file from SSL_CERT_FILE.
  for (char** item = environ; *item != nullptr; ++item) environment.emplace_back(*item);
  environment.push_back("SSL_CERT_FILE=" + roots);
  // Pointers are taken only after the last string is added, because growing the vector can move
  // the strings.
  std::vector<char*> envp;
  for (std::string& item : environment) envp.push_back(item.data());
  envp.push_back(nullptr);
  std::vector<std::string> text = {HALVYN_SERVICE_PROGRAM, "--icmp-latency", "127.0.0.1", "3000",
                                   port};
  std::vector<char*> argv;
  for (std::string& arg : text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);

  int rootsOpened = 0;
  std::string output;
  while (true) {
    pollfd reading{pipeFds[0], POLLIN, 0};
    // The short limit makes the loop take turns between the output and the FIFO; a blocking read
    // would never get to free a run stuck on the roots. When the program closes its output, poll
    // also reports the pipe as ready, and the read of 0 bytes ends the loop.
    if (::poll(&reading, 1, 5) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
      if (n == 0) break;
      if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
    }
    // Opening the writing end succeeds only while the run has the file open for reading.
    const int writer = ::open(roots.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // With O_NONBLOCK and no reader, the open fails at once instead of waiting, so a negative
    // result is the normal one here. Closing the writer gives a waiting run an empty file, and it
    // can go on to its end.
    if (writer >= 0) {
      ++rootsOpened;
      ::close(writer);
    }
  }
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);

  // The exit code and answer are checked as well, so a run that stopped early without touching the
  // roots does not pass.
  EXPECT_EQ(rootsOpened, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  nlohmann::json answer = nlohmann::json::parse(output, nullptr, false);
  if (answer.value("error", "") != "no direct IPv4 interface found") {
    EXPECT_GE(answer.value("latencyMs", 0), 1) << output;
  }
}

}  // namespace
}  // namespace halvyn::service
