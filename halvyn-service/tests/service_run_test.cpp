// HALVYNService as a program: started from the test-bin folder beside the fake core, driven over
// loopback HTTP, ended in each of the ways the service can end.

#include "service_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller_front.h"
#include "core_command.h"
#include "support/http_client.h"
#include "support/service_fixture.h"
#include "support/service_process.h"
#include "support/service_test_support.h"

// POSIX leaves this declaration to the program; startSleeper hands it to posix_spawn so that the
// child inherits the test's environment.
extern char** environ;

namespace halvyn::service {
namespace {

using test::fileExists;
using test::HttpAnswer;
using test::ServiceFixture;
using test::ServiceProcess;
using test::waitUntil;
using Json = nlohmann::json;

// The configuration option comes first and the extras follow, so an extra is never the first
// argument. The UnknownCoreOption case depends on that order.
std::vector<std::string> wrapperArgs(const ServiceFixture& fixture,
                                     std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-f", fixture.configPath()};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Yields 0 when the fake core has left no record or one without a pid, which is the case if it
// never started. Tests read it while the core is up and keep it to check later that the process
// has gone.
long corePid(const ServiceFixture& fixture) {
  Json record = fixture.coreRecord();
  return record.is_object() && record.contains("pid") ? record["pid"].get<long>() : 0;
}

// A stand-in parent that lives until it is killed.
pid_t startSleeper() {
  // The strings own the characters that argv points to, so they must stay alive until posix_spawn
  // returns. The argument array ends with a null pointer, as the call requires. The caller has to
  // kill and reap the child.
  std::vector<std::string> text = {"/bin/sleep", "600"};
  std::vector<char*> argv = {text[0].data(), text[1].data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// Builds balanced arrays, so deep(2) is "[[]]" and the result is 2 * depth bytes long. The text is
// valid JSON, which leaves its depth as the one reason to refuse it; deep(65) is just past the 64
// levels named in the answers.
std::string deep(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The table also fixes the order of checks: a wrong method gets 405 even without a bearer, the
// secret is checked before the body is parsed, and the scheme word must be spelled "Bearer" on the
// front's own paths.
TEST(ServiceFront, AnswersItsOwnPathsAndPassesTheRestToTheCore) {
  ServiceFixture fixture;
  ServiceProcess service(wrapperArgs(fixture));
  ASSERT_TRUE(fixture.waitUntilReady()) << service.standardError();
  const std::string bearer = fixture.bearer();
  struct Case {
    std::string method;
    std::string target;
    std::string authorization;
    std::string body;
    int status;
    std::string answer;  // exact body, or "*" for any
  };
  const std::vector<Case> cases = {
      {"GET", "/latency/test", "", "", 405, "method not allowed\n"},
      {"POST", "/latency/test", "", "{}", 401, "unauthorized\n"},
      {"POST", "/latency/test", "bearer " + fixture.secret(), "{}", 401, "unauthorized\n"},
      {"POST", "/latency/test", bearer, R"({"host":"node.example/x","port":443})", 400,
       "{\"latencyMs\":0,\"error\":\"host must not include a path\"}\n"},
      {"POST", "/latency/test", bearer, R"({"host":"node.example","port":0})", 400,
       "{\"latencyMs\":0,\"error\":\"port must be between 1 and 65535\"}\n"},
      {"GET", "/runtime/shutdown", bearer, "", 405, "method not allowed\n"},
      {"POST", "/runtime/shutdown", "Bearer wrong", "", 401, "unauthorized\n"},
      {"PUT", "/configs", "", R"({"path":""})", 401, "unauthorized\n"},
      {"PUT", "/configs", bearer, "not json", 400, "invalid config reload request\n"},
      {"PUT", "/configs", bearer, R"({"path":"/no/such/file.yaml"})", 400,
       "config reload file is unavailable\n"},
      // Nesting past the shared limit, and as deep as the body limit lets a request be.
      {"PUT", "/configs", bearer, R"({"path":"/no/such/file.yaml","x":)" + deep(65) + "}", 400,
       "invalid config reload request\n"},
      {"PUT", "/configs", bearer, deep(30000), 400, "invalid config reload request\n"},
      {"POST", "/latency/test", bearer,
       R"({"host":"node.example","port":443,"x":)" + deep(65) + "}", 400,
       "{\"latencyMs\":0,\"error\":\"JSON nests deeper than 64 levels\"}\n"},
      {"POST", "/latency/test", bearer, deep(30000), 400,
       "{\"latencyMs\":0,\"error\":\"JSON nests deeper than 64 levels\"}\n"},
      // Passed through: the core checks the same secret itself.
      {"GET", "/configs", "", "", 401, "*"},
      {"GET", "/configs", bearer, "", 200, "*"},
      {"GET", "/version?x=1", bearer, "", 200, "*"},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = test::httpCall(fixture.port(), c.method, c.target, c.authorization, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target << " " << answer.error;
    // A "*" stands for a body made by the core, whose wording is not the front's to promise.
    if (c.answer != "*") {
      EXPECT_EQ(answer.body, c.answer) << c.method << " " << c.target;
    }
  }

  // The fake core's record is read after all calls are done, so it shows which of them were let
  // through.
  Json requests = fixture.coreRecord()["requests"];
  std::vector<std::string> seen;
  for (const Json& request : requests) {
    seen.push_back(request["method"].get<std::string>() + " " + request["path"].get<std::string>());
  }
  // Only the passed-through requests reached the core (besides the readiness polls).
  for (std::string own : {"GET /latency/test", "POST /runtime/shutdown", "PUT /configs"}) {
    EXPECT_EQ(std::count(seen.begin(), seen.end(), own), 0) << own;
  }
  // "/version?x=1" is recorded by its path without the query. A count of exactly one also means
  // that readiness polling does not show up under this entry.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET /version"), 1);
}

// The limit is keyed by host and port, with the host compared without regard to letter case:
// "Node.Example" uses up the turn of "node.example" on 443, while 8443 is a separate target.
TEST(ServiceFront, LatencyTestsAreRateLimitedPerTarget) {
  ServiceFixture fixture;
  ServiceProcess service(wrapperArgs(fixture));
  ASSERT_TRUE(fixture.waitUntilReady()) << service.standardError();
  // The short timeout bounds a measurement that cannot succeed, since .example is a reserved
  // domain.
  auto test = [&](const std::string& host, int port) {
    return fixture.call("POST", "/latency/test",
                        Json{{"host", host}, {"port", port}, {"timeoutMs", 100}}.dump());
  };
  HttpAnswer first = test("Node.Example", 443);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.headers["Content-Type"], "application/json; charset=utf-8");
  Json measured = Json::parse(first.body);
  // Checks that the field exists and not its value, because the outcome of the measurement depends
  // on the network and is still reported with status 200.
  EXPECT_TRUE(measured.contains("latencyMs")) << first.body;

  HttpAnswer again = test("node.example", 443);
  EXPECT_EQ(again.status, 429);
  Json limited = Json::parse(again.body);
  EXPECT_EQ(limited["code"], "RATE_LIMITED");
  // The wait must be above zero, or a client would retry at once, and no longer than ten seconds.
  EXPECT_GT(limited["retryAfterMs"].get<int>(), 0);
  EXPECT_LE(limited["retryAfterMs"].get<int>(), 10000);

  EXPECT_EQ(test("node.example", 8443).status, 200);
}

TEST(ServiceFront, ReloadReachesTheCoreAsAPrivateCopy) {
  ServiceFixture fixture;
  ServiceProcess service(wrapperArgs(fixture));
  ASSERT_TRUE(fixture.waitUntilReady()) << service.standardError();
  std::string internal = fixture.coreRecord()["controller"].get<std::string>();
  // The core listens on an address of its own, different from the front's port. Later checks
  // compare against this value to see that a reload has not moved it.
  EXPECT_NE(internal, "127.0.0.1:" + std::to_string(fixture.port()));

  // The candidate names another controller address but the right secret, so a changed address in
  // the core's record could come only from the file being passed on unrewritten.
  std::string candidate = fixture.stateDirectory() + "/halvynservice.yaml.candidate";
  test::writeText(candidate, "mode: global\nexternal-controller: 127.0.0.1:19090\nsecret: " +
                                 fixture.secret() + "\n");
  HttpAnswer reloaded =
      fixture.call("PUT", "/configs?force=true", Json{{"path", " " + candidate + " "}}.dump());
  EXPECT_EQ(reloaded.status, 204) << reloaded.body;
  Json reload = fixture.coreRecord()["reloads"].back();
  std::string copy = reload["path"].get<std::string>();
  // The copy is placed in the state folder under the service's own naming pattern, the same
  // pattern by which leftovers are found and removed at start.
  EXPECT_EQ(std::filesystem::path(copy).parent_path(), fixture.stateDirectory());
  EXPECT_TRUE(isCoreConfigName(std::filesystem::path(copy).filename().string())) << copy;
  EXPECT_EQ(reload["controller"], internal);  // the core stays on its private port
  EXPECT_EQ(reload["secretKept"], true);
  // The query string has to survive the rewriting of the body, or a forced reload would turn into
  // an ordinary one.
  EXPECT_EQ(reload["force"], true);
  EXPECT_FALSE(fileExists(copy));  // removed once the core had answered

  // Without a path the request goes to the core as received; the core reloads its own file.
  EXPECT_EQ(fixture.call("PUT", "/configs", R"({"extra":1})").status, 204);
  // The body is compared as text, so parsing and writing it out again would show up as a
  // difference if the layout changed.
  EXPECT_EQ(fixture.coreRecord()["requests"].back()["body"], R"({"extra":1})");
  fixture.call("PUT", "/configs", R"({"path":"  ","extra":2})");
  // A path of blanks counts as no path, and the body still goes on unchanged, blanks included.
  EXPECT_EQ(fixture.coreRecord()["requests"].back()["body"], R"({"path":"  ","extra":2})");
}

// The core's most recent reload, or null.
Json lastReload(const ServiceFixture& fixture) {
  Json reloads = fixture.coreRecord()["reloads"];
  return reloads.is_array() && !reloads.empty() ? reloads.back() : Json();
}

// If the front knew only the literal "/configs", another spelling would be passed through as an
// ordinary request, and the core would load the file with its open address and different secret.
TEST(ServiceFront, EverySpellingOfTheReloadPathIsRewritten) {
  ServiceFixture fixture;
  ServiceProcess service(wrapperArgs(fixture));
  ASSERT_TRUE(fixture.waitUntilReady()) << service.standardError();
  std::string internal = fixture.coreRecord()["controller"].get<std::string>();
  // A file that would open the core's controller to everyone.
  std::string open = fixture.file("open.yaml");
  test::writeText(open, "external-controller: 0.0.0.0:9\nsecret: other\n");
  // The list covers doubled and trailing slashes, dot segments, an encoded letter ("%63" is "c"),
  // encoded slashes, a query and the absolute form with scheme and host.
  const std::vector<std::string> targets = {
      "/configs",
      "//configs",
      "/configs/",
      "/%63onfigs",
      "/configs//",
      "/./configs",
      "/x/../configs",
      "/configs%2F",
      "/%2Fconfigs",
      "/configs?force=1",
      "http://127.0.0.1/configs",
  };
  for (const std::string& target : targets) {
    HttpAnswer answer = fixture.call("PUT", target, Json{{"path", open}}.dump());
    EXPECT_EQ(answer.status, 204) << target << " " << answer.body;
    Json reload = lastReload(fixture);
    // Stops the test if no reload was recorded, since the lookups that follow need an object and
    // not null.
    ASSERT_TRUE(reload.is_object()) << target;
    EXPECT_EQ(reload["controller"], internal) << target;
    EXPECT_EQ(reload["secretKept"], true) << target;
    // The name shows that the core was given the service's rewritten copy and not open.yaml
    // itself.
    EXPECT_TRUE(isCoreConfigName(
        std::filesystem::path(reload["path"].get<std::string>()).filename().string()))
        << target << " " << reload;
  }
  // A target that names no path is refused, not passed on.
  EXPECT_EQ(fixture.call("PUT", "*", Json{{"path", open}}.dump()).status, 400);
}

// A reload may change the configuration but not the two values the front relies on to reach the
// core: its private address and the shared secret. Each case leaves out or alters the secret and
// names an address open to everyone.
TEST(ServiceFront, ReloadedConfigurationsKeepTheRunningSecretAndAddress) {
  ServiceFixture fixture;
  ServiceProcess service(wrapperArgs(fixture));
  ASSERT_TRUE(fixture.waitUntilReady()) << service.standardError();
  std::string internal = fixture.coreRecord()["controller"].get<std::string>();
  struct Case {
    std::string name;
    Json body;
  };
  std::string noSecret = fixture.file("no-secret.yaml");
  test::writeText(noSecret, "mode: global\nexternal-controller: 0.0.0.0:9\n");
  std::string otherSecret = fixture.file("other-secret.yaml");
  test::writeText(otherSecret, "secret: ''\nexternal-controller: 0.0.0.0:9\n");
  // The inner braces make a JSON object, since nlohmann reads a list of pairs that start with a
  // string as keys and values: {{"path", x}} becomes {"path": x}.
  const std::vector<Case> cases = {
      {"FileWithoutSecret", {{"path", noSecret}}},
      {"FileWithAnotherSecret", {{"path", otherSecret}}},
      // A document sent inline is rewritten as a file is.
      {"InlineDocument", {{"payload", "mode: global\nexternal-controller: 0.0.0.0:9\n"}}},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = fixture.call("PUT", "/configs", c.body.dump());
    EXPECT_EQ(answer.status, 204) << c.name << " " << answer.body;
    Json reload = lastReload(fixture);
    EXPECT_EQ(reload["controller"], internal) << c.name;
    EXPECT_EQ(reload["secretKept"], true) << c.name;
  }
  // Authorisation still holds after the reloads: the core wants the same bearer.
  EXPECT_EQ(test::httpCall(fixture.port(), "GET", "/configs").status, 401);
  EXPECT_EQ(fixture.call("GET", "/configs").status, 200);
}

TEST(ServiceFront, ReloadNamesOnlyRegularFilesOfBoundedSize) {
  ServiceFixture fixture;
  ServiceProcess service(wrapperArgs(fixture));
  ASSERT_TRUE(fixture.waitUntilReady()) << service.standardError();
  // Taken before the refusals so that the final comparison shows that none of them reached the
  // core as a reload.
  std::size_t reloads = fixture.coreRecord()["reloads"].size();
  std::string pipe = fixture.file("pipe.yaml");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::string large = fixture.file("large.yaml");
  test::writeText(large, "# large\n");
  // Sets the length to one byte over the limit without writing the content, which keeps the test
  // quick however large the limit is.
  std::filesystem::resize_file(large, kReloadFileLimit + 1);
  // A pipe nobody writes to must not hold the front: the other connections go on meanwhile.
  auto piped = std::async(std::launch::async, [&] {
    return fixture.call("PUT", "/configs", Json{{"path", pipe}}.dump());
  });
  // Sent while the pipe request may still be pending. Opening a pipe for reading normally waits
  // for a writer, so a front that did this on its only thread would hang here.
  EXPECT_EQ(fixture.call("GET", "/version").status, 200);
  // A folder can be opened but is not a regular file, and the large file is regular but too long.
  // Both get the same answer, which does not tell the caller which rule it broke.
  for (const std::string& file : {fixture.stateDirectory(), large}) {
    HttpAnswer answer = fixture.call("PUT", "/configs", Json{{"path", file}}.dump());
    EXPECT_EQ(answer.status, 400) << file;
    EXPECT_EQ(answer.body, "config reload file is unavailable\n") << file;
  }
  HttpAnswer pipeAnswer = piped.get();
  EXPECT_EQ(pipeAnswer.status, 400) << pipeAnswer.error;
  EXPECT_EQ(pipeAnswer.body, "config reload file is unavailable\n");
  EXPECT_EQ(fixture.coreRecord()["reloads"].size(), reloads);
}

// The point is that a client sending too much gets a readable status and not a reset connection.
// Both places that can answer are covered: PATCH is forwarded to the core, while PUT stops at the
// front's reload handler.
TEST(ServiceFront, BodiesOverTheLimitAreAnsweredNotDropped) {
  ServiceFixture fixture;
  ServiceProcess service(wrapperArgs(fixture));
  ASSERT_TRUE(fixture.waitUntilReady()) << service.standardError();
  const std::string bearer = fixture.bearer();
  // Sent whole: answered by the core, or by the front's own handler.
  HttpAnswer forwarded =
      test::httpCall(fixture.port(), "PATCH", "/configs", bearer, std::string(2 << 20, ' '));
  EXPECT_EQ(forwarded.status, 400) << forwarded.error;
  EXPECT_EQ(forwarded.body, "{\"message\":\"Body invalid\"}\n");
  HttpAnswer reload =
      test::httpCall(fixture.port(), "PUT", "/configs", bearer, std::string(2 << 20, ' '));
  EXPECT_EQ(reload.status, 400) << reload.error;
  EXPECT_EQ(reload.body, "invalid config reload request\n");
  EXPECT_EQ(test::httpCall(fixture.port(), "PATCH", "/configs", "", "{}").status, 401);

  // Announced larger than the caller may send: refused before a byte of the body is read.
  // Without the secret nothing is read past the header.
  struct Case {
    std::string name;
    std::string authorization;
    std::uint64_t size;
    std::string statusLine;
  };
  // The two sizes are each one byte over a different limit: the forwarding limit applies to a
  // caller with the secret, the front's own limit to one without it.
  const std::vector<Case> cases = {
      {"Authorised", "Authorization: " + bearer + "\r\n", kForwardBodyLimit + 1, "HTTP/1.1 413 "},
      {"Unauthorised", "", kFrontBodyLimit + 1, "HTTP/1.1 401 "},
  };
  for (const Case& c : cases) {
    // Only the header is sent. An answer therefore proves that the decision rests on
    // Content-Length, as a front waiting for the body would send nothing.
    test::RawExchange exchange = test::rawExchange(
        fixture.port(), "PATCH /configs HTTP/1.1\r\n" + c.authorization +
                            "Content-Length: " + std::to_string(c.size) + "\r\n\r\n");
    // A search for the last match that may start no later than position 0 returns 0 only if the
    // text begins with the status line.
    EXPECT_EQ(exchange.received.rfind(c.statusLine, 0), 0u) << c.name << exchange.received;
    EXPECT_TRUE(exchange.closed) << c.name;
  }
  // Closing the refused connections must not affect the listener or other clients.
  EXPECT_EQ(fixture.call("GET", "/version").status, 200);
}

// Several requests are written back to back on one connection, so the number of status lines
// received tells whether the front went on reading after its first answer. The status line must
// also repeat the request's HTTP version.
TEST(ServiceFront, OwnAnswersKeepTheConnectionOnlyAsTheRequestAsks) {
  ServiceFixture fixture;
  ServiceProcess service(wrapperArgs(fixture));
  ASSERT_TRUE(fixture.waitUntilReady()) << service.standardError();
  struct Case {
    std::string name;
    std::string request;
    std::size_t answers;  // status lines before the front closed the connection
    std::string firstStatusLine;
  };
  const std::string get = "GET /runtime/shutdown ";
  const std::string post = "POST /latency/test ";
  const std::string bearer = "Authorization: " + fixture.bearer() + "\r\n";
  // In OldVersionKeepAlive the first request asks to keep the connection and the second does not;
  // HTTP/1.0 closes by default, so exactly two answers arrive. In the Unauthorised cases the
  // second request carries the secret and would be answered if the connection were still read.
  const std::vector<Case> cases = {
      {"Close", get + "HTTP/1.1\r\n" + bearer + "Connection: close\r\n\r\n", 1, "HTTP/1.1 405"},
      {"OldVersion", get + "HTTP/1.0\r\n" + bearer + "\r\n", 1, "HTTP/1.0 405"},
      {"OldVersionKeepAlive",
       get + "HTTP/1.0\r\n" + bearer + "Connection: keep-alive\r\n\r\n" + post + "HTTP/1.0\r\n" +
           bearer + "Content-Length: 0\r\n\r\n",
       2, "HTTP/1.0 405"},
      // Without the secret a connection ends with its first answer, whatever it asked.
      {"UnauthorisedKeepAlive", get + "HTTP/1.1\r\n\r\n" + get + "HTTP/1.1\r\n" + bearer + "\r\n",
       1, "HTTP/1.1 405"},
      {"UnauthorisedOwnPath",
       post + "HTTP/1.1\r\nContent-Length: 0\r\n\r\n" + get + "HTTP/1.1\r\n" + bearer + "\r\n", 1,
       "HTTP/1.1 401"},
      {"UnauthorisedForCore",
       "GET /version HTTP/1.1\r\n\r\nGET /version HTTP/1.1\r\n" + bearer + "\r\n", 1,
       "HTTP/1.1 401"},
  };
  for (const Case& c : cases) {
    test::RawExchange exchange = test::rawExchange(fixture.port(), c.request);
    EXPECT_TRUE(exchange.closed) << c.name;
    std::size_t lines = 0;
    // Counts answers by their version prefix, moving on one character after each match. This works
    // because the bodies of these answers do not contain that prefix.
    for (std::size_t at = exchange.received.find("HTTP/1."); at != std::string::npos;
         at = exchange.received.find("HTTP/1.", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, c.answers) << c.name << ": " << exchange.received;
    EXPECT_EQ(exchange.received.rfind(c.firstStatusLine, 0), 0u) << c.name;
  }
}

// A hundred threads with one connection each send fifty requests, 5,000 in all, to expose answers
// lost or mixed up under load.
TEST(ServiceFront, ManyKeepAliveClientsAtOnceAllGetTheirAnswers) {
  ServiceFixture fixture;
  ServiceProcess service(wrapperArgs(fixture));
  ASSERT_TRUE(fixture.waitUntilReady()) << service.standardError();
  // Requests recorded before the load, such as those made while waiting for readiness, are left
  // out of the counts by starting from this index.
  std::size_t before = fixture.coreRecord()["requests"].size();
  constexpr int kClients = 100;
  constexpr int kRequests = 50;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      // The client belongs to its thread, so its connection is never shared; the one thing the
      // threads write in common is the atomic counter.
      test::KeepAliveClient client(fixture.port());
      for (int i = 0; i < kRequests; ++i) {
        if (client.call("GET", "/version", fixture.bearer()).status == 200) ++answered;
      }
    });
  }
  // All threads must be joined before the total is read and before the core's record can be taken
  // as complete.
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(answered.load(), kClients * kRequests);

  // Each client's requests reached the core over one kept connection, not one each.
  Json requests = fixture.coreRecord()["requests"];
  std::set<long> connections;
  for (std::size_t i = before; i < requests.size(); ++i) {
    connections.insert(requests[i]["connection"].get<long>());
  }
  // An exact count rules out requests sent twice, for instance by a retry after a kept connection
  // had gone stale.
  EXPECT_EQ(requests.size() - before, std::size_t{kClients * kRequests});
  // At most, not exactly, 100, since a connection to the core may serve more than one client in
  // turn.
  EXPECT_LE(connections.size(), std::size_t{kClients});
}

TEST(ServiceFront, StreamsTrafficAndTunnelsTheLogSocket) {
  ServiceFixture fixture;
  // The variables reach the fake core through the service: one sets a short interval between
  // traffic lines so that three arrive quickly, the other the log lines it offers.
  ServiceProcess service(wrapperArgs(fixture), {{"HALVYN_FAKE_CORE_TRAFFIC_INTERVAL_MS", "50"},
                                                {"HALVYN_FAKE_CORE_LOG_LINES", "first\nsecond"}});
  ASSERT_TRUE(fixture.waitUntilReady()) << service.standardError();

  std::string received;
  std::size_t piecesWithLines = 0;
  int status =
      test::httpStream(fixture.port(), "/traffic", fixture.bearer(), [&](const std::string& piece) {
        received += piece;
        ++piecesWithLines;
        // Returning false ends the transfer. It goes on until three newlines have arrived, which
        // is what makes the endless stream stop on the client's side.
        return std::count(received.begin(), received.end(), '\n') < 3;
      });
  // The stream never ends by itself: the lines arrived one after another while it stayed open.
  EXPECT_EQ(status, 200);
  std::vector<Json> lines;
  std::istringstream text(received);
  for (std::string line; std::getline(text, line);) lines.push_back(Json::parse(line));
  ASSERT_GE(lines.size(), 3u) << received;
  EXPECT_EQ(lines[0]["up"], 100);
  EXPECT_EQ(lines[1]["down"], 400);
  // A front that collected the response before sending it would deliver the lines in one piece;
  // two or more show that they are passed on as they come.
  EXPECT_GE(piecesWithLines, 2u);

  // Waits for two messages, the number of lines given to the fake core, and checks that they cross
  // the tunnel in order. The query belongs to the target and has to pass the front as well.
  std::vector<std::string> messages =
      test::webSocketMessages(fixture.port(), "/logs?level=info", fixture.bearer(), 2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(Json::parse(messages[0])["payload"], "first");
  EXPECT_EQ(Json::parse(messages[1])["payload"], "second");
}

TEST(ServiceLifetime, ShutdownRequestsAreAnsweredAndTheServiceStopsOnce) {
  ServiceFixture fixture;
  ServiceProcess service(wrapperArgs(fixture));
  ASSERT_TRUE(fixture.waitUntilReady()) << service.standardError();
  // The pid is read while the core runs and must be above 0, or the later check that the process
  // has gone would prove nothing.
  long core = corePid(fixture);
  ASSERT_GT(core, 0);
  std::string pidFile = fixture.stateDirectory() + "/runtime.pid";
  EXPECT_EQ(test::readText(pidFile), std::to_string(service.pid()) + "\n");

  auto shutdown = [&] { return fixture.call("POST", "/runtime/shutdown"); };
  // Both calls run on threads of their own so that they can overlap, which is the case where a
  // shutdown handled twice would do harm.
  auto first = std::async(std::launch::async, shutdown);
  auto second = std::async(std::launch::async, shutdown);
  // Both requests that reach the service get 204; one that connects only after the listener has
  // closed for the shutdown is refused (status 0), which is no second shutdown either.
  const int a = first.get().status;
  const int b = second.get().status;
  EXPECT_TRUE(a == 204 || b == 204) << a << " " << b;
  EXPECT_TRUE(a == 204 || a == 0) << a;
  EXPECT_TRUE(b == 204 || b == 0) << b;
  EXPECT_EQ(service.wait(), 0) << service.standardError();
  EXPECT_FALSE(fileExists(pidFile));
  // Polls because the core's exit may become visible slightly after the service's own.
  EXPECT_TRUE(waitUntil([&] { return !test::processRunning(core); }));
  // The configuration copy written for the core holds the secret, so an orderly end must leave
  // none in the state folder.
  for (const auto& entry : std::filesystem::directory_iterator(fixture.stateDirectory())) {
    EXPECT_FALSE(isCoreConfigName(entry.path().filename().string())) << entry.path();
  }
}

TEST(ServiceLifetime, EndsWithItsParent) {
  ServiceFixture fixture;
  // The sleeper is a child of the test, so after the kill it has to be reaped with waitpid: until
  // then it remains a zombie that still holds its pid and can look alive to a watcher.
  pid_t parent = startSleeper();
  ServiceProcess service(wrapperArgs(fixture, {"--halvyn-parent-pid", std::to_string(parent)}));
  ASSERT_TRUE(fixture.waitUntilReady()) << service.standardError();
  long core = corePid(fixture);
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  // Losing the parent is an orderly end, so the exit code is 0 and the pid file and the core go as
  // they do after a shutdown request.
  EXPECT_EQ(service.wait(), 0) << service.standardError();
  EXPECT_TRUE(waitUntil([&] { return !test::processRunning(core); }));
  EXPECT_FALSE(fileExists(fixture.stateDirectory() + "/runtime.pid"));

  // A parent that is already gone ends the service right after its start.
  ServiceFixture late;
  pid_t gone = startSleeper();
  ::kill(gone, SIGKILL);
  ::waitpid(gone, nullptr, 0);
  ServiceProcess orphan(wrapperArgs(late, {"--halvyn-parent-pid", std::to_string(gone)}));
  // A well-formed pid without a process gives 0, unlike a malformed one such as "x1", which is
  // refused with 1.
  EXPECT_EQ(orphan.wait(), 0) << orphan.standardError();
}

// Each failure must leave its line in two places, standard error and startup.log, give exit code 1
// and clean up the pid file and the core.
TEST(ServiceLifetime, FailuresAfterStartEndWithALine) {
  struct Case {
    std::string name;
    std::vector<std::string> extraArgs;
    std::map<std::string, std::string> environment;
    bool occupyPort;
    std::string line;
  };
  // The core's own status, 3 or 2, appears in the text while the service exits with 1. The
  // AddressInUse line stops before the port because the fixture picks a different one each time.
  const std::vector<Case> cases = {
      {"CoreFails",
       {},
       {{"HALVYN_FAKE_CORE_EXIT_CODE", "3"}, {"HALVYN_FAKE_CORE_EXIT_AFTER_MS", "200"}},
       false,
       "HALVYNCore stopped: exit status 3\n"},
      // "--icmp-latency" after the first argument is an ordinary argument for the core, which
      // does not know it.
      {"UnknownCoreOption", {"--icmp-latency"}, {}, false, "HALVYNCore stopped: exit status 2\n"},
      {"AddressInUse", {}, {}, true, "HALVYNService controller stopped: listen tcp 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    ServiceFixture fixture;
    boost::asio::io_context context;
    // Declared before the service so that the port stays taken until the service has ended in this
    // round; without occupyPort it is never opened.
    boost::asio::ip::tcp::acceptor occupier(context);
    if (c.occupyPort) {
      boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                              fixture.port());
      occupier.open(endpoint.protocol());
      occupier.bind(endpoint);
      occupier.listen();
    }
    ServiceProcess service(wrapperArgs(fixture, c.extraArgs), c.environment);
    EXPECT_EQ(service.wait(), 1) << c.name;
    std::string errors = service.standardError();
    EXPECT_NE(errors.find(c.line), std::string::npos) << c.name << ": " << errors;
    EXPECT_NE(fixture.startupLog().find(c.line), std::string::npos) << c.name;
    EXPECT_FALSE(fileExists(fixture.stateDirectory() + "/runtime.pid")) << c.name;
    long core = corePid(fixture);
    // A pid of 0 means that no core was recorded, so there is no process to wait for.
    if (core > 0) {
      EXPECT_TRUE(waitUntil([&] { return !test::processRunning(core); })) << c.name;
    }
  }
}

TEST(ServiceLifetime, LeavesARuntimePidThatAnotherRunTookOver) {
  ServiceFixture fixture(
      // A leftover copy of an earlier run is removed at start.
      "");
  // The file must exist before the service starts, because the clean-up under test happens during
  // start-up. Its name follows the pattern of the copies made for the core.
  std::string leftover = fixture.stateDirectory() + "/.halvyn-core-earlier.yaml";
  test::writeText(leftover, "old");
  ServiceProcess service(wrapperArgs(fixture));
  ASSERT_TRUE(fixture.waitUntilReady()) << service.standardError();
  EXPECT_FALSE(fileExists(leftover));
  std::string pidFile = fixture.stateDirectory() + "/runtime.pid";
  // Written once the service is ready and has stored its own pid, so it looks as if a later run
  // had replaced the file. At shutdown the content no longer matches and the file must stay.
  test::writeText(pidFile, "999999\n");
  EXPECT_EQ(fixture.call("POST", "/runtime/shutdown").status, 204);
  EXPECT_EQ(service.wait(), 0);
  EXPECT_EQ(test::readText(pidFile), "999999\n");
}

TEST(ServiceCommandLine, StartUpRefusalsAndValidation) {
  ServiceFixture fixture;
  std::string config = fixture.configPath();
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> environment;
    int exitCode;
    std::string standardError;
  };
  // 4294967297 is 2^32 + 1: cut to 32 bits it would become 1, a pid that exists, so the range has
  // to be checked before narrowing. The last case contrasts with a normal run, where a failing
  // core makes the service exit with 1; here its 7 is passed on.
  const std::vector<Case> cases = {
      {{"-f", config, "--halvyn-parent-pid"}, {}, 1, "--halvyn-parent-pid requires a process ID\n"},
      {{"--halvyn-parent-pid", "0", "-f", config}, {}, 1, "invalid HALVYN parent process ID\n"},
      {{"--halvyn-parent-pid", "x1", "-f", config}, {}, 1, "invalid HALVYN parent process ID\n"},
      {{}, {}, 1, "HALVYNService requires -f <config> when running as controller wrapper\n"},
      {{"-f="}, {}, 1, "HALVYNService requires -f <config> when running as controller wrapper\n"},
      {{"--halvyn-parent-pid", "4294967297", "-f", config},
       {},
       1,
       "invalid HALVYN parent process ID\n"},
      // "-d" takes the next argument as its value, as the core reads it: no configuration.
      {{"-d", "-f", config},
       {},
       1,
       "HALVYNService requires -f <config> when running as controller wrapper\n"},
      {{"--halvyn-protected-runtime", "-f", config, "test"},
       {},
       1,
       "HALVYNService does not run config validation in protected runtime mode\n"},
      // The core checks the configuration; its exit code is the service's.
      {{"-t", "-f", config}, {{"HALVYN_FAKE_CORE_EXIT_CODE", "7"}}, 7, ""},
  };
  for (const Case& c : cases) {
    ServiceProcess service(c.args, c.environment);
    EXPECT_EQ(service.wait(), c.exitCode) << testing::PrintToString(c.args);
    // Compares the whole of standard error, so a refusal has to print its one line and nothing
    // else.
    EXPECT_EQ(service.standardError(), c.standardError) << testing::PrintToString(c.args);
  }
  // None of these touched the state folder.
  EXPECT_FALSE(fileExists(fixture.stateDirectory() + "/startup.log"));
  EXPECT_FALSE(fileExists(fixture.stateDirectory() + "/runtime.pid"));

  ServiceProcess validation({"-t", "-f", config});
  EXPECT_EQ(validation.wait(), 0);
  // The core prints this line, so finding it here shows that its standard output passes through
  // the service.
  EXPECT_EQ(validation.standardOutput(), "configuration file " + config + " test is successful\n");

  // Without its core beside it the service does not start.
  test::TempDirectory alone;
  // The core is looked for next to the running executable, so the program is copied into an
  // otherwise empty folder. The configuration is valid, which leaves the absent core as the one
  // cause of failure.
  std::filesystem::copy_file(HALVYN_SERVICE_IN_TEST_BIN, alone.file("HALVYNService"));
  std::filesystem::permissions(alone.file("HALVYNService"), std::filesystem::perms::owner_all);
  ServiceProcess lonely({"-f", config}, {}, alone.file("HALVYNService"));
  EXPECT_EQ(lonely.wait(), 1);
  EXPECT_EQ(lonely.standardError(), "HALVYNCore.exe was not found next to HALVYNService.exe\n");
}

TEST(ServiceCommandLine, RefusesAConfigurationWithoutSecret) {
  ServiceFixture fixture;
  test::writeText(fixture.configPath(),
                  "external-controller: 127.0.0.1:" + std::to_string(fixture.port()) + "\n");
  ServiceProcess service(wrapperArgs(fixture));
  EXPECT_EQ(service.wait(), 1);
  EXPECT_EQ(service.standardError(), "failed to parse HALVYNService config: secret is missing\n");
  // The same line in startup.log shows that the log is opened before the secret is checked, unlike
  // the refusals of the command line, which leave no log. The pid file comes later still, so none
  // is left behind.
  EXPECT_EQ(fixture.startupLog(), "failed to parse HALVYNService config: secret is missing\n");
  EXPECT_FALSE(fileExists(fixture.stateDirectory() + "/runtime.pid"));
}

}  // namespace
}  // namespace halvyn::service
