/*
 * Keeps the state of the sign-in card and runs its sign-in, registration, code and e-mail check
 * operations. Edits and presses come in through the public methods, which validate, set a busy
 * flag, emit changed() and start a static coroutine with a QPointer to the flow. After its await
 * the coroutine checks that pointer, records the result, drops the flag and notifies again.
 * Generation counters discard answers that an edit or mode switch has overtaken. The shell's
 * callbacks come from the props, so these must be set before an operation can start.
 */
#include "pages/sign_in/sign_in_flow.h"

#include <QString>
#include <algorithm>
#include <utility>

#include "pages/sign_in/sign_in_rules.h"
#include "services/api/api_error.h"

namespace halvyn {

namespace {

std::string trimmed(const std::string& text) {
  return QString::fromStdString(text).trimmed().toStdString();
}

std::string lowerTrimmed(const std::string& text) {
  return QString::fromStdString(text).trimmed().toLower().toStdString();
}

// Gives null for an absent failure and for an exception of another type, so callers can test the
// pointer alone. The caller supplies `holder` and must keep it while using the result.
const HALVYNApiError* apiErrorOf(const std::exception_ptr& failure, std::exception_ptr& holder) {
  holder = failure;
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const HALVYNApiError& error) {
    return &error;  // lives as long as `holder` keeps the exception
  } catch (...) {
  }
  return nullptr;
}

// The enumerators count from 0 (loginCode is 3, invite is 5) and index _texts directly, so a new
// field needs a larger array too.
int fieldIndex(SignInFlow::Field field) { return static_cast<int>(field); }

// How one of the shell's operations ended: its failure, or none when it completed.
struct Outcome {
  std::exception_ptr failure;
};

// Starts and awaits one of the shell's operations.
QCoro::Task<Outcome> outcomeOf(std::function<QCoro::Task<void>()> start) {
  // The call to start() is inside the try as well, so an exception thrown before a task exists is
  // reported like one from the awaited work. QCoro tasks run at once up to their first suspension,
  // so the callers' lambdas use the flow while it is still there.
  try {
    QCoro::Task<void> operation = start();
    co_await std::move(operation);
  } catch (...) {
    co_return Outcome{std::current_exception()};
  }
  co_return Outcome{};
}

}  // namespace

SignInFlow::SignInFlow(SignInFlowServices services, QObject* parent)
    : QObject(parent), _services(std::move(services)) {
  if (_services.loadLastLoginAccount) {
    _tasks.start(_loadLastSuccessfulAccount(QPointer(this), _services), "sign-in-last-account");
  }
}

SignInFlow::~SignInFlow() = default;

const std::string& SignInFlow::text(Field field) const { return _texts[fieldIndex(field)]; }

void SignInFlow::setText(Field field, std::string text) {
  if (field == Field::loginCode) {
    // Digits only, at most six of them.
    std::string digits;
    // "12-34 567" becomes "123456": the separators are dropped, and so is the seventh digit.
    for (char c : text) {
      if (c >= '0' && c <= '9' && digits.size() < 6) digits.push_back(c);
    }
    text = std::move(digits);
  }
  // Compared after the filtering, so setting an equal text emits nothing, and an unchanged account
  // keeps its verification or e-mail check.
  if (_texts[fieldIndex(field)] == text) return;
  _texts[fieldIndex(field)] = std::move(text);
  // Runs before the notification, so listeners see the new account together with everything it
  // reset.
  if (field == Field::account) _onAccountChanged();
  _notify();
}

bool SignInFlow::emailMarkedAvailable() const {
  return _availableRegistrationEmail && *_availableRegistrationEmail == _lowerTrimmedAccount();
}

bool SignInFlow::loginSendCodeEnabled() const {
  return !_sendingLoginCode && !_submitting && _loginCodeCooldown == 0;
}

