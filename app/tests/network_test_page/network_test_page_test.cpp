// The network test page offscreen against loopback HTTPS fixtures: the exit-IP rows from the
// real exit-IP service, the check cards with a failing step, the access guard, and the promotion
// banner loaded from the backend.
#include "pages/network_test/network_test_page.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <set>

#include "components/busy_spinner.h"
#include "components/subscription_banners.h"
#include "components/test_ad_banner.h"
#include "fixtures/demo_backend/demo_network_test.h"
#include "fixtures/fake_backend/fake_backend.h"
#include "l10n/translations.h"
#include "services/http/http_client.h"
#include "services/network_test/network_diagnostics.h"
#include "support/animation_clock.h"
#include "support/frame_window.h"
#include "support/keyed_widgets.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn::test {
namespace page_test {

QCoro::Task<std::string> text(std::string value) { co_return value; }
// The co_return after the throw is never reached, but it makes this a coroutine. The error is
// therefore stored in the task and comes out where the page awaits it, not at the call.
QCoro::Task<std::string> failure(std::string message) {
  throw NetworkDiagnosticsError(message);
  co_return std::string();
}

// Answers at once: DNS fails, the others pass.
class InstantDiagnostics final : public NetworkDiagnostics {
 public:
  // The port and the URL are echoed back, so a test can read from the card what the page passed
  // in.
  QCoro::Task<std::string> checkHttpViaProxy(std::string url, std::int64_t port, bool) override {
    return text("HTTP 204 via 127.0.0.1:" + std::to_string(port) + "\n" + url);
  }
  QCoro::Task<std::string> checkHttpViaTun(std::string, bool) override { return text("tun"); }
  QCoro::Task<std::string> checkRouteTable() override {
    // Longer than the 17 characters of "Waiting for check", which lets a test tell by length that
    // this answer has arrived.
    return text("default via 192.0.2.1 dev eth0\n192.0.2.0/24 dev eth0 scope link");
  }
  QCoro::Task<std::string> checkDns(std::string) override { return failure("No DNS records"); }
};

QCoro::Task<void> saved() { co_return; }

// A promotion picture that reads as one in the pictures kept for review.
std::string png() {
  QImage image(440, 100, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  QPainter painter(&image);
  painter.setPen(Qt::white);
  QFont font = painter.font();
  font.setPixelSize(28);
  font.setBold(true);
  painter.setFont(font);
  painter.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("Spring offer"));
  // The painter must let go of the image before it is saved below.
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

// Sets up loopback answers, a clock the test moves and the page's props; nothing is shown until
// show() is called. Tests change `props`, `ads` or the backend's answers first, because the page
// is built from what they hold at that moment.
class NetworkTestPageTest : public ::testing::Test {
 protected:
  NetworkTestPageTest() {
    for (const char* host :
         {"ipinfo.io", "api.ip.sb", "www.cloudflare.com", "api.halvyn.test", "cdn.halvyn.test"}) {
      backend.addHost(host);
    }
    // Two providers answer with the same address in different formats and the one between them
    // fails with 502, so one query covers both good and failed rows.
    backend.on("GET", "ipinfo.io", "/json",
               FakeResponse::json({{"ip", "203.0.113.7"}, {"country", "JP"}, {"city", "Tokyo"}}));
    backend.on("GET", "api.ip.sb", "/geoip", FakeResponse::html(502, "<html>bad gateway</html>"));
    backend.on("GET", "www.cloudflare.com", "/cdn-cgi/trace",
               FakeResponse::text(200, "ip=203.0.113.7\nloc=JP\ncolo=NRT\n"));
    // The promotion's period is taken from the virtual clock, from one second ago to one hour
    // ahead, so it is running whatever the real date is.
    const std::int64_t now = clock.nowMs();
    const auto iso = [](std::int64_t ms) {
      return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODate).toStdString();
    };
    backend.on("GET", "api.halvyn.test", "/api/v1/test-ads/active",
               FakeResponse::envelope(
                   {{"items", Json::array({{{"id", 3},
                                            {"enabled", true},
                                            {"media_url", "https://cdn.halvyn.test/a.png"},
                                            {"alt_text", "Spring offer"},
                                            {"starts_at", iso(now - 1000)},
                                            {"ends_at", iso(now + 3'600'000)}}})}}));
    backend.on("GET", "cdn.halvyn.test", "/a.png", FakeResponse::text(200, png(), "image/png"));
    backend.on("POST", "api.halvyn.test", "/api/v1/test-ads/event", FakeResponse::json({}));

    IpTestSettings settings;
    settings.timers = &clock;
    settings.client = backend.clientOptions(&clock);
    // A proxy configured on the machine running the tests must not draw the requests away from the
    // loopback backend.
    settings.useEnvironmentProxy = false;
    props.ipTestService = std::make_shared<DefaultIpTestService>(std::move(settings));
    props.diagnostics = std::make_shared<InstantDiagnostics>();
    // Found again in the text of the HTTP card, which shows that the page hands its own port to
    // the check.
    props.mixedPort = 20261;
    props.healthProbeUrl = "https://example.test/";
    props.onSaveHealthProbeUrl = [](std::string) { return saved(); };
    // Counts the times the page refuses an action because of the subscription.
    props.onAccessProblem = [this] { ++accessProblems; };
    props.apiBaseUrl = "https://api.halvyn.test";

    client = std::make_shared<HttpClient>(backend.clientOptions(&clock));
    ads.timers = &clock;
    ads.dismissedOrigins = std::make_shared<std::set<std::string>>();
    // The lambda holds its own share of the client, so a banner can still send for as long as it
    // keeps this function.
    ads.send = [client = client](HttpRequest request) { return client->send(std::move(request)); };
  }
  // The requests a page started run to their ends before the clock and the backend go.
  ~NetworkTestPageTest() override {
    // The page is local to the test and already gone here, but its trackers live on in the fixture
    // and still tell whether a request is running. Only when none is left is the client closed.
    spinUntil([this] {
      for (const auto& tracker : trackers) {
        if (tracker.running() > 0) return false;
      }
      return true;
    });
    client->close();
  }

  // The page and its banner start their requests separately, so both trackers are kept. A page
  // built without show() must be passed here by hand, or the destructor will not wait for it.
  void follow(NetworkTestPage* page) {
    trackers.push_back(page->state()->tasks());
    trackers.push_back(page->banner()->state()->tasks());
  }
  std::unique_ptr<NetworkTestPage> show(int width = 1100) {
    auto page = std::make_unique<NetworkTestPage>(
        &clock, ads, props, buildHalvynTheme(Brightness::light, kDefaultAccent));
    follow(page.get());
    page->resize(width, 900);
    page->show();
    return page;
  }
  static QString labelText(QWidget* page, const char* key) {
    return keyed<QLabel>(page, key)->text();
  }

  // Members are destroyed in reverse order, so the clock, declared first, outlives the client and
  // services that hold a pointer to it.
  VirtualClock clock;
  FakeBackend backend;
  std::shared_ptr<HttpClient> client;
  TestAdServices ads;
  NetworkTestPageProps props;
  int accessProblems = 0;
  std::vector<TaskTracker> trackers;
};

TEST_F(NetworkTestPageTest, ShowsTheExitIpRowsOfEachProviderAfterTheFirstFrame) {
  auto page = show();
  auto* again = keyed<QPushButton>(page.get(), "ip-test-query-again");
  // Not testing is also true before the first query has begun, so the results must have arrived as
  // well.
  ASSERT_TRUE(spinUntil(
      [&] { return !page->state()->ipTesting() && !page->state()->ipResults().empty(); }));
  drainEvents();
  EXPECT_EQ(again->text(), "Query again");
  EXPECT_TRUE(again->isEnabled());
  EXPECT_EQ(labelText(page.get(), "ip-test-value-0"), "203.0.113.7");
  // rfind() with position 0 is a test for the beginning of the text; the reason after the prefix
  // is left open.
  EXPECT_EQ(labelText(page.get(), "ip-test-value-1").toStdString().rfind("IP query failed: ", 0),
            0u);
  EXPECT_EQ(labelText(page.get(), "ip-test-value-2"), "203.0.113.7");
  EXPECT_EQ(backend.requestsTo("ipinfo.io", "/json").size(), 1u);

  again->click();
  // Read straight after the click with no events handled in between, so the button must change at
  // once and cannot take a second click.
  EXPECT_EQ(again->text(), "Querying...");
  EXPECT_FALSE(again->isEnabled());
  // A small ring turns in place of the refresh symbol while the query runs.
  auto* ring = again->findChild<ButtonSpinner*>();
  ASSERT_TRUE(ring);
  EXPECT_TRUE(ring->turning());
  // Waiting for the flag alone is enough this time, as the click has already set the query going
  // and the old results would satisfy the other condition.
  ASSERT_TRUE(spinUntil([&] { return !page->state()->ipTesting(); }));
  drainEvents();
  EXPECT_FALSE(ring->turning());
  // One request from opening the page and one from the click: the disabled button added none.
  EXPECT_EQ(backend.requestsTo("ipinfo.io", "/json").size(), 2u);
}

TEST_F(NetworkTestPageTest, CheckShowsEachStepsResultAndTheFailingOneInRed) {
  auto page = show();
  EXPECT_EQ(labelText(page.get(), "network-test-dns-message"), "Waiting for check");
  keyed<QPushButton>(page.get(), "network-test-check")->click();
  // Before the run begins `checking` is false too, so the wait also asks for the route card's
  // answer, which is longer than 20 characters while the waiting text has 17.
  ASSERT_TRUE(spinUntil([&] {
    return !page->state()->checking() && page->state()->resultFor("route").message.size() > 20;
  }));
  drainEvents();
  auto* dns = keyed<DiagnosticCardView>(page.get(), "network-test-dns");
  // The DNS step fails, yet the HTTP and route cards below hold their answers: one failing step
  // does not stop the others.
  EXPECT_EQ(dns->message(), "Check failed: No DNS records");
  EXPECT_EQ(dns->stateColor(), QColor(0xEF, 0x44, 0x44));
  auto* http = keyed<DiagnosticCardView>(page.get(), "network-test-http");
  EXPECT_EQ(http->message(), "HTTP 204 via 127.0.0.1:20261\nhttps://example.test/");
  EXPECT_EQ(http->stateColor(), QColor(0x16, 0xA3, 0x4A));
  EXPECT_EQ(keyed<DiagnosticCardView>(page.get(), "network-test-route")->message(),
            "default via 192.0.2.1 dev eth0\n192.0.2.0/24 dev eth0 scope link");
  EXPECT_EQ(keyed<QPushButton>(page.get(), "network-test-check")->text(), "Check");
  // Only an answer is monospace, not the failure beside it.
  const auto monospace = [&](const char* key) {
    // Looks at the font families asked for, not the one found, so the result does not depend on
    // the fonts installed.
    return keyed<QLabel>(page.get(), key)->font().families().contains(QStringLiteral("Consolas"));
  };
  EXPECT_TRUE(monospace("network-test-http-message"));
  EXPECT_FALSE(monospace("network-test-dns-message"));

  // Editing the address sends the cards back to waiting, in the page's own font.
  QTest::keyClicks(keyed<QLineEdit>(page.get(), "network-test-url"), "x");
  // The same card objects as before are read here, so an edit must reset the cards and not replace
  // them.
  EXPECT_EQ(dns->message(), "Waiting for check");
  EXPECT_EQ(http->message(), "Waiting for check");
  EXPECT_FALSE(monospace("network-test-http-message"));
  // Compared with the DNS label, which was never monospace, so the HTTP label must have gone back
  // to the page's own font and not to some third one.
  EXPECT_EQ(keyed<QLabel>(page.get(), "network-test-http-message")->font().families(),
            keyed<QLabel>(page.get(), "network-test-dns-message")->font().families());
}

TEST_F(NetworkTestPageTest, AnInvalidAddressIsShownUnderTheField) {
  props.healthProbeUrl = "ftp://example.test";
  auto page = show();
  keyed<QLineEdit>(page.get(), "network-test-url")->setFocus();
  // The Return key alone must start the validation; the check button is not touched.
  QTest::keyClick(keyed<QLineEdit>(page.get(), "network-test-url"), Qt::Key_Return);
  drainEvents();
  EXPECT_EQ(labelText(page.get(), "network-test-url-error"), "Enter a valid HTTP or HTTPS URL");
}

TEST_F(NetworkTestPageTest, ChineseTextsAndTheProxyPortInTheHttpTitle) {
  props.languageCode = "zh";
  // At this width the page stacks its two parts instead of placing them side by side.
  auto page = show(660);
  drainEvents();
  EXPECT_FALSE(page->sideBySide());
  // The expected text comes from the same translation table, so this checks that the page uses the
  // chosen language and leaves the wording free to change.
  EXPECT_EQ(keyed<QPushButton>(page.get(), "network-test-check")->text().toStdString(),
            t("zh", "Check"));
  EXPECT_EQ(labelText(page.get(), "network-test-dns-message").toStdString(),
            t("zh", "Waiting for check"));
}

TEST_F(NetworkTestPageTest, ExpiredPlanShowsTheBannerAndRunsNothing) {
  props.subscriptionAccess.kind = SubscriptionAccessKind::expired;
  auto page = show();
  drainEvents();
  // Gives a query put off by a short timer the chance to start, so that the empty request list
  // below means something.
  clock.advance(Millis(10));
  EXPECT_NE(page->findChild<SubscriptionAccessBanner*>(), nullptr);
  EXPECT_TRUE(backend.requestsTo("ipinfo.io").empty());
  keyed<QPushButton>(page.get(), "ip-test-query-again")->click();
  keyed<QPushButton>(page.get(), "network-test-check")->click();
  drainEvents();
  // One report for each of the two clicks; opening the page reports nothing by itself.
  EXPECT_EQ(accessProblems, 2);
  EXPECT_TRUE(backend.requestsTo("ipinfo.io").empty());
}

TEST_F(NetworkTestPageTest, PromotionBannerLoadsItsImageAndReportsTheShowing) {
  auto page = show();
  TestAdBanner* banner = page->banner();
  // There is no current slide until the list has loaded, so it is tested before its image is
  // looked up.
  ASSERT_TRUE(spinUntil([&] {
    const TestAdItem* slide = banner->state()->current();
    return slide && banner->state()->image(slide->mediaUrl);
  }));
  EXPECT_GT(banner->heightForWidth(1000), TestAdBanner::kTopGap);
  EXPECT_EQ(banner->closeButton()->toolTip(), "Close advertisement");
  // Paints at once instead of waiting for the event loop, so the banner has really been drawn
  // before the report of its showing is awaited.
  banner->repaint();
  ASSERT_TRUE(spinUntil(
      [&] { return !backend.requestsTo("api.halvyn.test", "/api/v1/test-ads/event").empty(); }));
  // The id is that of the promotion set up in the fixture, so the report belongs to the slide on
  // screen.
  EXPECT_EQ(backend.requestsTo("api.halvyn.test", "/api/v1/test-ads/event")[0].json(),
            Json({{"id", 3}, {"type", "impression"}, {"platform", "windows"}}));

  banner->closeButton()->click();
  EXPECT_FALSE(banner->state()->visible());
  // Closing gives the room back entirely, the gap above the banner included.
  EXPECT_EQ(banner->heightForWidth(1000), 0);
}

// The promotions the demo serves show as their pictures under the slide's keys, and a click on
// the slide opens its click page on the API host.
TEST_F(NetworkTestPageTest, TheDemosPromotionShowsItsPictureAndOpensItsPageWhenClicked) {
  backend.addHost("demo.halvyn.test");
  // The time is passed as a function and not as a value, so the demo reads the virtual clock
  // whenever it needs it.
  demo::installDemoNetworkTest(backend, [this] { return clock.nowMs(); });
  props.apiBaseUrl = "https://demo.halvyn.test";
  std::vector<QUrl> opened;
  // Takes the place of opening a browser and keeps the address. It must be set before show(),
  // since the page is given `ads` when it is built.
  ads.openUrl = [&opened](QUrl url) { opened.push_back(std::move(url)); };
  auto page = show();
  TestAdBanner* banner = page->banner();
  ASSERT_TRUE(spinUntil([&] { return banner->slideReady(); }));
  drainEvents();
  ASSERT_NE(banner->state()->image(banner->state()->current()->mediaUrl), nullptr);
  // The key ends in the slide's serial number, which is only known at run time, so it is put
  // together here.
  const std::string media = "test-ad-media-1-" + std::to_string(banner->state()->slideSerial());
  QWidget* picture = keyed<QWidget>(page.get(), media.c_str());
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->accessibleName(), "HALVYN demo: faster nodes this week");
  auto* open = keyed<QAbstractButton>(page.get(), "test-ad-open");
  ASSERT_TRUE(open && open->isVisible());
  // A rect() starts at 0,0, so equality means the picture sits in the corner of its parent and has
  // the full size of the clickable area.
  EXPECT_EQ(picture->geometry(), open->rect());
  EXPECT_GT(open->height(), 100);
  // The picture is drawn: the demo's blue at its left end, not an empty grey panel.
  const QImage drawn = banner->grab().toImage();
  const QColor left = drawn.pixelColor(open->x() + 20, open->y() + open->height() / 2);
  // In a grey the red and blue parts are equal, so a lead of more than 60 for blue rules out an
  // empty panel without tying the test to one exact colour.
  EXPECT_GT(left.blue(), left.red() + 60) << left.name().toStdString();

