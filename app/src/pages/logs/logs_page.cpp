/*
 * Shows the logs as a filtered table under a toolbar with a filter, a search field, a detail
 * switch and copy and clear buttons. `setProps` brings in the data and callbacks, and
 * `_refreshRows` turns them, together with the page's own filter, search text and detail mode,
 * into `_rows`, which the table, the empty view and copying share. `_renderTexts` rebuilds the
 * controls that take their language or theme when made, and `_layoutToolbar` arranges the toolbar
 * by its width. The table's actions go back out through the callbacks in `_props`.
 */
#include "pages/logs/logs_page.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "components/component_style.h"
#include "components/mono_buttons.h"
#include "components/page_frame.h"
#include "components/tab_order.h"
#include "l10n/translations.h"
#include "pages/logs/logs_table.h"
#include "theme/halvyn_icons.h"

namespace halvyn {

namespace {

// Lowest widths for the one-row and two-row toolbar. A toolbar 1100 wide has one row, one of 900
// has two, and one of 679 has three.
constexpr int kLogsWideToolbar = 1100;
constexpr int kLogsMediumToolbar = 680;

QString logsTx(const std::string& language, std::string_view key) {
  return QString::fromStdString(t(language, key));
}

// The length is passed along because a string view need not end in a null character. The resulting
// text is both the segment's value and the key its label is translated from.
QString logFilterValue(LogFilter filter) {
  const std::string_view name = logFilterName(filter);
  return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

}  // namespace

// An active TUN takes precedence over the proxy mode and is shown untranslated. Otherwise any mode
// other than global or tunnel reads as "Rule".
std::string logsCurrentModeText(std::string_view language, ProxyMode mode, bool tunActive) {
  std::string name = "TUN";
  if (!tunActive) {
    name = t(language, mode == ProxyMode::global   ? "Global"
                       : mode == ProxyMode::tunnel ? "Tunnel"
                                                   : "Rule");
  }
  return t(language, "Current mode") + ": " + name;
}

// The texts are filled in and the rows built at the very end, since both steps reach into the
// toolbar, the header, the table and the empty view.
LogsPage::LogsPage(const HalvynTheme& theme, QWidget* parent) : QWidget(parent), _theme(theme) {
  setObjectName("logs-page");
  auto* body = new QWidget();
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  _mode = makeTextLabel({}, mutedText(_theme), 12, kWeightBold, body);
  _mode->setObjectName("logs-current-mode");
  _mode->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  column->addWidget(_mode);
  column->addSpacing(12);
  _buildToolbar(body);
  column->addWidget(_toolbar);
  column->addSpacing(18);

  _tableFrame = new QWidget(body);
  _tableFrame->setObjectName("logs-table");
  auto* table = new QVBoxLayout(_tableFrame);
  table->setContentsMargins(0, 0, 0, 0);
  table->setSpacing(0);
  // The line along the table's top.
  _topLine = new QWidget(_tableFrame);
  _topLine->setFixedHeight(1);
  // A plain widget does not paint its palette colour by itself. Without this the line would stay
  // invisible whatever `_paintTopLine` sets.
  _topLine->setAutoFillBackground(true);
  table->addWidget(_topLine);
  _header = new LogsTableHeader(_theme, _tableFrame);
  table->addWidget(_header);
  // The space around "No logs" is its box's, not the label's own: a style sheet above the page
  // would set a label's margins back to none.
  auto* emptyBox = new QWidget(_tableFrame);
  auto* emptyRoom = new QVBoxLayout(emptyBox);
  emptyRoom->setContentsMargins(24, 24, 24, 24);
  _empty = makePlainLabel(emptyBox);
  _empty->setObjectName("logs-empty");
  _empty->setAlignment(Qt::AlignCenter);
  emptyRoom->addWidget(_empty);
  // After a clear while the view hid rows: clearing takes every entry, and the view says so.
  _clearedNote = makePlainLabel(emptyBox);
  _clearedNote->setObjectName("logs-cleared-note");
  _clearedNote->setAlignment(Qt::AlignCenter);
  _clearedNote->setWordWrap(true);
  styleTextLabel(_clearedNote, mutedText(_theme), 12, QFont::Normal);
  _clearedNote->hide();
  emptyRoom->addWidget(_clearedNote);
  table->addWidget(emptyBox);
  // The actions look at `_props` when they run, not when they are made, so callbacks and rules
  // from a later `setProps` take effect without building the table again. Callbacks that are not
  // set are skipped.
  LogsTableActions actions;
  actions.copy = [this](const std::string& text) {
    if (_props.onCopy) _props.onCopy(text);
  };
  actions.upsertRule = [this](const std::string& domain, RoutingAction action) {
    if (_props.onUpsertRule) _props.onUpsertRule(domain, action);
  };
  actions.hasRuleFor = [this](const std::string& domain) {
    return _props.routingSnapshot.match(domain).has_value();
  };
  actions.deleteRuleFor = [this](const std::string& domain) {
    // Looked up again: the rules may have changed while the menu was open.
    if (auto rule = _props.routingSnapshot.match(domain); rule && _props.onDeleteRule) {
      _props.onDeleteRule(*rule);
    }
  };
  _table = new LogsTable(std::move(actions), _theme, _tableFrame);
  // The header needs both a wide table and at least one row. `_refreshRows` applies the same rule
  // when the rows change; this connection covers a change of width alone.
  connect(_table, &LogsTable::wideChanged, this,
          [this](bool wide) { _header->setVisible(wide && !_rows.empty()); });
  table->addWidget(_table);
  column->addWidget(_tableFrame);
  column->addStretch(1);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(new AppPage({body, nullptr}, this));
  setThemedStyleSheet(this, _theme);
  _paintTopLine();
  _renderTexts();
  // Forced, so the first view is built even if the default props equal the remembered ones.
  _refreshRows(true);
}

void LogsPage::_paintTopLine() {
  QPalette line = _topLine->palette();
  line.setColor(QPalette::Window, outlineColor(_theme));
  _topLine->setPalette(line);
}

// Makes the toolbar's parts but puts none of them into the grid; `_layoutToolbar` does that once a
// shape is chosen. The filter control and the copy and clear buttons are left to `_renderTexts`,
// because they are made anew with each language.
void LogsPage::_buildToolbar(QWidget* parent) {
  _toolbar = new QWidget(parent);
  _toolbar->setObjectName("logs-toolbar");
  _toolbar->installEventFilter(this);
  _toolbarGrid = new QGridLayout(_toolbar);
  _toolbarGrid->setContentsMargins(0, 0, 0, 0);
  _toolbarGrid->setHorizontalSpacing(12);
  _toolbarGrid->setVerticalSpacing(12);

  _filterGroup = new QWidget(_toolbar);
  _filterGroup->setObjectName("logs-filter-group");
  auto* filterRow = new QHBoxLayout(_filterGroup);
  filterRow->setContentsMargins(0, 0, 0, 0);

  _search = new QLineEdit(_toolbar);
  _search->setObjectName("logs-search-field");
  _search->setClearButtonEnabled(true);
  _search->addAction(tintedIcon(QStringLiteral("search"), mutedText(_theme)),
                     QLineEdit::LeadingPosition);
  _search->setMinimumWidth(200);
  // A new search makes the note about the last clear out of date. The refresh is forced because
  // the search text is not among the things `_refreshRows` compares.
  connect(_search, &QLineEdit::textChanged, this, [this] {
    _clearedNote->hide();
    _refreshRows(true);
  });

  _actions = new QWidget(_toolbar);
  _actions->setObjectName("logs-toolbar-actions");
  auto* actionRow = new QHBoxLayout(_actions);
  actionRow->setContentsMargins(0, 0, 0, 0);
  actionRow->setSpacing(10);
  _detailedChip = new QPushButton(_actions);
  _detailedChip->setObjectName("logs-detailed-mode");
  _detailedChip->setProperty("variant", "chip");
  // Its ring is the keyboard's: a click toggles the mode and leaves no ring behind.
  _detailedChip->setFocusPolicy(Qt::TabFocus);
  _detailedChip->setCheckable(true);
  _detailedChip->setCursor(Qt::PointingHandCursor);
  connect(_detailedChip, &QPushButton::toggled, this, [this](bool on) {
    _detailed = on;
    _detailedChip->setIcon(
        tintedIcon(QStringLiteral("tune"), on ? _theme.colors.primary : mutedText(_theme)));
    _refreshRows(true);
  });
  actionRow->addWidget(_detailedChip);
  // Set by hand once, because the handler above runs only when the switch changes.
  _detailedChip->setIcon(tintedIcon(QStringLiteral("tune"), mutedText(_theme)));
}

// Replaces the whole control, which is needed when the language or theme changes. On the first
// call the pointer is null and deleting it does nothing. For a mere change of choice `setFilter`
// keeps the control.
void LogsPage::_buildFilter() {
  delete _filterControl;
  MonoSegmentedProps props;
  for (LogFilter filter : kLogFilters) props.values.push_back(logFilterValue(filter));
  props.value = logFilterValue(_filter);
  // Copied so that the label function does not depend on `_props`, which the next `setProps`
  // replaces.
  const std::string language = _props.language;
  props.labelOf = [language](const QString& value) {
    return logsTx(language, value.toStdString());
  };
  // The control reports text, so the filter is found again by comparing with each filter's own
  // text. A text that matches none changes nothing.
  props.onChanged = [this](const QString& value) {
    for (LogFilter filter : kLogFilters) {
      if (value == logFilterValue(filter)) {
        // Applied after the item's own click handling has returned.
        QMetaObject::invokeMethod(
            this, [this, filter] { setFilter(filter); }, Qt::QueuedConnection);
      }
    }
  };
  props.keyPrefix = QStringLiteral("logs-filter");
  _filterControl = new MonoSegmented(std::move(props), _theme, _filterGroup);
  _filterGroup->layout()->addWidget(_filterControl);
  _orderTabStops();
}

// The first call comes from `_buildFilter` before the copy and clear buttons exist, so it does
// nothing; `_renderTexts` calls again once they are made.
void LogsPage::_orderTabStops() {
  // Controls made again (the filters, the actions after a language change) go back to where they
  // show along Tab, before the rows.
  if (_copy && _clear) orderTabStops({_filterGroup, _search, _detailedChip, _copy, _clear, _table});
}

// Choosing the current filter again returns at once, so the cleared note stays and no rows are
// rebuilt.
void LogsPage::setFilter(LogFilter filter) {
  if (filter == _filter) return;
  _filter = filter;
  _clearedNote->hide();
  // The same items take the new choice, so the one chosen from the keyboard keeps the focus.
  if (_filterControl) {
    _filterControl->setValue(logFilterValue(filter));
  } else {
    _buildFilter();
  }
  _refreshRows(true);
}

void LogsPage::_renderTexts() {
  const std::string& language = _props.language;
  _buildFilter();
  _search->setPlaceholderText(logsTx(language, "Search host, app, or node"));
  _detailedChip->setText(logsTx(language, "Detailed mode"));
  // The cast holds because `_buildToolbar` gives `_actions` a horizontal layout; changing that
  // layout's type means changing this line too.
  auto* row = static_cast<QHBoxLayout*>(_actions->layout());
  // Deleting a button also takes it out of the row, so the new ones are appended after the detail
  // switch in the same order as before.
  delete _copy;
  delete _clear;
  _copy = new MonoActionButton({logsTx(language, "Copy logs"), [this] { _copyAll(); },
                                QStringLiteral("copy"), MonoActionTone::neutral, std::nullopt},
                               _theme, _actions);
  _copy->setObjectName("logs-copy");
  _clear = new MonoActionButton({logsTx(language, "Clear logs"), [this] { _clearAll(); }, QString(),
                                 MonoActionTone::warning, std::nullopt},
                                _theme, _actions);
  _clear->setObjectName("logs-clear");
  row->addWidget(_copy);
  row->addWidget(_clear);
  _orderTabStops();
  _empty->setText(logsTx(language, "No logs"));
  _header->setLanguage(language);
  // No real shape is -1, so the next call cannot return early and places the parts again.
  _toolbarShape = -1;
  _layoutToolbar();
}

// Shapes 2, 1 and 0 stand for one, two and three rows. A resize that stays within the same shape
// returns early and leaves the grid alone. Until the toolbar has a width, the page's own is used.
void LogsPage::_layoutToolbar() {
  const int available = _toolbar->width() > 0 ? _toolbar->width() : width();
  const int shape = available >= kLogsWideToolbar ? 2 : available >= kLogsMediumToolbar ? 1 : 0;
  if (shape == _toolbarShape) return;
  _toolbarShape = shape;
  // Taking a part out of the grid neither deletes nor hides it; it stays a child of the toolbar
  // and is placed again below.
  for (QWidget* part : {_filterGroup, static_cast<QWidget*>(_search), _actions}) {
    _toolbarGrid->removeWidget(part);
  }
  // The grid remembers stretch per column. Going from one row to three, column 1 would otherwise
  // keep the stretch it had for the search field.
  for (int i = 0; i < 3; ++i) _toolbarGrid->setColumnStretch(i, 0);
  _toolbar->setObjectName(shape == 2 ? "logs-toolbar-wide" : "logs-toolbar");
  if (shape == 2) {
    // One row: the filter, the search filling the rest, the actions.
    _toolbarGrid->addWidget(_filterGroup, 0, 0);
    _toolbarGrid->addWidget(_search, 0, 1);
    _toolbarGrid->addWidget(_actions, 0, 2);
    _toolbarGrid->setColumnStretch(1, 1);
  } else if (shape == 1) {
    // Two rows: the filter spans both columns, with the search and the actions side by side below
    // it.
    _toolbarGrid->addWidget(_filterGroup, 0, 0, 1, 2, Qt::AlignLeft);
    _toolbarGrid->addWidget(_search, 1, 0);
    _toolbarGrid->addWidget(_actions, 1, 1);
    _toolbarGrid->setColumnStretch(0, 1);
  } else {
    // Three rows, one part in each, with the actions at the right.
    _toolbarGrid->addWidget(_filterGroup, 0, 0, Qt::AlignLeft);
    _toolbarGrid->addWidget(_search, 1, 0);
    _toolbarGrid->addWidget(_actions, 2, 0, Qt::AlignRight);
    _toolbarGrid->setColumnStretch(0, 1);
  }
}

bool LogsPage::eventFilter(QObject* watched, QEvent* event) {
  // The toolbar's own resize: at the page's, the toolbar still has its width from before.
  if (watched == _toolbar && event->type() == QEvent::Resize) _layoutToolbar();
  return QWidget::eventFilter(watched, event);
}

void LogsPage::setProps(LogsPageProps props) {
  // Compared before the old props are overwritten. The first call always counts as a change, so
  // the texts are made for the language that really came in.
  const bool languageChanged = !_hasProps || props.language != _props.language;
  _props = std::move(props);
  _hasProps = true;
  _mode->setText(
      QString::fromStdString(logsCurrentModeText(_props.language, _props.mode, _props.tunActive)));
  if (languageChanged) _renderTexts();
  _refreshRows();
}

void LogsPage::setTheme(const HalvynTheme& theme) {
  // Only brightness and primary colour decide whether a theme is new; one that differs elsewhere
  // is not taken over.
  if (theme.brightness == _theme.brightness && theme.colors.primary == _theme.colors.primary) {
    return;
  }
  _theme = theme;
  setThemedStyleSheet(this, _theme);
  _paintTopLine();
  styleTextLabel(_mode, mutedText(_theme), 12, kWeightBold);
  styleTextLabel(_clearedNote, mutedText(_theme), 12, QFont::Normal);
  _table->setTheme(theme);
  _header->setTheme(theme);
  _search->actions().first()->setIcon(tintedIcon(QStringLiteral("search"), mutedText(_theme)));
  _detailedChip->setIcon(
      tintedIcon(QStringLiteral("tune"), _detailed ? _theme.colors.primary : mutedText(_theme)));
  // The filter, copy and clear controls take the theme when they are made, so they are rebuilt
  // here.
  _renderTexts();
}

// Without `force` only the logs, the language and whether rules can be used are compared with what
// was last shown. Callers that change the filter, the search text or the detail mode must
// therefore pass true.
void LogsPage::_refreshRows(bool force) {
  // The window rebuilds on every tick of a connection; most builds bring the same logs.
  if (!force && _props.networkLogs == _shownNetwork && _props.runtimeLogs == _shownRuntime &&
      _props.language == _shownLanguage && _props.rulesUsable == _shownRulesUsable) {
    return;
  }
  _shownNetwork = _props.networkLogs;
  _shownRuntime = _props.runtimeLogs;
  _shownLanguage = _props.language;
  _shownRulesUsable = _props.rulesUsable;
  _rows = filteredLogRows(_props.language, _props.runtimeLogs, _props.networkLogs, _filter,
                          _search->text().toStdString(), _detailed);
  // The box holds both "No logs" and the cleared note, so the note can be seen only while there
  // are no rows.
  _empty->parentWidget()->setVisible(_rows.empty());
  _table->setVisible(!_rows.empty());
  _header->setVisible(!_rows.empty() && _table->width() >= LogsTable::kWideMinWidth);
  _table->setRows(_props.language, _rows, _props.rulesUsable);
}

// The counts are taken before the callback runs, because it may bring in new, empty logs. With 40
// runtime and 60 network entries and 25 rows shown, total is 100 and hidden is 75. The minimum
// keeps the unsigned subtraction from wrapping should there be more rows than entries.
void LogsPage::_clearAll() {
  if (!_props.onClear) return;
  const std::size_t total = _props.runtimeLogs.size() + _props.networkLogs.size();
  const std::size_t hidden = total - std::min(total, _rows.size());
  _clearedNote->setText(
      hidden == 0 ? QString()
                  : QString::fromStdString(
                        t(_props.language,
                          "All {count} entries were cleared, including {hidden} "
                          "the current view did not show",
                          {{"count", std::to_string(total)}, {"hidden", std::to_string(hidden)}})));
  _clearedNote->setVisible(hidden > 0);
  _props.onClear();
}

// Copies the rows of the current view, so entries left out by the filter or the search are not
// included.
void LogsPage::_copyAll() {
  if (_props.onCopy) _props.onCopy(formatLogRows(_rows));
}

}  // namespace halvyn
