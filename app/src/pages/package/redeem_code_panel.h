#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "theme/halvyn_theme.h"

class QBoxLayout;
class QLineEdit;
class QPushButton;
class QWidget;

namespace halvyn {

// The redeem-code card of the plans page: a field sized for a whole "VAQ-" code and the Redeem
// button. It only collects the text (as typed); the shell checks, sends and reports it. The
// field's text lives as long as the panel.
class RedeemCodePanel final : public QWidget {
  Q_OBJECT

 public:
  RedeemCodePanel(std::string languageCode, const HalvynTheme& theme,
                  std::function<void(std::string)> onRedeem, QWidget* parent = nullptr);

  void setBusy(bool busy);
  bool busy() const { return _busy; }
  bool stacked() const { return _stacked; }
  QLineEdit* field() const { return _field; }
  QPushButton* button() const { return _button; }
  // Widths of the one-row layout: the field fits "VAQ-" and 32 hexadecimal digits.
  int fieldWidth() const;
  int buttonWidth() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _submit();
  void _place();

  std::string _language;
  HalvynTheme _theme;
  std::function<void(std::string)> _onRedeem;
  bool _busy = false;
  bool _stacked = false;
  QBoxLayout* _body = nullptr;
  QBoxLayout* _controls = nullptr;
  QLineEdit* _field = nullptr;
  QPushButton* _button = nullptr;
  QWidget* _focusWhileBusy = nullptr;  // the control that had the keyboard when the redeem began
};

}  // namespace halvyn
