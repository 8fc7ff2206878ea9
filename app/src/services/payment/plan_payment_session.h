#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/async/clock.h"
#include "base/store/preferences_store.h"
#include "models/json.h"
#include "models/plan_info.h"
#include "services/api/shop_operations.h"
#include "services/links/halvyn_links.h"

namespace halvyn {

// The session's own failures: "Payment session changed", "Payment recovery storage
// unavailable", "Pending payment", "Payment unavailable", "Order cancellation not confirmed".
class PaymentSessionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A stored record or an order answer that does not read: "Invalid payment recovery record",
// "Invalid order response".
class PaymentFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The conflict dialog's answer when a new plan is picked while an order is pending.
enum class PendingOrderChoice { resume, replace };
// "PendingOrderChoice.resume".
std::string toString(PendingOrderChoice choice);

// Runs an operation with the current access token, renewing it once when the backend says it
// expired; fails when the sign-in changed. The shell provides it.
using AuthorizedCall =
    std::function<QCoro::Task<void>(std::function<QCoro::Task<void>(std::string token)>)>;

// One signed-in user's plan purchase, from the chosen quote to the order's final status. A
// recovery record in the preferences is written before the order is created and follows the
// order until it ends, so a crash or restart leads back to the unpaid order; the pending order
// is polled every 3 s.
class PlanPaymentSession : public std::enable_shared_from_this<PlanPaymentSession> {
 public:
  static constexpr const char* kKeyPrefix = "halvyn.payment.v1.";
  static constexpr Millis kPollInterval{3000};

  struct Options {
    std::shared_ptr<ShopApiClient> api;
    AuthorizedCall call;
    std::function<bool()> isCurrent;
    std::function<QCoro::Task<void>()> onPaid;
    std::string scope;  // the API client's persistence scope, "|" and the user id
    PreferencesStore* preferences = nullptr;
    TimerService* timers = nullptr;
    const HALVYNLinks* links = nullptr;  // checks the payment page's address
  };

  static std::shared_ptr<PlanPaymentSession> create(Options options);
  ~PlanPaymentSession();

  // Listeners hear of every visible change; the id removes one again.
  int addListener(std::function<void()> listener);
  void removeListener(int id);

  bool active() const { return !_disposed && _options.isCurrent(); }
  std::int64_t orderId() const { return _record ? orderID(*_record) : 0; }
  std::string storageKey() const;
  const std::optional<Json>& record() const { return _record; }
  const std::optional<PlanCheckoutQuote>& requote() const { return _requote; }
  const std::optional<std::string>& finalStatus() const { return _finalStatus; }
  const std::optional<std::string>& error() const { return _error; }
  bool busy() const { return _busy; }
  bool disposed() const { return _disposed; }

  // Reads the stored record, reconciles it with the server and starts the poll.
  QCoro::Task<void> restore();
  QCoro::Task<void> refresh();
  // With a plan and its quote: buys it; with neither: resumes the pending order. Gives the
  // payment page's address to open, or nothing.
  QCoro::Task<std::optional<std::string>> pay(std::optional<PlanInfo> plan,
                                              std::optional<PlanCheckoutQuote> quote);
  // True when the order is cancelled, or nothing was left to cancel (unless the last one was
  // paid).
  QCoro::Task<bool> cancel();
  void dispose();

  // "orderId", else "order_id", else "id" (the first that is not null), as an integer; 0 when
  // it does not read.
  static std::int64_t orderID(const Json& map);
  static bool terminal(const std::string& status);
  static bool requiresRequote(const std::string& code);

 private:
  explicit PlanPaymentSession(Options options);

  using Self = std::shared_ptr<PlanPaymentSession>;
  void _check() const;
  void _notify();
  bool _guarded() const { return _busy || _disposed || !_options.isCurrent(); }
  void _startPoll();
  void _syncPollTimer();

  template <typename T>
  static QCoro::Task<T> _authorized(Self self, std::function<QCoro::Task<T>(std::string)> op);
  static QCoro::Task<void> _save(Self self, std::optional<Json> map);
  static QCoro::Task<void> _refresh(Self self);
  static QCoro::Task<bool> _finish(Self self, Json order);
  static QCoro::Task<void> _recoverCreatedOrder(Self self);
  static QCoro::Task<void> _handleFailure(Self self, std::exception_ptr failure);
  static QCoro::Task<void> _restore(Self self);
  static QCoro::Task<void> _refreshPublic(Self self);
  static QCoro::Task<std::optional<std::string>> _pay(Self self, std::optional<PlanInfo> plan,
                                                      std::optional<PlanCheckoutQuote> quote);
  static QCoro::Task<bool> _cancel(Self self);

  Options _options;
  std::optional<Json> _record;
  std::optional<PlanCheckoutQuote> _requote;
  std::optional<std::string> _finalStatus;
  std::optional<std::string> _error;
  bool _busy = false;
  bool _disposed = false;
  bool _storageReady = false;
  bool _polling = false;  // the 3 s poll started (once, at the end of restore)
  std::unique_ptr<Timer> _timer;
  std::map<int, std::function<void()>> _listeners;
  int _nextListener = 1;
};

}  // namespace halvyn
