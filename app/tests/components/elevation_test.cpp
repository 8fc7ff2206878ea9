// Shadows that must be seen on screen (a selected segment's, a box laid over the page) and the
// outlined icon button's square.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QWidget>

#include "components/component_style.h"
#include "components/elevation_shadow.h"
#include "components/mono_buttons.h"
#include "support/keyed_widgets.h"
#include "support/test_support.h"

namespace halvyn::test {
namespace {

HalvynTheme shadowTheme(Brightness brightness) {
  return buildHalvynTheme(brightness, kDefaultAccent);
}

const char* brightnessName(Brightness brightness) {
  return brightness == Brightness::dark ? "dark" : "light";
}

// How far two colours lie apart, channel by channel.
int colourDistance(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
         std::abs(a.blue() - b.blue());
}

// The selected item's shadow shows on the track just below it, plain (a narrow black one) and
// with a selected colour (a wide one in that colour), in both themes; below an item that is not
// selected the track keeps its own colour.
TEST(MonoSegmentedShadow, TheSelectedItemsShadowShowsOnTheTrack) {
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    for (const bool accent : {false, true}) {
      SCOPED_TRACE(std::string(brightnessName(brightness)) + (accent ? " accent" : " plain"));
      const HalvynTheme theme = shadowTheme(brightness);
      MonoSegmentedProps props;
      props.value = "a";
      props.values = {"a", "b"};
      if (accent) props.selectedColor = theme.colors.primary;
      MonoSegmented row(props, theme);
      row.show();
      drainEvents();
      const QImage picture = row.grab().toImage();
      const QColor track = theme.colors.surfaceContainerHighest;
      const auto below = [&](const MonoSegmentedItem* item) {
        const QRect box = item->geometry();
        return picture.pixelColor(box.center().x(), box.bottom() + 1);
      };
      EXPECT_EQ(below(row.items()[1]).rgb(), track.rgb());
      const QColor shaded = below(row.items()[0]);
      EXPECT_GE(colourDistance(shaded, track), 6) << "no shadow under the selected item";
      if (!accent) EXPECT_LT(shaded.lightnessF(), track.lightnessF());
    }
  }
}

// A box's shadow follows the box: it shows round it on its parent while the box is shown, goes
// with it when it hides, moves with it and stays under it when the box is raised.
TEST(ElevationShadowTest, FollowsItsBox) {
  QWidget parent;
  parent.resize(300, 300);
  parent.setAutoFillBackground(true);
  QPalette palette = parent.palette();
  palette.setColor(QPalette::Window, Qt::white);
  parent.setPalette(palette);
  auto* other = new QWidget(&parent);
  other->setGeometry(0, 0, 10, 10);
  auto* box = new QWidget(&parent);
  box->setObjectName("box");
  box->setGeometry(100, 100, 80, 60);
  box->setAutoFillBackground(true);
  auto* shadow = new ElevationShadow(box, 8, withOpacity(Qt::black, 0.3), 12);
  EXPECT_EQ(shadow->objectName(), "box-shadow");
  parent.show();
  drainEvents();
  const auto shadeBelow = [&] {
    const QRect at = box->geometry();
    return parent.grab().toImage().pixelColor(at.center().x(), at.bottom() + 3);
  };
  EXPECT_LT(shadeBelow().lightnessF(), 0.95);

  box->move(40, 60);
  drainEvents();
  EXPECT_EQ(shadow->geometry(), box->geometry().marginsAdded(ElevationShadow::reach(12)));
  EXPECT_LT(shadeBelow().lightnessF(), 0.95);

  box->raise();
  other->raise();
  drainEvents();
  const QObjectList order = parent.children();
  EXPECT_EQ(order.indexOf(shadow) + 1, order.indexOf(box)) << "the shadow is not just under";

  box->hide();
  drainEvents();
  EXPECT_TRUE(shadow->isHidden());
  EXPECT_EQ(shadeBelow().rgb(), QColor(Qt::white).rgb());

  delete box;
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(parent.findChildren<ElevationShadow*>().isEmpty());
}

// The bell's kind of button: a 38 by 38 square of the surface colour with a 1 px outline border
// and corner radius 9, its icon in the middle, in both themes; the keyboard's focus shows on it.
TEST(MonoIconButtonLook, AnOutlinedSurfaceSquareThatShowsTheKeyboardFocus) {
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    SCOPED_TRACE(brightnessName(brightness));
    const HalvynTheme theme = shadowTheme(brightness);
    QWidget window;
    window.resize(120, 80);
    auto* away = new QWidget(&window);
    away->setFocusPolicy(Qt::StrongFocus);
    int pressed = 0;
    auto* button =
        new MonoIconButton({"bell-outline", "Notifications", [&] { ++pressed; }}, theme, &window);
    window.show();
    drainEvents();
    EXPECT_EQ(button->size(), QSize(38, 38));
    EXPECT_EQ(button->toolTip(), "Notifications");
    EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
    const QImage picture = button->grab().toImage();
    // The border's middle on each side, and the surface inside the corner's curve.
    EXPECT_LE(colourDistance(picture.pixelColor(19, 0), faintOutline(theme)), 12);
    EXPECT_LE(colourDistance(picture.pixelColor(0, 19), faintOutline(theme)), 12);
    EXPECT_EQ(picture.pixelColor(4, 4).rgb(), theme.colors.surface.rgb());
    // The icon in the on-surface ink in the middle.
    bool inked = false;
    for (int x = 10; x < 28 && !inked; ++x) {
      for (int y = 10; y < 28 && !inked; ++y) {
        inked = colourDistance(picture.pixelColor(x, y), theme.colors.onSurface) < 40;
      }
    }
    EXPECT_TRUE(inked) << "no icon";
    button->click();
    EXPECT_EQ(pressed, 1);
    expectKeyboardFocusShows(away, button);
  }
}

}  // namespace
}  // namespace halvyn::test
