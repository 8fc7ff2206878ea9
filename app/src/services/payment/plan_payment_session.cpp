/*
 * Carries one user's plan purchase from quote to final order status around a single recovery
 * record, held in memory and in the preferences. restore() has to load that record first; until it
 * has, refresh(), pay() and cancel() fail in _refresh, the step in which they reconcile the record
 * with the server. _busy keeps these operations from overlapping. After loading, the record
 * changes only through _save, and _finish removes it when the order ends. _handleFailure answers
 * some shop errors with a fresh quote in _requote, which pay() wants confirmed. _check stops work
 * once the session is disposed or the sign-in has changed.
 */
#include "services/payment/plan_payment_session.h"

#include <QLoggingCategory>

#include "base/crypto/crypto.h"
#include "common/json_parse.h"
#include "l10n/runtime_error_text.h"
#include "models/json_readers.h"
#include "models/record_fields.h"
#include "services/api/api_error.h"

namespace halvyn {

Q_LOGGING_CATEGORY(lcPayment, "halvyn.payment")

namespace {

constexpr const char* kChanged = "Payment session changed";
constexpr const char* kStorageUnavailable = "Payment recovery storage unavailable";
constexpr const char* kInvalidRecord = "Invalid payment recovery record";
constexpr const char* kInvalidOrder = "Invalid order response";
constexpr const char* kPendingPayment = "Pending payment";
constexpr const char* kUnavailable = "Payment unavailable";
constexpr const char* kNotCancelled = "Order cancellation not confirmed";

// The members a recovery record keeps, in the order it keeps them.
constexpr const char* kRecordMembers[] = {
    "orderId",           "orderNo",          "planId",
    "planName",          "planCode",         "months",
    "durationDays",      "quoteId",          "walletAppliedCents",
    "paymentMethodCode", "paymentExpiresAt", "status",
    "amountCents",       "currency"};

// The text form of a member; empty when absent or null.
std::string textOf(const Json& map, std::string_view key) {
  const Json& value = fields::member(map, key);
  return value.is_null() ? std::string() : jsonTextForm(value);
}

// Statuses are compared trimmed and in lower case, so " Paid " reads as "paid". An absent or null
// status gives an empty string, which terminal() does not count as an end.
std::string statusOf(const Json& map) {
  return fields::lowerCased(trimText(textOf(map, "status")));
}

std::string upperCode(const std::string& code) { return fields::upperCased(trimText(code)); }

// The shop's answer that an order does not exist: HTTP 404 or its own not-found code. Any
// other failure (no connection, a server fault) says nothing about the order.
bool orderUnknown(const HALVYNApiError& e) {
  return e.statusCode() == 404 || upperCode(e.code()) == "SHOP_404";
}

// `base` with every member of `over` put on top of it.
Json overlay(Json base, const Json& over) {
  if (!base.is_object()) base = Json::object();
  if (over.is_object()) {
    // A null in `over` replaces as well: quoteId "q1" overlaid by an answer whose quoteId is null
    // ends up null.
    for (const auto& [key, value] : over.items()) base[key] = value;
  }
  return base;
}

// Both parameters are taken by value, so the coroutine frame owns the task and a share of the
// result slot while it runs. The slot is filled only on success; an exception passes on to the
// awaiting caller.
template <typename T>
QCoro::Task<void> keep(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out) {
  *out = co_await std::move(task);
}

}  // namespace

std::string toString(PendingOrderChoice choice) {
  return choice == PendingOrderChoice::resume ? "PendingOrderChoice.resume"
                                              : "PendingOrderChoice.replace";
}

std::shared_ptr<PlanPaymentSession> PlanPaymentSession::create(Options options) {
  return std::shared_ptr<PlanPaymentSession>(new PlanPaymentSession(std::move(options)));
}

PlanPaymentSession::PlanPaymentSession(Options options) : _options(std::move(options)) {}

PlanPaymentSession::~PlanPaymentSession() = default;

// Ids count up from 1 and are not reused, so a late removal with an old id cannot drop another
// listener.
int PlanPaymentSession::addListener(std::function<void()> listener) {
  const int id = _nextListener++;
  _listeners.emplace(id, std::move(listener));
  return id;
}

void PlanPaymentSession::removeListener(int id) { _listeners.erase(id); }

void PlanPaymentSession::_notify() {
  // The loop runs over a copy because a listener may add or remove listeners while it is called.
  // One removed during the round is still called in that round.
  const auto listeners = _listeners;
  for (const auto& [id, listener] : listeners) listener();
}

std::string PlanPaymentSession::storageKey() const {
  // Hashing the scope keeps the user id out of the preferences key, while different scopes still
  // lead to different records.
  return kKeyPrefix + crypto::sha256Hex(_options.scope);
}

std::int64_t PlanPaymentSession::orderID(const Json& map) {
  const Json& value = firstPresent(map, {"orderId", "order_id", "id"});
  // Only the first non-null name counts: {"orderId": "x", "id": 5} gives 0, not 5. Callers take 0
  // or less as "no order yet".
  if (value.is_null()) return 0;
  std::int64_t parsed = 0;
  return parseIntegerText(trimText(jsonTextForm(value)), &parsed) ? parsed : 0;
}

// "refund_pending" already counts as an end. A status outside this list, such as "pending", leaves
// the order open, so its record stays and is polled further.
bool PlanPaymentSession::terminal(const std::string& status) {
  const std::string s = fields::lowerCased(trimText(status));
  for (const char* word :
       {"paid", "cancelled", "canceled", "failed", "expired", "refund_pending", "refunded"}) {
    if (s == word) return true;
  }
  return false;
}

// After one of these codes _handleFailure drops the record and may fetch a new quote. Case and
// outer blanks do not matter.
bool PlanPaymentSession::requiresRequote(const std::string& code) {
  const std::string c = upperCode(code);
  for (const char* word :
       {"SHOP_404", "SHOP_UNPUBLISHED", "SHOP_TRIAL_LOCKED", "SHOP_DURATION_INVALID",
        "SHOP_QUOTE_STALE", "PAY_QUOTE_STALE", "PAY_ORDER_NOT_PENDING", "PAY_ORDER_EXPIRED"}) {
    if (c == word) return true;
  }
  return false;
}

// Repeated after awaits, because the session can be disposed or the sign-in can change while a
// coroutine is suspended. The throw ends the operation before it stores anything more for the
// earlier user.
void PlanPaymentSession::_check() const {
  if (_disposed || !_options.isCurrent()) throw PaymentSessionError(kChanged);
}

// AuthorizedCall only carries tasks without a value, so the result of type T travels through a
// shared slot that keep() fills. If the operation runs again with a renewed token, the later
// result replaces the earlier one.
template <typename T>
QCoro::Task<T> PlanPaymentSession::_authorized(Self self,
                                               std::function<QCoro::Task<T>(std::string)> op) {
  auto out = std::make_shared<std::optional<T>>();
  auto calling = self->_options.call(
      [op, out](std::string token) -> QCoro::Task<void> { return keep(op(token), out); });
  co_await std::move(calling);
  // The call may return without the operation having delivered a value; an empty slot is treated
  // as a changed session.
  if (!*out) throw PaymentSessionError(kChanged);
  co_return std::move(**out);
}

// Sole writer of the stored record; nullopt removes it. The input may be a raw server answer laid
// over the old record, so other spellings are first folded into the record's own names and members
// outside kRecordMembers are dropped.
QCoro::Task<void> PlanPaymentSession::_save(Self self, std::optional<Json> map) {
  self->_check();
  std::optional<Json> kept;
  if (map) {
    Json copy = *map;
    // An id that came as "order_id" or "id" would be lost in the filter below, so it is copied to
    // "orderId". In the same way purchaseMonths wins over months, and amount over amountCents.
    if (const std::int64_t id = orderID(copy); id > 0) copy["orderId"] = id;
    const Json& purchased = firstPresent(copy, {"purchaseMonths", "purchase_months"});
    if (!purchased.is_null()) copy["months"] = purchased;
    if (!fields::member(copy, "amount").is_null()) copy["amountCents"] = copy["amount"];
    Json record = Json::object();
    for (const char* key : kRecordMembers) {
      // The key test keeps absent members absent; indexing alone would add them as null.
      if (fields::hasKey(copy, key)) record[key] = copy[key];
    }
    kept = std::move(record);
  }
  PreferencesStore* preferences = self->_options.preferences;
  try {
    co_await preferences->open();
  } catch (const std::exception&) {
    throw PaymentSessionError(kStorageUnavailable);
  }
  self->_check();
  const std::string key = self->storageKey();
  try {
    if (!kept) {
      co_await preferences->remove(key);
    } else {
      // With `replace`, bytes that are not valid UTF-8 become replacement characters; the default
      // handler would throw and the record would not be stored.
      std::string text = kept->dump(-1, ' ', false, Json::error_handler_t::replace);
      // The poll saves the record after each answer about an open order, so unchanged text is not
      // written again.
      if (preferences->getString(key) != text) {
        std::string storeKey = key;
        Json value = std::move(text);
        co_await preferences->set(std::move(storeKey), std::move(value));
      }
    }
  } catch (const std::exception& e) {
    qCWarning(lcPayment) << "payment record not stored:" << e.what();
    throw PaymentSessionError(kStorageUnavailable);
  }
  // Memory follows storage: if the write fails or the session ended meanwhile, _record keeps its
  // earlier value. The timer is adjusted last because it depends on whether a record is held.
  self->_check();
  self->_record = std::move(kept);
  self->_syncPollTimer();
}

// Returns false and changes nothing for an order that is still open. For an ended one the record
// is removed before listeners and onPaid run, so they already see the session without an order.
// Only the status is read from `order`.
QCoro::Task<bool> PlanPaymentSession::_finish(Self self, Json order) {
  const std::string status = statusOf(order);
  if (!terminal(status)) co_return false;
  co_await _save(self, std::nullopt);
  self->_finalStatus = status;
  self->_check();
  self->_notify();
  if (status == "paid" && self->_options.onPaid) {
    auto paid = self->_options.onPaid();
    co_await std::move(paid);
  }
  co_return true;
}

QCoro::Task<void> PlanPaymentSession::_refresh(Self self) {
  // _storageReady is set by restore() alone, so no request goes out before the stored record has
  // been read and accepted.
  if (!self->_storageReady) throw PaymentSessionError(kStorageUnavailable);
  auto api = self->_options.api;
  const std::int64_t id = self->orderId();
  // Without an order id the server is asked for a pending order. If it has none, a record that
  // holds just a quote stays as it is, ready for _recoverCreatedOrder.
  if (id <= 0) {
    auto fetching = _authorized<Json>(
        self, [api](std::string token) { return api->fetchPendingOrder(std::move(token)); });
    const Json pending = co_await std::move(fetching);
    self->_check();
    if (orderID(pending) > 0) {
      // The quote's fields are kept only when they describe the same plan.
      Json base = Json::object();
      if (self->_record && textOf(*self->_record, "planName") == textOf(pending, "planName")) {
        base = *self->_record;
      }
      co_await _save(self, overlay(std::move(base), pending));
    }
    co_return;
  }
  auto fetching = _authorized<Json>(
      self, [api, id](std::string token) { return api->fetchOrder(std::move(token), id); });
  Json order;
  bool unknown = false;
  try {
    order = co_await std::move(fetching);
  } catch (const HALVYNApiError& e) {
    if (!orderUnknown(e)) throw;
    unknown = true;
  }
  self->_check();
  if (unknown) {
    // The shop has no such order (another backend, or one that forgot it): nothing is left to
    // pay or cancel, so the record goes instead of holding the banner up for good.
    qCInfo(lcPayment) << "pending order" << id << "unknown to the shop; record dropped";
    co_await _save(self, std::nullopt);
    co_return;
  }
  // The answer must be about the order asked for and carry a status; otherwise another order's
  // data would be merged into this record.
  if (orderID(order) != id || trimText(textOf(order, "status")).empty()) {
    throw PaymentFormatError(kInvalidOrder);
  }
  auto finishing = _finish(self, order);
  if (co_await std::move(finishing)) co_return;
  // The order's fields win, while members it does not send, such as the quote's, survive from the
  // record.
  Json merged = overlay(self->_record.value_or(Json::object()), order);
  merged["orderId"] = id;
  co_await _save(self, std::move(merged));
}

// Makes sure the record has an order id. If an earlier attempt stopped between storing the quote
// and storing the id, the order is requested again with the same plan, months and quote id.
QCoro::Task<void> PlanPaymentSession::_recoverCreatedOrder(Self self) {
  self->_check();
  if (self->orderId() > 0) co_return;
  const Json record = self->_record.value_or(Json::object());
  const std::string planId = textOf(record, "planId");
  const std::int64_t months = _toInt(fields::member(record, "months"));
  const std::string quoteId = textOf(record, "quoteId");
  auto api = self->_options.api;
  auto creating = _authorized<OrderInfo>(self, [api, planId, months, quoteId](std::string token) {
    return api->createOrder(std::move(token), planId, months, quoteId, "windows");
  });
  const OrderInfo order = co_await std::move(creating);
  self->_check();
  Json updated = self->_record.value_or(Json::object());
  // The id is stored at once, before any payment starts, so a restart finds the order instead of
  // creating one again.
  updated["orderId"] = order.orderId;
  updated["orderNo"] = order.orderNo;
  co_await _save(self, std::move(updated));
}

QCoro::Task<void> PlanPaymentSession::restore() { return _restore(shared_from_this()); }

QCoro::Task<void> PlanPaymentSession::_restore(Self self) {
  if (self->_guarded()) co_return;
  self->_busy = true;
  try {
    PreferencesStore* preferences = self->_options.preferences;
    co_await preferences->open();
    self->_check();
    const std::optional<Json> stored = preferences->get(self->storageKey());
    if (stored) {
      const std::optional<Json> decoded =
          stored->is_string() ? parseJson(stored->get<std::string>()) : std::nullopt;
      if (!decoded || !decoded->is_object()) throw PaymentFormatError(kInvalidRecord);
      self->_record = decoded;
      // A record with an order id can be completed from the server. Without one, quoteId, planId
      // and months are all needed to create the order, so months 0 makes the record invalid.
      if (orderID(*decoded) <= 0 && (trimText(textOf(*decoded, "quoteId")).empty() ||
                                     _toInt(fields::member(*decoded, "planId")) <= 0 ||
                                     _toInt(fields::member(*decoded, "months")) <= 0)) {
        throw PaymentFormatError(kInvalidRecord);
      }
    }
    // Set before the refresh, so a failed request does not block later attempts, while an
    // unreadable record leaves it false.
    self->_storageReady = true;
    co_await _refresh(self);
  } catch (const std::exception& e) {
    if (self->active()) self->_error = formatRuntimeError(e);
  }
  self->_busy = false;
  if (!self->active()) co_return;
  self->_notify();
  // The poll starts even when the refresh above failed, so a lost connection is retried by the
  // next ticks.
  self->_startPoll();
}

void PlanPaymentSession::_startPoll() {
  // Until this is set, _syncPollTimer starts no timer, so saves made during restore() cause no
  // ticks.
  _polling = true;
  _syncPollTimer();
}

// A tick without a record asks nothing, so the timer runs only while a record is held: an idle
// session does not wake the app every 3 s. A record that appears (a purchase) starts it again.
void PlanPaymentSession::_syncPollTimer() {
  if (!_polling || !_record || !active()) {
    _timer.reset();
    return;
  }
  if (_timer) return;
  // The session owns the timer, so the callback holds only a weak pointer; a shared one would form
  // a cycle and keep the session alive.
  std::weak_ptr<PlanPaymentSession> weak = weak_from_this();
  _timer = _options.timers->start(
      kPollInterval,
      [weak] {
        const auto self = weak.lock();
        if (!self) return;
        if (!self->active() || !self->_record) {
          self->_timer.reset();
          return;
        }
        // The task is not awaited; its coroutine holds the session itself. A tick during another
        // operation returns at once through _guarded().
        self->refresh();
      },
      /*repeating=*/true);
}

QCoro::Task<void> PlanPaymentSession::refresh() { return _refreshPublic(shared_from_this()); }

QCoro::Task<void> PlanPaymentSession::_refreshPublic(Self self) {
  if (self->_guarded()) co_return;
  self->_busy = true;
  // C++ does not allow co_await inside a catch handler, so the exception is kept and handled after
  // the block. _busy stays set during that recovery, which makes requests of its own.
  std::exception_ptr failure;
  try {
    co_await _refresh(self);
    self->_error.reset();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_await _handleFailure(self, failure);
  self->_busy = false;
  if (self->active()) self->_notify();
}

QCoro::Task<std::optional<std::string>> PlanPaymentSession::pay(
    std::optional<PlanInfo> plan, std::optional<PlanCheckoutQuote> quote) {
  return _pay(shared_from_this(), std::move(plan), std::move(quote));
}

QCoro::Task<std::optional<std::string>> PlanPaymentSession::_pay(
    Self self, std::optional<PlanInfo> plan, std::optional<PlanCheckoutQuote> quote) {
  // While a new quote waits in _requote, resuming without a quote is refused: the user has to
  // confirm the changed terms by passing a quote.
  if (self->_guarded() || (!quote && self->_requote)) co_return std::nullopt;
  self->_busy = true;
  self->_error.reset();
  self->_notify();
  std::optional<std::string> result;
  std::exception_ptr failure;
  bool proceed = false;
  try {
    // Reconciling first shows whether the old order has ended or the server holds one this session
    // did not know.
    co_await _refresh(self);
    self->_check();
    const bool confirmsRequote = quote && self->_requote &&
                                 quote->quoteId == self->_requote->quoteId &&
                                 quote->planId == self->_requote->planId;
    const std::string quoteId = quote ? quote->quoteId : std::string();
    // A different quote id means another purchase, unless it is the confirmed new quote for the
    // same plan and months. With record quote "A" and _requote "B", paying with "B" goes on;
    // paying with "C" fails as a pending payment.
    if (plan && self->_record && textOf(*self->_record, "quoteId") != quoteId) {
      const bool samePurchase = confirmsRequote && textOf(*self->_record, "planId") == plan->id &&
                                quote &&
                                _toInt(fields::member(*self->_record, "months")) == quote->months;
      if (!samePurchase) throw PaymentSessionError(kPendingPayment);
    }
    if (!self->_record) {
      if (plan) {
        const PlanCheckoutQuote q = quote.value_or(PlanCheckoutQuote{});
        Json fresh = Json::object();
        fresh["planId"] = plan->id;
        fresh["planName"] = plan->name;
        fresh["months"] = q.months;
        fresh["durationDays"] = q.durationDays;
        fresh["quoteId"] = q.quoteId;
        fresh["walletAppliedCents"] = q.walletAppliedCents;
        fresh["paymentMethodCode"] = q.paymentMethodCode;
        fresh["amountCents"] = q.amountCents;
        fresh["currency"] = q.currency;
        // Stored before the order is created, so a crash after this point still leaves the quote
        // to continue from.
        co_await _save(self, std::move(fresh));
        proceed = true;
      }
    } else {
      if (confirmsRequote) {
        Json updated = *self->_record;
        updated["quoteId"] = quote->quoteId;
        updated["walletAppliedCents"] = quote->walletAppliedCents;
        updated["paymentMethodCode"] = quote->paymentMethodCode;
        co_await _save(self, std::move(updated));
      }
      proceed = true;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await _handleFailure(self, failure);
    proceed = false;
  }

  if (proceed) {
    try {
      // The offer is used up here; a later failure may set a new one through _handleFailure.
      self->_requote.reset();
      co_await _recoverCreatedOrder(self);
      const Json record = self->_record.value_or(Json::object());
      const std::int64_t id = orderID(record);
      std::string method = fields::lowerCased(trimText(textOf(record, "paymentMethodCode")));
      if (method.empty()) method = "auto";
      const Json& wallet = firstPresent(record, {"walletAppliedCents", "wallet_applied_cents"});
      const std::int64_t walletCents = _toInt(wallet);
      auto api = self->_options.api;
      auto paying =
          _authorized<OrderPaymentInfo>(self, [api, id, method, walletCents](std::string token) {
            return api->payOrder(std::move(token), id, method, walletCents);
          });
      const OrderPaymentInfo payment = co_await std::move(paying);
      self->_check();
      if (fields::lowerCased(payment.status) == "paid" ||
          fields::lowerCased(payment.paymentType) == "completed") {
        // Already paid, for instance without a payment page, so a minimal order with just a status
        // is enough for _finish. The result stays empty as there is nothing to open.
        Json paid = Json::object();
        paid["status"] = std::string("paid");
        auto finishing = _finish(self, std::move(paid));
        co_await std::move(finishing);
      } else {
        const QUrl address = self->_options.links->webUriFromUrl(payment.paymentUrl);
        // Only an https address without a user name or password part may be opened.
        if (address.scheme().toLower() != QLatin1String("https") || !address.userInfo().isEmpty()) {
          throw PaymentSessionError(kUnavailable);
        }
        // The order may have ended while the payment was being prepared. The address is handed out
        // only if a record is still held after this refresh.
        co_await _refresh(self);
        self->_check();
        if (self->_record) result = address.toString(QUrl::FullyEncoded).toStdString();
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      co_await _handleFailure(self, failure);
      result.reset();
    }
  }
  self->_busy = false;
  if (self->active()) self->_notify();
  co_return result;
}

QCoro::Task<bool> PlanPaymentSession::cancel() { return _cancel(shared_from_this()); }

QCoro::Task<bool> PlanPaymentSession::_cancel(Self self) {
  if (self->_guarded()) co_return false;
  self->_busy = true;
  self->_notify();
  bool result = false;
  std::exception_ptr failure;
  try {
    co_await _refresh(self);
    if (!self->_record) {
      // With no record there is nothing to cancel, which counts as success unless the last known
      // status is "paid".
      result = self->_finalStatus.value_or(std::string()) != std::string("paid");
    } else {
      // A record that holds only a quote gets its order id first, because cancelOrder needs one.
      co_await _recoverCreatedOrder(self);
      const std::int64_t id = self->orderId();
      auto api = self->_options.api;
      auto cancelling = _authorized<Json>(
          self, [api, id](std::string token) { return api->cancelOrder(std::move(token), id); });
      const Json answer = co_await std::move(cancelling);
      self->_check();
      auto finishing = _finish(self, answer);
      // An answer that is still open confirms nothing. An ended one removes the record, but only
      // "cancelled" or "canceled" gives true; "expired" gives false.
      if (!co_await std::move(finishing)) throw PaymentSessionError(kNotCancelled);
      const std::string status = self->_finalStatus.value_or(std::string());
      result = status == std::string("cancelled") || status == std::string("canceled");
    }
    self->_error.reset();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await _handleFailure(self, failure);
    result = false;
  }
  self->_busy = false;
  if (self->active()) self->_notify();
  co_return result;
}

// Runs with the caller's _busy still set and leaves notifying to the caller. `failure` must not be
// null. Errors that are not API errors only set the text.
QCoro::Task<void> PlanPaymentSession::_handleFailure(Self self, std::exception_ptr failure) {
  if (!self->active()) co_return;
  self->_error = formatRuntimeError(failure);
  std::string code;
  try {
    std::rethrow_exception(failure);
  } catch (const HALVYNApiError& e) {
    code = upperCode(e.code());
  } catch (...) {
    co_return;
  }
  if (!requiresRequote(code) && code != "SHOP_PENDING_ORDER_EXISTS") co_return;

  // From here on the first failure's text stays; later failures end the recovery quietly.
  try {
    // Copied because the record is erased below, while its plan, months and id are still needed to
    // find the purchase again.
    const std::optional<Json> old = self->_record;
    const std::int64_t oldId = old ? orderID(*old) : 0;
    self->_requote.reset();
    auto api = self->_options.api;

    // The order may be "not pending" because it was paid. That is checked before the record is
    // dropped, so the purchase ends as paid instead of being quoted again.
    if (code == "PAY_ORDER_NOT_PENDING" && oldId > 0) {
      auto fetching = _authorized<Json>(self, [api, oldId](std::string token) {
        return api->fetchOrder(std::move(token), oldId);
      });
      const Json order = co_await std::move(fetching);
      self->_check();
      if (orderID(order) == oldId && statusOf(order) == "paid") {
        co_await _finish(self, order);
        co_return;
      }
    }

    co_await _save(self, std::nullopt);
    auto fetchingPending = _authorized<Json>(
        self, [api](std::string token) { return api->fetchPendingOrder(std::move(token)); });
    const Json pending = co_await std::move(fetchingPending);
    self->_check();
    if (const std::int64_t pendingId = orderID(pending); pendingId > 0) {
      // Old fields are reused only for the same order: old id 7 and pending id 7 keep the quote,
      // pending id 9 starts empty.
      Json base = old && oldId == pendingId ? *old : Json::object();
      co_await _save(self, overlay(std::move(base), pending));
    }
    // The record now describes the order that stood in the way, if the server reported one; no new
    // quote is needed.
    if (code == "SHOP_PENDING_ORDER_EXISTS") co_return;

    std::string planId = old ? textOf(*old, "planId") : std::string();
    const std::int64_t months = old ? _toInt(fields::member(*old, "months")) : 0;
    if (planId.empty() && old) {
      auto listing = api->fetchPlans();
      const std::vector<PlanInfo> plans = co_await std::move(listing);
      self->_check();
      const std::string planCode = textOf(*old, "planCode");
      const std::string planName = textOf(*old, "planName");
      for (const auto& plan : plans) {
        // The empty test stops a plan without a code from matching a record without one.
        if ((!plan.code.empty() && plan.code == planCode) || plan.name == planName) {
          planId = plan.id;
          break;
        }
      }
    }
    if (planId.empty() || months < 1) co_return;

    // A plan id just found in the plan list is written back, since the comparison below and the
    // one in _pay read it from the record.
    if (self->_record && oldId > 0 && orderID(*self->_record) == oldId) {
      Json updated = *self->_record;
      updated["planId"] = planId;
      co_await _save(self, std::move(updated));
    }
    // The pending order is for another plan or duration, so a quote for the old purchase would not
    // fit it.
    if (self->_record && (textOf(*self->_record, "planId") != planId ||
                          _toInt(fields::member(*self->_record, "months")) != months)) {
      co_return;
    }
    auto quoting = _authorized<PlanCheckoutQuote>(self, [api, planId, months](std::string token) {
      return api->quotePlan(std::move(token), planId, months);
    });
    const PlanCheckoutQuote quote = co_await std::move(quoting);
    self->_check();
    // A quote for other terms than those asked for is not offered.
    if (quote.planId == planId && quote.months == months) self->_requote = quote;
  } catch (const std::exception& e) {
    qCInfo(lcPayment) << "payment recovery stopped:" << e.what();
  }
}

void PlanPaymentSession::dispose() {
  // Set first, so listeners called below see an inactive session. Running coroutines keep the
  // object alive and stop at their next _check.
  _disposed = true;
  _timer.reset();
  _notify();
  _listeners.clear();
}

}  // namespace halvyn
