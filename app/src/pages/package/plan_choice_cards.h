#pragma once

#include <QFrame>
#include <QImage>
#include <QPointer>
#include <QScrollBar>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "components/tween.h"
#include "models/plan_info.h"
#include "theme/halvyn_theme.h"

class QGridLayout;
class QPushButton;

namespace halvyn {

struct PlanChoiceCardProps {
  std::string languageCode = "en";
  PlanInfo plan;
  int index = 0;
  std::optional<std::string> currentPlanName;
  bool highlighted = false;
  std::function<void(bool)> onHoverChanged;
  std::function<void(bool)> onFocusChanged;
  std::function<void()> onChoose;
};

// One plan of the shop: name, price and period, traffic, benefit lines and the choose button;
// the user's own plan carries the "subscribed" stamp and offers "Purchase again".
class PlanChoiceCard final : public QFrame {
  Q_OBJECT

 public:
  PlanChoiceCard(PlanChoiceCardProps props, const HalvynTheme& theme, QWidget* parent = nullptr);

  bool highlighted() const { return _props.highlighted; }
  // Moves the card's frame to highlighted or plain over 160 ms (at once while it is hidden).
  void setHighlighted(bool highlighted);
  // How far the frame stands from plain (0) to highlighted (1).
  double highlight() const { return _highlight.value(); }
  QColor borderColor() const;
  bool subscribed() const { return _subscribed; }
  QPushButton* chooseButton() const { return _button; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _styleButton();
  void _placeStamp();
  void _showHighlight();

  PlanChoiceCardProps _props;
  HalvynTheme _theme;
  bool _subscribed = false;
  QPushButton* _button = nullptr;
  QWidget* _stamp = nullptr;
  QWidget* _price = nullptr;
  QWidget* _period = nullptr;
  QWidget* _traffic = nullptr;
  qreal _stampBoxWidth = 0;
  Tween _highlight;
};

// The plans area: the cards in a grid of 1, 2 (from 880) or 3 (from 1,180) columns with one
// highlighted: the hovered card, else the focused one, else the default plan. When the page
// scrolls under a pointer that stands still, the hover follows the card now under it.
class PlanChoices final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kTwoColumns = 880;
  static constexpr int kThreeColumns = 1180;

  PlanChoices(const HalvynTheme& theme, QWidget* parent = nullptr);

  void setProps(std::string languageCode, std::vector<PlanInfo> plans,
                std::optional<std::string> currentPlanName,
                std::function<void(PlanInfo)> onChoosePlan);
  int columns() const { return _columns; }
  int highlightedIndex() const;
  const std::vector<PlanChoiceCard*>& cards() const { return _cards; }
  // How far the highlighted shadow reaches past a card's edges.
  static int shadowReach();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // The highlighted card's shadow, under the cards.
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void _build();
  void _followPointer();
  void _place();
  void _highlight();

  HalvynTheme _theme;
  std::string _language;
  std::vector<PlanInfo> _plans;
  std::optional<std::string> _current;
  std::function<void(PlanInfo)> _onChoose;
  std::optional<int> _hovered;
  std::optional<int> _focused;
  int _columns = 0;
  QGridLayout* _grid = nullptr;
  std::vector<PlanChoiceCard*> _cards;
  QPointer<QScrollBar> _scrollBar;  // of the page that scrolls the grid
  QImage _shadow;                   // a highlighted card's shadow at the cards' size, blurred once
};

}  // namespace halvyn
