#pragma once

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/async/clock.h"
#include "theme/halvyn_theme.h"

namespace halvyn {

class OverlayHost;

enum class MonoToastTone { info, success, warning, error };

// The tone of a caller's word: trimmed and lower-cased, "success"/"ok", "warning"/"warn" and
// "error"/"err" name their tones; every other word is info.
MonoToastTone monoToastToneFrom(std::string_view word);
std::string_view nameOf(MonoToastTone tone);

// The colours of a toast of `tone` in `theme`.
struct MonoToastColors {
  QColor tone;  // message, action and marker
  QColor background;
  QColor border;
};
MonoToastColors monoToastColors(MonoToastTone tone, const HalvynTheme& theme);

// Runs a value from 0 to 1 (or back) over a duration on the app's timers, so tests drive it with
// the virtual clock.
class ClockAnimation {
 public:
  explicit ClockAnimation(TimerService* timers) : _timers(timers) {}

  double value() const { return _value; }
  bool running() const { return _timer != nullptr; }
  // Moves the value to `target` (0 or 1) over `duration` scaled by the distance left; calls
  // `onTick` after each step and `onDone` once the target is reached.
  void run(double target, Millis duration, std::function<void()> onTick,
           std::function<void()> onDone);
  void stop() { _timer.reset(); }

 private:
  void _step();

  TimerService* _timers;
  double _value = 0;
  double _from = 0;
  double _target = 0;
  std::int64_t _startMs = 0;
  std::int64_t _lengthMs = 0;
  std::function<void()> _onTick;
  std::function<void()> _onDone;
  std::unique_ptr<Timer> _timer;
};

// The toast's card: the message in the tone colour and, with an action, a compact button.
class MonoToastView final : public QWidget {
  Q_OBJECT

 public:
  static constexpr Millis kDisplayDuration{3600};
  static constexpr Millis kAnimationDuration{180};

  MonoToastView(OverlayHost* host, QString message, MonoToastTone tone,
                std::optional<QString> actionLabel, std::function<void()> onAction,
                std::function<void()> onDismissed);
  ~MonoToastView() override;

  QString message() const { return _message; }
  MonoToastTone tone() const { return _tone; }
  bool hiding() const { return _hiding; }
  // The shown fraction (0 hidden, 1 fully shown), eased.
  double opacity() const;
  // The size of the card within `maxWidth`.
  QSize sizeFor(int maxWidth) const;
  // Where the card is drawn for a root of `rootSize`, with its slide offset: the bottom right
  // corner, or higher where it would hide a control of an open sheet.
  QRect placementFor(const QSize& rootSize) const;

  void setOnDismissed(std::function<void()> onDismissed) { _onDismissed = std::move(onDismissed); }
  // Starts the fade-out; once it has ended, onDismissed is called.
  void hide();

 protected:
  void paintEvent(QPaintEvent* event) override;
  // The overlay restyles its entries when the theme changes: the message and action follow.
  void changeEvent(QEvent* event) override;

 private:
  void _applyAnimation();
  // The message's and the action's ink for the overlay's theme.
  void _applyInk();

  OverlayHost* _host;
  QString _message;
  MonoToastTone _tone;
  std::function<void()> _onAction;
  std::function<void()> _onDismissed;
  QLabel* _label = nullptr;
  QPushButton* _action = nullptr;
  ClockAnimation _animation;
  std::unique_ptr<Timer> _timer;
  bool _hiding = false;
};

// The toast on screen in one overlay (the app has one overlay, so one toast at a time).
class MonoToastRecord {
 public:
  QPointer<MonoToastView> current;
  std::optional<QString> currentKey;
  int generation = 0;
};

// The one app-wide transient message.
class MonoToast {
 public:
  // Shows `message` in the overlay of `context`'s window. A blank message shows nothing; the
  // same key and tone while that toast is still there change nothing; any other toast replaces
  // the one on screen at once. The action button appears only with a non-blank label and an
  // action.
  static void show(const QWidget* context, const QString& message, const QString& dedupeKey,
                   const QString& toneWord, std::optional<QString> actionLabel = std::nullopt,
                   std::function<void()> onAction = {});

  // Takes the current toast off its overlay at once.
  static void removeImmediately(OverlayHost* host);
  // Ends the toast of `generation` after its own fade-out, unless a newer one took over.
  static void finishDismissal(OverlayHost* host, int generation, QWidget* entry);
  // The toast now on screen in `context`'s overlay, if any.
  static MonoToastView* current(const QWidget* context);
};

}  // namespace halvyn
