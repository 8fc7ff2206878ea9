/*
 * Shows one backend message at a time as a coloured strip with a category chip, an eliding text
 * line and a close button. TickerBarState decides which message is current and reports changes
 * through a callback to _sync, which copies the message into the child widgets and shows or hides
 * the strip. The text line animates a change of message by itself, driven by a timer and the
 * clock. `_shown` holds the message on display; the size hints, the close button and the full-text
 * sheet all work from it.
 */
#include "components/ticker_bar.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "components/accessible_roles.h"
#include "components/component_style.h"
#include "components/hover_tip.h"
#include "components/mono_buttons.h"
#include "components/overlay_host.h"
#include "l10n/translations.h"

namespace halvyn {

namespace {

constexpr int kStripHeight = 34;
// Length of one switch between messages; TickerTextView::_step measures its progress against it.
constexpr Millis kSwitchDuration{380};

bool appResumed() {
  // Hidden and suspended count as the background; an unknown state as the foreground.
  const Qt::ApplicationState state = QGuiApplication::applicationState();
  return state != Qt::ApplicationHidden && state != Qt::ApplicationSuspended;
}

// The strip's pill: the accent at 9 % with a border of it at 28 %.
class TickerStrip final : public QWidget {
 public:
  explicit TickerStrip(QWidget* parent) : QWidget(parent) {}
  void setAccent(const QColor& accent) {
    if (accent == _accent) return;
    _accent = accent;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the centre of a one-pixel outline on pixel centres, so the border
    // is not cut off at the widget's edge.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    paintBox(p, box, box.height() / 2, withOpacity(_accent, 0.09), withOpacity(_accent, 0.28));
  }

 private:
  QColor _accent;
};

// The category chip: its label in heavy type on a pill of the accent at 16 %.
class TickerChip final : public QWidget {
 public:
  explicit TickerChip(QWidget* parent) : QWidget(parent) {
    // With a fixed policy the layout gives the chip exactly its sizeHint, so the pill fits the
    // label.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  void setLook(const QString& label, const QColor& accent) {
    if (label == _label && accent == _accent) return;
    _label = label;
    _accent = accent;
    setAccessibleName(label);
    // The label sets the chip's width, so the layout has to ask for the size hint again; a repaint
    // alone would keep the old width.
    updateGeometry();
    update();
  }
  QString label() const { return _label; }
  QSize sizeHint() const override {
    // Must be the font that paintEvent uses, or the measured width would not fit the drawn label.
    // The extra 18 leaves 9 pixels on either side of the centred text.
    const QFontMetrics metrics(componentFont(this, 11, kWeightHeaviest));
    return {metrics.horizontalAdvance(_label) + 18, 22};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(withOpacity(_accent, 0.16));
    p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    p.setFont(componentFont(this, 11, kWeightHeaviest));
    p.setPen(_accent);
    p.drawText(rect(), Qt::AlignCenter, _label);
  }

 private:
  QString _label;
  QColor _accent;
};

}  // namespace

// The message line: one line cut with an ellipsis; a new message comes in with the answer's
// effect while the old one fades out, both laid over each other.
class TickerTextView final : public QWidget {
 public:
  TickerTextView(TimerService* timers, std::function<bool()> reduceMotion, QWidget* parent)
      : QWidget(parent), _timers(timers), _reduceMotion(std::move(reduceMotion)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
  }

  void setColor(const QColor& color) {
    if (color == _color) return;
    _color = color;
    update();
  }

  // The key, not the text, decides whether this is a new message: the same key with other words is
  // repainted in place, without a switch.
  void showItem(const QString& key, const QString& text, TickerEffect effect) {
    if (key == _key) {
      if (text != _text) {
        _text = text;
        update();
      }
      return;
    }
    // An empty key means nothing has been shown yet, so the first message appears at once.
    // `_reduceMotion` may be unset and is asked anew at each switch.
    const bool animate =
        !_key.isEmpty() && effect != TickerEffect::none && !(_reduceMotion && _reduceMotion());
    // Taken before `_text` is overwritten. If a switch is still running, its incoming text becomes
    // the one that fades out, and the older one is dropped.
    _previous = _text;
    _key = key;
    _text = text;
    _effect = effect;
    setObjectName("ticker-item-" + key);
    setToolTip(plainToolTip(text));
    setAccessibleName(text);
    // Ends a switch that is still running and assumes the resting state; the branch below starts
    // again from 0 when the change is animated.
    _timer.reset();
    _progress = 1;
    if (animate) {
      _progress = 0;
      _startMs = _timers->nowMs();
      _timer = _timers->start(
          Millis(16), [this] { _step(); }, true);
    }
    update();
  }

