#pragma once

#include <QWidget>
#include <memory>

#include "components/ticker_state.h"
#include "theme/halvyn_theme.h"

class QToolButton;

namespace halvyn {

class TickerTextView;

// The strip of short backend messages in the overview's title bar: the category chip, the
// message (a click opens the whole text) and the close button. It shows nothing until its
// scope's dismissals are read and a message is visible.
class TickerBar final : public QWidget {
  Q_OBJECT

 public:
  TickerBar(TickerServices services, TickerBarProps props, const HalvynTheme& theme,
            QWidget* parent = nullptr);
  ~TickerBar() override;

  void setProps(TickerBarProps props, const HalvynTheme& theme);
  TickerBarState& state() { return *_state; }
  // The message text on screen (after a switch has ended).
  QString shownText() const;
  // Opens the whole text of the current message in a sheet.
  void showFullText();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void _sync();

  std::unique_ptr<TickerBarState> _state;
  HalvynTheme _theme;
  TimerService* _timers;
  QWidget* _strip = nullptr;
  QWidget* _chip = nullptr;
  TickerTextView* _text = nullptr;
  QToolButton* _close = nullptr;
  std::optional<TickerItem> _shown;
};

}  // namespace halvyn
