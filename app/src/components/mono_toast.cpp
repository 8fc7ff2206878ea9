/*
 * Shows one toast at a time per overlay host near the lower right corner, fading and sliding it in
 * and out. MonoToast::show builds a key from host, tone and dedupe key, drops the toast before it
 * and inserts a MonoToastView with a callback that works out its place. The view runs a
 * ClockAnimation on the host's timers, and each tick sets the opacity and asks the host to place
 * it again. When the display time is over, hide() runs the animation back and then reports to
 * finishDismissal, which removes the view only if the host's record still names it.
 */
#include "components/mono_toast.h"

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "components/component_style.h"
#include "components/overlay_host.h"

namespace halvyn {

namespace {

// Both gaps run from the root's edge to the visible card, not to the widget, which is larger by
// the shadow room.
constexpr int kRightGap = 26;
constexpr int kBottomGap = 24;
// Limits the card alone; the widget can be 16 wider, with kShadow on each side.
constexpr int kMaxWidth = 440;
constexpr int kShadow = 8;  // room around the card for its shadow
constexpr int kRadius = 10;

QString lowerTrimmed(std::string_view word) {
  // The length is passed along because a string_view need not end in a null character.
  return QString::fromUtf8(word.data(), static_cast<qsizetype>(word.size())).trimmed().toLower();
}

}  // namespace

// Ignores case and outer spaces, so " WARN " gives warning. Any other word, also an empty one,
// falls back to info.
MonoToastTone monoToastToneFrom(std::string_view word) {
  const QString w = lowerTrimmed(word);
  if (w == u"success" || w == u"ok") return MonoToastTone::success;
  if (w == u"warning" || w == u"warn") return MonoToastTone::warning;
  if (w == u"error" || w == u"err") return MonoToastTone::error;
  return MonoToastTone::info;
}

// The returned words are ones monoToastToneFrom() maps back to the same tone. show() puts them
// into its key, so "err" and "error" count as the same toast.
std::string_view nameOf(MonoToastTone tone) {
  switch (tone) {
    case MonoToastTone::success:
      return "success";
    case MonoToastTone::warning:
      return "warning";
    case MonoToastTone::error:
      return "error";
    case MonoToastTone::info:
      break;
  }
  return "info";
}

MonoToastColors monoToastColors(MonoToastTone tone, const HalvynTheme& theme) {
  const bool dark = isDark(theme);
  if (tone == MonoToastTone::info) {
    return {theme.colors.onSurface, theme.colors.surface, faintOutline(theme)};
  }
  const QColor toneColor = QColor::fromRgba(tone == MonoToastTone::success   ? kStateGreen
                                            : tone == MonoToastTone::warning ? kStateAmber
                                                                             : kStateRed);
  // The tint is worked out first because the text colour is then matched against it, not against
  // the plain surface.
  const QColor background = over(withOpacity(toneColor, dark ? 0.14 : 0.07), theme.colors.surface);
  // The plain state colours read at about 3.4:1 on their own tint.
  return {readableOn(toneColor, background, dark), background,
          withOpacity(toneColor, dark ? 0.72 : 0.42)};
}

void ClockAnimation::run(double target, Millis duration, std::function<void()> onTick,
                         std::function<void()> onDone) {
  // Starts from the value reached so far, so a run that interrupts another one does not jump.
  _from = _value;
  _target = target;
  _startMs = _timers->nowMs();
  // The duration is meant for the full way from 0 to 1 and shrinks with the distance left: with
  // 200 ms, going from 0.25 back to 0 takes 50 ms. A distance of 0 gives length 0, and _step()
  // then finishes at once.
  _lengthMs = static_cast<std::int64_t>(
      std::llround(std::abs(target - _value) * static_cast<double>(duration.count())));
  _onTick = std::move(onTick);
  _onDone = std::move(onDone);
  // The first step runs inside this call, so onTick, and for length 0 also onDone, can fire before
  // run() returns.
  _step();
}

void ClockAnimation::_step() {
  const std::int64_t elapsed = _timers->nowMs() - _startMs;
  // Taking the time from the clock means late timers skip ahead instead of stretching the run.
  // This branch also catches length 0 before the division below.
  if (elapsed >= _lengthMs) {
    _value = _target;
    _timer.reset();
    if (_onTick) _onTick();
    // The callback may destroy the owner: take it out first.
    auto done = std::move(_onDone);
    // A moved-from std::function has no defined content, so it is emptied explicitly. After done()
    // no member may be touched.
    _onDone = nullptr;
    if (done) done();
    return;
  }
  _value = _from + (_target - _from) * static_cast<double>(elapsed) / _lengthMs;
  if (_onTick) _onTick();
  // About one step per frame; the last one lands exactly on the end.
  const std::int64_t next = std::min<std::int64_t>(16, _lengthMs - elapsed);
  _timer = _timers->start(Millis(next), [this] { _step(); });
}

MonoToastView::MonoToastView(OverlayHost* host, QString message, MonoToastTone tone,
                             std::optional<QString> actionLabel, std::function<void()> onAction,
                             std::function<void()> onDismissed)
    : _host(host),
      _message(std::move(message)),
      _tone(tone),
      _onAction(std::move(onAction)),
      _onDismissed(std::move(onDismissed)),
      _animation(host->timers()) {
  setObjectName(QStringLiteral("mono-toast"));

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(kShadow + 16, kShadow + 12, kShadow + 16, kShadow + 12);
  row->setSpacing(12);
  _label = makePlainLabel(_message, this);  // styled by _applyInk below
  _label->setObjectName(QStringLiteral("mono-toast-message"));
  // Toasts carry server texts (errors, notices): never markup.
  _label->setTextFormat(Qt::PlainText);
  _label->setWordWrap(true);
  row->addWidget(_label, 1);

  const QString label = actionLabel ? actionLabel->trimmed() : QString();
  // The button needs both a label that is not blank and something to run.
  if (!label.isEmpty() && _onAction) {
    _action = new QPushButton(label, this);
    _action->setObjectName(QStringLiteral("mono-toast-action"));
    _action->setCursor(Qt::PointingHandCursor);
    _action->setFlat(true);
    connect(_action, &QPushButton::clicked, this, [this] {
      // The toast goes first, so an action that shows a new toast is not disturbed.
      auto action = _onAction;
      OverlayHost* host = _host;
      MonoToast::removeImmediately(host);
      if (action) action();
    });
    row->addWidget(_action, 0, Qt::AlignVCenter);
  }
  _applyInk();
  // Without an action, clicks and hover go to whatever lies below the toast.
  if (!_onAction) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    for (QWidget* child : findChildren<QWidget*>()) {
      child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
  }

  auto* effect = new QGraphicsOpacityEffect(this);
  // Starts invisible, in line with the animation's start at 0. The effect has to be in place
  // before run(), whose first tick already looks it up.
  effect->setOpacity(0);
  setGraphicsEffect(effect);

  _animation.run(
      1, kAnimationDuration, [this] { _applyAnimation(); }, nullptr);
  // The display time counts from construction, so it includes the fade in.
  _timer = host->timers()->start(kDisplayDuration, [this] { hide(); });
}

// Both timers call back into this view, so they are stopped before its members go.
MonoToastView::~MonoToastView() {
  _timer.reset();
  _animation.stop();
}

double MonoToastView::opacity() const {
  // Ease out while appearing, ease in while leaving.
  const QEasingCurve curve(_hiding ? QEasingCurve::InQuad : QEasingCurve::OutQuad);
  // Halfway, at 0.5, the opacity is 0.75 while appearing and 0.25 while leaving.
  return curve.valueForProgress(_animation.value());
}

// Gives the widget's size, shadow room included, for a card of at most maxWidth. The card is as
// wide as its text on one line, if that fits; otherwise the label wraps and the layout supplies
// the height. A text measured at 200 without an action gives 32 + 202 = 234 for the card and 250
// for the widget.
QSize MonoToastView::sizeFor(int maxWidth) const {
  const QMargins margins = layout()->contentsMargins();
  // The layout's margins include the shadow room, which is taken off to leave the card's own
  // padding: 48 - 16 = 32.
  const int chrome = margins.left() + margins.right() - 2 * kShadow;
  const int actionWidth = _action ? _action->sizeHint().width() + layout()->spacing() : 0;
  const QFontMetrics metrics(componentFont(_label, 14, kWeightBold));
  // The huge rectangle keeps long texts from being limited in width; only line breaks in the
  // message itself split it.
  const int textWidth = metrics.boundingRect(QRect(0, 0, 100000, 100000), 0, _message).width() + 2;
  const int cardWidth = std::min(maxWidth, chrome + actionWidth + textWidth);
  const int width = cardWidth + 2 * kShadow;
  return {width, layout()->totalHeightForWidth(width)};
}

QRect MonoToastView::placementFor(const QSize& rootSize) const {
  // Leaves 48 pixels of the root free: a root 400 wide allows 352, one of 1000 the full 440, and
  // one under 48 gives 0 instead of a negative width.
  const int maxWidth = std::clamp(rootSize.width() - 48, 0, kMaxWidth);
  const QSize size = sizeFor(maxWidth);
  // The card's own edge keeps the gaps; the shadow room lies outside them.
  const int slide =
      static_cast<int>(std::lround((1 - opacity()) * 0.12 * (size.height() - 2 * kShadow)));
  // In a root 1000 wide a widget of 250 starts at 732; its card then ends at 974, which is 26 from
  // the edge.
  const QRect corner(QPoint(rootSize.width() - kRightGap - size.width() + kShadow,
                            rootSize.height() - kBottomGap - size.height() + kShadow),
                     size);
  // Over an open dialog the card moves up out of the way of its buttons and fields (its soft
  // shadow may lie over them); it slides in from wherever it rests.
  const QMargins shadow(kShadow, kShadow, kShadow, kShadow);
  // The host is given the bare card, so the shadow does not count as covering a dialog. The slide
  // is added last and so does not affect the resting place chosen.
  return _host->clearOfSheets(corner.marginsRemoved(shadow), rootSize)
      .marginsAdded(shadow)
      .translated(0, slide);
}

// Starts the fade out and returns; the widget leaves the host only when the animation is done. A
// second call, or one after the view has left its host, does nothing.
void MonoToastView::hide() {
  if (_hiding || !_host->contains(this)) return;
  // Set before run(), since the first tick already picks its curve by this flag.
  _hiding = true;
  _animation.run(
      0, kAnimationDuration, [this] { _applyAnimation(); },
      [this] {
        if (!_host->contains(this)) return;
        // Called through a copy because the dismissal may destroy this view together with its
        // member.
        auto dismissed = _onDismissed;
        if (dismissed) dismissed();
      });
}

void MonoToastView::_applyAnimation() {
  if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect())) {
    effect->setOpacity(opacity());
  }
  // Opacity also drives the slide, so the place has to be worked out again on each tick.
  _host->place(this);
}

