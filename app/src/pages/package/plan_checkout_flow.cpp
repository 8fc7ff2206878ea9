/*
 * Drives a two-step purchase: a duration is chosen, a quote is fetched for it, then a payment
 * method completes the quote. Operations edit the held state and then call _changed(), which
 * notifies the dialog unless the flow is closed. The busy flag, set while a quote is being
 * fetched, blocks another duration, a second request, going back and confirming. confirmedQuote()
 * reads the held quote unchecked, so canConfirm() has to be true first.
 */
#include "pages/package/plan_checkout_flow.h"

#include <stdexcept>

#include "l10n/runtime_error_text.h"
#include "l10n/translations.h"

namespace halvyn {

PlanCheckoutFlow::PlanCheckoutFlow(PlanCheckoutRequest request) : _request(std::move(request)) {
  for (const PlanPurchaseOption& option : _request.plan.purchaseOptions) {
    if (option.months > 0) _options.push_back(option);
  }
  // front() below needs at least one entry, so a plan without a positive duration falls back to
  // the built-in ones.
  if (_options.empty()) _options = PlanPurchaseOption::builtInDefaults();
  _selected = _options.front();
  for (const PlanPurchaseOption& option : _options) {
    if (option.isDefault) {
      _selected = option;
      break;
    }
  }
  const auto& methods = _request.paymentMethods;
  if (methods && !methods->empty()) {
    _paymentMethodCode = methods->front().code;
    for (const PaymentMethodInfo& method : *methods) {
      if (method.isDefault) {
        _paymentMethodCode = method.code;
        break;
      }
    }
  }
  const auto& initial = _request.initialQuote;
  // A quote is resumed at the payment step only if its plan matches and its months are still
  // offered; otherwise it is ignored and the checkout starts with the durations.
  if (initial && initial->planId == _request.plan.id) {
    for (const PlanPurchaseOption& option : _options) {
      if (option.months != initial->months) continue;
      _selected = option;
      _quote = initial;
      _paymentStep = true;
      if (!initial->paymentMethodCode.empty() && methods) {
        for (const PaymentMethodInfo& method : *methods) {
          if (method.code == initial->paymentMethodCode) {
            _paymentMethodCode = method.code;
            break;
          }
        }
      }
      break;
    }
  }
}

void PlanCheckoutFlow::select(std::size_t index) {
  if (_busy || index >= _options.size()) return;
  _selected = _options[index];
  _quote.reset();
  _error.clear();
  _changed();
}

// The coroutine holds its own shared pointer, so the flow outlives the wait even if the dialog
// drops its copy meanwhile.
QCoro::Task<void> PlanCheckoutFlow::continueToPayment(std::shared_ptr<PlanCheckoutFlow> flow) {
  if (flow->_busy || flow->_closed || !flow->_request.requestQuote) co_return;
  flow->_busy = true;
  flow->_error.clear();
  flow->_changed();
  const std::int64_t months = flow->_selected.months;
  std::exception_ptr failure;
  std::optional<PlanCheckoutQuote> answer;
  try {
    auto quoting = flow->_request.requestQuote(flow->_request.plan, months);
    answer = co_await std::move(quoting);
    // A mismatched answer is thrown here so that it ends in the same error text as a failed
    // request.
    if (!flow->_closed &&
        (answer->planId != flow->_request.plan.id || answer->months != flow->_selected.months)) {
      throw std::runtime_error("The checkout quote no longer matches this selection");
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (flow->_closed) co_return;
  if (failure) {
    flow->_error = t(flow->_request.languageCode, "Checkout details failed: {error}",
                     {{"error", formatRuntimeError(failure)}});
  } else {
    flow->_quote = answer;
    flow->_paymentStep = true;
  }
  flow->_busy = false;
  flow->_changed();
}

void PlanCheckoutFlow::back() {
  if (_busy) return;
  _paymentStep = false;
  _quote.reset();
  _error.clear();
  _changed();
}

void PlanCheckoutFlow::selectPaymentMethod(std::string code) {
  _paymentMethodCode = std::move(code);
  _changed();
}

bool PlanCheckoutFlow::canConfirm() const {
  if (_busy || !_quote) return false;
  return _quote->externalAmountCents < 1 || !_request.paymentMethods || !_paymentMethodCode.empty();
}

PlanCheckoutQuote PlanCheckoutFlow::confirmedQuote() const {
  const PlanCheckoutQuote& quote = *_quote;
  if (quote.externalAmountCents < 1) return quote.withPaymentMethodCode("wallet");
  return quote.withPaymentMethodCode(_paymentMethodCode.empty() ? "auto" : _paymentMethodCode);
}

}  // namespace halvyn
