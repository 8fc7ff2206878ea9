#pragma once

// What the shell hands the window for the plan purchase's dialogs. No widgets here: the shell
// and its tests use them without a window.

#include <QCoro/QCoroTask>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/order_info.h"
#include "models/plan_info.h"

namespace halvyn {

// The checkout of one plan: the months are chosen, a quote is asked through `requestQuote`, and
// the accepted quote comes back stamped with the payment method.
struct PlanCheckoutRequest {
  std::string languageCode = "en";
  PlanInfo plan;
  std::function<QCoro::Task<PlanCheckoutQuote>(PlanInfo, std::int64_t months)> requestQuote;
  // None while the shell holds no list (the user may then confirm with the method "auto").
  std::optional<std::vector<PaymentMethodInfo>> paymentMethods;
  // A quote to open on the payment step with (the backend replaced a stale one).
  std::optional<PlanCheckoutQuote> initialQuote;
};

}  // namespace halvyn