bool SignInFlow::registrationSendCodeEnabled() const {
  if (_sendingRegistrationCode || _submitting || _registrationCodeCooldown != 0 ||
      _sendWhenEmailAvailable) {
    return false;
  }
  // Enabled as soon as the field holds text: a press checks it first when that has not happened
  // yet (the focus may never have left the field), and says why when it is no address ("foo@").
  // An address found taken or invalid keeps it disabled, with its message, until the field
  // changes.
  return emailMarkedAvailable() || (!_lowerTrimmedAccount().empty() && !_registrationEmailError);
}

// An e-mail check does not block the switch, because setRegisterMode outdates its answer. A code
// request does block it, since its result would land in the other mode.
bool SignInFlow::modeSwitchEnabled() const {
  return !_submitting && !_sendingRegistrationCode && !_sendingLoginCode;
}

std::string SignInFlow::_lowerTrimmedAccount() const { return lowerTrimmed(text(Field::account)); }

void SignInFlow::_onAccountChanged() {
  if (_registerMode) {
    // Outdates a check still running for the previous text; its answer would otherwise mark or
    // reject an address that is no longer in the field.
    ++_emailCheckGeneration;
    _sendWhenEmailAvailable = false;
    _availableRegistrationEmail.reset();
    _registrationEmailError.reset();
    _checkingRegistrationEmail = false;
    return;
  }
  if (_loginCodeRequired || !text(Field::loginCode).empty() || _loginCodeCooldown != 0) {
    _stopCooldown(true);
    // A code request still under way was for the old account, so its result must neither start a
    // cooldown nor show an error for the new one.
    ++_loginCodeGeneration;
    _loginCodeRequired = false;
    // Written directly, because setText would emit changed() halfway through the reset.
    _texts[fieldIndex(Field::loginCode)].clear();
    _loginCodeCooldown = 0;
    _formError.reset();
  }
}

void SignInFlow::accountFocusLost() {
  if (_registerMode) checkRegistrationEmail();
}

void SignInFlow::submitAccountField() {
  // Registering, Enter goes on to the next field (whose focus checks the address): signing in
  // from the register form would sign in someone who asked to register.
  if (_registerMode) {
    Q_EMIT focusRequested(Field::password);
    return;
  }
  // Enter moves on only when the password is what is missing. With both fields empty submit() runs
  // and asks for the account.
  if (!trimmed(text(Field::account)).empty() && text(Field::password).empty()) {
    Q_EMIT focusRequested(Field::password);
    return;
  }
  submit();
}

void SignInFlow::setRegisterMode(bool registerMode) {
  if (!modeSwitchEnabled() || registerMode == _registerMode) return;
  _stopCooldown(true);
  _stopCooldown(false);
  _registerMode = registerMode;
  // Registering starts with an empty address, while going back to sign-in offers the last account
  // that worked.
  _texts[fieldIndex(Field::account)] = registerMode ? std::string() : _lastSuccessfulAccount;
  _texts[fieldIndex(Field::registrationCode)].clear();
  _texts[fieldIndex(Field::loginCode)].clear();
  _registrationCodeCooldown = 0;
  _loginCodeCooldown = 0;
  ++_loginCodeGeneration;
  ++_emailCheckGeneration;
  _sendWhenEmailAvailable = false;
  _loginCodeRequired = false;
  _checkingRegistrationEmail = false;
  _formError.reset();
  _registrationEmailError.reset();
  _availableRegistrationEmail.reset();
  _notify();
  // Called after the notification, when the whole switch is done, and only on entering
  // registration.
  if (registerMode && _props.onRegistrationStarted) _props.onRegistrationStarted();
}

void SignInFlow::checkRegistrationEmail() {
  const std::string email = _lowerTrimmedAccount();
  // Raised before the address is looked at, so that even a malformed one outdates the check before
  // it and its "valid email" message is not overwritten by a late answer.
  const std::int64_t generation = ++_emailCheckGeneration;
  if (!looksLikeEmail(email)) {
    _availableRegistrationEmail.reset();
    _registrationEmailError = "Please enter a valid email";
    _checkingRegistrationEmail = false;
    _notify();
    return;
  }
  if (_availableRegistrationEmail && *_availableRegistrationEmail == email) return;
  if (!_props.onCheckRegistrationEmail) return;
  // The state is set before the start because the coroutine may finish within the call, and
  // setting the flag afterwards would leave it on.
  _checkingRegistrationEmail = true;
  _availableRegistrationEmail.reset();
  _registrationEmailError.reset();
  _notify();
  _tasks.start(_runEmailCheck(QPointer(this), email, generation), "sign-in-email-check");
}

