#include "components/overlay_host.h"

#include <QBoxLayout>
#include <QCoro/QCoroSignal>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTextEdit>
#include <QToolButton>
#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include "base/async/shared.h"
#include "components/enter_presses_button.h"
#include "components/mono_buttons.h"
#include "components/mono_toast.h"
#include "components/rebuild_focus.h"

namespace halvyn {

OverlayHost::OverlayHost(QWidget* root, TimerService* timers, HalvynTheme theme)
    : QObject(root),
      _root(root),
      _timers(timers),
      _theme(std::move(theme)),
      _toast(std::make_unique<MonoToastRecord>()) {
  setObjectName(QStringLiteral("overlay-host"));
  root->installEventFilter(this);
}

OverlayHost::~OverlayHost() = default;

void OverlayHost::setTheme(HalvynTheme theme) {
  _theme = std::move(theme);
  _prune();
  for (const auto& e : _entries) setThemedStyleSheet(e.widget, _theme, e.ownSheet);
}

void OverlayHost::insert(QWidget* entry, Layer layer, Placement placement) {
  _prune();
  entry->setParent(_root);
  _entries.push_back({entry, layer, std::move(placement), entry->styleSheet()});
  setThemedStyleSheet(entry, _theme, _entries.back().ownSheet);
  if (layer == Layer::sheet) _watchSheetWidget(entry);
  entry->show();
  place(entry);
  _restack();
}

void OverlayHost::_watchSheetWidget(QWidget* widget) {
  widget->installEventFilter(this);
  for (QWidget* child : widget->findChildren<QWidget*>()) child->installEventFilter(this);
}

void OverlayHost::remove(QWidget* entry) {
  const auto it = std::find_if(_entries.begin(), _entries.end(),
                               [entry](const Entry& e) { return e.widget == entry; });
  if (it == _entries.end()) return;
  const Layer layer = it->layer;
  _entries.erase(it);
  entry->hide();
  entry->deleteLater();
  // A toast that made room for the sheet goes back to its place.
  if (layer == Layer::sheet) _placeLayer(Layer::toast);
}

bool OverlayHost::contains(const QWidget* entry) const {
  if (!entry) return false;
  return std::any_of(_entries.begin(), _entries.end(),
                     [entry](const Entry& e) { return e.widget == entry; });
}

void OverlayHost::place(QWidget* entry) {
  for (const auto& e : _entries) {
    if (e.widget == entry && e.placement) entry->setGeometry(e.placement(_root->size()));
  }
}

void OverlayHost::_placeLayer(Layer layer) {
  // Called from inside other placements (a sheet's widget moved): reads the entries, never
  // prunes them. Indexes, since a placement may add an entry.
  for (std::size_t i = 0; i < _entries.size(); ++i) {
    const Entry& e = _entries[i];
    if (e.layer == layer && e.widget && e.placement) {
      e.widget->setGeometry(e.placement(_root->size()));
    }
  }
}

namespace {

// Room kept between a moved toast and what it makes way for.
constexpr int kClearGap = 8;

// The dialog's card of a sheet entry: a modal sheet's content (its scrim is no control), or the
// entry itself.
QWidget* cardOf(QWidget* entry) {
  if (auto* sheet = qobject_cast<ModalSheet*>(entry)) return sheet->content();
  return entry;
}

// The part of `widget` that shows in `root`: its rectangle cut by each parent's up to `card`
// (a control scrolled out of a dialog's body shows nowhere).
QRect shownRect(const QWidget* widget, const QWidget* card, const QWidget* root) {
  QRect shown(widget->mapTo(root, QPoint(0, 0)), widget->size());
  for (const QWidget* w = widget->parentWidget(); w && shown.isValid(); w = w->parentWidget()) {
    shown &= QRect(w->mapTo(root, QPoint(0, 0)), w->size());
    if (w == card) break;
  }
  return shown;
}

struct SheetControl {
  QRect rect;
  bool button;
};

// Everything in `card` the user works with: each shown widget that takes the focus (buttons,
// fields, choices). A scroll area only holds controls: those in it count, as far as they show.
void collectControls(const QWidget* card, const QWidget* root, std::vector<SheetControl>& into) {
  for (const QWidget* w : card->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(card) || w->focusPolicy() == Qt::NoFocus || w->focusProxy() ||
        qobject_cast<const QScrollArea*>(w)) {
      continue;
    }
    const QRect shown = shownRect(w, card, root);
    if (shown.isValid()) {
      into.push_back({shown, qobject_cast<const QAbstractButton*>(w) != nullptr});
    }
  }
}

int coveredArea(const QRect& rect, const std::vector<QRect>& obstacles) {
  int area = 0;
  for (const QRect& o : obstacles) {
    const QRect both = rect & o;
    if (both.isValid()) area += both.width() * both.height();
  }
  return area;
}

}  // namespace

