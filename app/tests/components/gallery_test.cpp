/*
 * Builds one page of components in many states, draws it in a window and saves the picture as a
 * PNG, once for each pairing of theme and language. Sample data is made in memory and handed to
 * the widgets through their props, with empty callbacks where an action is needed. The theme and
 * language chosen by the test parameters run through the whole build. A virtual clock stands in
 * for real time, so the toast laid over the page can be moved on without waiting. Nothing compares
 * the pictures: a run fails if the folder or PNG cannot be written or the toast is absent.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QVBoxLayout>
#include <cmath>

#include "components/component_style.h"
#include "components/mono_buttons.h"
#include "components/mono_figures.h"
#include "components/mono_toast.h"
#include "components/node_tile.h"
#include "components/overlay_host.h"
#include "components/page_frame.h"
#include "components/subscription_banners.h"
#include "components/traffic_chart.h"
#include "l10n/translations.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn::test {
namespace {

// Translations come back as std::string and are read here as UTF-8, which the Chinese labels need.
QString qs(const std::string& text) { return QString::fromStdString(text); }

// The country fills both the region and the country code, and the load starts at 18 percent;
// callers overwrite what their case needs on the returned copy.
NodeInfo sampleNode(const char* id, const char* name, const char* country, std::int64_t latency) {
  NodeInfo n;
  n.id = id;
  n.name = name;
  n.region = country;
  n.countryCode = country;
  n.latencyMs = latency;
  n.loadPercent = 18;
  return n;
}

// The chart behind a card's content, as the status card draws it.
class ChartLayer final : public QWidget {
 public:
  using QWidget::QWidget;
  // Public so that buildGallery can replace the whole painter once the samples exist, before the
  // first paint.
  OverviewTrafficLinePainter chart;

 protected:
  // The chart is given the widget's current size at each paint, so it follows the geometry set on
  // the layer.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    chart.paint(painter, QSizeF(size()));
  }
};

// Every shared component on one themed page, for a person to look at.
QWidget* buildGallery(const HalvynTheme& theme, const std::string& lang, QWidget* parent) {
  auto* body = new QWidget();
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);

  auto* buttons = new QWidget();
  auto* buttonRow = new QHBoxLayout(buttons);
  buttonRow->setContentsMargins(0, 0, 0, 0);
  const std::pair<const char*, MonoActionTone> tones[] = {
      {"Refresh", MonoActionTone::neutral},
      {"Purchase a plan now", MonoActionTone::primary},
      {"Delete", MonoActionTone::danger},
      {"Expires soon", MonoActionTone::warning}};
  for (const auto& [label, tone] : tones) {
    buttonRow->addWidget(
        new MonoActionButton({qs(t(lang, label)), [] {}, "refresh", tone, {}}, theme));
  }
  // The case the loop leaves out: no callback and no icon.
  buttonRow->addWidget(new MonoActionButton(
      {qs(t(lang, "Cancelled")), nullptr, {}, MonoActionTone::primary, {}}, theme));
  buttonRow->addWidget(new MonoIconButton({"bell", "Notifications", [] {}}, theme));
  buttonRow->addStretch(1);

  auto* chips = new QWidget();
  auto* chipRow = new QHBoxLayout(chips);
  chipRow->setContentsMargins(0, 0, 0, 0);
  MonoSegmentedProps segmented;
  segmented.value = "Rule";
  segmented.values = {"Rule", "Global", "Tunnel"};
  // lang is captured by copy because the test passes a temporary string, which is gone once
  // buildGallery's caller moves on. A captured reference would dangle if a label were asked for
  // later.
  segmented.labelOf = [lang](const QString& v) { return qs(t(lang, v.toStdString())); };
  chipRow->addWidget(new MonoSegmented(segmented, theme));
  // The same choices again, differing only in the two selected colours.
  segmented.selectedColor = QColor::fromRgba(kStateGreen);
  segmented.selectedTextColor = Qt::white;
  chipRow->addWidget(new MonoSegmented(segmented, theme));
  chipRow->addWidget(new MonoTag(qs(t(lang, "Current")), QColor::fromRgba(0xFFDDFBEA),
                                 QColor::fromRgba(0xFF0F9F58)));
  chipRow->addWidget(new StatusBadge({true, lang, nullptr}, theme));
  chipRow->addWidget(new StatusBadge({false, lang, nullptr}, theme));
  chipRow->addStretch(1);

  auto* figures = new QWidget();
  auto* figureRow = new QHBoxLayout(figures);
  figureRow->setContentsMargins(0, 0, 0, 0);
  figureRow->addWidget(new MonoKpiCard({qs(t(lang, "Latency")), "42 ms", qs(t(lang, "Connected")),
                                        QColor::fromRgba(kStateGreen), std::nullopt, false},
                                       theme));
  figureRow->addWidget(
      new MonoKpiCard({qs(t(lang, "Expires soon")), qs(t(lang, "{days} days", {{"days", 2}})),
                       qs(t(lang, "Expires in {days} days", {{"days", 2}})), std::nullopt,
                       QColor::fromRgba(kStateAmber), true},
                      theme));
  auto* progressBox = new QWidget();
  auto* progressColumn = new QVBoxLayout(progressBox);
  progressColumn->addWidget(
      new MonoProgressBar({0.62, "track", "bar", 10, theme.colors.primary}, theme));
  // A nearly empty bar, 2 percent against the 62 percent above.
  progressColumn->addWidget(
      new MonoProgressBar({0.02, "track2", "bar2", 10, QColor::fromRgba(kStateRed)}, theme));
  figureRow->addWidget(progressBox, 1);

  column->addWidget(new CardPanel({qs(t(lang, "Settings")), buttons, nullptr, nullptr}, theme));
  column->addWidget(new CardPanel({QString(), chips, nullptr, new QLabel("trailing")}, theme));
  column->addWidget(figures);

  auto* nodes = new QWidget();
  auto* nodeColumn = new QVBoxLayout(nodes);
  nodeColumn->setContentsMargins(0, 0, 0, 0);
  nodeColumn->setSpacing(0);
  // Takes the props by value, so it can fill in the language and a select callback and then move
  // them into the tile without touching the caller's copy.
  const auto addTile = [&](NodeTileProps props) {
    props.languageCode = lang;
    props.onSelect = [] {};
    nodeColumn->addWidget(new NodeTile(std::move(props), theme));
  };
  NodeTileProps selected{lang, sampleNode("jp1", "Tokyo 01", "JP", 42)};
  selected.selected = true;
  selected.favorite = true;
  selected.onToggleFavorite = [] {};
  selected.onTest = [] {};
  addTile(selected);
  // The long name meets a high load and a running test in one tile, so the name has to share the
  // row with the other states.
  NodeTileProps slow{
      lang,
      sampleNode("us1", "Los Angeles 03 with a rather long node name that must be cut", "US", 388)};
  slow.node.loadPercent = 81;
  slow.onToggleFavorite = [] {};
  slow.onTest = [] {};
  slow.testing = true;
  addTile(slow);
  NodeTileProps down{lang, sampleNode("de1", "Frankfurt 02", "DE", 0)};
  down.node.available = false;
  down.onTest = [] {};
  down.onToggleFavorite = [] {};
  addTile(down);
  // Unavailable like the tile before it, but told apart by its tag, and without the test and
  // favourite callbacks.
  NodeTileProps locked{lang, sampleNode("sg1", "Singapore 05", "SG", 60)};
  locked.node.available = false;
  locked.node.tags = {"guest-locked"};
  addTile(locked);
  NodeTileProps imported{lang, sampleNode("own1", "My VPS", "FR", -1)};
  imported.node.isImported = true;
  imported.node.protocol = "hysteria2";
  addTile(imported);
  NodeTileProps privateNode{lang, sampleNode("p1", "Dedicated HK", "", 95)};
  // sampleNode copied the empty country code into the region, so the region is set by hand.
  privateNode.node.region = "Hong Kong";
  privateNode.node.nodeType = "private_node";
  privateNode.node.createdAt = "2025-12-20T00:00:00Z";
  privateNode.node.expiresAt = "2026-01-02T12:00:00Z";
  // A fixed present, 2026-01-01 00:00 UTC in milliseconds. The node was created 12 days earlier
  // and expires 36 hours later, whatever day the test runs.
  privateNode.nowMs = 1'767'225'600'000;
  addTile(privateNode);
  NodeTileProps compact{lang, sampleNode("kr1", "Seoul 01", "KR", 150)};
  compact.compact = true;
  compact.preferCity = true;
  compact.node.city = "Seoul";
  addTile(compact);
  // The load of -1 lies outside the percentage range, next to a country code that has no ordinary
  // country behind it.
  NodeTileProps unknown{lang, sampleNode("xx", "Unknown place", "XQ", 520)};
  unknown.node.loadPercent = -1;
  addTile(unknown);
  column->addWidget(new CardPanel({qs(t(lang, "Nodes")), nodes, nullptr, nullptr}, theme));

  // The access banners and a traffic chart with its rates above the rest.
  auto* top = new QWidget();
  auto* topColumn = new QVBoxLayout(top);
  topColumn->setContentsMargins(0, 0, 0, 0);
  topColumn->setSpacing(12);
  SubscriptionAccessState quota;
  quota.kind = SubscriptionAccessKind::quotaExceeded;
  // The LL suffix matters: 100 shifted by 30 is 107,374,182,400 bytes, too large for a 32-bit int.
  // Usage equals the total, so the quota is used up exactly.
  quota.totalBytes = 100LL << 30;
  quota.usedBytes = 100LL << 30;
  quota.queuedPlanName = "Pro 365";
  quota.queuedPlanStartAt = "2026-02-01T08:30:00Z";
  topColumn->addWidget(new SubscriptionAccessBanner({lang, quota, [] {}}, theme));
  SubscriptionAccessState expired;
  expired.kind = SubscriptionAccessKind::expired;
  expired.endAt = "2025-12-30T10:00:00Z";
  auto* narrow = new SubscriptionAccessBanner({lang, expired, [] {}}, theme);
  // Capped at 520 so this banner is laid out narrow while the one above may take the column's
  // width.
  narrow->setMaximumWidth(520);
  topColumn->addWidget(narrow);
  topColumn->addWidget(
      new QueuedSubscriptionNoticeBanner({lang, quota, true, [] {}, [] {}}, theme));

  auto* chartCard = new QWidget();
  chartCard->setFixedHeight(150);
  auto* chart = new ChartLayer(chartCard);
  // The card has no layout, so the chart keeps this size by hand and does not follow the card's
  // width.
  chart->setGeometry(0, 0, 1004, 150);
  auto samples = std::make_shared<std::vector<TrafficPoint>>();
  for (int i = 0; i < 60; ++i) {
    // wave swings between 0 and 1, and upload falls as download rises. At i = 0 it is 0.5, giving
    // 425,000 down and 100,000 up; the 60 points cover almost two periods.
    const double wave = std::sin(i / 5.0) * 0.5 + 0.5;
    samples->push_back({QDateTime(), static_cast<std::int64_t>(200'000 + 900'000 * wave * wave),
                        static_cast<std::int64_t>(40'000 + 120'000 * (1 - wave))});
  }
  chart->chart = OverviewTrafficLinePainter{samples, withOpacity(theme.colors.primary, 0.20),
                                            withOpacity(QColor::fromRgba(kStateGreen), 0.16),
                                            withOpacity(theme.colors.primary, 0.06)};
  // Shows the last sample's rates. Made after the chart under the same parent, so it is stacked
  // above the curve.
  auto* rates = makeTextLabel(qs("↓ " + formatBytesPerSecond(samples->back().download) + "   ↑ " +
                                 formatBytesPerSecond(samples->back().upload)),
                              theme.colors.onSurface, 16, kWeightExtraBold, chartCard);
  rates->move(16, 16);
  topColumn->addWidget(new CardPanel({QString(), chartCard, nullptr, nullptr}, theme));

  auto* page = new AppPage({body, top}, parent);
  return page;
}

class Gallery : public ::testing::TestWithParam<std::tuple<Brightness, const char*>> {};

TEST_P(Gallery, WritesAScreenshotOfEveryComponent) {
  const auto [brightness, lang] = GetParam();
  const QString dir = QStringLiteral(HALVYN_GALLERY_DIR);
  // mkpath also succeeds when the folder already exists, so repeated runs pass.
  ASSERT_TRUE(QDir().mkpath(dir));
  const HalvynTheme theme = buildHalvynTheme(brightness, kDefaultAccent);
  // Declared before the window so that it is destroyed after it; the overlay host is given a
  // pointer to this clock.
  VirtualClock clock;
  QWidget window;
  window.setAutoFillBackground(true);
  applyHalvynTheme(&window, theme);
  new OverlayHost(&window, &clock, theme);
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(buildGallery(theme, lang, &window));
  window.resize(1100, 1560);
  window.show();
  MonoToast::show(&window, qs(t(lang, "Traffic quota exhausted title")), "gallery", "error",
                  qs(t(lang, "Purchase a plan now")), [] {});
  // Moves the toast's time on by 400 ms without a real wait, then lets pending events run before
  // the picture is taken.
  clock.advance(Millis(400));
  drainEvents();
  // Theme and language are both in the name, as in components-dark-zh.png, so the four runs do not
  // overwrite each other.
  const QString name = QStringLiteral("%1/components-%2-%3.png")
                           .arg(dir, brightness == Brightness::dark ? "dark" : "light", lang);
  ASSERT_TRUE(window.grab().save(name));
  EXPECT_NE(window.findChild<QWidget*>("mono-toast"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Themes, Gallery,
                         ::testing::Combine(::testing::Values(Brightness::light, Brightness::dark),
                                            ::testing::Values("en", "zh")),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique, hence forms such as dark_en.
                           return std::string(std::get<0>(info.param) == Brightness::dark
                                                  ? "dark_"
                                                  : "light_") +
                                  std::get<1>(info.param);
                         });

}  // namespace
}  // namespace halvyn::test