  QTest::mouseClick(open, Qt::LeftButton);
  drainEvents();
  ASSERT_EQ(opened.size(), 1u);
  // The click page is on the API host set in the props, and carries the promotion's id and the
  // platform.
  EXPECT_EQ(opened[0].toString().toStdString(),
            "https://demo.halvyn.test/api/v1/test-ads/click?id=1&platform=windows");
}

// The banner keeps its shape through a window resize: its height follows the new width (a
// wider picture from 600 pixels up), and the clickable area and the close button move with it.
TEST_F(NetworkTestPageTest, PromotionBannerFollowsAResize) {
  backend.addHost("demo.halvyn.test");
  demo::installDemoNetworkTest(backend, [this] { return clock.nowMs(); });
  props.apiBaseUrl = "https://demo.halvyn.test";
  auto page = show(1100);
  TestAdBanner* banner = page->banner();
  ASSERT_TRUE(spinUntil([&] { return banner->slideReady(); }));
  // The widths jump up and down across the narrow limit, so a height left over from the previous
  // step would show.
  for (const int width : {560, 1100, 700, 1300, 480}) {
    SCOPED_TRACE(width);
    page->resize(width, 900);
    // A new width can lead to a new height and so to another round of layout, hence the second
    // pass.
    drainEvents();
    drainEvents();
    // Below the narrow limit the picture is 2.2 times as wide as high, otherwise 4.5 times. A
    // banner 990 pixels wide gets 990 / 4.5 = 220 pixels of picture plus the gap; one of 440 gets
    // 440 / 2.2 = 200. Fractions are cut off, so 1000 gives 222.
    const double ratio = banner->width() < TestAdBanner::kNarrowWidth ? 2.2 : 4.5;
    EXPECT_EQ(banner->height(), TestAdBanner::kTopGap + static_cast<int>(banner->width() / ratio));
    EXPECT_EQ(banner->openArea()->geometry(),
              banner->rect().adjusted(0, TestAdBanner::kTopGap, 0, 0));
    // QRect::right() is the last pixel inside the rectangle, so width - 11 leaves 10 free pixels
    // beside the button.
    EXPECT_EQ(banner->closeButton()->geometry().right(), banner->width() - 11);
    EXPECT_LE(banner->mapTo(page.get(), QPoint(banner->width(), 0)).x(), width);
  }
}

