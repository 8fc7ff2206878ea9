#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <functional>
#include <optional>
#include <stdexcept>

#include "base/async/shared.h"
#include "components/component_style.h"
#include "components/mono_buttons.h"
#include "components/mono_figures.h"
#include "components/node_tile.h"
#include "components/page_frame.h"
#include "components/rebuild_focus.h"
#include "support/animation_clock.h"
#include "support/keyed_widgets.h"
#include "support/layout_checks.h"
#include "support/test_support.h"

namespace halvyn::test {
namespace {

const HalvynTheme& lightTheme() {
  static const HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  return theme;
}
const HalvynTheme& darkTheme() {
  static const HalvynTheme theme = buildHalvynTheme(Brightness::dark, kDefaultAccent);
  return theme;
}

TEST(CardPanel, HeaderOnlyWithTitleTitleViewOrTrailing) {
  auto* child = new QLabel("body");
  CardPanel bare({QString(), child, nullptr, nullptr}, lightTheme());
  EXPECT_EQ(bare.header(), nullptr);

  auto* trailing = new QLabel("more");
  CardPanel onlyTrailing({QString(), new QLabel("body"), nullptr, trailing}, lightTheme());
  ASSERT_NE(onlyTrailing.header(), nullptr);
  EXPECT_EQ(trailing->parentWidget(), onlyTrailing.header());
  EXPECT_EQ(onlyTrailing.findChild<QLabel*>("card-panel-title"), nullptr);

  auto* titleView = new QLabel("custom");
  CardPanel both({"Devices", new QLabel("body"), titleView, nullptr}, lightTheme());
  // A title view takes the title's place.
  EXPECT_EQ(both.findChild<QLabel*>("card-panel-title"), nullptr);
  EXPECT_EQ(titleView->parentWidget(), both.header());

  CardPanel titled({"Devices", new QLabel("body"), nullptr, nullptr}, lightTheme());
  auto* title = titled.findChild<QLabel*>("card-panel-title");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "Devices");
}

TEST(AppPage, BannerComesFirstAndContentIsAtMost1180Wide) {
  auto* banner = new QLabel("banner");
  auto* body = new QLabel("body");
  AppPage page({body, banner});
  page.resize(1600, 800);
  page.show();
  drainEvents();
  EXPECT_EQ(page.content()->width(), 1180);
  EXPECT_EQ(body->geometry().top() - banner->geometry().bottom() - 1, 20);
  EXPECT_EQ(banner->width(), 1180);
  page.resize(600, 800);
  drainEvents();
  EXPECT_EQ(page.content()->width(), 600 - 56);
}

// The page is no Tab stop of its own: Tab goes from the control before it to its first control
// and on to the next. A click on its background takes the focus there, and the keys scroll it
// then; they scroll it too from a control in it that leaves them alone.
TEST(AppPage, TabPassesThePageByAndTheKeysStillScrollIt) {
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* before = new QLineEdit(&window);
  auto* body = new QWidget();
  auto* rows = new QVBoxLayout(body);
  auto* first = new QLineEdit(body);
  rows->addWidget(first);
  rows->addSpacing(2000);
  auto* page = new AppPage({body, nullptr}, &window);
  column->addWidget(before);
  column->addWidget(page);
  window.resize(600, 400);
  window.show();
  QApplication::setActiveWindow(&window);
  drainEvents();

  before->setFocus(Qt::TabFocusReason);
  QTest::keyClick(before, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), first);

  QScrollBar* bar = page->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  QTest::keyClick(first, Qt::Key_PageDown);
  EXPECT_GT(bar->value(), 0) << "from the control";
  bar->setValue(0);
  QTest::mouseClick(body, Qt::LeftButton, {}, QPoint(300, 300));
  EXPECT_EQ(QApplication::focusWidget(), page);
  QTest::keyClick(page, Qt::Key_PageDown);
  EXPECT_GT(bar->value(), 0) << "after a click on the background";
}

