/*
 * Chooses between the Chinese and English texts of a payment method by language code, by one rule
 * for names and descriptions.
 */
#include "models/order_info.h"

#include "models/json_readers.h"
#include "models/record_fields.h"

namespace halvyn {

namespace {

const std::string& pickLocalized(const std::string& languageCode, const std::string& zh,
                                 const std::string& en) {
  // A prefix test, so "zh", "ZH-Hant" and "zh_CN" all match. When both texts are blank, the other
  // language's is returned untrimmed.
  const bool chinese = fields::lowerCased(languageCode).rfind("zh", 0) == 0;
  if (chinese) return trimText(zh).empty() ? en : zh;
  return trimText(en).empty() ? zh : en;
}

}  // namespace

std::string PaymentMethodInfo::localizedName(const std::string& languageCode) const {
  return pickLocalized(languageCode, nameZh, nameEn);
}

std::string PaymentMethodInfo::localizedDescription(const std::string& languageCode) const {
  return pickLocalized(languageCode, descriptionZh, descriptionEn);
}

}  // namespace halvyn