QRect OverlayHost::clearOfSheets(const QRect& wanted, const QSize& rootSize) const {
  if (wanted.isEmpty()) return wanted;
  std::vector<QRect> cards;
  std::vector<SheetControl> found;
  for (const auto& e : _entries) {
    if (e.layer != Layer::sheet || !e.widget || e.widget->isHidden()) continue;
    QWidget* card = cardOf(e.widget);
    if (!card || (card != e.widget && !card->isVisibleTo(e.widget))) continue;
    cards.emplace_back(card->mapTo(_root, QPoint(0, 0)), card->size());
    collectControls(card, _root, found);
  }
  const QMargins gap(kClearGap, kClearGap, kClearGap, kClearGap);
  if (cards.empty()) {
    // No dialog: a page's panel kept clear (see keepToastsClearOf) that is in the way is left
    // free by moving up just above it, while that stays in the window.
    const std::optional<int> top = _clearOfPagePanels(wanted, gap);
    const int highest = std::clamp(rootSize.height() - 1 - wanted.bottom(), 0, wanted.top());
    return top && *top >= highest ? wanted.translated(0, *top - wanted.top()) : wanted;
  }
  for (QRect& r : cards) r = r.marginsAdded(gap);
  std::vector<QRect> controls;
  std::vector<QRect> buttons;
  for (const SheetControl& c : found) {
    controls.push_back(c.rect.marginsAdded(gap));
    if (c.button) buttons.push_back(controls.back());
  }

  // The entry only moves up, from where it wants to be to as far from the top edge as it wants
  // to be from the bottom one. The places worth trying: those two, and just above or below
  // anything in the way; nearer the wanted place first.
  const int lowest = wanted.top();
  const int highest = std::clamp(rootSize.height() - 1 - wanted.bottom(), 0, lowest);
  const auto at = [&wanted](int top) { return wanted.translated(0, top - wanted.top()); };
  const auto tops = [&](const std::vector<QRect>& obstacles) {
    std::vector<int> out{lowest, highest};
    for (const QRect& o : obstacles) {
      out.push_back(o.top() - wanted.height());
      out.push_back(o.bottom() + 1);
    }
    std::erase_if(out, [&](int top) { return top > lowest || top < highest; });
    std::sort(out.begin(), out.end(), std::greater<>());
    return out;
  };
  const auto nearestClear = [&](const std::vector<QRect>& obstacles) -> std::optional<int> {
    for (const int top : tops(obstacles)) {
      if (coveredArea(at(top), obstacles) == 0) return top;
    }
    return std::nullopt;
  };
  if (const auto top = nearestClear(cards)) return at(*top);
  // A dialog as tall as the window: its top edge (a title) is the least in the way, else any
  // gap between its controls.
  if (coveredArea(at(highest), controls) == 0) return at(highest);
  if (const auto top = nearestClear(controls)) return at(*top);
  // Nowhere is free: where it hides the least of the buttons, then of the other controls.
  int best = highest;
  std::pair<int, int> least{std::numeric_limits<int>::max(), std::numeric_limits<int>::max()};
  for (const int top : tops(controls)) {
    const std::pair<int, int> covered{coveredArea(at(top), buttons),
                                      coveredArea(at(top), controls)};
    if (covered < least) best = top, least = covered;
  }
  return at(best);
}

