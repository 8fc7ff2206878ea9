// Pop-up menus open where they fit inside the window.
#include "components/popup_placement.h"

#include <gtest/gtest.h>

namespace halvyn {
namespace {

TEST(PopupPlacement, OpensBelowAndFlipsWhereTheWindowEnds) {
  const QRect window(100, 50, 600, 400);  // x 100..699, y 50..449
  const QSize menu(160, 120);
  // The expected point is the menu's top left corner. End aligned with a gap of 7: 430 - 160 = 270
  // across and 130 + 7 = 137 down. Flipped above with the same gap: 400 - 7 - 120 = 273. With no
  // room on either side, 70 above beats 30 below, and the result of 120 - 120 = 0 is moved down to
  // the window's top at 50.
  const struct {
    const char* what;
    QRect anchor;
    bool alignEnd;
    int gap;
    QPoint at;
  } cases[] = {
      {"room below: start edges in line", {200, 100, 30, 30}, false, 0, {200, 130}},
      {"room below: end edges in line, with the gap", {400, 100, 30, 30}, true, 7, {270, 137}},
      {"at the right edge: flipped to end at the anchor's end",
       {650, 100, 30, 30},
       false,
       0,
       {520, 130}},
      {"at the bottom: above the anchor", {200, 400, 30, 30}, false, 0, {200, 280}},
      {"at the bottom, end aligned: above, the gap kept", {400, 400, 30, 30}, true, 7, {270, 273}},
      {"in the bottom-right corner: up and to the left", {660, 410, 30, 30}, false, 0, {530, 290}},
      {"at the left edge, end aligned: flipped to start at the anchor",
       {110, 100, 30, 30},
       true,
       0,
       {110, 130}},
      {"neither side has room: the side with more (above), moved inside",
       {200, 120, 30, 300},
       false,
       0,
       {200, 50}},
      {"neither side has room: the side with more (below), moved inside",
       {200, 60, 30, 300},
       false,
       0,
       {200, 330}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QPoint at = popupPlacement(c.anchor, menu, window, c.alignEnd, c.gap);
    EXPECT_EQ(at, c.at);
    // Staying inside the window comes first: in the last two cases the menu covers part of its
    // anchor instead.
    EXPECT_TRUE(window.contains(QRect(at, menu)));
  }
}

}  // namespace
}  // namespace halvyn
