#pragma once

#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/plan_dialog_models.h"

namespace halvyn {

// The checkout's state without its widgets: the durations offered, the chosen one, the quote of
// the payment step and the chosen payment method. The dialog renders it on every change.
class PlanCheckoutFlow {
 public:
  explicit PlanCheckoutFlow(PlanCheckoutRequest request);

  const PlanCheckoutRequest& request() const { return _request; }
  const std::vector<PlanPurchaseOption>& options() const { return _options; }
  const PlanPurchaseOption& selected() const { return _selected; }
  const std::optional<PlanCheckoutQuote>& quote() const { return _quote; }
  bool paymentStep() const { return _paymentStep; }
  bool busy() const { return _busy; }
  const std::string& error() const { return _error; }
  const std::string& paymentMethodCode() const { return _paymentMethodCode; }
  bool closed() const { return _closed; }

  // Step 1: another duration drops the quote and the error (ignored while quoting).
  void select(std::size_t index);
  // Asks the quote for the chosen duration and goes to step 2 when it matches the selection.
  static QCoro::Task<void> continueToPayment(std::shared_ptr<PlanCheckoutFlow> flow);
  // Step 2: back to the durations; the quote is dropped.
  void back();
  void selectPaymentMethod(std::string code);
  // "Confirm and pay" is offered: not quoting, and nothing is due online, no list is held, or a
  // method is chosen.
  bool canConfirm() const;
  // The quote to close with: "wallet" when nothing is due online, else the chosen method, or
  // "auto" without one.
  PlanCheckoutQuote confirmedQuote() const;
  // The dialog went away: answers that arrive later change nothing.
  void close() { _closed = true; }

  std::function<void()> onChanged;

 private:
  void _changed() {
    if (onChanged && !_closed) onChanged();
  }

  PlanCheckoutRequest _request;
  std::vector<PlanPurchaseOption> _options;
  PlanPurchaseOption _selected;
  std::optional<PlanCheckoutQuote> _quote;
  bool _paymentStep = false;
  bool _busy = false;
  std::string _error;
  std::string _paymentMethodCode;
  bool _closed = false;
};

}  // namespace halvyn