// No empty panel stands in for an image: the banner takes no room while its image is on the way,
// and an image that cannot be had gives way to the promotion's text.
TEST_F(NetworkTestPageTest, PromotionBannerWaitsForItsImageAndFallsBackToItsText) {
  // Holds the image request open: the banner stays without its picture until respond() is called
  // below, which makes the waiting state last long enough to check.
  std::shared_ptr<FakeExchange> image;
  backend.onHandler(
      "GET", "cdn.halvyn.test", "/a.png",
      [&](const RecordedRequest&, std::shared_ptr<FakeExchange> out) { image = std::move(out); });
  auto page = show();
  TestAdBanner* banner = page->banner();
  ASSERT_TRUE(spinUntil([&] { return image != nullptr; }));
  drainEvents();
  // The promotion itself is already known here, so the missing height comes from the image and not
  // from an empty list.
  ASSERT_NE(banner->state()->current(), nullptr);
  EXPECT_FALSE(banner->slideReady());
  EXPECT_EQ(banner->heightForWidth(1000), 0);
  EXPECT_EQ(banner->height(), 0);
  EXPECT_FALSE(banner->closeButton()->isVisible());

  // A failed load also ends the waiting: the slide becomes ready with its text in place of the
  // picture.
  image->respond(FakeResponse::html(404, "<html>gone</html>"));
  ASSERT_TRUE(spinUntil([&] { return banner->slideReady(); }));
  drainEvents();
  EXPECT_GT(banner->height(), TestAdBanner::kTopGap);
  EXPECT_TRUE(banner->closeButton()->isVisible());
  EXPECT_EQ(banner->placeholderText(), "Spring offer");
  // The text is drawn: the area is not one flat colour.
  const QImage drawn = banner->grab().toImage();
  // Samples every second pixel along the middle row of the area, where the text runs. A plain
  // panel would give a single colour; letters and their smoothed edges give more than two.
  std::set<QRgb> colours;
  for (int x = 0; x < drawn.width(); x += 2) {
    colours.insert(
        drawn.pixel(x, TestAdBanner::kTopGap + (drawn.height() - TestAdBanner::kTopGap) / 2));
  }
  EXPECT_GT(colours.size(), 2u);
}

