#include <gtest/gtest.h>

#include <memory>
#include <string>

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
    importer = std::make_unique<OwnNodeImporter>(std::move(options));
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

}  // namespace
}  // namespace halvyn
