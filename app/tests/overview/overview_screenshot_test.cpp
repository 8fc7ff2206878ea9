/*
 * Renders the overview page from a hand-filled shell state, checks its layout and saves each
 * result as a PNG. Both suites take the same path: populate fills a DesktopShellState,
 * composeScreen turns it and a ScreenEnvironment into a screen, and the frame's chrome shows that
 * screen. Geometry is measured only after the frame is shown, events are drained and the virtual
 * clock has moved on, since earlier sizes and animated values need not be final. The first suite
 * varies theme, language and connection at one size, the second varies theme, language and width
 * while connected.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "shell/compose_screen.h"
#include "support/frame_window.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"
#include "window/frame_chrome.h"

namespace halvyn {
namespace {

NodeInfo node(std::string id, std::string name, std::string city, std::string country,
              std::int64_t latency) {
  NodeInfo n;
  n.id = std::move(id);
  n.name = std::move(name);
  n.city = std::move(city);
  n.countryCode = std::move(country);
  n.latencyMs = latency;
  return n;
}

// The ticker's answer in every picture: one announcement.
QCoro::Task<HttpResponse> tickerAnswer(HttpRequest) {
  HttpResponse response;
  response.statusCode = 200;
  // The two raw literals join into one JSON body; the quote that opens the text value is the first
  // character of the second literal.
  response.body = R"({"data": {"items": [{"id": 3, "category": "announcement", "text": )"
                  R"("New nodes in Seoul and Osaka are online for every plan this week."}]}})";
  co_return response;
}

// A signed-in user with four nodes and an announcement, disconnected or connected with live
// traffic.
void populate(DesktopShellState& s, bool connected) {
  s._nodes = {node("jp", "Tokyo 01", "Tokyo", "JP", 48),
              node("sg", "Singapore 02", "Singapore", "SG", 96),
              node("us", "Los Angeles 03", "Los Angeles", "US", 168),
              node("de", "Frankfurt 04", "Frankfurt", "DE", 0)};
  // Must be the id of one of the nodes listed above.
  s._selectedNodeId = "jp";
  s._nodesLoading = false;
  s._authState.signedIn = true;
  s._authState.accessToken = "token";
  UserInfo user;
  user.id = "u1";
  user.email = "ada@example.com";
  user.nickname = "Ada";
  user.planName = "Pro Monthly";
  // The LL suffix matters: 200 << 30 does not fit a 32-bit int. The values are 200 GiB in total
  // and 36 GiB used, so 18 percent of the plan.
  user.totalTrafficBytes = 200LL << 30;
  user.usedTrafficBytes = 36LL << 30;
  user.hasTotalTrafficData = true;
  user.remainingDays = 21;
  user.subscription.kind = SubscriptionAccessKind::available;
  s._authState.user = user;
  DeviceSessionsInfo devices;
  devices.deviceCount = 2;
  devices.deviceLimit = 5;
  s._deviceSessions = devices;
  s._homepageAnnouncement = "Scheduled maintenance of the Frankfurt nodes on Sunday 02:00-03:00.";
  s._connected = connected;
  if (connected) {
    // 3,725,000 ms is 1 hour, 2 minutes and 5 seconds, so hours, minutes and seconds are all
    // nonzero.
    s._connectedDurationNotifier = Millis(3'725'000);
    s._trafficSnapshot = TrafficSnapshot{1'843'200, 262'144};
    for (int i = 0; i < 60; ++i) {
      // Maps the sine from -1..1 to 0..1, so the first rate below swings between 400,000 and
      // 2,000,000, with about two full waves in 60 points. The second steps from 90,000 to 270,000
      // and starts over every seven points. At i = 0 they are 1,200,000 and 90,000. The points
      // carry null timestamps.
      const double wave = std::sin(i / 5.0) * 0.5 + 0.5;
      s._trafficPoints.push_back({QDateTime(),
                                  static_cast<std::int64_t>(400'000 + wave * 1'600'000),
                                  static_cast<std::int64_t>(90'000 + (i % 7) * 30'000)});
    }
  }
}

// The window as the shell composes it for a signed-in user, light or dark, in a language,
// disconnected or connected with live traffic.
class OverviewScreenshotTest
    : public ::testing::TestWithParam<std::tuple<bool, const char*, bool>> {
 protected:
  // Lives in the fixture so that it outlasts the window and the state, which are locals of the
  // test body and are given its address.
  test::VirtualClock clock;
};

TEST_P(OverviewScreenshotTest, WindowPicture) {
  const auto [dark, language, connected] = GetParam();
  const HalvynTheme theme =
      buildHalvynTheme(dark ? Brightness::dark : Brightness::light, kDefaultAccent);
  test::FrameWindow window(theme, QSize(1280, 980), &clock);
  QWidget& frame = window.frame;
  FrameChrome& chrome = window.chrome();
  // Requests from the ticker are answered by tickerAnswer, so the picture does not depend on a
  // network.
  chrome.setTickerServices({tickerAnswer, std::make_shared<TickerStore>(nullptr), &clock});

  DesktopShellState state(&clock);
  populate(state, connected);
  ScreenEnvironment env;
  env.languageCode = language;
  env.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
  env.nowMs = clock.nowMs();
  env.apiBaseUrl = "https://api.a.test/api/v1";
  env.context = ScreenContext(&frame);
  ASSERT_TRUE(chrome.show(composeScreen(state, env, ShellActions{}), theme));
  frame.show();
  test::drainEvents();
  ASSERT_TRUE(chrome.ticker());
  // The answer arrives through a coroutine, so wait until no ticker task is running; a picture
  // taken sooner could lack the announcement.
  ASSERT_TRUE(test::spinUntil([&] { return chrome.ticker()->state().tasks().running() == 0; }));
  test::drainEvents();
  // Let the power button's intensity settle.
  clock.advance(Millis(1000));
  test::drainEvents();

  // Nothing the hero shows is cut: each of its texts fits its label.
  for (auto* label : chrome.overview()->hero()->findChildren<QLabel*>()) {
    // Hidden, empty and pixmap labels have no visible text to measure.
    if (!label->isVisible() || label->text().isEmpty() || !label->pixmap().isNull()) continue;
    // The text is measured as a single line, with one pixel of tolerance: a text 120 wide passes
    // in a label of 119 but not of 118.
    EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()) - 1)
        << label->objectName().toStdString() << ": " << label->text().toStdString();
  }

  // No style sheet lies over the window's parts: only single controls carry their own rules.
  EXPECT_TRUE(frame.styleSheet().isEmpty());
  // A Qt style sheet also applies to a widget's descendants, so a widget that has one must have no
  // child widgets. findChildren leaves out the frame itself, hence the separate check above.
  for (const auto* widget : frame.findChildren<QWidget*>()) {
    if (widget->styleSheet().isEmpty()) continue;
    EXPECT_TRUE(widget->findChildren<QWidget*>().isEmpty())
        << widget->metaObject()->className() << " " << widget->objectName().toStdString();
  }

  const QImage picture = frame.grab().toImage();
  QDir().mkpath(HALVYN_SCREENSHOT_DIR);
  const QString name =
      QStringLiteral("overview_%1_%2_%3.png")
          .arg(dark ? "dark" : "light", language, connected ? "connected" : "disconnected");
  const QString path = QDir(HALVYN_SCREENSHOT_DIR).filePath(name);
  ASSERT_TRUE(picture.save(path)) << path.toStdString();
  // Guards against a blank picture: every ninth pixel in both directions is compared with the top
  // left one, and both loops stop at the first difference.
  QRgb first = picture.pixel(0, 0);
  bool varied = false;
  for (int y = 0; y < picture.height() && !varied; y += 9) {
    for (int x = 0; x < picture.width() && !varied; x += 9) varied = picture.pixel(x, y) != first;
  }
  EXPECT_TRUE(varied);
}

// Two themes, two languages and two connection states give eight pictures.
INSTANTIATE_TEST_SUITE_P(Looks, OverviewScreenshotTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values("en", "zh"),
                                            ::testing::Bool()));

// The overview in narrower windows: at 1100 the home card's mode selector shows every label
// whole, and at 660 (a window at its narrowest) the page is no wider than its window, the status
// card putting its switch and menus under its texts.
class OverviewWidthTest : public ::testing::TestWithParam<std::tuple<bool, const char*, int>> {
 protected:
  test::VirtualClock clock;
};

TEST_P(OverviewWidthTest, EverythingFitsTheWindow) {
  const auto [dark, language, width] = GetParam();
  const HalvynTheme theme =
      buildHalvynTheme(dark ? Brightness::dark : Brightness::light, kDefaultAccent);
  test::FrameWindow window(theme, QSize(width, 760), &clock);
  QWidget& frame = window.frame;
  FrameChrome& chrome = window.chrome();
  DesktopShellState state(&clock);
  populate(state, true);
  ScreenEnvironment env;
  env.languageCode = language;
  env.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
  env.nowMs = clock.nowMs();
  env.context = ScreenContext(&frame);
  ASSERT_TRUE(chrome.show(composeScreen(state, env, ShellActions{}), theme));
  frame.show();
  test::drainEvents();
  clock.advance(Millis(1000));
  test::drainEvents();

  OverviewPage* page = chrome.overview();
  ASSERT_TRUE(page);
  // No part of the page runs past the window's right edge.
  EXPECT_LE(page->widget()->width(), page->viewport()->width());
  // The mapped point is one past the page's last column, so a page flush with the window gives
  // exactly width and passes.
  EXPECT_LE(page->mapTo(&frame, QPoint(page->width(), 0)).x(), width);
  HeroStatusCard* hero = page->hero();
  EXPECT_EQ(hero->controlsBeside(), width > 660);
  // geometry() is relative to the parent, so it can be compared with the hero's rect only for
  // direct children. The named controls below may be nested deeper and are mapped first.
  for (auto* child : hero->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    EXPECT_TRUE(hero->rect().contains(child->geometry())) << child->objectName().toStdString();
  }
  for (const char* key : {"overview-mode-trigger", "overview-scene-trigger",
                          "mono-live-traffic-toggle", "overview-headline"}) {
    const QWidget* widget = hero->findChild<QWidget*>(key);
    ASSERT_TRUE(widget) << key;
    const QRect inHero(widget->mapTo(hero, QPoint(0, 0)), widget->size());
    EXPECT_TRUE(hero->rect().contains(inHero)) << key;
  }
  for (auto* label : hero->findChildren<QLabel*>()) {
    if (!label->isVisible() || label->text().isEmpty() || !label->pixmap().isNull()) continue;
    EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()) - 1)
        << label->objectName().toStdString() << ": " << label->text().toStdString();
  }
  // Each mode keeps its whole label; at 1100 all of them are in sight inside the card.
  const QWidget* card = page->findChild<QWidget*>("overview-quick-nodes");
  ASSERT_TRUE(card);
  for (const char* key :
       {"home-node-mode-recommended", "home-node-mode-frequent", "home-node-mode-favorite"}) {
    const auto* item = card->findChild<QPushButton*>(key);
    ASSERT_TRUE(item) << key;
    EXPECT_GE(item->width(), item->sizeHint().width()) << key;
    // At 660 only the button's own width is checked, not whether it is in sight.
    if (width < 1100) continue;
    const QRect inCard(item->mapTo(card, QPoint(0, 0)), item->size());
    // Leaves a 20 pixel margin on both sides: in a card 500 wide, a button must lie within columns
    // 20 to 479.
    EXPECT_TRUE(card->rect().adjusted(20, 0, -20, 0).contains(inCard)) << key;
    const QWidget* strip = card->findChild<QWidget*>("home-node-mode-strip");
    ASSERT_TRUE(strip);
    // Qt clips children to their parent, so a button inside the card could still be cut off by the
    // strip.
    const QRect inStrip(item->mapTo(strip, QPoint(0, 0)), item->size());
    EXPECT_TRUE(strip->rect().contains(inStrip)) << key;
  }

  const QImage picture = frame.grab().toImage();
  QDir().mkpath(HALVYN_SCREENSHOT_DIR);
  // The width is an int, so it needs its own arg call after the two strings, and fills the
  // remaining %3, as in overview_dark_en_1100.png. Ending in a number keeps these names apart from
  // the first suite's.
  const QString path = QDir(HALVYN_SCREENSHOT_DIR)
                           .filePath(QStringLiteral("overview_%1_%2_%3.png")
                                         .arg(dark ? "dark" : "light", language)
                                         .arg(width));
  ASSERT_TRUE(picture.save(path)) << path.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Widths, OverviewWidthTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values("en", "zh"),
                                            ::testing::Values(1100, 660)));

}  // namespace
}  // namespace halvyn