void MonoToastView::_applyInk() {
  const MonoToastColors colors = monoToastColors(_tone, _host->theme());
  styleTextLabel(_label, colors.tone, 14, kWeightBold);
  if (_action) {
    _action->setStyleSheet(QStringLiteral("QPushButton { color: %1; font-size: 13px; font-weight: "
                                          "800; background: transparent; border: none; "
                                          "padding: 4px 6px; }")
                               .arg(cssColor(colors.tone)));
  }
}

void MonoToastView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Colours are taken from the host's theme again here, so the text and the action follow a style
  // change while the toast is up.
  if (event->type() == QEvent::StyleChange && _label) _applyInk();
}

void MonoToastView::paintEvent(QPaintEvent*) {
  const MonoToastColors colors = monoToastColors(_tone, _host->theme());
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF card = QRectF(rect()).adjusted(kShadow, kShadow, -kShadow, -kShadow);
  // A soft shadow: a few widening rounded rectangles, stronger in the dark theme.
  const double strength = isDark(_host->theme()) ? 0.10 : 0.04;
  // Drawn from widest to narrowest, so the layers pile up towards the card. In the light theme the
  // alpha goes from 1 at 8 pixels out to 10 at 1 pixel, in the dark one from 3 to 25. The shift of
  // 3 makes the shadow fall downwards.
  for (int i = kShadow; i >= 1; --i) {
    QPainterPath shadow;
    shadow.addRoundedRect(card.adjusted(-i, -i + 3, i, i + 3), kRadius + i, kRadius + i);
    painter.fillPath(shadow, QColor(0, 0, 0, static_cast<int>(255 * strength / i)));
  }
  QPainterPath path;
  // Half a pixel inwards centres the 1 px border on whole pixels, which keeps its straight edges
  // sharp.
  path.addRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
  painter.fillPath(path, colors.background);
  painter.setPen(QPen(colors.border, 1));
  painter.drawPath(path);
}