TEST(MonoActionButton, WithoutAnActionItIsDisabledAndDoesNothing) {
  MonoActionButton button({"Save", nullptr, {}, MonoActionTone::primary, std::nullopt},
                          lightTheme());
  EXPECT_FALSE(button.isEnabled());
  EXPECT_EQ(button.cursor().shape(), Qt::ArrowCursor);
  const MonoActionColors colors = button.colors();
  EXPECT_EQ(colors.elevation, 0);
  EXPECT_NEAR(colors.foreground.alphaF(), 0.45, 0.01);
  EXPECT_NEAR(colors.background.alphaF(), 0.42, 0.01);
  button.show();
  QTest::mouseClick(&button, Qt::LeftButton);

  int presses = 0;
  MonoActionButton active({"Save", [&] { ++presses; }, "refresh", MonoActionTone::neutral, {}},
                          lightTheme());
  EXPECT_EQ(active.cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(active.colors().elevation, 1);
  active.show();
  QTest::mouseClick(&active, Qt::LeftButton);
  EXPECT_EQ(presses, 1);
}

TEST(MonoActionButton, ColoursFollowToneStateAndBrightness) {
  // The grounds keep the tone's own colour; the labels are shades of it that stay readable.
  const QColor red = QColor::fromRgba(0xFFEF4444);
  const QColor amber = QColor::fromRgba(0xFFD97706);
  const QColor redOnDark = QColor::fromRgba(0xFFFCA5A5);
  const QColor redOnLight = QColor::fromRgba(0xFF991B1B);
  const QColor amberOnLight = QColor::fromRgba(0xFF92400E);
  struct Case {
    MonoActionTone tone;
    ButtonState state;
    bool dark;
    QColor foreground;
    QColor ground;
    double backgroundAlpha;
    int elevation;
  };
  const QColor primary = lightTheme().colors.primary;
  const Case cases[] = {
      {MonoActionTone::danger, ButtonState::rest, true, redOnDark, red, 0.16, 1},
      {MonoActionTone::danger, ButtonState::rest, false, redOnLight, red, 0.08, 1},
      {MonoActionTone::danger, ButtonState::hovered, false, redOnLight, red, 0.14, 2},
      {MonoActionTone::danger, ButtonState::pressed, true, redOnDark, red, 0.30, 0},
      {MonoActionTone::warning, ButtonState::rest, false, amberOnLight, amber, 0.10, 1},
      {MonoActionTone::warning, ButtonState::pressed, false, amberOnLight, amber, 0.20, 0},
      {MonoActionTone::primary, ButtonState::rest, false, Qt::white, primary, 1.0, 1},
  };
  for (const auto& c : cases) {
    const auto colors = monoActionColors(c.tone, c.state, c.dark ? darkTheme() : lightTheme());
    EXPECT_EQ(colors.foreground.rgb(), c.foreground.rgb()) << static_cast<int>(c.tone);
    EXPECT_EQ(colors.background.rgb(), c.ground.rgb()) << static_cast<int>(c.tone);
    EXPECT_NEAR(colors.background.alphaF(), c.backgroundAlpha, 0.01) << static_cast<int>(c.tone);
    EXPECT_EQ(colors.elevation, c.elevation);
  }
  // Neutral borders turn primary when active; a given foreground replaces the tone's.
  EXPECT_EQ(monoActionColors(MonoActionTone::neutral, ButtonState::rest, lightTheme()).border,
            faintOutline(lightTheme()));
  EXPECT_EQ(monoActionColors(MonoActionTone::neutral, ButtonState::hovered, lightTheme()).border,
            primary);
  EXPECT_EQ(
      monoActionColors(MonoActionTone::danger, ButtonState::rest, lightTheme(), QColor(Qt::green))
          .foreground,
      QColor(Qt::green));
}

// The keyboard's focus shows as a 2 px ring round an action button's fill, at 3:1 at least against
// the page round it, in both themes, on the accent's fill too; focused by a click it shows none.
TEST(MonoActionButton, TheKeyboardFocusShowsAsARingAndAClickLeavesNone) {
  for (const HalvynTheme* theme : {&lightTheme(), &darkTheme()}) {
    for (const MonoActionTone tone : {MonoActionTone::primary, MonoActionTone::neutral}) {
      SCOPED_TRACE(std::string(isDark(*theme) ? "dark " : "light ") +
                   (tone == MonoActionTone::primary ? "primary" : "neutral"));
      QWidget window;
      auto* away = new QLineEdit(&window);
      auto* button = new MonoActionButton({"Add Website", [] {}, "add", tone, {}}, *theme, &window);
      button->setGeometry(0, 40, 140, 34);
      window.show();
      QApplication::setActiveWindow(&window);
      QImage resting;
      expectKeyboardFocusShows(away, button, &resting);
      const QImage focused = button->grab().toImage();
      const int middle = focused.height() / 2;
      for (const int x : {0, 1}) {
        for (const QColor& ground : {theme->colors.surface, theme->colors.background}) {
          EXPECT_GE(contrastRatio(focused.pixelColor(x, middle), ground), 3.0) << x;
        }
      }

      away->setFocus(Qt::OtherFocusReason);
      QTest::mouseClick(button, Qt::LeftButton);
      drainEvents();
      ASSERT_TRUE(button->hasFocus());
      EXPECT_FALSE(button->showsKeyboardFocus());
      EXPECT_EQ(button->grab().toImage(), resting);
    }
  }
}

// Filled and text push buttons styled outside any sheet show the keyboard's focus as a 2 px ring
// round them, which keeps their size and a fill's place; a click does not take the focus from the
// field. A filled button of another colour (a red Delete) keeps its fill and gets the same ring.
TEST(FilledButton, TheKeyboardFocusShowsAsARingRoundTheButton) {
  struct Case {
    const char* name;
    std::function<void(QPushButton*, const HalvynTheme&)> style;
    std::function<std::optional<QColor>(const HalvynTheme&)> fill;  // at 4 px in, none: ground
  };
  const Case cases[] = {
      {"filled", [](QPushButton* b, const HalvynTheme& t) { styleFilledButton(b, t); },
       [](const HalvynTheme& t) { return std::optional<QColor>(t.colors.primary); }},
      {"red", [](QPushButton* b, const HalvynTheme& t) { styleFilledButton(b, t, t.colors.error); },
       [](const HalvynTheme& t) { return std::optional<QColor>(t.colors.error); }},
      {"text", [](QPushButton* b, const HalvynTheme& t) { styleTextButton(b, t); },
       [](const HalvynTheme&) { return std::optional<QColor>(); }},
  };
  for (const Case& c : cases) {
    for (const HalvynTheme* theme : {&lightTheme(), &darkTheme()}) {
      SCOPED_TRACE(std::string(c.name) + (isDark(*theme) ? " dark" : " light"));
      QWidget window;
      window.setAutoFillBackground(true);
      window.setPalette(theme->palette);
      auto* column = new QVBoxLayout(&window);
      auto* field = new QLineEdit(&window);
      auto* button = new QPushButton("Continue", &window);
      c.style(button, *theme);
      column->addWidget(field);
      column->addWidget(button, 0, Qt::AlignLeft);
      window.show();
      QApplication::setActiveWindow(&window);
      const auto shown = [&] { return window.grab(button->geometry()).toImage(); };
      field->setFocus(Qt::OtherFocusReason);
      drainEvents();
      const QImage resting = shown();
      QTest::keyClick(field, Qt::Key_Tab);
      drainEvents();
      ASSERT_TRUE(button->hasFocus());
      const QImage focused = shown();
      ASSERT_EQ(focused.size(), resting.size());
      const int middle = focused.height() / 2;
      const QColor ground = theme->colors.background;
      for (const int x : {0, 1}) {
        EXPECT_GE(contrastRatio(focused.pixelColor(x, middle), ground), 3.0) << x;
        EXPECT_EQ(resting.pixelColor(x, middle), ground) << x;
      }
      const QColor inside = c.fill(*theme).value_or(ground);
      EXPECT_EQ(focused.pixelColor(4, middle), inside);
      EXPECT_EQ(resting.pixelColor(4, middle), inside);

      field->setFocus(Qt::OtherFocusReason);
      QTest::mouseClick(button, Qt::LeftButton);
      drainEvents();
      EXPECT_TRUE(field->hasFocus());
      EXPECT_EQ(shown(), resting);
    }
  }
}

// A view made again hands the focus back to the control of the same key, shown as the
// keyboard's when it came from the keyboard, also after a rebuild in which that control was off.
TEST(RebuildFocus, TheRestoredFocusShowsAsItDidBefore) {
  struct Case {
    Qt::FocusReason given;
    bool keyboard;
  };
  for (const Case& c : {Case{Qt::TabFocusReason, true}, Case{Qt::BacktabFocusReason, true},
                        Case{Qt::ShortcutFocusReason, true}, Case{Qt::MouseFocusReason, false},
                        Case{Qt::OtherFocusReason, false}}) {
    SCOPED_TRACE(static_cast<int>(c.given));
    QWidget window;
    auto* away = new QLineEdit(&window);
    auto* view = new QWidget(&window);
    view->setGeometry(0, 40, 200, 100);
    view->setFocusPolicy(Qt::NoFocus);
    auto* column = new QVBoxLayout(view);
    QString key;
    const auto rebuild = [&](bool enabled) {
      holdFocusForRebuild(view, key);
      delete view->findChild<QPushButton*>("choice");
      auto* choice = new QPushButton("Choose", view);
      choice->setObjectName("choice");
      choice->setEnabled(enabled);
      column->addWidget(choice);
      choice->show();
      restoreFocusAfterRebuild(view, key);
    };
    rebuild(true);
    window.show();
    drainEvents();
    QApplication::setActiveWindow(&window);
    away->setFocus(Qt::OtherFocusReason);
    view->findChild<QPushButton*>("choice")->setFocus(c.given);
    drainEvents();
    rebuild(false);
    EXPECT_TRUE(view->hasFocus());
    rebuild(true);
    auto* choice = view->findChild<QPushButton*>("choice");
    ASSERT_TRUE(choice->hasFocus());
    EXPECT_EQ(isKeyboardFocusReason(focusReasonOf(choice)), c.keyboard);
  }
}

TEST(MonoSegmented, TappingAnyItemReportsItAndItemsCarryTheirKeys) {
  std::vector<QString> changes;
  MonoSegmentedProps props;
  props.value = "rule";
  props.values = {"rule", "global", "tunnel"};
  props.labelOf = [](const QString& v) { return v.toUpper(); };
  props.onChanged = [&](const QString& v) { changes.push_back(v); };
  props.keyPrefix = "mode";
  MonoSegmented plain(props, lightTheme());
  plain.show();
  auto* rule = plain.findChild<MonoSegmentedItem*>("mode-rule");
  auto* tunnel = plain.findChild<MonoSegmentedItem*>("mode-tunnel");
  ASSERT_TRUE(rule && tunnel);
  EXPECT_TRUE(rule->selected());
  EXPECT_EQ(rule->text(), "RULE");
  QTest::mouseClick(rule, Qt::LeftButton);
  QTest::mouseClick(tunnel, Qt::LeftButton);
  EXPECT_EQ(changes, (std::vector<QString>{"rule", "tunnel"}));
  // Without a selected colour: no border, a narrow black shadow.
  const auto look = rule->look();
  EXPECT_EQ(look.border.alpha(), 0);
  EXPECT_EQ(look.shadowBlur, 3);
  EXPECT_EQ(look.label, lightTheme().colors.primary);
  EXPECT_EQ(tunnel->look().label, mutedText(lightTheme()));

  props.selectedColor = QColor::fromRgba(0xFF16A34A);
  props.keyPrefix.clear();
  MonoSegmented accent(props, lightTheme());
  const auto accentLook = accent.items().front()->look();
  EXPECT_EQ(accentLook.border, QColor::fromRgba(0xFF16A34A));
  EXPECT_EQ(accentLook.shadowBlur, 14);
  EXPECT_TRUE(accent.items().front()->objectName().isEmpty());
}

// The selected item's look does not change with the focus, so the keyboard's focus shows on its
// border, in plain and accent rows; a click's focus leaves the look as it was.
TEST(MonoSegmented, TheKeyboardFocusShowsOnTheSelectedItem) {
  for (const bool accent : {false, true}) {
    SCOPED_TRACE(accent);
    MonoSegmentedProps props;
    props.value = "en";
    props.values = {"en", "zh"};
    if (accent) props.selectedColor = QColor::fromRgba(0xFF16A34A);
    QWidget window;
    auto* row = new MonoSegmented(props, lightTheme(), &window);
    auto* before = new QLineEdit(&window);
    before->move(0, 60);
    window.show();
    QApplication::setActiveWindow(&window);
    MonoSegmentedItem* selected = row->items().front();
    ASSERT_TRUE(selected->selected());
    const QColor resting = selected->look().border;

    selected->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(selected->hasFocus());
    EXPECT_EQ(selected->look().border, resting);

    before->setFocus(Qt::OtherFocusReason);
    selected->setFocus(Qt::TabFocusReason);
    const QColor focused = selected->look().border;
    EXPECT_NE(focused, resting);
    EXPECT_GT(focused.alpha(), 0);

    before->setFocus(Qt::OtherFocusReason);
    EXPECT_EQ(selected->look().border, resting);
  }
}

// A new value moves the selection in place over 150 ms: the same items blend from the look on
// screen to the new one, and taps reach the newest callback.
TEST(MonoSegmented, ANewValueBlendsTheSameItemsOverAndStops) {
  AnimationClock clock;
  std::vector<QString> changes;
  MonoSegmentedProps props;
  props.value = "en";
  props.values = {"en", "zh"};
  props.keyPrefix = "language";
  MonoSegmented row(props, darkTheme());
  row.show();
  MonoSegmentedItem* en = row.items()[0];
  MonoSegmentedItem* zh = row.items()[1];
  const MonoSegmentedItem::Look selected = en->look();
  const MonoSegmentedItem::Look unselected = zh->look();

  row.setValue("zh");
  row.setOnChanged([&](const QString& v) { changes.push_back(v); });
  EXPECT_EQ(row.items(), (std::vector<MonoSegmentedItem*>{en, zh}));
  EXPECT_TRUE(zh->selected());
  EXPECT_EQ(zh->look().label, selected.label);
  EXPECT_EQ(zh->shownLook().label, unselected.label);  // nothing moved yet
  clock.step(48);
  const QColor midway = zh->shownLook().label;
  EXPECT_NE(midway, unselected.label);
  EXPECT_NE(midway, selected.label);
  EXPECT_TRUE(zh->changing());
  clock.step(112);
  for (const auto* item : {en, zh}) {
    EXPECT_FALSE(item->changing());
    EXPECT_EQ(item->shownLook().background, item->look().background);
    EXPECT_EQ(item->shownLook().label, item->look().label);
    EXPECT_EQ(item->shownLook().shadowBlur, item->look().shadowBlur);
  }
  EXPECT_NE(en->shownLook().background, selected.background);
  EXPECT_FALSE(clock.ticking());
  QTest::mouseClick(en, Qt::LeftButton);
  EXPECT_EQ(changes, (std::vector<QString>{"en"}));
}

// The label keeps its line laid out between paints; what it paints must be what drawText paints
// for its rectangle, alignment and cut text, in every size, weight, script and alignment.
TEST(ElidedLabel, PaintsExactlyAsDrawTextAndFollowsTextFontAndWidth) {
  struct Case {
    const char* text;
    int pixelSize;
    int weight;
    Qt::Alignment alignment;
    QSize size;
  };
  const Qt::Alignment left = Qt::AlignLeft | Qt::AlignVCenter;
  const Qt::Alignment right = Qt::AlignRight | Qt::AlignVCenter;
  const Case cases[] = {
      {"Remaining traffic", 13, kWeightBold, left, {180, 17}},
      {"163.8 GB", 28, kWeightHeaviest, left, {240, 33}},
      {"Frankfurt  Node 7 · 48 ms", 12, 400, left, {90, 15}},  // cut with an ellipsis
      {"剩余流量 · 节点", 13, kWeightBold, left, {160, 19}},
      {"48 ms", 12, kWeightHeaviest, right, {70, 16}},
      {"Centred", 11, kWeightExtraBold, Qt::AlignCenter, {101, 24}},
      {"Taller than its box", 16, 400, left, {200, 9}},
  };
  for (const auto& c : cases) {
    // Boxes a little taller as well: where the line lands between pixels shows in the rounding.
    for (int taller : {0, 1, 2, 3}) {
      SCOPED_TRACE(std::string(c.text) + " +" + std::to_string(taller));
      const QSize size = c.size + QSize(0, taller);
      ElidedLabel label(QString::fromUtf8(c.text), QColor(0x11, 0x22, 0x33), c.pixelSize, c.weight);
      // The app's own families, whose lines are not a whole number of pixels high.
      label.setFont(QFont(lightTheme().fontFamilies));
      label.setAlignment(c.alignment);
      label.resize(size);
      const QFont font = componentFont(&label, c.pixelSize, c.weight);
      QImage painted(size, QImage::Format_ARGB32_Premultiplied);
      painted.fill(Qt::white);
      QImage expected = painted;
      label.render(&painted, {}, {}, QWidget::RenderFlags());
      {
        QPainter p(&expected);
        p.setFont(font);
        p.setPen(QColor(0x11, 0x22, 0x33));
        p.drawText(QRect(QPoint(), size), static_cast<int>(c.alignment),
                   QFontMetrics(font).elidedText(label.text(), Qt::ElideRight, size.width()));
      }
      EXPECT_EQ(painted, expected);
    }
  }

  // A new text or width lays the line out again.
  ElidedLabel label("Frankfurt", Qt::black, 13, kWeightBold);
  label.resize(200, 18);
  EXPECT_EQ(label.shownText(), "Frankfurt");
  label.setText("Frankfurt am Main, Hesse, Germany, Europe");
  EXPECT_TRUE(label.shownText().endsWith(QChar(0x2026))) << label.shownText().toStdString();
  label.resize(2000, 18);
  EXPECT_EQ(label.shownText(), "Frankfurt am Main, Hesse, Germany, Europe");
}

// A box painted from its cached corners and edges looks like the outline filled and stroked
// (antialiased pixels may round a few levels apart), on screens of every scale and at any
// offset; gradients and fractional scales take the outline itself.
TEST(PaintBox, PiecesLookLikeTheOutline) {
  struct Case {
    const char* name;
    QSize size;
    double radius;
    QBrush fill;
    QColor border;
    double ratio;
    QPointF offset;
  };
  QLinearGradient gradient(0, 0, 200, 100);
  gradient.setColorAt(0, Qt::red);
  gradient.setColorAt(1, Qt::blue);
  const QColor translucent(37, 99, 235, 70);
  const Case cases[] = {
      {"a card", {280, 160}, 10, QColor(255, 255, 255), QColor(0xE2, 0xE8, 0xF0), 1, {}},
      {"translucent fill and border", {300, 90}, 8, translucent, QColor(37, 99, 235, 110), 1, {}},
      {"no border", {120, 60}, 10, QColor(20, 30, 40), Qt::transparent, 1, {}},
      {"at an offset", {200, 120}, 10, QColor(250, 250, 250), QColor(200, 0, 0), 1, {7, 3}},
      {"a high-density screen", {160, 100}, 10, QColor(240, 240, 255), QColor(0, 0, 180), 2, {}},
      {"a fractional scale", {160, 100}, 10, QColor(240, 240, 255), QColor(0, 0, 180), 1.25, {}},
      {"just large enough", {29, 29}, 10, QColor(240, 240, 255), QColor(0, 0, 180), 1, {}},
      {"a gradient", {200, 100}, 10, QBrush(gradient), QColor(0, 0, 0), 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QSize canvas = (QSizeF(c.size) * c.ratio).toSize() + QSize(20, 20);
    QImage painted(canvas, QImage::Format_ARGB32_Premultiplied);
    painted.setDevicePixelRatio(c.ratio);
    painted.fill(QColor(0x80, 0x90, 0xA0));
    QImage expected = painted;
    const QRectF box(c.offset, QSizeF(c.size));
    {
      QPainter p(&painted);
      p.setRenderHint(QPainter::Antialiasing);
      paintBox(p, box, c.radius, c.fill, c.border);
    }
    {
      QPainter p(&expected);
      p.setRenderHint(QPainter::Antialiasing);
      QPainterPath path;
      path.addRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), c.radius, c.radius);
      p.fillPath(path, c.fill);
      if (c.border.alpha() > 0) p.strokePath(path, QPen(c.border, 1));
    }
    int worst = 0;
    for (int y = 0; y < canvas.height(); ++y) {
      for (int x = 0; x < canvas.width(); ++x) {
        const QRgb a = painted.pixel(x, y);
        const QRgb b = expected.pixel(x, y);
        worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                          std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
      }
    }
    EXPECT_LE(worst, 3);
  }
}

