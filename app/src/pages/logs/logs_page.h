#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "components/texts/log_rows.h"
#include "shell/screen_props.h"
#include "theme/halvyn_theme.h"

class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace halvyn {

class LogsTable;
class LogsTableHeader;
class MonoActionButton;
class MonoSegmented;

// The logs page: the runtime log and the network log merged, newest first, with a filter by
// route and kind, a search, detailed mode, copy and clear, and the domain rules of a connection.
// Its own view state is the filter, the search text and detailed mode; everything else is the
// shell's.
class LogsPage final : public QWidget {
  Q_OBJECT

 public:
  LogsPage(const HalvynTheme& theme, QWidget* parent = nullptr);

  void setProps(LogsPageProps props);
  void setTheme(const HalvynTheme& theme);

  LogFilter filter() const { return _filter; }
  void setFilter(LogFilter filter);
  bool detailed() const { return _detailed; }
  // The rows shown now, in their order.
  const std::vector<LogRowData>& visibleRows() const { return _rows; }
  LogsTable* table() const { return _table; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _buildToolbar(QWidget* parent);
  void _buildFilter();
  void _orderTabStops();
  void _layoutToolbar();
  void _renderTexts();
  // Filters the logs again; the table is redrawn only when its rows changed.
  void _refreshRows(bool force = false);
  void _copyAll();
  void _clearAll();
  void _paintTopLine();

  HalvynTheme _theme;
  LogsPageProps _props;
  bool _hasProps = false;
  LogFilter _filter = LogFilter::all;
  bool _detailed = false;
  std::vector<LogRowData> _rows;
  // The inputs of the rows on screen, to tell a new build from a repeat.
  std::vector<NetworkLogEntry> _shownNetwork;
  std::vector<RuntimeLogEntry> _shownRuntime;
  std::string _shownLanguage;
  bool _shownRulesUsable = false;

  QLabel* _mode = nullptr;
  QWidget* _toolbar = nullptr;
  QGridLayout* _toolbarGrid = nullptr;
  int _toolbarShape = -1;
  QWidget* _filterGroup = nullptr;
  MonoSegmented* _filterControl = nullptr;
  QLineEdit* _search = nullptr;
  QWidget* _actions = nullptr;
  QPushButton* _detailedChip = nullptr;
  MonoActionButton* _copy = nullptr;
  MonoActionButton* _clear = nullptr;
  QWidget* _tableFrame = nullptr;
  QWidget* _topLine = nullptr;
  LogsTableHeader* _header = nullptr;
  QLabel* _empty = nullptr;
  QLabel* _clearedNote = nullptr;
  LogsTable* _table = nullptr;
};

// "Current mode: …": "TUN" while the adapter is in use, else the mode's translated name.
std::string logsCurrentModeText(std::string_view language, ProxyMode mode, bool tunActive);

}  // namespace halvyn
