/*
 * Runs the password reset form apart from its widgets: it holds the three texts, checks them,
 * sends one request at a time and counts down the wait between two codes. Sending a code and
 * resetting the password both go through _submit, which refuses bad input on the spot or hands
 * copies of the texts to the coroutine _run. The answer comes back as an error, a started cooldown
 * or the done state, and changed() tells the view to read it all again. Closing is final: later
 * texts, requests, answers and ticks leave the form as it is.
 */
#include "pages/password_reset/password_reset_flow.h"

#include <QRegularExpression>
#include <QString>

#include "l10n/runtime_error_text.h"
#include "pages/sign_in/sign_in_rules.h"

namespace halvyn {

namespace {

std::string trimmed(const std::string& text) {
  return QString::fromStdString(text).trimmed().toStdString();
}

int fieldIndex(PasswordResetFlow::Field field) { return static_cast<int>(field); }

}  // namespace

bool isPasswordResetEmail(std::string_view email) {
  static const QRegularExpression pattern(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
  return pattern.match(QString::fromUtf8(email.data(), static_cast<qsizetype>(email.size())))
      .hasMatch();
}

PasswordResetFlow::PasswordResetFlow(std::shared_ptr<AuthApiClient> api, TimerService* timers,
                                     QObject* parent)
    : QObject(parent), _api(std::move(api)), _timers(timers) {}

PasswordResetFlow::~PasswordResetFlow() { _stopCooldown(); }

const std::string& PasswordResetFlow::text(Field field) const { return _texts[fieldIndex(field)]; }

void PasswordResetFlow::setText(Field field, std::string text) {
  // Equal text stops here, so writing back what the form already holds sends no change signal.
  if (_closed || _texts[fieldIndex(field)] == text) return;
  _texts[fieldIndex(field)] = std::move(text);
  _notify();
}

void PasswordResetFlow::close() {
  if (_closed) return;
  _closed = true;
  _stopCooldown();
  _cooldownSeconds = 0;
  for (auto& text : _texts) text.clear();
  _notify();
}

void PasswordResetFlow::_submit(bool sendCode) {
  if (_busy || _closed || _done) return;
  const std::string email = trimmed(text(Field::email));
  // The password is judged and sent exactly as typed.
  const std::string& password = text(Field::password);
  const auto refuse = [this](std::string message) {
    _error = std::move(message);
    _errorIsFormMessage = true;
    _notify();
  };
  if (!isPasswordResetEmail(email)) return refuse("Enter a valid email address");
  if (!sendCode) {
    if (auto problem = accountPasswordValidationError(password)) return refuse(*problem);
    if (trimmed(text(Field::code)).empty()) return refuse("Enter verification code");
  }
  // Comes after the address check, so a bad address is still reported during the cooldown, while a
  // good one is ignored without a message.
  if (sendCode && _cooldownSeconds > 0) return;
  _busy = true;
  _error.reset();
  _notify();
  _tasks.start(_run(QPointer(this), _api, sendCode, email, text(Field::code), password),
               sendCode ? "password-reset-code" : "password-reset");
}

QCoro::Task<void> PasswordResetFlow::_run(QPointer<PasswordResetFlow> self,
                                          std::shared_ptr<AuthApiClient> api, bool sendCode,
                                          std::string email, std::string code,
                                          std::string password) {
  std::exception_ptr failure;
  try {
    if (!api) throw std::runtime_error("Backend client is unavailable");
    if (sendCode) {
      co_await api->sendAuthCode(email, "password_reset");
    } else {
      co_await api->resetPassword(code, email, password);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The form may have been destroyed or closed during the wait, so nothing of it is touched before
  // this test.
  if (!self || self->_closed) co_return;
  if (failure) {
    self->_error = formatRuntimeError(failure);
    self->_errorIsFormMessage = false;
  } else if (sendCode) {
    self->_startCooldown();
  } else {
    self->_texts[fieldIndex(Field::password)].clear();
    self->_texts[fieldIndex(Field::code)].clear();
    self->_done = true;
  }
  self->_busy = false;
  self->_notify();
}

void PasswordResetFlow::_startCooldown() {
  _stopCooldown();
  _cooldownSeconds = kCodeCooldownSeconds;
  if (!_timers) return;
  _cooldownTimer = _timers->start(
      Millis(1000),
      [this] {
        // The count starts at 60, the first tick leaves 59, and the 60th finds 1, sets 0 and stops
        // the timer.
        if (_closed || _cooldownSeconds <= 1) {
          _cooldownSeconds = 0;
          if (_cooldownTimer) _cooldownTimer->stop();
        } else {
          --_cooldownSeconds;
        }
        _notify();
      },
      true);
}

void PasswordResetFlow::_stopCooldown() {
  if (_cooldownTimer) _cooldownTimer->stop();
  _cooldownTimer.reset();
}

}  // namespace halvyn
