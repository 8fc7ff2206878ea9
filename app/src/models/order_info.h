#pragma once

#include <cstdint>
#include <string>

namespace halvyn {

// A created order.
struct OrderInfo {
  std::int64_t orderId = 0;  // greater than 0
  std::string orderNo;       // never empty

  bool operator==(const OrderInfo&) const = default;
};

// The answer to a pay request.
struct OrderPaymentInfo {
  static constexpr const char* kRedirectUrl = "redirect_url";

  std::string status;       // never empty
  std::string paymentType;  // "redirect_url": paymentUrl must be opened
  std::string paymentUrl;   // never empty for a redirect

  bool isRedirect() const { return paymentType == kRedirectUrl; }

  bool operator==(const OrderPaymentInfo&) const = default;
};

struct PaymentMethodInfo {
  std::string code;  // trimmed, lower case, never empty
  std::string nameZh;
  std::string nameEn;
  std::string descriptionZh;
  std::string descriptionEn;
  bool isDefault = false;

  // The Chinese text for a language code beginning with "zh" (any case), else the English one;
  // each falls back to the other when blank. Returned as stored.
  std::string localizedName(const std::string& languageCode) const;
  std::string localizedDescription(const std::string& languageCode) const;

  bool operator==(const PaymentMethodInfo&) const = default;
};

}  // namespace halvyn
