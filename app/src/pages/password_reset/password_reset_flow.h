#pragma once

#include <QObject>
#include <QPointer>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/clock.h"
#include "base/async/task_tracker.h"
#include "services/api/auth_operations.h"

namespace halvyn {

// Whether `email` (already trimmed) is an address the reset form accepts: no blanks, exactly one
// "@", and after it a "." with text on both sides.
bool isPasswordResetEmail(std::string_view email);

// The password reset form: e-mail, verification code and new password, the "Send code" request
// with its 60 s cooldown, and the reset itself. It never signs anyone in. Messages are English
// texts: the form's own are translation keys, a failed request's short text is shown as it is.
// Once closed, late answers and timer ticks change nothing.
class PasswordResetFlow final : public QObject {
  Q_OBJECT

 public:
  static constexpr int kCodeCooldownSeconds = 60;
  enum class Field { email, code, password };

  PasswordResetFlow(std::shared_ptr<AuthApiClient> api, TimerService* timers,
                    QObject* parent = nullptr);
  ~PasswordResetFlow() override;

  const std::string& text(Field field) const;
  void setText(Field field, std::string text);

  bool busy() const { return _busy; }
  bool done() const { return _done; }
  bool closed() const { return _closed; }
  int cooldownSeconds() const { return _cooldownSeconds; }
  const std::optional<std::string>& error() const { return _error; }
  // True for the form's own messages (translation keys), false for a failed request's text.
  bool errorIsFormMessage() const { return _errorIsFormMessage; }
  bool sendCodeEnabled() const { return !_busy && _cooldownSeconds == 0; }

  void sendCode() { _submit(true); }
  void resetPassword() { _submit(false); }
  // Stops the cooldown and forgets the fields; answers still out are dropped.
  void close();

  TaskTracker tasks() const { return _tasks; }

 Q_SIGNALS:
  void changed();

 private:
  void _submit(bool sendCode);
  static QCoro::Task<void> _run(QPointer<PasswordResetFlow> self,
                                std::shared_ptr<AuthApiClient> api, bool sendCode,
                                std::string email, std::string code, std::string password);
  void _startCooldown();
  void _stopCooldown();
  void _notify() { Q_EMIT changed(); }

  std::shared_ptr<AuthApiClient> _api;
  TimerService* _timers;
  std::string _texts[3];
  bool _busy = false;
  bool _done = false;
  bool _closed = false;
  int _cooldownSeconds = 0;
  std::unique_ptr<Timer> _cooldownTimer;
  std::optional<std::string> _error;
  bool _errorIsFormMessage = false;
  TaskTracker _tasks;
};

}  // namespace halvyn
