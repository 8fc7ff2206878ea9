#pragma once

#include <vector>

class QWidget;

namespace halvyn {

// Puts the window's Tab order in the order of `parts` on screen. A part that is a control itself
// is one stop; any other part stands for the controls inside it, in the order they already have
// among themselves. A control listed once is not taken again by a later part that holds it;
// null parts are left out. Qt appends a control made later to the end of the window's order,
// wherever it shows: a bar's buttons made again after the page would come after the page's
// controls, and a page's controls made again after those of a bar below it. Cheap when the
// order already holds.
void orderTabStops(const std::vector<QWidget*>& parts);

}  // namespace halvyn
