/*
 * Rebuilds part of a window's Tab order by first collecting the stops of each part and then
 * linking them pair by pair.
 */
#include "components/tab_order.h"

#include <QWidget>
#include <set>

namespace halvyn {

namespace {

bool tabStop(const QWidget* widget) {
  // A widget with a focus proxy passes its focus on, so it is no stop of its own.
  return (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && !widget->focusProxy();
}

}  // namespace

void orderTabStops(const std::vector<QWidget*>& parts) {
  QWidget* window = nullptr;
  for (QWidget* part : parts) {
    // The last part that is not null decides the window; the parts are expected to share it.
    if (part) window = part->window();
  }
  if (!window) return;
  // One walk along the window's order gives the controls inside every part in their own order.
  std::vector<std::vector<QWidget*>> inside(parts.size());
  // The focus chain is a ring, so the walk ends back at the window. It must finish before
  // `setTabOrder` starts to change that ring.
  for (QWidget* w = window->nextInFocusChain(); w && w != window; w = w->nextInFocusChain()) {
    if (!tabStop(w)) continue;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i] && !tabStop(parts[i]) && parts[i]->isAncestorOf(w)) inside[i].push_back(w);
    }
  }
  std::set<QWidget*> taken;
  QWidget* previous = nullptr;
  const auto take = [&](QWidget* stop) {
    // A repeated stop keeps its first place and does not become `previous`.
    if (!taken.insert(stop).second) return;
    if (previous) QWidget::setTabOrder(previous, stop);
    previous = stop;
  };
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!parts[i]) continue;
    if (tabStop(parts[i])) {
      take(parts[i]);
    } else {
      for (QWidget* stop : inside[i]) take(stop);
    }
  }
}

}  // namespace halvyn
