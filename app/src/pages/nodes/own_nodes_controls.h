#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <string>

#include "base/async/task_tracker.h"
#include "pages/nodes/nodes_page_state.h"
#include "pages/nodes/own_node_import_dialog.h"
#include "theme/halvyn_theme.h"

class QPushButton;
class QToolButton;
class QWidget;

namespace halvyn {

class ButtonSpinner;

// The nodes page's controls of imported nodes: the toolbar's import action (which reads
// "Cancel" while an own-node operation runs), the refresh and remove buttons in the header of
// the "My nodes" card, and the operations behind them with their toasts.
class OwnNodesControls final : public QObject {
  Q_OBJECT

 public:
  // `page` anchors the dialogs and must be shown for results to be reported; the import action
  // goes into `toolbar` and the header's buttons into `header` (the list's viewport).
  OwnNodesControls(NodesPageState* state, ShellUi* ui, QWidget* page, QWidget* toolbar,
                   QWidget* header);

  QPushButton* importAction() const { return _import; }
  void setFilePicker(OpenTextFilePicker picker) { _picker = std::move(picker); }

  // The shell's values again: the texts, symbols and states of the controls.
  void render(const HalvynTheme& theme);
  // Shows the header's buttons over the end of the first row of the list (the "My nodes"
  // header), or hides them.
  void setHeaderShown(bool shown);

  // The page's operations.
  QCoro::Task<void> showImportDialog();
  void showPlanRequiredToast();
  QCoro::Task<void> refresh();
  QCoro::Task<void> clear();

  TaskTracker tasks() const { return _tasks; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _placeHeaderActions();
  // Shows the failure of an operation unless it was a cancellation or the page went away: the
  // message shown, or none.
  std::optional<std::string> _reportFailure(std::exception_ptr failure, const char* title,
                                            const char* key);
  bool _pageShown() const;
  void _toast(const std::string& message, const std::string& key, const std::string& tone);

  NodesPageState* _state;
  ShellUi* _ui;
  QPointer<QWidget> _page;
  OpenTextFilePicker _picker;
  QPushButton* _import = nullptr;
  QWidget* _header = nullptr;
  bool _headerShown = false;
  QWidget* _headerActions = nullptr;
  QToolButton* _refresh = nullptr;
  ButtonSpinner* _refreshSpinner = nullptr;
  QToolButton* _remove = nullptr;
  QString _iconKey;  // the state and colours the symbols were drawn for
  TaskTracker _tasks;
};

}  // namespace halvyn