  QString text() const { return _text; }
  bool switching() const { return _progress < 1; }
  std::function<void()> onClicked;

  // Asks for the full width of the text, while the small minimum lets the layout squeeze the line;
  // paintEvent then cuts it with an ellipsis.
  QSize sizeHint() const override {
    return {QFontMetrics(_font()).horizontalAdvance(_text), kStripHeight};
  }
  QSize minimumSizeHint() const override { return {40, kStripHeight}; }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // The release must happen inside the line, so dragging off it before letting go cancels the
    // click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
        onClicked) {
      onClicked();
    }
  }

  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setClipRect(rect());
    p.setFont(_font());
    p.setPen(_color);
    // Cubic ease-out: quick at first, slow at the end. At half the time t is 1 - 0.5^3 = 0.875, so
    // the old text is down to 12.5 % opacity.
    const double t = 1 - std::pow(1 - _progress, 3);
    const auto draw = [&](const QString& text, double opacity, QPointF offset) {
      p.setOpacity(opacity);
      const QString shown = p.fontMetrics().elidedText(text, Qt::ElideRight, width());
      p.drawText(QRectF(rect()).translated(offset), Qt::AlignLeft | Qt::AlignVCenter, shown);
    };
    if (_progress < 1) draw(_previous, 1 - t, {});
    // Both slides end at offset 0, as t reaches 1. The new text starts 80 % of the height below
    // its place, or 35 % of the width to the right of it. At t = 0.875 and a height of 34, 3.4
    // pixels are left to climb.
    QPointF offset;
    if (_effect == TickerEffect::slideUp) offset = {0, (1 - t) * 0.8 * height()};
    if (_effect == TickerEffect::slideLeft) offset = {(1 - t) * 0.35 * width(), 0};
    draw(_text, t, offset);
  }

 private:
  QFont _font() const { return componentFont(this, 13, 600); }

  // Progress comes from the clock and not from counting ticks, so late ticks do not lengthen the
  // switch: 190 ms after the start it is 0.5. The clamp also holds it at 0 should the clock read
  // earlier than the start.
  void _step() {
    const double elapsed = static_cast<double>(_timers->nowMs() - _startMs);
    _progress = std::clamp(elapsed / static_cast<double>(kSwitchDuration.count()), 0.0, 1.0);
    if (_progress >= 1) _timer.reset();
    update();
  }

  TimerService* _timers;
  std::function<bool()> _reduceMotion;
  // Dismiss key of the message shown; empty until the first one arrives.
  QString _key;
  QString _text;
  QString _previous;
  QColor _color;
  TickerEffect _effect = TickerEffect::fade;
  // Runs from 0 to 1 during a switch and is 1 at rest, when the previous text is not painted.
  double _progress = 1;
  std::int64_t _startMs = 0;
  std::unique_ptr<Timer> _timer;
};

// The child widgets are built before the state, because the state's callback fills them.
// `services` is moved into the state near the end, so its timers and reduceMotion must be read
// before that.
TickerBar::TickerBar(TickerServices services, TickerBarProps props, const HalvynTheme& theme,
                     QWidget* parent)
    : QWidget(parent), _theme(theme), _timers(services.timers) {
  setObjectName("ticker-bar-host");
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  _strip = new TickerStrip(this);
  _strip->setObjectName("ticker-bar");
  _strip->setFixedHeight(kStripHeight);

  outer->addWidget(_strip);
  auto* row = new QHBoxLayout(_strip);
  row->setContentsMargins(6, 0, 2, 0);
  row->setSpacing(8);
  _chip = new TickerChip(_strip);
  _chip->setObjectName("ticker-chip");
  row->addWidget(_chip, 0, Qt::AlignVCenter);
  _text = new TickerTextView(_timers, services.reduceMotion, _strip);
  _text->onClicked = [this] { showFullText(); };
  setHoverTip(_text, {.delay = Millis(400)}, _timers);
  row->addWidget(_text, 1);
  _close = new QToolButton(_strip);
  _close->setObjectName("ticker-dismiss");
  _close->setFixedSize(30, 30);
  _close->setIconSize(QSize(15, 15));
  _close->setAutoRaise(true);
  _close->setCursor(Qt::PointingHandCursor);
  connect(_close, &QToolButton::clicked, this, [this] {
    if (_shown) _state->dismiss(*_shown);
  });
  row->addWidget(_close, 0, Qt::AlignVCenter);
  // Starts hidden, in step with the empty `_shown`; _sync shows it with the first message.
  _strip->hide();

  _state = std::make_unique<TickerBarState>(std::move(services), std::move(props), appResumed(),
                                            [this] { _sync(); });
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
          [this] { _state->setResumed(appResumed()); });
  // A report made while the state was being built found `_state` still null and was ignored, so
  // the first real sync is done here.
  _sync();
}

