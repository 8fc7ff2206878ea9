#pragma once

#include <QColor>
#include <QCoro/QCoroTask>
#include <QFrame>
#include <QPointer>
#include <map>
#include <memory>
#include <string>

#include "pages/password_reset/password_reset_flow.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace halvyn {

// The "Reset password" dialog: e-mail, verification code with "Send code", new password, the
// error line and a progress bar while a request runs; after a reset only the success text and
// "Close". Every control carries its key as object name.
class PasswordResetDialog final : public QFrame {
  Q_OBJECT

 public:
  // `errorInk` is the theme's error colour, for the error line.
  PasswordResetDialog(std::string language, std::shared_ptr<AuthApiClient> api,
                      TimerService* timers, const QColor& errorInk, QWidget* parent = nullptr);

  PasswordResetFlow* flow() const { return _flow; }

 Q_SIGNALS:
  void closeRequested();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void _render();

  std::string _language;
  PasswordResetFlow* _flow;
  QWidget* _form = nullptr;
  std::map<PasswordResetFlow::Field, QLineEdit*> _fields;
  QPushButton* _sendCode = nullptr;
  QLabel* _error = nullptr;
  QProgressBar* _progress = nullptr;
  QLabel* _doneText = nullptr;
  QPushButton* _close = nullptr;
  QPushButton* _submit = nullptr;
};

// Shows the dialog on the overlay of `anchor`'s window and completes when it closes (its "Close",
// Escape or a click beside it, also while a request runs). Completes at once without an overlay.
QCoro::Task<void> showPasswordResetDialog(QPointer<QWidget> anchor, std::string language,
                                          std::shared_ptr<AuthApiClient> api, TimerService* timers);

}  // namespace halvyn