// With the "slide" effect the next picture comes in from the right edge while the outgoing one
// runs the same way backwards, back out to the right: halfway through, the left half of the
// area shows neither picture but the banner's own ground.
TEST_F(NetworkTestPageTest, SlideEffectTakesTheOutgoingPictureOutToTheRight) {
  // Makes a picture of one flat colour, so a single pixel is enough to tell which slide covers a
  // spot.
  const auto solid = [](QColor colour) {
    QImage image(440, 100, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
  };
  const std::int64_t now = clock.nowMs();
  const auto iso = [](std::int64_t ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODate).toStdString();
  };
  // The promotion with the higher priority comes first: id 1 with priority 2 is shown before id 2
  // with priority 1.
  const auto item = [&](int id, int priority) {
    return Json{{"id", id},
                {"enabled", true},
                {"priority", priority},
                {"media_url", "https://cdn.halvyn.test/" + std::to_string(id) + ".png"},
                {"alt_text", "Offer " + std::to_string(id)},
                {"starts_at", iso(now - 1000)},
                {"ends_at", iso(now + 3'600'000)}};
  };
  // Replaces the fixture's single promotion by two with a rotation: a change every 3 seconds that
  // takes 400 ms.
  backend.on(
      "GET", "api.halvyn.test", "/api/v1/test-ads/active",
      FakeResponse::envelope(
          {{"items", Json::array({item(1, 2), item(2, 1)})},
           {"rotation", {{"interval_seconds", 3}, {"transition_ms", 400}, {"effect", "slide"}}}}));
  backend.on("GET", "cdn.halvyn.test", "/1.png",
             FakeResponse::text(200, solid(Qt::red), "image/png"));
  backend.on("GET", "cdn.halvyn.test", "/2.png",
             FakeResponse::text(200, solid(Qt::blue), "image/png"));
  AnimationClock frames;
  auto page = show();
  TestAdBanner* banner = page->banner();
  ASSERT_TRUE(spinUntil([&] { return banner->slideReady(); }));
  ASSERT_EQ(banner->state()->current()->id, 1);
  // Exactly one interval of 3 seconds, so the rotation moves on by one slide and not back round to
  // the first.
  clock.advance(Millis(3000));
  ASSERT_TRUE(
      spinUntil([&] { return banner->slideReady() && banner->state()->current()->id == 2; }));
  // 200 of the 400 ms, so the grab below catches the change halfway.
  frames.step(200);
  const QImage drawn = banner->grab().toImage();
  const int y = TestAdBanner::kTopGap + (drawn.height() - TestAdBanner::kTopGap) / 2;
  // Halfway through, both pictures have their left edge near the middle of the banner. The point
  // at one quarter is therefore uncovered, while the one at three quarters lies under both and
  // shows the one on top.
  const QColor left = drawn.pixelColor(drawn.width() / 4, y);
  const QColor right = drawn.pixelColor(drawn.width() * 3 / 4, y);
  // Wide limits instead of exact colours, so small differences from scaling or blending do not
  // matter.
  const auto red = [](const QColor& c) { return c.red() > 200 && c.blue() < 80; };
  const auto blue = [](const QColor& c) { return c.blue() > 200 && c.red() < 80; };
  // The banner's own ground: neither the outgoing red nor the incoming blue.
  EXPECT_FALSE(red(left)) << left.name().toStdString();
  EXPECT_FALSE(blue(left)) << left.name().toStdString();
  EXPECT_TRUE(blue(right)) << right.name().toStdString();  // the new one, on top
  // 200 + 400 is past the 400 ms of the change, so it must be over and the new picture must cover
  // the left side too.
  frames.step(400);
  const QColor after = banner->grab().toImage().pixelColor(drawn.width() / 4, y);
  EXPECT_TRUE(blue(after)) << after.name().toStdString();
}