QCoro::Task<void> SignInFlow::_runEmailCheck(QPointer<SignInFlow> self, std::string email,
                                             std::int64_t generation) {
  std::optional<RegistrationEmailStatus> status;
  std::exception_ptr failure;
  try {
    QCoro::Task<RegistrationEmailStatus> checking = self->_props.onCheckRegistrationEmail(email);
    status = co_await std::move(checking);
  } catch (...) {
    failure = std::current_exception();
  }
  // The pointer is tested first, as the flow may be gone after the await. An outdated answer
  // leaves the flags alone, since they belong to the newer check or were already reset.
  if (!self || generation != self->_emailCheckGeneration) co_return;
  if (failure) {
    self->_registrationEmailError = loginErrorText(failure);
  } else if (!status->valid) {
    self->_registrationEmailError = "Please enter a valid email";
  } else if (status->available) {
    self->_availableRegistrationEmail = email;
    self->_registrationEmailError.reset();
  } else {
    self->_registrationEmailError = "Email is already registered";
  }
  self->_checkingRegistrationEmail = false;
  // The wish to send is used up by any answer, so an address found taken doesn't trigger a send
  // later on.
  const bool send = std::exchange(self->_sendWhenEmailAvailable, false);
  self->_notify();
  // "Send code" pressed before the address was checked: the code goes out once it is free.
  if (send && self->emailMarkedAvailable()) self->sendRegistrationCode();
}

void SignInFlow::sendLoginCode() {
  if (_sendingLoginCode || _submitting || _loginCodeCooldown >= 1) return;
  const std::string email = _lowerTrimmedAccount();
  if (!looksLikeEmail(email)) {
    _formError = "Please enter a valid email";
    _notify();
    Q_EMIT focusRequested(Field::account);
    return;
  }
  if (!_props.onSendLoginCode) return;
  const std::int64_t generation = ++_loginCodeGeneration;
  _sendingLoginCode = true;
  _formError.reset();
  _notify();
  _tasks.start(_runSendLoginCode(QPointer(this), email, generation), "sign-in-send-code");
}

QCoro::Task<void> SignInFlow::_runSendLoginCode(QPointer<SignInFlow> self, std::string email,
                                                std::int64_t generation) {
  QCoro::Task<Outcome> sending = outcomeOf([&] { return self->_props.onSendLoginCode(email); });
  Outcome outcome = co_await std::move(sending);
  const std::exception_ptr failure = outcome.failure;
  if (!self) co_return;
  // The generation differs if the account was edited during the request; the result is then
  // dropped.
  if (generation == self->_loginCodeGeneration) {
    if (failure) {
      self->_formError = loginErrorText(failure);
    } else {
      self->_startCooldown(true);
    }
  }
  // Cleared for a dropped result too, otherwise no further code could be requested.
  self->_sendingLoginCode = false;
  self->_notify();
}

