#pragma once

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/task_tracker.h"
#include "shell/screen_props.h"

namespace halvyn {

// What the device-limit dialog shows: the backend's message, the limit (0 when not given) and
// the devices one of which may be signed out.
struct DeviceLimitChoice {
  std::string message;
  std::int64_t deviceLimit = 0;
  std::vector<DeviceSessionInfo> activeDevices;
};

// What the flow needs besides the shell's callbacks.
struct SignInFlowServices {
  TimerService* timers = nullptr;
  // The account of the last successful sign-in ("" when none), and storing a new one.
  std::function<QCoro::Task<std::string>()> loadLastLoginAccount;
  std::function<QCoro::Task<void>(std::string)> saveLastLoginAccount;
  // Shows the device-limit dialog; none when it was closed without a choice.
  std::function<QCoro::Task<std::optional<DeviceSessionInfo>>(DeviceLimitChoice)>
      chooseDeviceToSignOut;
};

// The sign-in card's state and flows: sign-in with a password, with an e-mail code when the
// backend asks for one, the device-limit choice, and registration with an e-mail check and code.
// Messages are English texts (translation keys or the server's words). The card shows what it
// holds and sends the user's edits and presses here.
class SignInFlow final : public QObject {
  Q_OBJECT

 public:
  static constexpr int kCodeCooldownSeconds = 60;
  enum class Field { account, password, confirmPassword, loginCode, registrationCode, invite };

  SignInFlow(SignInFlowServices services, QObject* parent = nullptr);
  ~SignInFlow() override;

  void setProps(AccountPageProps props) { _props = std::move(props); }
  const AccountPageProps& props() const { return _props; }

  // The six fields. Setting the account text runs the edit rules (dropping a verification or an
  // e-mail check); the sign-in code keeps digits only, at most 6.
  const std::string& text(Field field) const;
  void setText(Field field, std::string text);

  bool registerMode() const { return _registerMode; }
  bool submitting() const { return _submitting; }
  bool loginCodeRequired() const { return _loginCodeRequired; }
  bool sendingLoginCode() const { return _sendingLoginCode; }
  bool sendingRegistrationCode() const { return _sendingRegistrationCode; }
  bool checkingRegistrationEmail() const { return _checkingRegistrationEmail; }
  int loginCodeCooldown() const { return _loginCodeCooldown; }
  int registrationCodeCooldown() const { return _registrationCodeCooldown; }
  const std::optional<std::string>& availableRegistrationEmail() const {
    return _availableRegistrationEmail;
  }
  const std::optional<std::string>& registrationEmailError() const {
    return _registrationEmailError;
  }
  const std::optional<std::string>& formError() const { return _formError; }
  const std::string& lastSuccessfulAccount() const { return _lastSuccessfulAccount; }

  // Whether the e-mail in the account field is the one found free.
  bool emailMarkedAvailable() const;
  bool loginSendCodeEnabled() const;
  bool registrationSendCodeEnabled() const;
  bool modeSwitchEnabled() const;

  void setRegisterMode(bool registerMode);
  void accountFocusLost();
  void submitAccountField();
  void submit();
  void submitRegistration();
  void sendLoginCode();
  void sendRegistrationCode();
  void checkRegistrationEmail();

  TaskTracker tasks() const { return _tasks; }

 Q_SIGNALS:
  void changed();
  // The card should move the keyboard focus to this field.
  void focusRequested(halvyn::SignInFlow::Field field);

 private:
  static QCoro::Task<void> _loadLastSuccessfulAccount(QPointer<SignInFlow> self,
                                                      SignInFlowServices services);
  static QCoro::Task<void> _runLogin(QPointer<SignInFlow> self, std::string account,
                                     std::string password, std::string code);
  static QCoro::Task<void> _runRegistration(QPointer<SignInFlow> self, std::string email,
                                            std::string password, std::string code,
                                            std::string invite);
  static QCoro::Task<void> _runSendLoginCode(QPointer<SignInFlow> self, std::string email,
                                             std::int64_t generation);
  static QCoro::Task<void> _runSendRegistrationCode(QPointer<SignInFlow> self, std::string email);
  static QCoro::Task<void> _runEmailCheck(QPointer<SignInFlow> self, std::string email,
                                          std::int64_t generation);

  void _onAccountChanged();
  void _loginSucceeded(const std::string& account);
  void _showFailure(const std::exception_ptr& failure);
  void _startCooldown(bool loginCode);
  void _stopCooldown(bool loginCode);
  void _notify() { Q_EMIT changed(); }
  std::string _lowerTrimmedAccount() const;

  SignInFlowServices _services;
  AccountPageProps _props;
  std::string _texts[6];
  bool _submitting = false;
  bool _registerMode = false;
  bool _loginCodeRequired = false;
  bool _sendingLoginCode = false;
  bool _sendingRegistrationCode = false;
  bool _checkingRegistrationEmail = false;
  // "Send code" was pressed while the address was unchecked: send once the check finds it free.
  bool _sendWhenEmailAvailable = false;
  int _registrationCodeCooldown = 0;
  int _loginCodeCooldown = 0;
  std::int64_t _loginCodeGeneration = 0;
  std::int64_t _emailCheckGeneration = 0;
  std::optional<std::string> _availableRegistrationEmail;
  std::optional<std::string> _registrationEmailError;
  std::unique_ptr<Timer> _registrationCodeTimer;
  std::unique_ptr<Timer> _loginCodeTimer;
  std::optional<std::string> _formError;
  std::string _lastSuccessfulAccount;
  TaskTracker _tasks;
};

}  // namespace halvyn