TEST(Figures, TagBadgeCardAndProgressBar) {
  StatusBadge connected({true, "zh", nullptr}, lightTheme());
  EXPECT_EQ(connected.objectName(), "mono-connection-status");
  EXPECT_EQ(connected.text(), QString::fromUtf8("已连接"));
  EXPECT_EQ(connected.look().foreground, QColor::fromRgba(0xFF34C759));
  int taps = 0;
  StatusBadge off({false, "en", [&] { ++taps; }}, darkTheme());
  EXPECT_EQ(off.text(), "Disconnected");
  EXPECT_EQ(off.toolTip(), "Open Dashboard connection controls");
  EXPECT_EQ(off.look().foreground, mutedText(darkTheme()));
  off.show();
  QTest::mouseClick(&off, Qt::LeftButton);
  EXPECT_EQ(taps, 1);

  // In the dark theme the connected pill is dark green with a readable green text, not the
  // light theme's near-white pill on the dark bar.
  StatusBadge connectedDark({true, "en", nullptr}, darkTheme());
  const StatusBadge::Look dark = connectedDark.look();
  EXPECT_GE(contrastRatio(dark.foreground, dark.background), 4.5);
  EXPECT_LT(dark.background.lightnessF(), 0.3);
  EXPECT_EQ(dark.foreground.hue(), QColor::fromRgba(0xFF30D158).hue());

  MonoKpiCard plain({"Latency", "42 ms", "Excellent", std::nullopt, std::nullopt, false},
                    lightTheme());
  EXPECT_EQ(plain.valueLabel()->color(), lightTheme().colors.onSurface);
  EXPECT_EQ(plain.captionLabel()->color(), mutedText(lightTheme()));
  EXPECT_EQ(plain.borderColor(), faintOutline(lightTheme()));
  MonoKpiCard highlighted({"Days", "2", "Expires soon", QColor(Qt::red), std::nullopt, true},
                          lightTheme());
  EXPECT_EQ(highlighted.borderColor(), QColor::fromRgba(0xFFD97706));
  // A state colour as the caption keeps its hue and reads on the card (the plain surface, or the
  // highlighted card's tint), in both themes.
  for (const bool lit : {false, true}) {
    for (const HalvynTheme& theme : {lightTheme(), darkTheme()}) {
      const QColor green = QColor::fromRgba(0xFF16A34A);
      MonoKpiCard card({"Latency", "42 ms", "Excellent", green, std::nullopt, lit}, theme);
      const QColor ground =
          lit ? over(withOpacity(QColor::fromRgba(0xFFD97706), 0.08), theme.colors.surface)
              : theme.colors.surface;
      EXPECT_GE(contrastRatio(card.captionLabel()->color(), ground), 4.5) << lit;
      EXPECT_NEAR(card.captionLabel()->color().hueF(), green.hueF(), 0.02) << lit;
    }
  }

  // The chosen node's "Current" tag reads on its fill, which takes the theme's brightness.
  for (const HalvynTheme& theme : {lightTheme(), darkTheme()}) {
    const TagColors current = currentTagColors(theme);
    EXPECT_GE(contrastRatio(current.ink, current.fill), 4.5) << isDark(theme);
    EXPECT_EQ(current.fill.lightnessF() < 0.5, isDark(theme)) << current.fill.name().toStdString();
  }
  // Node tiles' and list rows' state texts (latency, load) read on every ground a tile has.
  for (const HalvynTheme& theme : {lightTheme(), darkTheme()}) {
    const QColor chosen = isDark(theme)
                              ? over(withOpacity(theme.colors.primary, 0.18), theme.colors.surface)
                              : QColor::fromRgba(0xFFEAF1FF);
    for (const std::int64_t load : {10, 40, 63, 90}) {
      const QColor ink = nodeTileInk(nodeLoadColor(theme, load), theme);
      for (const QColor& ground :
           {theme.colors.surfaceContainerHighest, theme.colors.mutedFill, chosen}) {
        EXPECT_GE(contrastRatio(ink, ground), 4.5) << load << " " << ground.name().toStdString();
      }
      EXPECT_NEAR(ink.hueF(), nodeLoadColor(theme, load).hueF(), 0.02) << load;
    }
  }

  QWidget holder;
  holder.show();
  auto* bar = new MonoProgressBar({1.4, "current-plan-balance-progress-track",
                                   "current-plan-balance-progress", 10, QColor(Qt::blue)},
                                  lightTheme(), &holder);
  bar->resize(202, 10);
  bar->show();
  EXPECT_EQ(holder.findChild<QWidget*>("current-plan-balance-progress-track"), bar);
  QWidget* fill = holder.findChild<QWidget*>("current-plan-balance-progress");
  ASSERT_NE(fill, nullptr);
  EXPECT_EQ(fill->width(), 200);  // clamped to 1, inside the 1-pixel inset
  auto* half = new MonoProgressBar({0.25, "t", "b", 10, QColor(Qt::blue)}, lightTheme(), &holder);
  half->resize(202, 10);
  half->show();
  EXPECT_EQ(half->bar()->width(), 50);
}