void SignInFlow::sendRegistrationCode() {
  if (_sendingRegistrationCode || _submitting || _registrationCodeCooldown >= 1) return;
  const std::string email = _lowerTrimmedAccount();
  if (_registerMode && !looksLikeEmail(email)) {
    checkRegistrationEmail();  // says "Please enter a valid email"
    return;
  }
  if (_registerMode && _props.onCheckRegistrationEmail && !_registrationEmailError &&
      (!_availableRegistrationEmail || *_availableRegistrationEmail != email)) {
    // Not checked yet (or the check still runs): check, then send.
    _sendWhenEmailAvailable = true;
    // A running check will see the flag when it answers. Starting another would raise the
    // generation and throw that answer away.
    if (_checkingRegistrationEmail) {
      _notify();
    } else {
      checkRegistrationEmail();
    }
    return;
  }
  // Reached without a matching free address when the field already shows an error, no check
  // callback is set, or the card is not registering.
  if (!_availableRegistrationEmail || *_availableRegistrationEmail != email) {
    _registrationEmailError = "Check email availability first";
    _notify();
    return;
  }
  if (!_props.onSendRegistrationCode) return;
  _sendingRegistrationCode = true;
  _formError.reset();
  _notify();
  _tasks.start(_runSendRegistrationCode(QPointer(this), email), "sign-in-send-registration-code");
}

QCoro::Task<void> SignInFlow::_runSendRegistrationCode(QPointer<SignInFlow> self,
                                                       std::string email) {
  QCoro::Task<Outcome> sending =
      outcomeOf([&] { return self->_props.onSendRegistrationCode(email); });
  Outcome outcome = co_await std::move(sending);
  const std::exception_ptr failure = outcome.failure;
  if (!self) co_return;
  if (failure) {
    self->_formError = loginErrorText(failure);
  } else {
    self->_startCooldown(false);
  }
  self->_sendingRegistrationCode = false;
  self->_notify();
}

void SignInFlow::submit() {
  if (_submitting) return;
  const std::string account = trimmed(text(Field::account));
  // Not trimmed, unlike the account and the code: blanks at its ends are part of the password.
  const std::string password = text(Field::password);
  const std::string code = trimmed(text(Field::loginCode));
  const auto refuse = [this](const char* message, Field field) {
    _formError = message;
    _notify();
    Q_EMIT focusRequested(field);
  };
  if (account.empty()) return refuse("Please enter account", Field::account);
  if (password.empty()) return refuse("Please enter password", Field::password);
  // The length matters only once a code was demanded; otherwise the code is passed on as it is,
  // even when empty.
  if (_loginCodeRequired && code.size() != 6) {
    return refuse("Please enter verification code", Field::loginCode);
  }
  if (!_props.onLogin) return;
  // Set before the start, because a login that completes at once clears the flag within the call.
  // It stays on through the device choice and the second try, so further submits are ignored until
  // both are over.
  _submitting = true;
  _formError.reset();
  _notify();
  _tasks.start(_runLogin(QPointer(this), account, password, code), "sign-in");
}

QCoro::Task<void> SignInFlow::_runLogin(QPointer<SignInFlow> self, std::string account,
                                        std::string password, std::string code) {
  // A successful sign-in is remembered even when the card is gone by then: the shell leaves the
  // account page as soon as the new session is in place.
  auto remember = [save = self->_services.saveLastLoginAccount, tasks = self->_tasks,
                   account]() mutable {
    if (save) tasks.start(save(account), "sign-in-save-last-account");
  };
  QCoro::Task<Outcome> signingIn =
      outcomeOf([&] { return self->_props.onLogin(account, password, code); });
  Outcome outcome = co_await std::move(signingIn);
  std::exception_ptr failure = outcome.failure;
  // Comes before the pointer test on purpose: `remember` holds its own copies of the save
  // function, the tracker and the account, so it works without the flow.
  if (!failure) remember();
  if (!self) co_return;

  if (failure) {
    // A full device list lets the user sign one device out and try once more.
    std::exception_ptr holder;
    const HALVYNApiError* error = apiErrorOf(failure, holder);
    std::vector<DeviceSessionInfo> devices;
    DeviceLimitChoice choice;
    if (error && error->isDeviceLimit()) {
      choice = DeviceLimitChoice{error->message(), error->deviceLimit(), error->activeDevices()};
    }
    // Without listed devices or a way to ask, the refusal is shown like any other failure.
    if (!choice.activeDevices.empty() && self->_services.chooseDeviceToSignOut) {
      std::optional<DeviceSessionInfo> device;
      try {
        QCoro::Task<std::optional<DeviceSessionInfo>> choosing =
            self->_services.chooseDeviceToSignOut(choice);
        device = co_await std::move(choosing);
      } catch (...) {
      }
      if (!self) co_return;
      if (device && self->_props.onLoginRevokingDevice) {
        QCoro::Task<Outcome> signingInAgain = outcomeOf(
            [&] { return self->_props.onLoginRevokingDevice(account, password, code, *device); });
        Outcome again = co_await std::move(signingInAgain);
        // The second result replaces the first. Another device-limit refusal is shown as an error
        // and doesn't open the dialog again.
        failure = again.failure;
        if (!failure) remember();
        if (!self) co_return;
      }
    }
  }

  if (failure) {
    self->_showFailure(failure);
  } else {
    self->_loginSucceeded(account);
  }
  self->_submitting = false;
  self->_notify();
}

