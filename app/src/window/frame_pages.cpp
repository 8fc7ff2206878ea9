/*
 * Builds the page that the composed screen asks for and deletes it when the screen moves on.
 * show() turns the screen into one flag per page, deletes the pages whose flag is off, then makes
 * or updates the one whose flag is on. The flags exclude each other, so at most one of these pages
 * is alive after a call. Services such as the preferences and the sign-in storage are handed over
 * while a page is being made, so they have to be set before the first show() that needs them.
 */
#include "window/frame_pages.h"

namespace halvyn {

namespace {

// The storage outlives the card's requests: each holds its own reference.
QCoro::Task<std::string> loadLastAccount(std::shared_ptr<PersistedAuthStorage> storage) {
  QCoro::Task<std::string> loading = storage->loadLastLoginAccount();
  co_return co_await std::move(loading);
}

QCoro::Task<void> saveLastAccount(std::shared_ptr<PersistedAuthStorage> storage,
                                  std::string account) {
  QCoro::Task<void> saving = storage->saveLastLoginAccount(std::move(account));
  co_await std::move(saving);
}

}  // namespace

// Finds the page by which pointer is set, since QPointers turn null when their page is deleted.
// Null before the first show() and while the screen shows a page kept elsewhere, such as the
// overview.
QWidget* FramePages::current() const {
  for (QWidget* page : std::initializer_list<QWidget*>{_nodes, _signIn, _account, _settings,
                                                       _networkTest, _logs, _package}) {
    if (page) return page;
  }
  return nullptr;
}

bool FramePages::show(const ShellScreen& screen, const HalvynTheme& theme) {
  const bool navigation = !screen.requiredUpdate;
  const AuthState& auth = screen.account.auth;
  const bool nodes = navigation && screen.pageOnScreen == MonoPageId::nodes;
  // One page id covers two pages: without a user and without the signed-in flag it is the sign-in
  // card. Either of the two is enough for the account page, so exactly one of them matches.
  const bool signIn =
      navigation && screen.pageOnScreen == MonoPageId::account && !auth.user && !auth.signedIn;
  const bool account =
      navigation && screen.pageOnScreen == MonoPageId::account && (auth.user || auth.signedIn);
  const bool settings = navigation && screen.pageOnScreen == MonoPageId::settings;
  const bool networkTest = navigation && screen.pageOnScreen == MonoPageId::test;
  const bool logs = navigation && screen.pageOnScreen == MonoPageId::logs;
  const bool package = navigation && screen.pageOnScreen == MonoPageId::package;
  // A page's own view state lives only while it is on screen.
  if (!nodes && _nodes) delete _nodes;
  if (!signIn && _signIn) delete _signIn;
  if (!account && _account) delete _account;
  if (!settings && _settings) delete _settings;
  if (!networkTest && _networkTest) delete _networkTest;
  if (!logs && _logs) delete _logs;
  if (!package && _package) delete _package;
  // The old page is gone by now, and Qt took it out of the column as it was deleted, so count() -
  // 1 is again the place before the last item.
  if (package) {
    if (!_package) {
      _package = new PackagePage(_timers, theme, _frame);
      _column->insertWidget(_column->count() - 1, _package, 1);
    }
    _package->setTheme(theme);
    _package->setProps(screen.package);
  }
  if (logs) {
    if (!_logs) {
      _logs = new LogsPage(theme, _frame);
      _column->insertWidget(_column->count() - 1, _logs, 1);
    }
    _logs->setTheme(theme);
    _logs->setProps(screen.logs);
  }
  if (account) {
    if (!_account) {
      _account = new AccountPage(_timers, theme, _frame);
      _column->insertWidget(_column->count() - 1, _account, 1);
    }
    _account->setTheme(theme);
    _account->setProps(screen.account);
  }
  if (settings) {
    if (!_settings) {
      _settings = new SettingsPage(_ui, theme, _frame);
      // Given only as the page is made; a function set later reaches the next settings page.
      _settings->setRoutingRuleIcons(_routingRuleIcons);
      _column->insertWidget(_column->count() - 1, _settings, 1);
    }
    _settings->setTheme(theme);
    _settings->setProps(screen.settings);
  }
  if (networkTest) {
    if (!_networkTest) {
      // Works on a copy: the stored services stay whole for the next visit, and the frame's timers
      // fill in only where none were given.
      TestAdServices ads = _testAds;
      if (!ads.timers) ads.timers = _timers;
      _networkTest = new NetworkTestPage(_timers, std::move(ads), screen.test, theme, _frame);
      _column->insertWidget(_column->count() - 1, _networkTest, 1);
    } else {
      // A new page already got these values in its constructor, so only a page that was there
      // before takes them here.
      _networkTest->setProps(screen.test);
    }
    _networkTest->setTheme(theme);
  }
  if (nodes) {
    if (!_nodes) {
      _nodes = new NodesPage(_preferences, _ui, theme, _frame);
      _column->insertWidget(_column->count() - 1, _nodes, 1);
    }
    _nodes->setTheme(theme);
    _nodes->setProps(screen.nodes);
  }
  if (signIn) {
    if (!_signIn) {
      SignInFlowServices services;
      services.timers = _timers;
      // Without a storage both functions stay empty, and the card is made without a remembered
      // account.
      if (std::shared_ptr<PersistedAuthStorage> storage = _authStorage) {
        // The lambda is not a coroutine itself: it passes the storage by value into one, whose
        // frame holds the reference even if the card and this lambda are gone before the task
        // ends.
        services.loadLastLoginAccount = [storage] { return loadLastAccount(storage); };
        services.saveLastLoginAccount = [storage](std::string account) {
          return saveLastAccount(storage, std::move(account));
        };
      }
      _signIn = new SignInPage(std::move(services), theme, _frame);
      _column->insertWidget(_column->count() - 1, _signIn, 1);
    }
    _signIn->setTheme(theme);
    _signIn->setProps(screen.account);
  }
  return nodes || signIn || account || settings || networkTest || logs || package;
}

}  // namespace halvyn
