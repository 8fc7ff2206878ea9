#pragma once

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QPointer>
#include <functional>
#include <optional>
#include <string>

#include "base/async/task_tracker.h"
#include "theme/halvyn_theme.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace halvyn {

class ButtonSpinner;

using ChangePasswordAction = std::function<QCoro::Task<void>(std::string, std::string)>;
using DeleteAccountAction = std::function<QCoro::Task<void>(std::string, std::string)>;

// Sets a new password after checking it locally; closes with true once the shell changed it.
class ChangePasswordDialog final : public QFrame {
  Q_OBJECT

 public:
  ChangePasswordDialog(std::string languageCode, ChangePasswordAction onChangePassword,
                       QWidget* parent = nullptr);
  bool busy() const { return _busy; }
  void submit();

 Q_SIGNALS:
  void finished(bool changed);
  // While busy the dialog cannot be closed, by a click outside neither.
  void busyChanged(bool busy);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  static QCoro::Task<void> _run(QPointer<ChangePasswordDialog> self, std::string current,
                                std::string next);
  void _setBusy(bool busy);
  void _warn(const std::string& message);

  std::string _language;
  ChangePasswordAction _onChangePassword;
  QLineEdit* _current = nullptr;
  QLineEdit* _new = nullptr;
  QLineEdit* _confirm = nullptr;
  QPushButton* _cancel = nullptr;
  QPushButton* _submit = nullptr;
  bool _busy = false;
  TaskTracker _tasks;
};

// Deletes the account for good once the current password and DELETE are typed.
class DeleteAccountDialog final : public QFrame {
  Q_OBJECT

 public:
  DeleteAccountDialog(std::string languageCode, DeleteAccountAction onDeleteAccount,
                      std::function<void()> onOpenAccountDeletionInfo, const HalvynTheme& theme,
                      QWidget* parent = nullptr);
  bool busy() const { return _busy; }
  bool canSubmit() const;
  void submit();
  const std::optional<std::string>& error() const { return _error; }

 Q_SIGNALS:
  void finished(bool deleted);
  // While busy the dialog cannot be closed, by a click outside neither.
  void busyChanged(bool busy);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  static QCoro::Task<void> _run(QPointer<DeleteAccountDialog> self, std::string password,
                                std::string confirmation);
  void _render();

  std::string _language;
  DeleteAccountAction _onDeleteAccount;
  QLineEdit* _password = nullptr;
  QLineEdit* _confirmation = nullptr;
  QPushButton* _info = nullptr;
  QPushButton* _cancel = nullptr;
  QPushButton* _submit = nullptr;
  ButtonSpinner* _spinner = nullptr;
  QLabel* _errorLabel = nullptr;
  bool _busy = false;
  std::optional<std::string> _error;
  TaskTracker _tasks;
};

// Each opens its dialog over `context`'s window and completes with true when it closed after a
// success (the page then shows its toast). A click outside (or Escape) closes either dialog while
// it is idle, and neither while its request runs.
QCoro::Task<bool> showChangePasswordDialog(QPointer<QWidget> context, std::string languageCode,
                                           ChangePasswordAction onChangePassword);
QCoro::Task<bool> showDeleteAccountDialog(QPointer<QWidget> context, std::string languageCode,
                                          DeleteAccountAction onDeleteAccount,
                                          std::function<void()> onOpenAccountDeletionInfo,
                                          HalvynTheme theme);

}  // namespace halvyn