void OverlayHost::keepToastsClearOf(QWidget* panel) {
  std::erase_if(_keptClear, [](const QPointer<QWidget>& kept) { return kept.isNull(); });
  if (std::find(_keptClear.begin(), _keptClear.end(), panel) == _keptClear.end()) {
    _keptClear.emplace_back(panel);
  }
}

std::optional<int> OverlayHost::_clearOfPagePanels(const QRect& wanted, const QMargins& gap) const {
  std::optional<int> top;
  for (const QPointer<QWidget>& panel : _keptClear) {
    if (!panel || !panel->isVisible() || !_root->isAncestorOf(panel)) continue;
    // As far as it shows: a panel scrolled out of its page is in nobody's way.
    const QRect shown = shownRect(panel, _root, _root);
    if (!shown.isValid()) continue;
    const QRect kept = shown.marginsAdded(gap);
    if (!kept.intersects(wanted)) continue;
    top = std::min(top.value_or(wanted.top()), kept.top() - wanted.height());
  }
  return top;
}

OverlayHost* OverlayHost::find(const QWidget* context) {
  for (const QWidget* w = context; w; w = w->parentWidget()) {
    if (auto* host = w->findChild<OverlayHost*>(QString(), Qt::FindDirectChildrenOnly)) {
      return host;
    }
  }
  return nullptr;
}

