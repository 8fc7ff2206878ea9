// Every tone of the action buttons keeps its label readable: at least 4.5:1 between the text and
// the button's own ground laid over each surface a page puts buttons on, in both themes.
#include <gtest/gtest.h>

#include <QColor>
#include <algorithm>
#include <cmath>
#include <string>

#include "components/mono_buttons.h"

namespace halvyn::test {
namespace tone_contrast {

double channel(double value) {
  return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& color) {
  return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) +
         0.0722 * channel(color.blueF());
}

double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// `top` with its opacity laid over the opaque `ground`.
QColor laidOver(const QColor& top, const QColor& ground) {
  const double a = top.alphaF();
  return QColor::fromRgbF(static_cast<float>(top.redF() * a + ground.redF() * (1 - a)),
                          static_cast<float>(top.greenF() * a + ground.greenF() * (1 - a)),
                          static_cast<float>(top.blueF() * a + ground.blueF() * (1 - a)));
}

TEST(ActionToneContrast, EveryToneIsReadableInBothThemes) {
  struct Tone {
    MonoActionTone tone;
    const char* name;
    bool everyState;
  };
  // The primary tone's hover and press lay white over the user's accent; its resting look is
  // held to the ratio with the default accent.
  const Tone tones[] = {{MonoActionTone::neutral, "neutral", true},
                        {MonoActionTone::primary, "primary", false},
                        {MonoActionTone::danger, "danger", true},
                        {MonoActionTone::warning, "warning", true}};
  const ButtonState states[] = {ButtonState::rest, ButtonState::hovered, ButtonState::pressed};
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    const HalvynTheme theme = buildHalvynTheme(brightness, kDefaultAccent);
    const QColor grounds[] = {theme.colors.background, theme.colors.surface,
                              theme.colors.surfaceContainerHighest};
    for (const Tone& tone : tones) {
      for (const ButtonState state : states) {
        if (!tone.everyState && state != ButtonState::rest) continue;
        const MonoActionColors colors = monoActionColors(tone.tone, state, theme);
        for (const QColor& ground : grounds) {
          const QColor behind = laidOver(colors.background, ground);
          EXPECT_GE(contrast(laidOver(colors.foreground, behind), behind), 4.5)
              << tone.name << " state " << static_cast<int>(state) << " on "
              << ground.name().toStdString()
              << (brightness == Brightness::dark ? " dark" : " light");
        }
      }
    }
  }
}

TEST(ActionToneContrast, TheMeasureMatchesKnownPairs) {
  // Black on white is the largest ratio; the amber of the tones on white alone falls short.
  EXPECT_NEAR(contrast(Qt::black, Qt::white), 21.0, 0.01);
  EXPECT_NEAR(contrast(QColor(0xD9, 0x77, 0x06), Qt::white), 3.19, 0.01);
  EXPECT_NEAR(contrast(QColor(0x25, 0x63, 0xEB), Qt::white), 5.17, 0.01);
}

}  // namespace tone_contrast
}  // namespace halvyn::test
