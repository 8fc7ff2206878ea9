#pragma once

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/task_tracker.h"
#include "pages/package/payment_web_view.h"
#include "services/payment/plan_payment_session.h"
#include "theme/halvyn_theme.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace halvyn {

// The payment provider's page in an embedded view, kept to secure pages: a navigation to a page
// that is not https (or carries a user name or password) is refused before it is requested, and
// a main-frame one shows "Payment unavailable". When the view cannot run here the dialog says why
// and offers the page in the browser. The dialog closes itself once the order is no longer
// pending or the session ends.
class PlanPaymentDialog final : public QFrame {
  Q_OBJECT

 public:
  // Opens the page in the browser; throws when the address is not a web address or the browser
  // cannot be started. A hand-off that fails after its start (no browser known) is told to
  // `failedLater`, with the reason.
  using LaterFailure = std::function<void(const std::string& reason)>;
  using OpenInBrowser = std::function<void(const std::string& url, LaterFailure failedLater)>;

  PlanPaymentDialog(std::string languageCode, std::shared_ptr<PlanPaymentSession> session,
                    std::string paymentUrl, PaymentWebViewFactory makeView,
                    OpenInBrowser openInBrowser, const HalvynTheme& theme,
                    QWidget* parent = nullptr);
  ~PlanPaymentDialog() override;

  // Whether a page address may be shown: "about:blank", or https without user information.
  static bool allowsUrl(const QString& url);

  bool ready() const { return _ready; }
  bool loading() const { return _loading; }
  bool closing() const { return _closing; }
  bool canGoBack() const { return _canGoBack; }
  const std::optional<std::string>& error() const { return _error; }
  // Why the page cannot be shown here, when that is known (shown under the error).
  const std::optional<std::string>& reason() const { return _reason; }
  PaymentWebView* view() const { return _view.get(); }

  void retry();
  void goBack();
  void openInBrowser();
  void close();

 Q_SIGNALS:
  // Once: closed by the user, or by itself when the order ended.
  void finished();

 private:
  static QCoro::Task<void> _initialize(QPointer<PlanPaymentDialog> self,
                                       std::shared_ptr<PaymentWebView> view, QString url);
  static QCoro::Task<void> _load(QPointer<PlanPaymentDialog> self,
                                 std::shared_ptr<PaymentWebView> view, QString url);
  static QCoro::Task<void> _back(QPointer<PlanPaymentDialog> self,
                                 std::shared_ptr<PaymentWebView> view);
  void _start();
  void _fail(std::optional<std::string> reason = std::nullopt);
  void _failToStart(std::exception_ptr failure);
  void _guard(const QString& url);
  void _sessionChanged();
  void _dropView();
  void _render();

  std::string _language;
  std::shared_ptr<PlanPaymentSession> _session;
  std::string _paymentUrl;
  PaymentWebViewFactory _makeView;
  OpenInBrowser _openInBrowser;
  HalvynTheme _theme;
  int _listener = 0;
  std::shared_ptr<PaymentWebView> _view;
  bool _initialised = false;
  bool _ready = false;
  bool _loading = true;
  bool _closing = false;
  bool _closed = false;
  bool _canGoBack = false;
  std::optional<std::string> _error;
  std::optional<std::string> _reason;
  std::optional<std::string> _browserFailure;
  int _browserAttempts = 0;  // a late failure of an earlier attempt says nothing
  QPushButton* _backButton = nullptr;
  QPushButton* _retryButton = nullptr;
  QProgressBar* _progress = nullptr;
  QLabel* _message = nullptr;
  QLabel* _reasonLine = nullptr;
  QPushButton* _browserButton = nullptr;
  QLabel* _browserError = nullptr;
  // The page's address to copy into a browser by hand, shown when the browser fails.
  QWidget* _addressRow = nullptr;
  QVBoxLayout* _pageSlot = nullptr;
  TaskTracker _tasks;
};

// Shows the payment page over `context`'s window (a click beside it does not close it) and
// completes when it closes.
QCoro::Task<void> showPlanPaymentDialog(QPointer<QWidget> context, std::string languageCode,
                                        std::shared_ptr<PlanPaymentSession> session,
                                        std::string paymentUrl, PaymentWebViewFactory makeView,
                                        PlanPaymentDialog::OpenInBrowser openInBrowser,
                                        HalvynTheme theme);

}  // namespace halvyn
