#pragma once

#include <QWidget>
#include <map>

#include "pages/sign_in/sign_in_flow.h"
#include "theme/halvyn_theme.h"

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;

namespace halvyn {

class SpinnerRing;

// The sign-in card: sign in with account and password (and an e-mail code when the backend asks
// for one), or register with an e-mail code. Every control carries its key as object name.
class SignInPage final : public QWidget {
  Q_OBJECT

 public:
  // Without `services.chooseDeviceToSignOut` the page shows the device-limit dialog itself.
  SignInPage(SignInFlowServices services, const HalvynTheme& theme, QWidget* parent = nullptr);
  ~SignInPage() override;

  void setProps(AccountPageProps props);
  void setTheme(const HalvynTheme& theme);
  SignInFlow* flow() const { return _flow; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QLineEdit* _field(SignInFlow::Field field) const;
  void _render();
  void _placeEmailMark();
  void _focus(SignInFlow::Field field);
  void _showAskedField(SignInFlow::Field field);
  void _enableSendCode(QPushButton* button, bool enabled, SignInFlow::Field codeField);

  SignInFlow* _flow;
  HalvynTheme _theme;
  QScrollArea* _scroll = nullptr;
  QFrame* _card = nullptr;
  QLabel* _title = nullptr;
  QPushButton* _modeSignIn = nullptr;
  QPushButton* _modeRegister = nullptr;
  std::map<SignInFlow::Field, QLineEdit*> _fields;
  std::map<SignInFlow::Field, QLabel*> _labels;
  QLabel* _emailMark = nullptr;
  SpinnerRing* _emailSpinner = nullptr;
  QLabel* _emailError = nullptr;
  QWidget* _loginCodeRow = nullptr;
  QPushButton* _loginSendCode = nullptr;
  QWidget* _registrationCodeRow = nullptr;
  QPushButton* _registrationSendCode = nullptr;
  QLabel* _formError = nullptr;
  QPushButton* _forgot = nullptr;
  QPushButton* _registerSubmit = nullptr;
  QWidget* _signInActions = nullptr;
  QPushButton* _switchToRegister = nullptr;
  QPushButton* _signInSubmit = nullptr;
  bool _syncing = false;
  bool _focusedOnce = false;
};

}  // namespace halvyn