class HoverRefreshTest : public ::testing::Test {
 protected:
  HoverRefreshCardPanel* make(std::function<QCoro::Task<void>()> onRefresh) {
    HoverRefreshCardPanelProps props;
    props.panelId = "devices";
    props.headerBuilder = [](QWidget* button) { return button; };
    props.child = new QLabel("devices");
    props.onRefresh = std::move(onRefresh);
    auto* panel = new HoverRefreshCardPanel(props, lightTheme(), &window);
    window.show();
    return panel;
  }
  QWidget window;
};

TEST_F(HoverRefreshTest, ButtonShowsOnHoverAndSpinsUntilTheRefreshEnds) {
  Shared<void> gate;
  auto* panel = make([gate]() -> QCoro::Task<void> { co_await gate; });
  EXPECT_EQ(window.findChild<HoverRefreshCardPanel*>("account-refresh-region-devices"), panel);
  auto* button = window.findChild<AccountCardRefreshButton*>("account-refresh-devices");
  ASSERT_NE(button, nullptr);
  // Focus elsewhere, so only the pointer shows the button here.
  auto* elsewhere = new QLineEdit(&window);
  elsewhere->show();
  drainEvents();
  elsewhere->setFocus();
  drainEvents();
  EXPECT_EQ(button->targetOpacity(), 0);
  EXPECT_TRUE(button->testAttribute(Qt::WA_TransparentForMouseEvents));
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(panel, &enter);
  EXPECT_NEAR(button->targetOpacity(), 0.58, 1e-9);
  EXPECT_FALSE(button->testAttribute(Qt::WA_TransparentForMouseEvents));

  button->click();
  EXPECT_TRUE(panel->refreshing());
  EXPECT_TRUE(button->spinning());
  EXPECT_EQ(button->targetOpacity(), 1);
  EXPECT_EQ(button->iconColor(), lightTheme().colors.primary);
  // Leaving the card keeps the spin; a second refresh meanwhile does nothing.
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(panel, &leave);
  EXPECT_TRUE(button->spinning());
  EXPECT_TRUE(button->shown());
  runTask(panel->refresh());
  EXPECT_TRUE(panel->refreshing());

  gate.setValue();
  ASSERT_TRUE(spinUntil([&] { return !panel->refreshing(); }));
  EXPECT_FALSE(button->spinning());
  EXPECT_EQ(button->rotation(), 0);
  EXPECT_EQ(button->targetOpacity(), 0);
}