bool OverlayHost::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _root) {
    if (event->type() == QEvent::Resize) {
      _prune();
      // Sheets first: the toast keeps clear of their controls where they are now.
      _placeLayer(Layer::sheet);
      _placeLayer(Layer::toast);
    } else if (event->type() == QEvent::ChildAdded) {
      // A page added after an entry must not cover it.
      QMetaObject::invokeMethod(
          this, [this] { _restack(); }, Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
  }
  // Everything else watched is a sheet or a widget in one. One that moves, changes size, shows,
  // hides or gains a child (an error line shown, a body scrolled, a field added) may move a
  // control into the toast's way.
  switch (event->type()) {
    case QEvent::ChildAdded:
      if (auto* child = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child())) {
        _watchSheetWidget(child);
      }
      [[fallthrough]];
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
      _placeLayer(Layer::toast);
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

void OverlayHost::keepOverPages(QWidget* panel) {
  if (std::find(_overPages.begin(), _overPages.end(), panel) == _overPages.end()) {
    _overPages.emplace_back(panel);
  }
  _restack();
}

void OverlayHost::_prune() {
  std::erase_if(_entries, [](const Entry& e) { return e.widget.isNull(); });
  std::erase_if(_overPages, [](const QPointer<QWidget>& panel) { return panel.isNull(); });
}

void OverlayHost::_restack() {
  _prune();
  for (const auto& panel : _overPages) panel->raise();
  std::stable_sort(_entries.begin(), _entries.end(), [](const Entry& a, const Entry& b) {
    return static_cast<int>(a.layer) < static_cast<int>(b.layer);
  });
  for (const auto& e : _entries) e.widget->raise();
}

ModalSheet::ModalSheet(OverlayHost* host, QWidget* content, bool dismissOnOutsideClick)
    : QWidget(host->root()),
      _host(host),
      _content(content),
      _dismissOnOutsideClick(dismissOnOutsideClick) {
  setObjectName(QStringLiteral("modal-sheet"));
  // Moving the content into the window clears the focus it chose for its first field.
  _wantedFocus = content->focusWidget();
  _previousFocus = host->root()->window()->focusWidget();
  if (_previousFocus) {
    for (QWidget* w = _previousFocus->parentWidget(); w; w = w->parentWidget()) {
      _previousParents.emplace_back(w);
    }
    _previousName = _previousFocus->objectName();
    _previousClass = _previousFocus->metaObject()->className();
    _previousCentre =
        _previousFocus->mapTo(_previousFocus->window(), _previousFocus->rect().center());
  }
  _previousByKeyboard = isKeyboardFocusReason(focusReasonOf(_previousFocus));
  content->setParent(this);
  // Opened by Enter held down: its repeats do not reach the sheet's own controls.
  ignoreHeldEnter(this);
}

ModalSheet::~ModalSheet() {
  if (!_finished) {
    _finished = true;
    Q_EMIT finished(QVariant());
  }
}

ModalSheet* ModalSheet::open(const QWidget* context, QWidget* content, bool dismissOnOutsideClick) {
  OverlayHost* host = OverlayHost::find(context);
  if (!host) return nullptr;
  auto* sheet = new ModalSheet(host, content, dismissOnOutsideClick);
  QPointer<ModalSheet> guard(sheet);
  host->insert(sheet, OverlayHost::Layer::sheet, [guard](const QSize& size) {
    if (guard) guard->_content->setGeometry(guard->_contentGeometry(size));
    return QRect(QPoint(0, 0), size);
  });
  // Placed again whenever the content asks for another size (an error line shown, a text changed).
  content->installEventFilter(sheet);
  content->show();
  sheet->_takeFocus();
  // Once what the opening asked for is laid out, the content's top edge is where it stays.
  QMetaObject::invokeMethod(
      sheet,
      [sheet] {
        if (sheet->_finished) return;
        sheet->_host->place(sheet);
        sheet->_anchorTop = sheet->_content->y();
        sheet->_anchorRoot = sheet->_host->root()->size();
      },
      Qt::QueuedConnection);
  return sheet;
}

QRect ModalSheet::_contentGeometry(const QSize& size) {
  QWidget* c = _content;
  constexpr int kMargin = 24;
  const QSize room = (size - QSize(2 * kMargin, 2 * kMargin)).expandedTo(QSize(0, 0));
  QSize hint = c->sizeHint().isValid() ? c->sizeHint() : c->size();
  hint = hint.expandedTo(c->minimumSize()).boundedTo(c->maximumSize());
  hint.setWidth(std::min(hint.width(), room.width()));
  // A content with wrapped text needs the height for the width it gets here: its size hint
  // measures the text at the hint's own width, which a fixed-width dialog never has.
  if (c->hasHeightForWidth()) {
    hint.setHeight(
        std::clamp(c->heightForWidth(hint.width()), c->minimumHeight(), c->maximumHeight()));
  }
  hint.setHeight(std::min(hint.height(), room.height()));
  const int centredTop = (size.height() - hint.height()) / 2;
  int top = centredTop;
  if (_anchorTop && _anchorRoot == size) {
    // Keeps its top edge: grows downwards, and up only as far as the window's bottom margin asks.
    top = std::max(std::min(*_anchorTop, size.height() - kMargin - hint.height()),
                   std::min(kMargin, centredTop));
  } else if (_anchorTop) {
    // The window changed size: centred again, and that top edge is kept from now on.
    _anchorTop = centredTop;
    _anchorRoot = size;
  }
  return {QPoint((size.width() - hint.width()) / 2, top), hint};
}

namespace {

bool takesTabFocus(const QWidget* widget) {
  return (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && widget->isEnabled() &&
         widget->isVisible() && !widget->focusProxy();
}

// A control that takes typed text: a field, a text box or a spin box that is not read-only.
bool takesText(const QWidget* widget) {
  if (const auto* line = qobject_cast<const QLineEdit*>(widget)) return !line->isReadOnly();
  if (const auto* plain = qobject_cast<const QPlainTextEdit*>(widget)) return !plain->isReadOnly();
  if (const auto* text = qobject_cast<const QTextEdit*>(widget)) return !text->isReadOnly();
  if (const auto* spin = qobject_cast<const QAbstractSpinBox*>(widget)) return !spin->isReadOnly();
  return false;
}

}  // namespace

QWidget* ModalSheet::_firstField() const {
  // Along Tab's order: the first field to type in.
  for (QWidget* w = _content->nextInFocusChain(); w != _content && _content->isAncestorOf(w);
       w = w->nextInFocusChain()) {
    if ((w->focusPolicy() & Qt::TabFocus) != Qt::TabFocus || !w->isEnabled() ||
        !w->isVisibleTo(_content) || w->focusProxy()) {
      continue;
    }
    if (takesText(w)) return w;
  }
  return nullptr;
}

void ModalSheet::_takeFocus() {
  QWidget* target = _wantedFocus && isAncestorOf(_wantedFocus) ? _wantedFocus.data() : nullptr;
  if (!target) target = _firstField();
  // A content without a field to type in holds the keyboard in the sheet itself: no button of it
  // is pressed by a stray key, Tab enters it, and Escape reaches it.
  (target ? target : this)->setFocus(Qt::OtherFocusReason);
}

void ModalSheet::keyPressEvent(QKeyEvent* event) {
  // Escape does what a click outside does; a dialog that handles Escape itself takes it first.
  if (event->key() == Qt::Key_Escape && _dismissOnOutsideClick) {
    event->accept();
    close();
    return;
  }
  if (pressFocusedButtonOnEnter(this, event)) return;
  // An Enter that came up from the dialog's controls is the dialog's, also when it ended the
  // dialog (a field's Enter that saves): the window under it would press the control that has
  // the keyboard back by then.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool ModalSheet::focusNextPrevChild(bool next) {
  if (!isVisible()) return QWidget::focusNextPrevChild(next);
  QWidget* const start = window()->focusWidget() && isAncestorOf(window()->focusWidget())
                             ? window()->focusWidget()
                             : this;
  // Round the sheet's own controls only: the page under the scrim is out of reach.
  QWidget* w = start;
  do {
    w = next ? w->nextInFocusChain() : w->previousInFocusChain();
    if (w != this && isAncestorOf(w) && takesTabFocus(w)) {
      w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
      return true;
    }
  } while (w != start);
  return true;
}

void ModalSheet::_giveFocusBack() {
  QWidget* focused = window()->focusWidget();
  // The dialog moved the keyboard out of the sheet itself: its choice stands.
  if (focused && focused != this && !isAncestorOf(focused)) return;
  if (_previousFocus && !isAncestorOf(_previousFocus) && _previousFocus->isVisible() &&
      _previousFocus->isEnabled()) {
    // Shown as the keyboard's again when it showed so before.
    _previousFocus->setFocus(_previousByKeyboard ? Qt::TabFocusReason : Qt::OtherFocusReason);
  } else if (QWidget* standIn = _standInForPreviousFocus()) {
    standIn->setFocus(_previousByKeyboard ? Qt::TabFocusReason : Qt::OtherFocusReason);
  } else if (focused) {
    focused->clearFocus();
  }
}

QWidget* ModalSheet::_standInForPreviousFocus() const {
  if (_previousParents.empty()) return nullptr;  // nothing had the keyboard before
  // The nearest parent still there that holds a control the keyboard can go to; in it, a control
  // of the previous one's name and class (its row made again), else any, nearest to its place.
  for (const QPointer<QWidget>& parent : _previousParents) {
    if (!parent || parent == this || isAncestorOf(parent) || !parent->isVisible()) continue;
    QWidget* best = nullptr;
    std::pair<bool, qint64> bestRank{true, 0};
    for (QWidget* w : parent->findChildren<QWidget*>()) {
      if (w == this || isAncestorOf(w) || !takesTabFocus(w)) continue;
      // Not in another sheet laid over the parent.
      bool covered = false;
      for (QWidget* up = w->parentWidget(); up && up != parent; up = up->parentWidget()) {
        if (qobject_cast<ModalSheet*>(up)) covered = true;
      }
      if (covered) continue;
      const bool sameKind = !_previousName.isEmpty() && w->objectName() == _previousName &&
                            _previousClass == w->metaObject()->className();
      const QPoint centre = w->mapTo(window(), w->rect().center());
      const QPoint d = centre - _previousCentre;
      const std::pair<bool, qint64> rank{!sameKind, qint64(d.x()) * d.x() + qint64(d.y()) * d.y()};
      if (!best || rank < bestRank) best = w, bestRank = rank;
    }
    if (best) return best;
  }
  return nullptr;
}

void ModalSheet::close(const QVariant& result) {
  if (_finished) return;
  _finished = true;
  _giveFocusBack();
  Q_EMIT finished(result);
  _host->remove(this);
}

bool ModalSheet::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _content && event->type() == QEvent::LayoutRequest && !_finished) {
    _host->place(this);
  }
  // A dialog that gives the keyboard to its own frame from code (so that its Escape handling hears
  // keys) has it passed on to its first field to type in, whose keys the frame still hears: what
  // is typed at once is not lost. Without a field the frame keeps it (no choice of the dialog is
  // pressed by a stray key); Tab and clicks that stop on the frame are left where they are.
  if (watched == _content && event->type() == QEvent::FocusIn && !_finished &&
      static_cast<QFocusEvent*>(event)->reason() == Qt::OtherFocusReason) {
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (_finished || window()->focusWidget() != _content) return;
          if (QWidget* target = _firstField()) target->setFocus(Qt::OtherFocusReason);
        },
        Qt::QueuedConnection);
  }
  return QWidget::eventFilter(watched, event);
}

