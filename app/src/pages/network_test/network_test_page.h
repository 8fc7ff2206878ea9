/*
 * Declares the widgets of the network test page: a card that shows the outcome of one check, and
 * the page that holds three such cards along with the exit-IP results. The page keeps a pointer to
 * a NetworkTestState, which holds the results, the URL text and the running flags and emits
 * changed() when they move on.
 */
#pragma once

#include <QPointer>
#include <QWidget>
#include <string>

#include "components/test_ad_state.h"
#include "pages/network_test/network_test_state.h"
#include "shell/screen_props.h"
#include "theme/halvyn_theme.h"

class QBoxLayout;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace halvyn {

class ButtonSpinner;

class AppPage;
class CardPanel;
class TestAdBanner;

// One check's box: a dot and the message in the colour of its state.
class DiagnosticCardView final : public QWidget {
  Q_OBJECT

 public:
  DiagnosticCardView(QString key, bool scrollable, const HalvynTheme& theme,
                     QWidget* parent = nullptr);
  // The message in the result is a translation key while the state is waiting or running and
  // finished text after success or failure, so the language matters for the first two.
  void setValues(const QString& title, const DiagnosticResult& result, const std::string& language);
  void setTheme(const HalvynTheme& theme);
  QString message() const;
  QColor stateColor() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Has no default value, unlike the child pointers below, so the constructor must set it.
  bool _scrollable;
  HalvynTheme _theme;
  DiagnosticResult _result;
  QLabel* _dot = nullptr;
  QLabel* _title = nullptr;
  QLabel* _message = nullptr;
  QWidget* _scroll = nullptr;
  QLabel* _scrolledMessage = nullptr;
};

// The page behind the "Test" entry: the exit-IP test and the network checks, and the promotion
// banner under them. It runs its work itself; leaving the page drops the results.
class NetworkTestPage final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kSideBySideWidth = 900;

  NetworkTestPage(TimerService* timers, TestAdServices adServices, NetworkTestPageProps props,
                  const HalvynTheme& theme, QWidget* parent = nullptr);

  void setProps(NetworkTestPageProps props);
  void setTheme(const HalvynTheme& theme);
  NetworkTestState* state() const { return _state; }
  TestAdBanner* banner() const { return _banner; }
  bool sideBySide() const { return _sideBySide; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void _build();
  void _render();
  void _renderIpResults();
  void _layoutCards();
  void _styleControls();

  TimerService* _timers;
  NetworkTestState* _state;
  HalvynTheme _theme;
  bool _firstShown = false;
  bool _sideBySide = true;

  AppPage* _frame = nullptr;
  QVBoxLayout* _accessHolder = nullptr;
  QWidget* _accessBanner = nullptr;
  // Begins as unknown, which NetworkTestState::accessBlocked() does not count as blocking.
  SubscriptionAccessKind _accessKind = SubscriptionAccessKind::unknown;
  QGridLayout* _cards = nullptr;
  CardPanel* _ipCard = nullptr;
  CardPanel* _checkCard = nullptr;
  QLabel* _ipTitle = nullptr;
  QLabel* _checkTitle = nullptr;
  QVBoxLayout* _bannerSlot = nullptr;
  QPushButton* _queryAgain = nullptr;
  ButtonSpinner* _queryAgainSpinner = nullptr;
  QWidget* _ipBody = nullptr;
  QVBoxLayout* _ipRows = nullptr;
  QLineEdit* _url = nullptr;
  QLabel* _urlLabel = nullptr;
  QLabel* _urlError = nullptr;
  QPushButton* _check = nullptr;
  // The three cards match the names "dns", "http" and "route" used by
  // NetworkTestState::resultFor(). A misspelt name there raises no error; it just yields the
  // waiting result.
  DiagnosticCardView* _dns = nullptr;
  DiagnosticCardView* _http = nullptr;
  DiagnosticCardView* _route = nullptr;
  TestAdBanner* _banner = nullptr;
};

}  // namespace halvyn
