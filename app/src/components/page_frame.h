#pragma once

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <string>

#include "components/tween.h"
#include "theme/halvyn_theme.h"

namespace halvyn {

struct AppPageProps {
  QWidget* body = nullptr;
  QWidget* banner = nullptr;  // the access banner, or none
};

// The frame of every page: a vertically scrolling column at most 1180 wide, with the banner (when
// given) above the body.
class AppPage final : public QScrollArea {
  Q_OBJECT

 public:
  static constexpr int kMaxContentWidth = 1180;

  explicit AppPage(AppPageProps props, QWidget* parent = nullptr);
  QWidget* content() const { return _content; }

 private:
  QWidget* _content = nullptr;
};

struct CardPanelProps {
  QString title;
  QWidget* child = nullptr;
  QWidget* titleView = nullptr;
  QWidget* trailing = nullptr;
};

// A full-width card with an optional header row.
class CardPanel final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kInsets = 20;

  CardPanel(CardPanelProps props, const HalvynTheme& theme, QWidget* parent = nullptr);
  // The header row, or null when the card has none.
  QWidget* header() const { return _header; }
  void setTheme(const HalvynTheme& theme) {
    _theme = theme;
    update();
  }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  HalvynTheme _theme;
  QWidget* _header = nullptr;
};

// The small refresh button of a hover-refresh card: faded until hovered, spinning while the
// refresh runs.
class SpinnerTurn;

class AccountCardRefreshButton final : public QAbstractButton {
  Q_OBJECT

 public:
  AccountCardRefreshButton(std::string languageCode, const HalvynTheme& theme,
                           QWidget* parent = nullptr);
  ~AccountCardRefreshButton() override;

  void setShown(bool visible, bool refreshing);
  bool shown() const { return _visible; }
  bool refreshing() const { return _refreshing; }
  // Busy: the icon turns, while the button is on screen.
  bool spinning() const;
  bool turning() const;
  double rotation() const;
  double targetOpacity() const;
  // The opacity on screen, which follows the target over 120 ms.
  double opacity() const { return _opacity.value(); }
  bool fading() const { return _opacity.moving(); }
  QColor iconColor() const;

  QSize sizeHint() const override { return {24, 24}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  HalvynTheme _theme;
  bool _visible = false;
  bool _refreshing = false;
  bool _hovered = false;
  SpinnerTurn* _spin = nullptr;
  Tween _opacity;
};

struct HoverRefreshCardPanelProps {
  QString panelId;
  std::string languageCode = "en";
  std::function<QWidget*(QWidget* refreshButton)> headerBuilder;
  QWidget* child = nullptr;
  std::function<QCoro::Task<void>()> onRefresh;
  QWidget* trailing = nullptr;
};

// A card whose refresh button shows while the pointer or the focus is inside it and spins while
// its refresh runs.
class HoverRefreshCardPanel final : public QWidget {
  Q_OBJECT

 public:
  HoverRefreshCardPanel(HoverRefreshCardPanelProps props, const HalvynTheme& theme,
                        QWidget* parent = nullptr);
  ~HoverRefreshCardPanel() override;

  AccountCardRefreshButton* refreshButton() const { return _button; }
  bool hovered() const { return _hovered; }
  bool refreshing() const { return _refreshing; }
  // Runs the refresh unless one runs; a failure reaches the caller unchanged.
  QCoro::Task<void> refresh();

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void _sync();

  HoverRefreshCardPanelProps _props;
  AccountCardRefreshButton* _button = nullptr;
  bool _hovered = false;
  bool _focused = false;
  bool _refreshing = false;
  QMetaObject::Connection _focusWatch;
};

}  // namespace halvyn
