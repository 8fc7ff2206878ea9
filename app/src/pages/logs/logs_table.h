#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "components/texts/log_rows.h"
#include "models/routing_action.h"
#include "theme/halvyn_theme.h"

class QMenu;

namespace halvyn {

// What the rows' buttons do; the page binds them to the shell's callbacks.
struct LogsTableActions {
  std::function<void(const std::string& text)> copy;
  std::function<void(const std::string& domain, RoutingAction action)> upsertRule;
  // Deletes the rule that now matches `domain`, if any.
  std::function<void(const std::string& domain)> deleteRuleFor;
  // Whether a rule matches `domain` now (the menu offers "Delete Custom Rule" only then).
  std::function<bool(const std::string& domain)> hasRuleFor;
};

// The log rows, all of them, painted by one widget: a log of a thousand rows costs no widgets
// per row. From 880 px of width the rows stand in six columns under a header strip; below that
// each row stacks its cells. Each row has a copy button and, for a connection to a domain while
// the rules can be changed, a menu of domain rules. The table is one Tab stop: the arrows go
// from button to button, Enter or Space presses the one the keyboard is on, and the menu key
// opens the row's menu.
class LogsTable final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWideMinWidth = 880;
  enum class Button { copy, domain };

  LogsTable(LogsTableActions actions, const HalvynTheme& theme, QWidget* parent = nullptr);

  void setRows(std::string language, std::vector<LogRowData> rows, bool rulesUsable);
  void setTheme(const HalvynTheme& theme);
  const std::vector<LogRowData>& rows() const { return _rows; }
  bool wide() const { return width() >= kWideMinWidth; }

  // Where a row's button lies (empty when the row has none), and the rows' rectangles.
  QRect buttonRect(int row, Button button) const;
  QRect rowRect(int row) const;
  bool offersDomainMenu(int row) const;
  // What hovering `at` explains: a button's name, or the whole text of a line that is cut short
  // with an ellipsis; empty elsewhere. `area`, when given, receives where that tip holds.
  QString toolTipAt(const QPoint& at, QRect* area = nullptr) const;
  // Opens the domain menu of a row under its button; the menu is the table's child until closed.
  QMenu* openDomainMenu(int row);
  // The button the keyboard is on (row -1 before the table had the keyboard).
  struct KeySpot {
    int row = -1;
    Button button = Button::copy;
  };
  KeySpot keySpot() const { return _spot; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 Q_SIGNALS:
  // The table went from columns to stacked rows or back.
  void wideChanged(bool wide);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Columns {
    int time, target, outbound, rule, status, actions;  // x of each cell
    int timeW, targetW, outboundW, ruleW, statusW, actionsW;
  };
  Columns _columns(int width) const;
  // Where a row's target (host or event) and its second line (details, "System") are drawn.
  struct TargetLines {
    QRect primary;
    QRect secondary;  // empty when the row shows none
  };
  TargetLines _targetLines(int index, const QRect& box, bool wide) const;
  int _rowHeight(bool wide) const;
  int _rowAt(int y) const;
  void _paintRow(QPainter& painter, int index, const QRect& box, bool wide);
  // Where a value of one line goes in its cell: the middle of a wide row's cell, or the line of
  // its label in a stacked row.
  QRect _singleLine(const QRect& cell) const;
  void _paintOutbound(QPainter& painter, const LogRowData& row, const QRect& cell);
  void _paintRule(QPainter& painter, const LogRowData& row, const QRect& cell);
  void _paintStatus(QPainter& painter, const LogRowData& row, const QRect& cell);
  void _paintButton(QPainter& painter, const QRect& box, const QString& icon, bool hovered,
                    bool keyFocused);
  QColor _statusColor(const LogRowData& row) const;
  // Puts the keyboard on a row's button (the copy button where the row has no menu) and scrolls
  // the row into view.
  void _moveSpot(int row, Button button);
  bool _showsSpot(int row, Button button) const;
  // Brings the keyboard's row back into view after the rows or the width changed.
  void _keepSpotInView();

  LogsTableActions _actions;
  HalvynTheme _theme;
  std::string _language = "en";
  std::vector<LogRowData> _rows;
  bool _rulesUsable = false;
  QPoint _hover{-1, -1};
  QPointer<QMenu> _menu;
  int _wideState = -1;
  KeySpot _spot;
  bool _keyFocus = false;
};

// The column titles of the wide table on a lightly tinted strip.
class LogsTableHeader final : public QWidget {
  Q_OBJECT

 public:
  LogsTableHeader(const HalvynTheme& theme, QWidget* parent = nullptr);
  void setLanguage(std::string language);
  void setTheme(const HalvynTheme& theme);
  QSize sizeHint() const override { return {LogsTable::kWideMinWidth, 36}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  HalvynTheme _theme;
  std::string _language = "en";
};

}  // namespace halvyn