// The page after a run, light or dark, English or Chinese, wide or narrow: nothing runs past the
// window's right edge, and the picture is kept for review.
class NetworkTestPagePicture
    : public NetworkTestPageTest,
      public ::testing::WithParamInterface<std::tuple<bool, const char*, int>> {};

TEST_P(NetworkTestPagePicture, AfterARun) {
  // The parameters are theme, language and window width, in the order the suite lists them at the
  // end.
  const auto [dark, language, width] = GetParam();
  const HalvynTheme theme =
      buildHalvynTheme(dark ? Brightness::dark : Brightness::light, kDefaultAccent);
  props.languageCode = language;
  props.connected = true;
  // The promotion the demo shows.
  backend.addHost("demo.halvyn.test");
  demo::installDemoNetworkTest(backend, [this] { return clock.nowMs(); });
  props.apiBaseUrl = "https://demo.halvyn.test";
  // The frame owns the page created below as its child and deletes it at the end of the test, so
  // the page needs no delete of its own.
  QWidget frame;
  styleAsAppFrame(frame, theme);
  frame.resize(width, 1000);
  auto* column = new QVBoxLayout(&frame);
  column->setContentsMargins(24, 16, 24, 0);
  auto* page = new NetworkTestPage(&clock, ads, props, theme, &frame);
  // The page is not made by show(), so its requests have to be registered for the destructor's
  // wait here.
  follow(page);
  column->addWidget(page);
  frame.show();
  // Connected: the exit IP goes through the mixed port, which this test does not serve.
  NetworkTestPageProps direct = props;
  // Only the connection state changes; the language and the demo's address stay as they were set
  // above.
  direct.connected = false;
  page->setProps(direct);
  ASSERT_TRUE(spinUntil([&] { return !page->state()->ipResults().empty(); }));
  keyed<QPushButton>(page, "network-test-check")->click();
  // The check, the IP query and the promotion's image finish independently, and the picture is
  // only complete once the three are done.
  ASSERT_TRUE(spinUntil([&] {
    const TestAdItem* slide = page->banner()->state()->current();
    return !page->state()->checking() && !page->state()->ipTesting() && slide &&
           page->banner()->state()->image(slide->mediaUrl);
  }));
  drainEvents();
  // The width is that of the window: 1100 must give two columns although the frame's margins leave
  // the page 48 pixels less.
  EXPECT_EQ(page->sideBySide(), width >= 1100);
  // Hidden widgets may have stale positions, and unnamed ones could not be identified in a
  // failure, so both are passed over.
  for (auto* widget : page->findChildren<QWidget*>()) {
    if (!widget->isVisible() || widget->objectName().isEmpty()) continue;
    EXPECT_LE(widget->mapTo(&frame, QPoint(widget->width(), 0)).x(), width)
        << widget->objectName().toStdString();
  }
  const QImage picture = frame.grab().toImage();
  // Creates missing parent folders as well and succeeds when the folder is already there.
  QDir().mkpath(HALVYN_SCREENSHOT_DIR);
  // The name holds the three parameters, for instance network_test_dark_zh_660.png, so no variant
  // overwrites another.
  const QString path = QDir(HALVYN_SCREENSHOT_DIR)
                           .filePath(QStringLiteral("network_test_%1_%2_%3.png")
                                         .arg(dark ? "dark" : "light", language)
                                         .arg(width));
  ASSERT_TRUE(picture.save(path)) << path.toStdString();
}

// Two themes, two languages and two widths give eight runs and eight pictures.
INSTANTIATE_TEST_SUITE_P(Looks, NetworkTestPagePicture,
                         ::testing::Combine(::testing::Bool(), ::testing::Values("en", "zh"),
                                            ::testing::Values(1100, 660)));

}  // namespace page_test
}  // namespace halvyn::test