// A card goes (its page is left) while a control in it holds the keyboard focus: the control
// hands the focus on as it goes, after the card's own part is gone and its refresh button with
// it, and the card must not hear of that.
TEST_F(HoverRefreshTest, ACardGoesWhileAControlInItHoldsTheFocus) {
  HoverRefreshCardPanelProps props;
  props.panelId = "links";
  props.headerBuilder = [](QWidget* button) { return button; };
  props.child = new QLabel("links");
  auto* more = new QToolButton;
  more->setFocusPolicy(Qt::StrongFocus);
  props.trailing = more;
  auto* panel = new HoverRefreshCardPanel(props, lightTheme(), &window);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  more->setFocus();
  drainEvents();
  ASSERT_TRUE(more->hasFocus());
  delete panel;
  drainEvents();
  EXPECT_EQ(window.findChild<HoverRefreshCardPanel*>(), nullptr);
}

// The button fades to its opacity over 120 ms, both ways, and then stands still.
TEST_F(HoverRefreshTest, TheButtonFadesInAndOutOver120Ms) {
  AnimationClock clock;
  auto* panel = make([]() -> QCoro::Task<void> { co_return; });
  auto* button = window.findChild<AccountCardRefreshButton*>("account-refresh-devices");
  ASSERT_NE(button, nullptr);
  auto* elsewhere = new QLineEdit(&window);
  elsewhere->show();
  elsewhere->setFocus();
  drainEvents();
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(panel, &enter);
  EXPECT_EQ(button->opacity(), 0);
  clock.step(60);
  EXPECT_GT(button->opacity(), 0.1);
  EXPECT_LT(button->opacity(), 0.5);
  clock.step(60);
  EXPECT_NEAR(button->opacity(), 0.58, 1e-9);
  EXPECT_FALSE(button->fading());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(panel, &leave);
  clock.step(120);
  EXPECT_EQ(button->opacity(), 0);
  EXPECT_FALSE(clock.ticking());
}

TEST_F(HoverRefreshTest, FailedRefreshStopsTheSpinAndReachesTheCaller) {
  auto* panel = make([]() -> QCoro::Task<void> {
    throw std::runtime_error("invalid devices response");
    co_return;
  });
  EXPECT_EQ(taskError(panel->refresh()), "invalid devices response");
  EXPECT_FALSE(panel->refreshing());
  EXPECT_FALSE(panel->refreshButton()->spinning());
}

}  // namespace
}  // namespace halvyn::test
