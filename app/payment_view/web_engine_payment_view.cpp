#include "web_engine_payment_view.h"

#include <QApplication>
#include <QTimer>
#include <QWebEngineCookieStore>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <coroutine>
#include <stdexcept>

#include "guarded_payment_page.h"

namespace halvyn {

// The end of one load() call: awaited once, finished once (by the page's load ending, by a
// newer load, or by dispose). The waiter resumes through the event loop.
struct WebEnginePaymentView::PendingLoad {
  bool done = false;
  std::exception_ptr error;
  std::coroutine_handle<> waiter;

  void finish(std::exception_ptr failure) {
    if (done) return;
    done = true;
    error = std::move(failure);
    if (auto handle = std::exchange(waiter, {})) {
      QTimer::singleShot(0, [handle] { handle.resume(); });
    }
  }
};

namespace {

// Awaits a pending load; a copy of it (the coroutine machinery may copy it) awaits the same one.
struct LoadAwaiter {
  std::shared_ptr<WebEnginePaymentView::PendingLoad> pending;

  bool await_ready() const noexcept { return pending->done; }
  void await_suspend(std::coroutine_handle<> handle) noexcept { pending->waiter = handle; }
  void await_resume() const {
    if (pending->error) std::rethrow_exception(pending->error);
  }
};

QCoro::Task<void> awaitLoad(std::shared_ptr<WebEnginePaymentView::PendingLoad> pending) {
  // A named awaiter: GCC 12 mishandles temporaries with destructors in a co_await expression.
  LoadAwaiter awaiter{std::move(pending)};
  co_await awaiter;
}

QCoro::Task<void> failed(std::string message) {
  throw std::runtime_error(message);
  co_return;
}

QCoro::Task<void> finished() { co_return; }

std::exception_ptr closedError() {
  return std::make_exception_ptr(std::runtime_error("The payment view was closed"));
}

}  // namespace

WebEnginePaymentView::WebEnginePaymentView(QList<QSslCertificate> extraRoots)
    : _extraRoots(std::move(extraRoots)) {}

WebEnginePaymentView::~WebEnginePaymentView() {
  dispose();
  *_alive = false;
}

QCoro::Task<void> WebEnginePaymentView::initialize() {
  if (_disposed) return failed("The payment view was closed");
  if (_page) return finished();
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
    return failed("The payment view needs a widget application");
  }
  _profile = newPaymentProfile();
  _page = new GuardedPaymentPage(_profile, _extraRoots);
  _page->setPopupsInSamePage(_popupsInSameView);
  _applyNavigationRule();
  _view = new QWebEngineView();
  _view->setPage(_page);
  _connections = std::make_unique<QObject>();
  QObject* context = _connections.get();
  QObject::connect(_page, &QWebEnginePage::loadingChanged, context,
                   [this](const QWebEngineLoadingInfo& info) { _onLoadingChanged(info); });
  QObject::connect(_page, &QWebEnginePage::urlChanged, context, [this](const QUrl& url) {
    if (_notify(&Listeners::urlChanged, url.toString(QUrl::FullyEncoded))) _reportHistory();
  });
  return finished();
}

void WebEnginePaymentView::clearCookies() {
  if (_profile) _profile->cookieStore()->deleteAllCookies();
}

void WebEnginePaymentView::clearCache() {
  // The engine clears a cache in the background, and a load started meanwhile stalls without an
  // end. A profile that has loaded nothing yet (each view has its own, kept in memory) has
  // nothing to clear, which is the case every time the payment dialog opens.
  if (_profile && _profileUsed) _profile->clearHttpCache();
}

void WebEnginePaymentView::openPopupsInSameView() {
  _popupsInSameView = true;
  if (_page) _page->setPopupsInSamePage(true);
}

void WebEnginePaymentView::setNavigationRule(std::function<bool(const QString& url)> allows) {
  if (_disposed) return;
  _navigationRule = std::move(allows);
  _applyNavigationRule();
}