void MonoToast::show(const QWidget* context, const QString& message, const QString& dedupeKey,
                     const QString& toneWord, std::optional<QString> actionLabel,
                     std::function<void()> onAction) {
  const QString trimmed = message.trimmed();
  if (trimmed.isEmpty()) return;
  OverlayHost* host = OverlayHost::find(context);
  if (!host) return;
  MonoToastRecord& record = host->toastRecord();
  // The host may have dropped the view on its own; the record is then cleared, so an old key
  // cannot block a new toast.
  if (record.current && !host->contains(record.current)) {
    record.current.clear();
    record.currentKey.reset();
  }
  if (!record.current) record.currentKey.reset();
  const MonoToastTone tone = monoToastToneFrom(toneWord.toStdString());
  // Reads like "7:error:save" for identity 7. The message is not part of it, so a changed text
  // under the same key and tone does not replace the toast. The dedupe key goes in last, so a "%1"
  // inside it is left alone.
  const QString key =
      QStringLiteral("%1:%2:%3")
          .arg(host->identity())
          .arg(QString::fromUtf8(nameOf(tone).data(), static_cast<qsizetype>(nameOf(tone).size())))
          .arg(dedupeKey);
  // The same toast stays as it is, also while it fades out; its time is not extended.
  if (record.current && record.currentKey == key) return;
  removeImmediately(host);
  const int generation = ++record.generation;

  auto* view =
      new MonoToastView(host, trimmed, tone, std::move(actionLabel), std::move(onAction), nullptr);
  // The dismissal names its own generation and entry; a newer toast is left alone.
  view->setOnDismissed([host, generation, view] { finishDismissal(host, generation, view); });
  record.current = view;
  record.currentKey = key;
  // The record is filled in before this call, so it already names the view when the host takes it
  // in. The guarded pointer gives an empty rectangle once the view is gone.
  host->insert(view, OverlayHost::Layer::toast,
               [entry = QPointer<MonoToastView>(view)](const QSize& rootSize) {
                 return entry ? entry->placementFor(rootSize) : QRect();
               });
}

// Takes the toast away without a fade and without calling its dismissal callback. With no toast up
// it just leaves the record empty.
void MonoToast::removeImmediately(OverlayHost* host) {
  MonoToastRecord& record = host->toastRecord();
  if (record.current && host->contains(record.current)) host->remove(record.current);
  record.current.clear();
  record.currentKey.reset();
}

void MonoToast::finishDismissal(OverlayHost* host, int generation, QWidget* entry) {
  MonoToastRecord& record = host->toastRecord();
  // Both must match: if toast 3 finishes after toast 4 was shown, the record holds generation 4
  // and another view. After removeImmediately() the entry is null and does not match either.
  if (generation != record.generation || entry != record.current.data()) return;
  if (host->contains(entry)) host->remove(entry);
  record.current.clear();
  record.currentKey.reset();
}

// Gives null without a host or once the recorded view is no longer in it. A toast that is fading
// out still counts as current.
MonoToastView* MonoToast::current(const QWidget* context) {
  OverlayHost* host = OverlayHost::find(context);
  if (!host) return nullptr;
  MonoToastRecord& record = host->toastRecord();
  return host->contains(record.current) ? record.current.data() : nullptr;
}

}  // namespace halvyn