// The account text stays in the field, while the password and the code are removed from memory
// kept by the flow's fields.
void SignInFlow::_loginSucceeded(const std::string& account) {
  _lastSuccessfulAccount = account;
  _texts[fieldIndex(Field::password)].clear();
  _texts[fieldIndex(Field::loginCode)].clear();
  _stopCooldown(true);
  _loginCodeRequired = false;
  _loginCodeCooldown = 0;
}

void SignInFlow::_showFailure(const std::exception_ptr& failure) {
  std::exception_ptr holder;
  const HALVYNApiError* error = apiErrorOf(failure, holder);
  // A failure that is no API error has an empty code, matches none of the cases below and only has
  // its text shown.
  const std::string code = error ? error->code() : std::string();
  if (code == "AUTH_LOGIN_CAPTCHA_REQUIRED" || code == "AUTH_LOGIN_RETRY_WARNING" ||
      code == "AUTH_LOGIN_LOCKED") {
    // No puzzle: the user asks for a code by e-mail and signs in again with it.
    _loginCodeRequired = true;
    _formError = loginErrorText(failure);
    // Listeners learn that a code is required before the focus is requested, so the code field can
    // be on show by then.
    _notify();
    Q_EMIT focusRequested(Field::loginCode);
    return;
  }
  if (error && error->isGeneratedAccountRecovery()) {
    _loginCodeRequired = false;
    _loginCodeCooldown = 0;  // a running ticker stops at its next tick
  }
  // The requirement for a code stays as it was: once asked for, it survives an ordinary failure
  // such as a refused password.
  _formError = loginErrorText(failure);
}

void SignInFlow::submitRegistration() {
  if (_submitting || _sendingRegistrationCode) return;
  const std::string email = trimmed(text(Field::account));
  const std::string password = text(Field::password);
  const std::string confirmation = text(Field::confirmPassword);
  const std::string code = trimmed(text(Field::registrationCode));
  if (!looksLikeEmail(email)) {
    // Under the field, as its check says it: the form's line by the button is out of sight of
    // the field in a low window.
    _formError.reset();
    _registrationEmailError = "Please enter a valid email";
    _notify();
    Q_EMIT focusRequested(Field::account);
    return;
  }
  if (!_availableRegistrationEmail || *_availableRegistrationEmail != lowerTrimmed(email)) {
    // The check's answer for this address (taken, not valid) is the reason given. Otherwise the
    // address was never checked (its field kept the focus) or its check failed: the check
    // starts (again) now, and its answer replaces the message.
    const bool answered =
        _registrationEmailError && (*_registrationEmailError == "Email is already registered" ||
                                    *_registrationEmailError == "Please enter a valid email");
    if (!answered || _checkingRegistrationEmail) {
      if (!_checkingRegistrationEmail) checkRegistrationEmail();
      // Set after the check has started, because starting it clears the error. If the check
      // already finished and found the address free, no message is needed.
      if (!_availableRegistrationEmail) _registrationEmailError = "Check email availability first";
    }
    _notify();
    Q_EMIT focusRequested(Field::account);
    return;
  }
  // The password rules come before the comparison, so two equal but unacceptable passwords get the
  // message about the rule.
  if (const auto problem = accountPasswordValidationError(password)) {
    _formError = *problem;
    _notify();
    Q_EMIT focusRequested(Field::password);
    return;
  }
  if (password != confirmation) {
    _formError = "Passwords do not match";
    _notify();
    return;
  }
  if (code.empty()) {
    _formError = "Please enter verification code";
    _notify();
    return;
  }
  if (!_props.onRegister) return;
  _submitting = true;
  _formError.reset();
  _notify();
  // The invite is optional here: it is trimmed and handed on without a check, even when empty.
  _tasks.start(
      _runRegistration(QPointer(this), email, password, code, trimmed(text(Field::invite))),
      "sign-in-register");
}

