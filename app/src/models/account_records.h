#pragma once

#include <cstdint>
#include <string>

#include "models/json.h"

namespace halvyn {

// The account's wallet; the balance is in currency units.
struct WalletInfo {
  double balance = 0;
  std::string currency;
  bool currencyReviewRequired = false;

  bool operator==(const WalletInfo&) const = default;
};

// The answer of the registration e-mail check.
struct RegistrationEmailStatus {
  bool valid = false;
  bool available = false;

  bool operator==(const RegistrationEmailStatus&) const = default;
};

// The answer of the routing-rule revision probe.
struct RoutingRevisionInfo {
  std::int64_t revision = 0;
  bool changed = false;

  // Lenient: anything but an object gives revision 0, not changed.
  static RoutingRevisionInfo fromJson(const Json& value);

  bool operator==(const RoutingRevisionInfo&) const = default;
};

}  // namespace halvyn
