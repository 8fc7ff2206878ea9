#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <stdexcept>

class QWidget;

namespace halvyn {

// The embedded browser of the payment dialog. The real one lives in a library of its own that
// is loaded only when a payment dialog first opens, so a client that never pays never maps the
// web engine. Every call is made on the event loop's thread.
class PaymentWebView {
 public:
  // What the view reports. A listener left empty is not called.
  struct Listeners {
    std::function<void(bool canGoBack)> historyChanged;
    std::function<void(bool loading)> loadingChanged;
    std::function<void()> loadFailed;
    std::function<void(const QString& url)> urlChanged;
    // A navigation of the page's main frame that the navigation rule refused: it was never
    // requested. (A refused sub-frame stays empty and is not reported.)
    std::function<void(const QString& url)> navigationRefused;
  };

  virtual ~PaymentWebView() = default;

  // Starts the view; fails when it cannot start.
  virtual QCoro::Task<void> initialize() = 0;
  virtual void clearCookies() = 0;
  virtual void clearCache() = 0;
  // A page's request for a new window loads in this same view.
  virtual void openPopupsInSameView() = 0;
  // Every navigation the view would make (a load, a link, a script, a server's redirect, a
  // sub-frame) is put to `allows` before it is requested, and one it refuses is not requested.
  // Without a rule every navigation is taken.
  virtual void setNavigationRule(std::function<bool(const QString& url)> allows) = 0;
  // Replaces the listeners; `Listeners{}` ends every subscription.
  virtual void setListeners(Listeners listeners) = 0;
  // Fails when the page cannot be loaded.
  virtual QCoro::Task<void> load(const QString& url) = 0;
  virtual void stopLoading() = 0;
  virtual QCoro::Task<void> goBack() = 0;
  // The view to show (owned by this object); every permission request of the page (camera,
  // microphone, location and the like) is denied.
  virtual QWidget* widget() = 0;
  // Ends the view; no listener is called afterwards.
  virtual void dispose() = 0;
};

// Why a view cannot run in this process, thrown by a factory or by initialize().
class PaymentWebViewUnavailable : public std::runtime_error {
 public:
  enum class Cause {
    superuser,  // the engine refuses to run as root with its sandbox on
    engine,     // the engine cannot be loaded or started here
  };
  PaymentWebViewUnavailable(Cause cause, const std::string& detail)
      : std::runtime_error(detail), _cause(cause) {}
  Cause cause() const { return _cause; }

 private:
  Cause _cause;
};

// Makes a view; fails (throws) when the web engine cannot be loaded.
using PaymentWebViewFactory = std::function<std::unique_ptr<PaymentWebView>()>;

}  // namespace halvyn