TickerBar::~TickerBar() = default;

// The theme is stored before the fields are passed on, so a sync they cause already paints with
// the new one. The extra _sync recolours the text and the close icon when the brightness changes
// though the message does not.
void TickerBar::setProps(TickerBarProps props, const HalvynTheme& theme) {
  const bool restyle = theme.brightness != _theme.brightness;
  _theme = theme;
  _state->setFields(std::move(props));
  if (restyle) _sync();
}

// isVisible is also false while a parent is hidden, so the result is then empty even if a message
// is current.
QString TickerBar::shownText() const { return _strip->isVisible() ? _text->text() : QString(); }

void TickerBar::_sync() {
  if (!_state) return;  // the state reports once while it is being made
  const auto item = _state->ready() ? _state->current() : std::nullopt;
  const bool was = _shown.has_value();
  // Set before updateGeometry, because sizeHint and minimumSizeHint read it to choose between no
  // size and the strip's size.
  _shown = item;
  if (!item) {
    _strip->hide();
    if (was) updateGeometry();
    return;
  }
  const QColor accent = tickerAccent(item->category);
  const std::string& lang = _state->fields().languageCode;
  // The header knows the strip and the chip only as QWidget, since their classes are local to this
  // source. The casts hold because the constructor creates exactly these types.
  static_cast<TickerStrip*>(_strip)->setAccent(accent);
  announceAsContainer(_strip, QString::fromStdString(t(lang, "Service messages")));
  static_cast<TickerChip*>(_chip)->setLook(
      QString::fromStdString(tickerLabel(item->category, lang)), accent);
  _text->setColor(_theme.colors.onSurface);
  // The key joins id and revision, so a new revision of the same message counts as a new message
  // and is animated.
  _text->showItem(QString::fromStdString(item->dismissKey()), QString::fromStdString(item->text),
                  _state->effect());
  const QString close = QString::fromStdString(tickerLabel("close", lang));
  _close->setToolTip(close);
  _close->setAccessibleName(close);
  _close->setIcon(QIcon(iconPixmap("close", mutedText(_theme), 15, this)));
  if (!was) {
    _strip->show();
    updateGeometry();
  }
}

void TickerBar::showFullText() {
  if (!_shown) return;
  const std::string& lang = _state->fields().languageCode;
  // Created without a parent, so it belongs to this method until a sheet takes it.
  auto* content = new QWidget();
  content->setObjectName("ticker-full-text");
  content->setMinimumWidth(360);
  content->setMaximumWidth(520);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 22, 24, 16);
  column->setSpacing(12);
  auto* title = makeTextLabel(QString::fromStdString(tickerLabel(_shown->category, lang)),
                              _theme.colors.onSurface, 17, kWeightHeaviest, content);
  auto* text = makeTextLabel(QString::fromStdString(_shown->text), _theme.colors.onSurface, 14, 400,
                             content);
  text->setObjectName("ticker-full-text-body");
  // The server's words, never markup.
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  auto* close = new QPushButton(QString::fromStdString(tickerLabel("close", lang)), content);
  close->setObjectName("ticker-full-text-close");
  markTextButton(close);
  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  actions->addWidget(close);
  column->addWidget(title);
  column->addWidget(text);
  column->addLayout(actions);
  // Without a sheet nothing else owns the content, so it is deleted here, along with its labels
  // and button.
  ModalSheet* sheet = ModalSheet::open(this, content, true);
  if (!sheet) {
    delete content;
    return;
  }
  // With the sheet as context the connection ends when the sheet is destroyed, so the captured
  // pointer is not used after that.
  connect(close, &QPushButton::clicked, sheet, [sheet] { sheet->close(); });
}

// Without a message the bar asks for no room at all. With one it asks for the strip's natural
// width, but for no more than 680, however long the text is.
QSize TickerBar::sizeHint() const {
  if (!_shown) return {0, 0};
  return {std::min(680, _strip->sizeHint().width()), kStripHeight};
}

QSize TickerBar::minimumSizeHint() const {
  if (!_shown) return {0, 0};
  return {120, kStripHeight};
}

// The bar itself paints nothing; what is seen comes from the strip and its children.
void TickerBar::paintEvent(QPaintEvent*) {}

}  // namespace halvyn