QCoro::Task<void> SignInFlow::_runRegistration(QPointer<SignInFlow> self, std::string email,
                                               std::string password, std::string code,
                                               std::string invite) {
  QCoro::Task<Outcome> registering =
      outcomeOf([&] { return self->_props.onRegister(email, password, code, invite); });
  Outcome outcome = co_await std::move(registering);
  const std::exception_ptr failure = outcome.failure;
  if (!self) co_return;
  if (failure) {
    self->_formError = loginErrorText(failure);
  } else {
    // The address stays in its field after a registration. After a failure all the fields stay, so
    // the user can correct one and try again.
    for (Field field :
         {Field::password, Field::confirmPassword, Field::registrationCode, Field::invite}) {
      self->_texts[fieldIndex(field)].clear();
    }
  }
  self->_submitting = false;
  self->_notify();
}

void SignInFlow::_startCooldown(bool loginCode) {
  // Ends an earlier ticker of the same kind first, as two of them would count the same number down
  // twice as fast.
  _stopCooldown(loginCode);
  int& cooldown = loginCode ? _loginCodeCooldown : _registrationCodeCooldown;
  std::unique_ptr<Timer>& timer = loginCode ? _loginCodeTimer : _registrationCodeTimer;
  cooldown = kCodeCooldownSeconds;
  if (!_services.timers) return;
  timer = _services.timers->start(
      Millis(1000),
      [this, loginCode] {
        int& seconds = loginCode ? _loginCodeCooldown : _registrationCodeCooldown;
        std::unique_ptr<Timer>& ticking = loginCode ? _loginCodeTimer : _registrationCodeTimer;
        // From 60, the first 59 ticks leave 1 and the 60th stops at 0. The test also covers a
        // count that _showFailure already set to 0, which would otherwise go negative.
        if (seconds <= 1) {
          // Stopped but not reset, because this code runs inside that timer's own callback.
          ticking->stop();
          seconds = 0;
        } else {
          --seconds;
        }
        _notify();
      },
      true);
}

// Drops only the ticker and accepts that there may be none. The count keeps its value, so callers
// that end a cooldown must set it to 0 themselves.
void SignInFlow::_stopCooldown(bool loginCode) {
  std::unique_ptr<Timer>& timer = loginCode ? _loginCodeTimer : _registrationCodeTimer;
  if (timer) timer->stop();
  timer.reset();
}

QCoro::Task<void> SignInFlow::_loadLastSuccessfulAccount(QPointer<SignInFlow> self,
                                                         SignInFlowServices services) {
  std::string account;
  try {
    QCoro::Task<std::string> loading = services.loadLastLoginAccount();
    account = co_await std::move(loading);
  } catch (...) {
    // A failed load is not reported: the account field simply isn't prefilled.
    co_return;
  }
  if (!self) co_return;
  // Kept even when the field isn't filled below, so that a later return from registration can
  // offer it.
  self->_lastSuccessfulAccount = account;
  // The user may have typed or switched to registration during the load, and the stored account
  // must not replace that.
  if (!self->_registerMode && trimmed(self->text(Field::account)).empty()) {
    self->_texts[fieldIndex(Field::account)] = account;
  }
  self->_notify();
}

}  // namespace halvyn
