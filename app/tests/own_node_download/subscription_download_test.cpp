#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "fixtures/fake_backend/fake_backend.h"
#include "services/http/http_client.h"
#include "services/own_nodes/own_node_import.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using test::FakeBackend;
using test::FakeExchange;
using test::FakeHostBehaviour;
using test::FakeResponse;
using test::RecordedRequest;
using test::runTask;
using test::taskError;

constexpr Millis kWait{15'000};

// The virtual clock, counting the waits the download starts so that a test can tell when the
// importer has taken in a piece and waits for the next one.
class CountingTimers final : public TimerService {
 public:
  std::int64_t nowMs() const override { return clock.nowMs(); }
  std::unique_ptr<Timer> start(Millis delay, std::function<void()> onFire,
                               bool repeating = false) override {
    if (delay == kWait) ++waits;
    return clock.start(delay, std::move(onFire), repeating);
  }

  test::VirtualClock clock;
  int waits = 0;
};

class SubscriptionDownloadTest : public ::testing::Test {
 protected:
  SubscriptionDownloadTest() {
    backend.addHost("sub.test");
    OwnNodeImporterOptions options;
    options.timers = &timers;
    options.makeClient = [this] {
      ++clientsMade;
      HttpClientOptions client = backend.clientOptions(&timers);
      client.connectTimeout = Millis(60'000);  // apart from the download's own 15-second waits
      return std::make_shared<HttpClient>(client);
    };
    // The names of this test stand for addresses outside or inside; the host map still sends
    // every one of them to its loopback server.
    options.resolveHost = [](QString host) { return resolve(std::move(host)); };
    importer = std::make_unique<OwnNodeImporter>(std::move(options));
  }

  static QCoro::Task<std::vector<QHostAddress>> resolve(QString host) {
    static const std::map<QString, const char*> kAddresses = {{"sub.test", "203.0.113.10"},
                                                              {"mirror.test", "198.51.100.20"},
                                                              {"nas.test", "192.168.1.20"},
                                                              {"down.test", "203.0.113.11"}};
    const auto found = kAddresses.find(host);
    if (found == kAddresses.end()) co_return std::vector<QHostAddress>{};
    co_return std::vector<QHostAddress>{QHostAddress(QString::fromLatin1(found->second))};
  }

  std::optional<QUrl> url(const std::string& path) {
    return QUrl(QString::fromStdString("https://sub.test" + path));
  }
  QCoro::Task<std::string> download(const std::string& path,
                                    OwnNodeImportCancellation cancellation = {}) {
    return importer->_download(url(path), cancellation);
  }

  // Runs a download that the test drives through the clock; `error` is set when it ends.
  void startDownload(const std::string& path, OwnNodeImportCancellation cancellation = {}) {
    running = [](OwnNodeImporter* importer, std::optional<QUrl> u, OwnNodeImportCancellation c,
                 std::optional<std::string>* out) -> QCoro::Task<void> {
      try {
        co_await importer->_download(u, c);
        *out = "<downloaded>";
      } catch (const OwnNodeImportCancelledException& e) {
        *out = std::string("cancelled: ") + e.what();
      } catch (const std::exception& e) {
        *out = e.what();
      }
    }(importer.get(), url(path), cancellation, &error);
  }

  std::shared_ptr<FakeExchange> streamingAt(const std::string& path) {
    auto exchange = std::make_shared<std::shared_ptr<FakeExchange>>();
    backend.onHandler("GET", "sub.test", path,
                      [exchange](const RecordedRequest&, std::shared_ptr<FakeExchange> e) {
                        e->writeHead(200, {{"Content-Type", "text/plain"}});
                        *exchange = std::move(e);
                      });
    startDownload(path);
    EXPECT_TRUE(test::spinUntil([&] { return *exchange != nullptr; }));
    return *exchange;
  }

  CountingTimers timers;
  FakeBackend backend;
  int clientsMade = 0;
  std::unique_ptr<OwnNodeImporter> importer;
  std::optional<std::string> error;
  QCoro::Task<void> running;
};

TEST_F(SubscriptionDownloadTest, BodyLimitIsTwoMebibytesExactly) {
  const std::string limit(2'097'152, 'a');
  backend.on("GET", "sub.test", "/exact", FakeResponse::text(200, limit));
  backend.on("GET", "sub.test", "/over", FakeResponse::text(200, limit + "a"));
  EXPECT_EQ(runTask(download("/exact")).size(), limit.size());
  EXPECT_EQ(taskError(download("/over")), "Subscription is larger than 2 MB");
}

TEST_F(SubscriptionDownloadTest, RefusedUrlsStatusesAndBodies) {
  backend.on("GET", "sub.test", "/missing", FakeResponse::text(404, "nope"));
  backend.on("GET", "sub.test", "/latin1", FakeResponse::text(200, "caf\xE9"));
  backend.addHost("down.test", FakeHostBehaviour::refuse);
  EXPECT_EQ(taskError(download("/missing")), "Subscription request failed with HTTP 404");
  EXPECT_EQ(taskError(download("/latin1")), "Subscription is not valid UTF-8");
  EXPECT_EQ(taskError(importer->_download(QUrl("https://down.test/x"), {}))
                .rfind("Subscription download failed: ", 0),
            0u);
  const int made = clientsMade;
  for (const std::optional<QUrl>& bad : {std::optional<QUrl>(QUrl("ftp://sub.test/x")),
                                         std::optional<QUrl>(), std::optional<QUrl>(QUrl())}) {
    EXPECT_EQ(taskError(importer->_download(bad, {})), "Subscription URL must use HTTP or HTTPS");
  }
  EXPECT_EQ(clientsMade, made);
}

TEST_F(SubscriptionDownloadTest, AStallFailsAfterFifteenSecondsOfSilence) {
  auto exchange = streamingAt("/stall");
  // The head first, on its own: written together with the piece, both can arrive in one read and
  // the importer would start one wait fewer.
  ASSERT_TRUE(test::spinUntil([&] { return timers.waits == 2; }));
  exchange->writeChunk("vless://");
  // Then the first piece: the importer waits for the next one.
  ASSERT_TRUE(test::spinUntil([&] { return timers.waits == 3; }));
  timers.clock.advance(kWait - Millis(1));
  test::drainEvents();
  EXPECT_FALSE(error);
  timers.clock.advance(Millis(1));
  ASSERT_TRUE(test::spinUntil([&] { return error.has_value(); }));
  EXPECT_EQ(*error, "Subscription download failed: Request timed out");
}

TEST_F(SubscriptionDownloadTest, ATrickleIsStoppedAtThirtySeconds) {
  auto exchange = streamingAt("/trickle");
  ASSERT_TRUE(test::spinUntil([&] { return timers.waits == 2; }));
  for (int piece = 1; piece <= 2; ++piece) {
    timers.clock.advance(Millis(10'000));
    exchange->writeChunk("a");
    ASSERT_TRUE(test::spinUntil([&] { return timers.waits == 2 + piece; }));
  }
  timers.clock.advance(Millis(9'999));
  test::drainEvents();
  EXPECT_FALSE(error);
  timers.clock.advance(Millis(1));
  ASSERT_TRUE(test::spinUntil([&] { return error.has_value(); }));
  EXPECT_EQ(*error, "Subscription download failed: Subscription download timed out");
  EXPECT_EQ(timers.clock.activeTimers(), 0);
}

TEST_F(SubscriptionDownloadTest, CancellingEndsTheDownloadAtOnce) {
  FakeResponse held = FakeResponse::text(200, "trojan://pw@192.0.2.1:443");
  held.hold = true;
  backend.on("GET", "sub.test", "/held", held);
  OwnNodeImportCancellation cancellation;
  startDownload("/held", cancellation);
  ASSERT_TRUE(test::spinUntil([&] { return backend.heldCount() == 1; }));
  cancellation.cancel();
  ASSERT_TRUE(test::spinUntil([&] { return error.has_value(); }));
  EXPECT_EQ(*error, "cancelled: Import cancelled");
  EXPECT_EQ(timers.clock.activeTimers(), 0);

  // Cancelled before it starts: nothing goes out.
  backend.clearLog();
  EXPECT_EQ(taskError(download("/held", cancellation)), "Import cancelled");
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(SubscriptionDownloadTest, ImportRequestsOfBothKinds) {
  backend.on("GET", "sub.test", "/links",
             FakeResponse::text(200,
                                "trojan://pw@192.0.2.1:443#A\ntrojan://pw@192.0.2.2:443#A\n"
                                "trojan://@192.0.2.3:443#NoPassword\n"));
  const auto subscription = runTask(importer->importRequest(
      {OwnNodeImportSourceType::subscription, " https://sub.test/links ", ""}, {}));
  EXPECT_EQ(subscription.source, "https://sub.test/links");
  EXPECT_EQ(subscription.name, "https://sub.test/links");
  ASSERT_EQ(subscription.nodes.size(), 2u);
  EXPECT_EQ(subscription.nodes[1].name, "Own · A (2)");
  EXPECT_EQ(subscription.updatedAt->toMSecsSinceEpoch(), timers.nowMs());
  EXPECT_TRUE(subscription.canRefresh());

  // Providers put the access token in the user information or the query: an unnamed
  // subscription is named by its address without them, and so is one stored that way before.
  const auto tokened = runTask(importer->importRequest(
      {OwnNodeImportSourceType::subscription, "https://user:tok1@sub.test/links?token=tok2#x", ""},
      {}));
  EXPECT_EQ(tokened.name, "https://sub.test/links");
  EXPECT_EQ(tokened.source, "https://user:tok1@sub.test/links?token=tok2#x");
  Json stored = tokened.toJson();
  stored["name"] = tokened.source;
  EXPECT_EQ(OwnNodeImportState::fromJson(stored)->name, "https://sub.test/links");

  // A pasted configuration is never the import's name: it may hold keys and passwords.
  const std::string pasted = "trojan://secret-password@192.0.2.1:443";
  const auto configuration = runTask(importer->importRequest(
      {OwnNodeImportSourceType::configuration, "\n" + pasted + "\n", ""}, {}));
  EXPECT_EQ(configuration.name, "Imported configuration");
  EXPECT_EQ(configuration.source, pasted);
  EXPECT_FALSE(configuration.canRefresh());
  EXPECT_EQ(runTask(importer->importRequest(
                        {OwnNodeImportSourceType::configuration, pasted, " Home "}, {}))
                .name,
            "Home");

  backend.clearLog();
  EXPECT_EQ(
      taskError(importer->importRequest({OwnNodeImportSourceType::subscription, "  ", ""}, {})),
      "Import source is empty");
  EXPECT_EQ(taskError(importer->importRequest(
                {OwnNodeImportSourceType::subscription, "sub.test/links", ""}, {})),
            "Subscription URL must use HTTP or HTTPS");
  EXPECT_EQ(taskError(importer->importRequest(
                {OwnNodeImportSourceType::configuration, "trojan://@192.0.2.3:443", ""}, {})),
            "No supported nodes were found");
  EXPECT_EQ(taskError(importer->importRequest(
                {OwnNodeImportSourceType::configuration, "[Interface]\n[Peer]\n", ""}, {})),
            "WireGuard configuration needs Interface PrivateKey, Address, and Peer");
  EXPECT_TRUE(backend.requests().empty());
}

// Bytes this process has read through read() and recv() so far (Qt's network thread included).
std::int64_t bytesReadByProcess() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::int64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

// A plain HTTP server on loopback that answers one request with a chunked body without end, as
// fast as the client takes it.
class EndlessServer {
 public:
  EndlessServer() {
    _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(_listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(_listener, 1) != 0 ||
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("endless server: cannot listen");
    }
    port = ntohs(address.sin_port);
    _thread = std::thread([this] { serve(); });
  }
  ~EndlessServer() {
    _stop = true;
    ::shutdown(_listener, SHUT_RDWR);
    if (const int client = _client.load(); client >= 0) ::shutdown(client, SHUT_RDWR);
    _thread.join();
    ::close(_listener);
  }

  std::uint16_t port = 0;
  std::atomic<bool> clientGone{false};  // a send failed: the client closed the connection

 private:
  void serve() {
    const int client = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    _client = client;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string piece(65'536, 'a');
    std::string chunk =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    while (!_stop) {
      chunk += "10000\r\n" + piece + "\r\n";
      if (!sendAll(client, chunk)) break;
      chunk.clear();
    }
    clientGone = true;
    ::close(client);
  }

  static bool sendAll(int socket, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  int _listener = -1;
  std::atomic<int> _client{-1};
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

HttpClientOptions plainClientOptions(TimerService* timers) {
  HttpClientOptions client;
  client.timers = timers;
  client.tls = QSslConfiguration();  // plain HTTP: no trust store read from disk
  return client;
}

// The download's request bounds the body while it streams: the exchange ends once the body
// passes the limit even while nobody takes the pieces, and the stream then holds no more than
// one byte past the limit.
TEST_F(SubscriptionDownloadTest, TheRequestEndsAnEndlessBodyWhileItStreams) {
  EndlessServer server;
  OwnNodeImporterOptions options;
  options.timers = &timers;
  HttpClient client(plainClientOptions(&timers));
  const QUrl url(QString::fromStdString("http://127.0.0.1:" + std::to_string(server.port) + "/"));
  auto stream = runTask(client.open(subscriptionRequest(url, options)));
  ASSERT_TRUE(test::spinUntil([&] { return server.clientGone.load(); }, std::chrono::seconds(10)));
  std::size_t taken = 0;
  try {
    while (const auto piece = runTask(stream->next())) taken += piece->size();
    ADD_FAILURE() << "the body ended";
  } catch (const HttpBodyTooLargeError&) {
  }
  EXPECT_LE(taken, 2'097'153u);
}

TEST_F(SubscriptionDownloadTest, AnEndlessBodyIsCutOffJustPastTheLimit) {
  EndlessServer server;
  OwnNodeImporterOptions options;
  options.timers = &timers;
  options.makeClient = [this] { return std::make_shared<HttpClient>(plainClientOptions(&timers)); };
  OwnNodeImporter plain(std::move(options));
  const std::int64_t before = bytesReadByProcess();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/endless";
  EXPECT_EQ(taskError(plain.importRequest({OwnNodeImportSourceType::subscription, url, ""}, {})),
            "Subscription is larger than 2 MB");
  const std::int64_t read = bytesReadByProcess() - before;
  // The limit, Qt's small read buffer and what the socket holds when the exchange ends.
  EXPECT_GT(read, 2'097'152);
  EXPECT_LT(read, 2'097'152 + 16 * 1'048'576) << read;
}

// An answer from outside may not send the download into this machine or its networks; a
// subscription the user gave with a local address still works, redirects inside it included.
TEST_F(SubscriptionDownloadTest, RedirectsFromOutsideIntoTheLocalNetworkAreRefused) {
  const std::string links = "trojan://pw@192.0.2.1:443#A\n";
  backend.addHost("mirror.test");
  backend.addHost("nas.test");
  const auto redirect = [](const std::string& to) {
    return FakeResponse::text(302, "").withHeader("Location", to);
  };
  const std::string port = std::to_string(backend.port("nas.test"));
  backend.on("GET", "sub.test", "/to-loopback", redirect("https://127.0.0.1:" + port + "/links"));
  backend.on("GET", "sub.test", "/to-v6-loopback", redirect("https://[::1]:" + port + "/links"));
  backend.on("GET", "sub.test", "/to-lan", redirect("https://nas.test/links"));
  backend.on("GET", "sub.test", "/to-mirror", redirect("https://mirror.test/links"));
  backend.on("GET", "mirror.test", "/links", FakeResponse::text(200, links));
  backend.on("GET", "nas.test", "/old", redirect("https://nas.test/links"));
  backend.on("GET", "nas.test", "/links", FakeResponse::text(200, links));

  for (const char* path : {"/to-loopback", "/to-v6-loopback", "/to-lan"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(taskError(download(path)),
              "Subscription download failed: Redirect into the local network refused");
  }
  EXPECT_TRUE(backend.requestsTo("nas.test").empty());

  EXPECT_EQ(runTask(download("/to-mirror")), links);
  for (const char* local : {"https://nas.test/links", "https://nas.test/old"}) {
    EXPECT_EQ(runTask(importer->_download(QUrl(local), {})), links) << local;
  }
}

}  // namespace
}  // namespace halvyn
