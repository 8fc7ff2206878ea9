#pragma once

#include <QPointF>

#include "shell/screen_props.h"

namespace halvyn {

// How a page button's icon moves while the pointer is over it: it grows, turns by `turns` (1 is
// a whole turn) and shifts by `offset`, in shares of the icon's width and height (x to the
// right, y downwards).
struct NavIconMotion {
  static constexpr double kHoverScale = 1.18;
  static constexpr int kGrowMs = 180;  // size and shift, overshooting on the way
  static constexpr int kTurnMs = 220;
  static constexpr int kMarkMs = 160;  // the current-page line fading in or out

  double turns = 0;
  QPointF offset;
};

inline NavIconMotion navIconMotion(MonoPageId page) {
  switch (page) {
    case MonoPageId::overview:
      return {0, {0, -0.08}};
    case MonoPageId::nodes:
      return {0.06, {}};
    case MonoPageId::package:
      return {0, {0, -0.1}};
    case MonoPageId::account:
      return {0, {0, -0.06}};
    case MonoPageId::logs:
      return {-0.025, {0.05, -0.04}};
    case MonoPageId::test:
      return {0.018, {0.08, 0}};
    case MonoPageId::settings:
      return {0.14, {}};
  }
  return {};
}

}  // namespace halvyn