void WebEnginePaymentView::_applyNavigationRule() {
  if (!_page) return;
  if (!_navigationRule) {
    _page->setNavigationRule(nullptr, nullptr);
    return;
  }
  const std::shared_ptr<bool> alive = _alive;
  _page->setNavigationRule(
      [rule = _navigationRule](const QUrl& url) { return rule(url.toString(QUrl::FullyEncoded)); },
      [this, alive](const QUrl& url) {
        if (*alive) _notify(&Listeners::navigationRefused, url.toString(QUrl::FullyEncoded));
      });
}

void WebEnginePaymentView::setListeners(Listeners listeners) {
  if (_disposed) return;
  _listeners = std::move(listeners);
  _reportedCanGoBack.reset();
}

QCoro::Task<void> WebEnginePaymentView::load(const QString& url) {
  if (!_page) return failed("The payment view is not running");
  const QUrl address(url);
  if (!address.isValid()) return failed("The payment page address is not valid");
  // A load that has not ended yet is replaced by this one: it ends without a failure.
  if (_pendingLoad) _pendingLoad->finish(nullptr);
  _pendingLoad = std::make_shared<PendingLoad>();
  auto pending = _pendingLoad;
  _profileUsed = true;
  _page->load(address);
  return awaitLoad(std::move(pending));
}

void WebEnginePaymentView::stopLoading() {
  if (_page) _page->triggerAction(QWebEnginePage::Stop);
}

QCoro::Task<void> WebEnginePaymentView::goBack() {
  if (!_page) return failed("The payment view is not running");
  // The move back is reported as any navigation is: URL, loading and history events.
  if (_page->history()->canGoBack()) _page->triggerAction(QWebEnginePage::Back);
  return finished();
}

QWidget* WebEnginePaymentView::widget() { return _view; }

void WebEnginePaymentView::dispose() {
  if (_disposed) return;
  _disposed = true;
  _listeners = {};
  _connections.reset();  // ends every connection to the page
  if (_pendingLoad) std::exchange(_pendingLoad, nullptr)->finish(closedError());
  if (_page) _page->triggerAction(QWebEnginePage::Stop);
  // The view goes before its page, and the page before its profile.
  if (_view) {
    _view->hide();
    _view->deleteLater();
  }
  if (_page) _page->deleteLater();
  if (_profile) _profile->deleteLater();
}

void WebEnginePaymentView::_onLoadingChanged(const QWebEngineLoadingInfo& info) {
  switch (info.status()) {
    case QWebEngineLoadingInfo::LoadStartedStatus:
      _notify(&Listeners::loadingChanged, true);
      return;
    case QWebEngineLoadingInfo::LoadSucceededStatus:
    case QWebEngineLoadingInfo::LoadStoppedStatus:
      if (!_notify(&Listeners::loadingChanged, false)) return;
      _finishLoad(nullptr);
      _reportHistory();
      return;
    case QWebEngineLoadingInfo::LoadFailedStatus: {
      if (!_notify(&Listeners::loadingChanged, false)) return;
      if (!_notify(&Listeners::loadFailed)) return;
      const std::string reason = info.errorString().toStdString();
      _finishLoad(std::make_exception_ptr(std::runtime_error(
          "The payment page could not be loaded" + (reason.empty() ? "" : ": " + reason))));
      _reportHistory();
      return;
    }
  }
}

void WebEnginePaymentView::_reportHistory() {
  if (!_page) return;
  const bool canGoBack = _page->history()->canGoBack();
  if (_reportedCanGoBack == canGoBack) return;
  _reportedCanGoBack = canGoBack;
  _notify(&Listeners::historyChanged, canGoBack);
}

void WebEnginePaymentView::_finishLoad(std::exception_ptr error) {
  if (_pendingLoad) std::exchange(_pendingLoad, nullptr)->finish(std::move(error));
}

template <typename Member, typename... Args>
bool WebEnginePaymentView::_notify(Member member, Args&&... args) {
  if (_disposed) return false;
  // A copy: the listener may replace the listeners, dispose the view or even destroy it.
  auto listener = _listeners.*member;
  if (listener) {
    const std::shared_ptr<bool> alive = _alive;
    listener(std::forward<Args>(args)...);
    if (!*alive) return false;
  }
  return !_disposed;
}

}  // namespace halvyn
