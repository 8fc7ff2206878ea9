/*
 * Shows a widget's tooltip text in a label of its own after a delay. The pointer entering the
 * target arms a timer, the timer's callback builds, styles and places the label in the window, and
 * leaving, pressing, scrolling or hiding drops both timer and label. The watcher is a child of its
 * target and is found again by its object name, so a target keeps a single one.
 */
#include "components/hover_tip.h"

#include <QEvent>
#include <QPalette>
#include <algorithm>

#include "components/component_style.h"
#include "components/overlay_host.h"

namespace halvyn {

namespace {

// Watches its target's pointer events and shows the target's tooltip itself.
class HoverTip final : public QObject {
 public:
  HoverTip(QWidget* target, HoverTipShape shape, TimerService* timers)
      : QObject(target), _target(target), _shape(shape), _timers(timers) {
    setObjectName(kName);
    target->installEventFilter(this);
  }
  // The label's parent is the window or the overlay's root, not this object, so it has to be
  // deleted here; the QPointer is null if that parent went first.
  ~HoverTip() override { delete _tip; }

  static constexpr const char* kName = "halvyn-hover-tip";

  void setShape(HoverTipShape shape, TimerService* timers) {
    _shape = shape;
    _timers = timers;
  }
  QLabel* shown() const { return _tip && _tip->isVisible() ? _tip.data() : nullptr; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != _target) return false;
    switch (event->type()) {
      case QEvent::ToolTip:
        // Qt's own tooltip, after its one delay for the whole application, does not come.
        return true;
      case QEvent::Enter:
        _arm();
        return false;
      case QEvent::Leave:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::Wheel:
      case QEvent::Hide:
      case QEvent::WindowDeactivate:
        _timer.reset();
        _hide();
        return false;
      default:
        return false;
    }
  }

 private:
  TimerService* _timerService() {
    // The caller's timers come first, then the overlay's; a Qt service is made at the first need
    // and kept for later.
    if (_timers) return _timers;
    if (OverlayHost* overlay = OverlayHost::find(_target)) return overlay->timers();
    if (!_ownTimers) _ownTimers = std::make_unique<QtTimerService>();
    return _ownTimers.get();
  }

  void _arm() {
    if (shown()) return;
    _timer = _timerService()->start(_shape.delay, [this] {
      _timer.reset();
      _show();
    });
  }

  void _show() {
    // Read when the delay ends, so a text changed during the wait is the one shown.
    const QString text = _target->toolTip();
    if (text.isEmpty() || !_target->isVisible()) return;
    QWidget* host = _target->window();
    if (OverlayHost* overlay = OverlayHost::find(_target);
        overlay && overlay->root()->window() == host) {
      host = overlay->root();
    }
    // The position is reckoned in the host's coordinates, so a target that has moved to another
    // window needs a new label there.
    if (!_tip || _tip->parentWidget() != host) {
      delete _tip;
      _tip = new QLabel(host);
      _tip->setObjectName("hover-tip");
      _tip->setAttribute(Qt::WA_TransparentForMouseEvents);
      _tip->setWordWrap(true);
    }
    const QPalette palette = _target->palette();
    QColor border = palette.color(QPalette::ToolTipText);
    border.setAlphaF(0.18);
    _tip->setStyleSheet(
        QStringLiteral("QLabel#hover-tip { background: %1; color: %2; border: 1px solid %3; "
                       "border-radius: 6px; padding: %4px; font-size: 12px; }")
            .arg(cssColor(palette.color(QPalette::ToolTipBase)),
                 cssColor(palette.color(QPalette::ToolTipText)), cssColor(border))
            .arg(_shape.padding));
    _tip->setText(text);
    _place(host);
    _tip->show();
    _tip->raise();
  }

  void _place(QWidget* host) {
    const int margin = _shape.windowMargin;
    const int room = std::max(1, host->width() - 2 * margin);
    const int widest = _shape.maxWidth > 0 ? std::min(_shape.maxWidth, room) : room;
    // The text's own width when it fits, else it wraps at the widest.
    _tip->setWordWrap(false);
    // Lifts the fixed size left by the last showing, which would otherwise hold adjustSize to the
    // old text's size.
    _tip->setMinimumSize(0, 0);
    _tip->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    _tip->adjustSize();
    if (_tip->sizeHint().width() > widest) {
      _tip->setWordWrap(true);
      _tip->setFixedWidth(widest);
      _tip->setFixedHeight(_tip->heightForWidth(widest));
    } else {
      _tip->setFixedSize(_tip->sizeHint());
    }
    const QRect target(_target->mapTo(host, QPoint(0, 0)), _target->size());
    const QSize size = _tip->size();
    int x = target.center().x() - size.width() / 2;
    // In a window 400 wide with a margin of 8, a tip 120 wide centred on x = 20 would start at -40
    // and is moved to 8; the furthest right it may start is 272. The inner max keeps the upper
    // bound from falling under the lower one, which std::clamp does not allow.
    x = std::clamp(x, margin, std::max(margin, host->width() - margin - size.width()));
    int y = target.bottom() + 1 + kGap;
    // It goes above only if it fits there whole; with too little room on both sides it stays
    // below.
    if (y + size.height() > host->height() && target.top() - kGap - size.height() >= 0) {
      y = target.top() - kGap - size.height();
    }
    _tip->move(x, y);
  }

  void _hide() {
    if (_tip) _tip->hide();
  }

  static constexpr int kGap = 8;

  QWidget* _target;
  HoverTipShape _shape;
  TimerService* _timers;
  std::unique_ptr<QtTimerService> _ownTimers;
  std::unique_ptr<Timer> _timer;
  QPointer<QLabel> _tip;
};

HoverTip* tipOf(const QWidget* target) {
  // Found by its name: a class of this file has no meta-object of its own to cast by.
  QObject* found =
      target ? target->findChild<QObject*>(HoverTip::kName, Qt::FindDirectChildrenOnly) : nullptr;
  // The cast rests on the name alone, so no other direct child of a target may carry it.
  return static_cast<HoverTip*>(found);
}

}  // namespace

void setHoverTip(QWidget* target, HoverTipShape shape, TimerService* timers) {
  // A delay already running keeps its old length; the new shape's delay counts from the next time
  // the pointer enters.
  if (HoverTip* tip = tipOf(target)) return tip->setShape(shape, timers);
  new HoverTip(target, shape, timers);
}

QLabel* shownHoverTip(const QWidget* target) {
  const HoverTip* tip = tipOf(target);
  return tip ? tip->shown() : nullptr;
}

}  // namespace halvyn
