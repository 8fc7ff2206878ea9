/*
 * Draws the application icon and its connected variant, and runs the notification-area icon with
 * its menu. What the owner asked for (_wanted) is kept apart from what is shown (_added); while an
 * icon is wanted but not shown, a timer keeps calling tryShow(). Opening the menu rebuilds it from
 * the state callback, and each action carries its command number as data, which comes back through
 * the command callback when it is chosen.
 */
#include "tray_icon.h"

#include <QAction>
#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <algorithm>

namespace halvyn::runner {

namespace {

// All measures are fractions of the size, so the drawing scales. At 100 pixels the posts span 24
// to 40 and 60 to 76, and the bar runs from 24 to 76, joining their outer edges.
QPixmap drawApplicationIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath frame;
  frame.addRoundedRect(QRectF(0, 0, size, size), size * 0.22, size * 0.22);
  painter.fillPath(frame, QColor(0xFF2563EB));
  // A stylised "H": two posts and a bar.
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::white);
  const qreal post = size * 0.16, top = size * 0.22, height = size * 0.56;
  painter.drawRect(QRectF(size * 0.24, top, post, height));
  painter.drawRect(QRectF(size * 0.60, top, post, height));
  painter.drawRect(QRectF(size * 0.24, size * 0.44, size * 0.52, size * 0.12));
  return pixmap;
}

// Draws the icon at the size asked for when asked, so that the window and the tray do not each
// keep seven pixmaps (the largest 256 KiB) for the life of the process.
class DrawnApplicationIconEngine final : public QIconEngine {
 public:
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
    // The largest square that fits is centred: in a 32 by 24 rectangle the side is 24, drawn 4
    // pixels from the left.
    const int side = std::min(rect.width(), rect.height());
    if (side <= 0) return;
    painter->drawPixmap(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2,
                        drawApplicationIcon(side));
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    QPixmap pixmap(size);
    if (size.isEmpty()) return pixmap;
    // A new QPixmap has undefined content, and paint() leaves the strips beside the square
    // untouched.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paint(&painter, QRect(QPoint(0, 0), size), mode, state);
    return pixmap;
  }
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    QList<QSize> sizes;
    for (int size : {16, 24, 32, 48, 64, 128, 256}) sizes.append(QSize(size, size));
    return sizes;
  }
  QIconEngine* clone() const override { return new DrawnApplicationIconEngine; }
  QString key() const override { return QStringLiteral("halvyn-application-icon"); }
};

}  // namespace

// The QIcon takes ownership of the engine.
QIcon applicationIcon() { return QIcon(new DrawnApplicationIconEngine); }

QPixmap connectedIconPixmap(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(QColor(0xFF07C160));
  const int margin = connectedIconMargin(size);
  const int inner = size - 2 * margin;
  // At 16 pixels the margin is 3 and the icon gets 10; at 4 or fewer nothing is left for it and
  // the plain square is returned.
  if (inner > 0) {
    QPainter painter(&pixmap);
    painter.drawPixmap(margin, margin, applicationIcon().pixmap(inner, inner));
  }
  return pixmap;
}

TrayIcon::TrayIcon(std::function<TrayState()> state, std::function<void(int)> onCommand,
                   std::function<void()> onActivate, std::function<bool()> available)
    : _state(std::move(state)),
      _onCommand(std::move(onCommand)),
      _onActivate(std::move(onActivate)),
      _available(std::move(available)) {
  _recheck.setInterval(kRecheckInterval);
  QObject::connect(&_recheck, &QTimer::timeout, this, [this] { tryShow(); });
  _icon.setToolTip("HALVYN");
  _icon.setContextMenu(&_menu);
  QObject::connect(&_menu, &QMenu::aboutToShow, this, [this] { refreshMenu(); });
  QObject::connect(&_menu, &QMenu::triggered, this, [this](QAction* action) {
    // Choices in the mode sub-menu arrive here too. An action without data reads as 0, which is no
    // command and is dropped.
    const int command = action->data().toInt();
    if (command != 0 && _onCommand) _onCommand(command);
  });
  QObject::connect(
      &_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if ((reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) &&
            _onActivate) {
          _onActivate();
        }
      });
}

// Members are destroyed in reverse order, so _menu goes before _icon; the icon must let go of it
// first.
TrayIcon::~TrayIcon() { _icon.setContextMenu(nullptr); }

QIcon TrayIcon::chooseIcon() {
  if (_connected) {
    // Built once and kept until remove(). A null pixmap is not kept, so the application icon
    // stands in and the next call tries again.
    if (!_connectedIcon) {
      const int size = QApplication::style()->pixelMetric(QStyle::PM_SmallIconSize);
      const QPixmap pixmap = connectedIconPixmap(size > 0 ? size : 16);
      if (!pixmap.isNull()) _connectedIcon = QIcon(pixmap);
    }
    if (_connectedIcon) return *_connectedIcon;
  }
  return applicationIcon();
}

bool TrayIcon::available() const {
  return _available ? _available() : QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayIcon::add() {
  _wanted = true;
  if (_added) return;
  _icon.setIcon(chooseIcon());
  tryShow();
}

// Reached from add(), setConnected() and the timer, so it must cope with having nothing left to
// do.
void TrayIcon::tryShow() {
  if (!_wanted || _added) {
    _recheck.stop();
    return;
  }
  if (available()) {
    _icon.show();
    _added = _icon.isVisible();
  }
  // No notification area yet: look again, as a tray host may start later.
  if (_added) {
    _recheck.stop();
  } else if (!_recheck.isActive()) {
    // Started only when idle, since start() on a running timer would begin its interval again.
    _recheck.start();
  }
}

void TrayIcon::remove() {
  _wanted = false;
  _recheck.stop();
  if (_added) _icon.hide();
  _added = false;
  // The next connected icon is then drawn at the style's icon size of that time.
  _connectedIcon.reset();
}

void TrayIcon::setConnected(bool connected) {
  _connected = connected;
  // Set even while the icon is not shown, so that it appears with the right picture later.
  _icon.setIcon(chooseIcon());
  if (_wanted && !_added) tryShow();
}

QMenu& TrayIcon::refreshMenu() {
  _menu.clear();
  const TrayState state = _state ? _state() : TrayState{};
  for (const TrayMenuItem& item : trayMenuItems(state)) {
    if (item.separator) {
      _menu.addSeparator();
      continue;
    }
    auto addTo = [](QMenu* menu, const TrayMenuItem& entry) {
      QAction* action = menu->addAction(entry.label);
      action->setData(entry.command);
      action->setEnabled(entry.enabled);
      action->setCheckable(entry.checkable);
      action->setChecked(entry.checked);
    };
    // One level of nesting is handled: the parent's own command is not passed on, and its children
    // become plain actions.
    if (!item.children.empty()) {
      QMenu* modes = _menu.addMenu(item.label);
      for (const TrayMenuItem& child : item.children) addTo(modes, child);
      continue;
    }
    addTo(&_menu, item);
  }
  return _menu;
}

}  // namespace halvyn::runner
