#pragma once

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QPointer>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "components/texts/routing_rules_texts.h"
#include "models/routing_action.h"
#include "shell/shell_ports.h"
#include "theme/halvyn_theme.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace halvyn {

class MonoIconButton;
class SpinnerRing;

// "Add Application": the programs the runner discovers, filtered by a search text, or any
// executable chosen in the system's file dialog. Save hands back the list's action with the
// chosen program; every control carries its key as object name.
class ApplicationRoutingPickerDialog final : public QFrame {
  Q_OBJECT

 public:
  ApplicationRoutingPickerDialog(std::string languageCode, RoutingAction action,
                                 std::shared_ptr<WindowsApplicationService> applications,
                                 ApplicationIconCache* icons, const HalvynTheme& theme,
                                 QWidget* parent = nullptr);

  const std::vector<WindowsApplicationInfo>& applications() const { return _applications; }
  const std::optional<WindowsApplicationInfo>& selected() const { return _selected; }
  bool loading() const { return _loading; }
  bool picking() const { return _picking; }
  const std::optional<std::string>& error() const { return _error; }
  // What Save closes with.
  std::optional<PickedApplication> result() const;

  void select(const WindowsApplicationInfo& application);
  void load();
  void pickExecutable();

  // 680 wide inside its margins; a narrower window gets a narrower dialog.
  QSize sizeHint() const override;

 Q_SIGNALS:
  // Save (with the result) or Cancel (without).
  void closeRequested(bool saved);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  static QCoro::Task<void> _load(QPointer<ApplicationRoutingPickerDialog> self,
                                 std::shared_ptr<WindowsApplicationService> applications);
  static QCoro::Task<void> _pick(QPointer<ApplicationRoutingPickerDialog> self,
                                 std::shared_ptr<WindowsApplicationService> applications);
  void _render();
  void _renderList();

  std::string _language;
  RoutingAction _action;
  std::shared_ptr<WindowsApplicationService> _service;
  ApplicationIconCache* _icons;
  HalvynTheme _theme;
  std::vector<WindowsApplicationInfo> _applications;
  std::optional<WindowsApplicationInfo> _selected;
  bool _loading = true;
  bool _picking = false;
  std::optional<std::string> _error;

  QLineEdit* _search = nullptr;
  QPushButton* _refresh = nullptr;
  QPushButton* _choose = nullptr;
  SpinnerRing* _spinner = nullptr;
  QLabel* _boxMessage = nullptr;
  QScrollArea* _list = nullptr;
  QLabel* _errorBelow = nullptr;
  QPushButton* _cancel = nullptr;
  QPushButton* _save = nullptr;
};

// Shows the picker on the overlay of `anchor`'s window and completes with its result when it
// closes (none for Cancel, Escape, a click beside it, or without an overlay).
QCoro::Task<std::optional<PickedApplication>> showApplicationRoutingPicker(
    QPointer<QWidget> anchor, std::string languageCode, RoutingAction action,
    std::shared_ptr<WindowsApplicationService> applications,
    std::shared_ptr<ApplicationIconCache> icons, HalvynTheme theme);

}  // namespace halvyn