void ModalSheet::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(0, 0, 0, 102));
}

void ModalSheet::mousePressEvent(QMouseEvent* event) {
  // The scrim takes every click, so nothing below the sheet reacts while it is open.
  event->accept();
  if (_dismissOnOutsideClick && !_content->geometry().contains(event->position().toPoint())) {
    close();
  }
}

QCoro::Task<QVariant> awaitSheet(QPointer<ModalSheet> sheet) {
  if (!sheet) co_return QVariant();
  // The waiter wakes from the application's queue, not the sheet's: a sheet deleted with its
  // window (which reports a null result from its destructor) still ends the wait.
  Shared<QVariant> result;
  QObject::connect(sheet.data(), &ModalSheet::finished,
                   [result](const QVariant& value) mutable { result.setValue(value); });
  QVariant value = co_await result;
  co_return value;
}

QCoro::Task<bool> askInSheet(QPointer<QWidget> context, QWidget* content, QLayout* column,
                             SheetAnswer no, SheetAnswer yes) {
  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  auto* refuse = new QPushButton(no.text, content);
  refuse->setObjectName(no.key);
  markTextButton(refuse);
  auto* accept = new QPushButton(yes.text, content);
  accept->setObjectName(yes.key);
  markFilledButton(accept);
  actions->addWidget(refuse);
  actions->addWidget(accept);
  if (auto* box = qobject_cast<QBoxLayout*>(column)) box->addLayout(actions);
  QPointer<ModalSheet> sheet = ModalSheet::open(context, content, true);
  if (!sheet) {
    delete content;
    co_return false;
  }
  QObject::connect(refuse, &QPushButton::clicked, sheet, [sheet] { sheet->close(false); });
  QObject::connect(accept, &QPushButton::clicked, sheet, [sheet] { sheet->close(true); });
  const QVariant answer = co_await awaitSheet(sheet);
  co_return answer.toBool();
}

}  // namespace halvyn
