// Callers without the secret against the real service: however many connections they open and
// hold, the app's own requests are still answered.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/service_fixture.h"
#include "support/service_process.h"

namespace halvyn::service {
namespace {

using test::ServiceFixture;
using test::ServiceProcess;
using Json = nlohmann::json;

// The soft limit of open files a desktop session usually gives a program: the service runs
// under it, as it would there.
constexpr rlim_t kUsualOpenFiles = 1024;
constexpr int kHeldConnections = 1000;

int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // A guard against a hung test, not a timing check.
  timeval guard{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Everything the front sends until it closes the connection; "<open>" appended when it did not.
std::string readToEnd(int fd) {
  std::string received;
  char piece[4096];
  while (true) {
    ssize_t got = ::recv(fd, piece, sizeof piece, 0);
    if (got == 0) return received;
    if (got < 0) return received + "<open>";
    received.append(piece, static_cast<std::size_t>(got));
  }
}

std::size_t coreRequests(const ServiceFixture& fixture, const std::string& path) {
  std::size_t count = 0;
  Json record = fixture.coreRecord();
  for (const Json& request : record["requests"]) {
    if (request["path"] == path) ++count;
  }
  return count;
}

TEST(ServiceFrontLockout, HeldConnectionsWithoutTheSecretLeaveTheAppAnswered) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // This test holds its own connections open: it needs room for them beside the usual limit.
  const rlim_t needed = kHeldConnections + 256;
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < needed) {
    GTEST_SKIP() << "the hard limit of open files (" << saved.rlim_max << ") is below " << needed;
  }
  ServiceFixture fixture;
  rlimit usual = saved;
  usual.rlim_cur = std::min<rlim_t>(kUsualOpenFiles, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
  ServiceProcess service({"-f", fixture.configPath()});  // inherits the usual limit
  rlimit roomy = saved;
  roomy.rlim_cur = std::max<rlim_t>(saved.rlim_cur, needed);
  if (saved.rlim_max != RLIM_INFINITY) roomy.rlim_cur = std::min(roomy.rlim_cur, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &roomy), 0);
  ASSERT_TRUE(fixture.waitUntilReady()) << service.standardError();
  std::size_t configsBefore = coreRequests(fixture, "/configs");

  // Silent connections, requests for the core and requests for the front's own paths, none of
  // them with the secret, none of their answers read.
  const std::vector<std::string> requests = {
      "",
      "GET /configs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "POST /latency/test HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}",
  };
  std::vector<int> held;
  for (int i = 0; i < kHeldConnections; ++i) {
    int fd = connectTo(fixture.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    held.push_back(fd);
    const std::string& request = requests[i % requests.size()];
    if (!request.empty()) EXPECT_TRUE(sendAll(fd, request)) << "connection " << i;
  }

  // While all of them are held, the app's calls go through, on new connections and on a kept
  // one.
  EXPECT_EQ(fixture.call("GET", "/version").status, 200);
  test::KeepAliveClient app(fixture.port());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(app.call("GET", "/version", fixture.bearer()).status, 200);
  EXPECT_EQ(fixture.call("GET", "/configs").status, 200);

  // A request without the secret was answered and its connection closed; the core never saw one.
  static_assert(kHeldConnections % 3 == 1);  // the last three: forwarded, own, silent
  std::string forwarded = readToEnd(held[held.size() - 3]);
  EXPECT_EQ(forwarded.rfind("HTTP/1.1 401 ", 0), 0u) << forwarded;
  EXPECT_EQ(forwarded.find("<open>"), std::string::npos) << forwarded;
  std::string own = readToEnd(held[held.size() - 2]);
  EXPECT_EQ(own.rfind("HTTP/1.1 401 ", 0), 0u) << own;
  EXPECT_EQ(own.find("<open>"), std::string::npos) << own;
  EXPECT_EQ(coreRequests(fixture, "/configs"), configsBefore + 1);

  for (int fd : held) ::close(fd);
  EXPECT_EQ(fixture.call("POST", "/runtime/shutdown").status, 204);
  EXPECT_EQ(service.wait(), 0) << service.standardError();
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace halvyn::service
