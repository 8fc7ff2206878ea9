#pragma once

#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <memory>

#include "components/test_ad_state.h"
#include "pages/account/account_page.h"
#include "pages/logs/logs_page.h"
#include "pages/network_test/network_test_page.h"
#include "pages/nodes/nodes_page.h"
#include "pages/package/package_page.h"
#include "pages/settings/settings_page.h"
#include "pages/sign_in/sign_in_page.h"
#include "shell/desktop_shell.h"

namespace halvyn {

// The pages of the frame that are built: each lives while it is the current page, so its own
// view state starts afresh every time the user comes back to it. They take their values and
// callbacks from the shell's composed screen.
class FramePages {
 public:
  // The pages go into `column` before its last item; the preferences keep the node order.
  FramePages(QWidget* frame, QVBoxLayout* column, TimerService* timers, ShellUi* ui)
      : _frame(frame), _column(column), _timers(timers), _ui(ui) {}
  void setPreferences(PreferencesStore* preferences) { _preferences = preferences; }
  // Where the sign-in card finds the account of the last sign-in and keeps the next one.
  void setAuthStorage(std::shared_ptr<PersistedAuthStorage> storage) {
    _authStorage = std::move(storage);
  }

  // Where the settings page's rules tab takes the window's rule icons from.
  void setRoutingRuleIcons(std::function<RoutingRuleIcons()> icons) {
    _routingRuleIcons = std::move(icons);
  }
  // How the network test page's promotion banner reaches the backend and the browser.
  void setTestAdServices(TestAdServices services) { _testAds = std::move(services); }

  // The settings page while it is shown (for tests).
  SettingsPage* settingsPage() const { return _settings; }
  NetworkTestPage* networkTestPage() const { return _networkTest; }
  LogsPage* logsPage() const { return _logs; }
  PackagePage* packagePage() const { return _package; }

  // The page of these on screen, if any.
  QWidget* current() const;

  // Shows the page of `screen` when it is one of these; true when one is shown.
  bool show(const ShellScreen& screen, const HalvynTheme& theme);

 private:
  QWidget* _frame;
  QVBoxLayout* _column;
  TimerService* _timers;
  ShellUi* _ui;
  PreferencesStore* _preferences = nullptr;
  std::shared_ptr<PersistedAuthStorage> _authStorage;
  std::function<RoutingRuleIcons()> _routingRuleIcons;
  QPointer<NodesPage> _nodes;
  QPointer<SignInPage> _signIn;
  QPointer<AccountPage> _account;  // the account of a signed-in user
  QPointer<SettingsPage> _settings;
  TestAdServices _testAds;
  QPointer<NetworkTestPage> _networkTest;
  QPointer<LogsPage> _logs;
  QPointer<PackagePage> _package;
};

}  // namespace halvyn
