/*
 * Builds the display strings for plans and orders from numbers, server texts and JSON records.
 * Amounts are first formatted as digits and then joined with a sign or code by shared currency
 * helpers. Benefit lines from the server are matched against known patterns and sent to the same
 * package label functions that planBenefits uses for plan fields, so both sources read alike. The
 * queued-plan texts choose their language in code instead of through the catalogue. Order records
 * are read by two tolerant helpers that answer with an empty text or 0 when a field cannot be
 * used.
 */
#include "components/texts/plan_shop_texts.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "l10n/translations.h"
#include "models/json_readers.h"

namespace halvyn {

namespace {

// The unsigned char parameter matters: std::toupper is undefined for negative values, which bytes
// of non-ASCII text can be where char is signed.
std::string upperCurrencyCode(std::string_view text) {
  std::string code = trimText(text);
  std::transform(code.begin(), code.end(), code.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return code;
}

// Works byte by byte, which is enough for the ASCII plan name that defaultPlanIndex looks for.
std::string lowerShopText(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string twoDecimalMoney(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// The sign of a currency that is written before the amount without a blank; empty for others.
std::string currencySign(const std::string& code) {
  if (code == "USD") return "$";
  if (code == "CNY" || code == "RMB" || code == "JPY") return "¥";
  if (code == "EUR") return "€";
  if (code == "GBP") return "£";
  return {};
}

// A known sign touches the amount ("$2.50"), another code is set off by a blank ("CHF 2.50"), and
// without a code the bare amount remains.
std::string withCurrencySign(const std::string& code, const std::string& amount) {
  const std::string sign = currencySign(code);
  if (!sign.empty()) return sign + amount;
  if (!code.empty()) return code + " " + amount;
  return amount;
}

// Digits too large for 64 bits fail the conversion and, like 0, give no count. The caller then
// goes on to its later patterns with the same line.
std::optional<std::int64_t> positiveBenefitCount(const QString& text) {
  bool ok = false;
  const qlonglong value = text.toLongLong(&ok);
  if (!ok || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

std::string formatPlanMoney(std::int64_t amountCents, std::string_view currency) {
  const std::string code = upperCurrencyCode(currency);
  const std::int64_t value = std::max<std::int64_t>(amountCents, 0);
  // Yen amounts are not divided by 100: 250 stays "¥250", where the same value in USD becomes
  // "$2.50".
  if (code == "JPY") return "¥" + std::to_string(value);
  return withCurrencySign(code, twoDecimalMoney(static_cast<double>(value) / 100.0));
}

std::string formatPlanPrice(double price, std::string_view currency) {
  const double rounded = std::round(price);
  // The tolerance absorbs floating-point noise, so 10.0004 counts as whole and prints "10", while
  // 9.99 is 0.01 away from 10 and keeps its decimals.
  const std::string amount = std::fabs(price - rounded) >= 0.001
                                 ? twoDecimalMoney(price)
                                 : std::to_string(static_cast<std::int64_t>(rounded));
  return withCurrencySign(upperCurrencyCode(currency), amount);
}

std::string formatPlanActivation(std::string_view text) {
  const std::string trimmed = trimText(text);
  QDateTime time = QDateTime::fromString(QString::fromStdString(trimmed), Qt::ISODateWithMs);
  // The caller's text comes back untrimmed here, although the trimmed copy was parsed.
  if (!time.isValid()) return std::string(text);
  return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")).toStdString();
}

std::string planBillingPeriodLabel(std::string_view language, std::int64_t days) {
  if (days <= 0) return "--";
  // Just these exact lengths have a named period; 31 days, for example, read as "/31 days".
  if (days == 30) return t(language, "/month");
  if (days == 90) return t(language, "/quarter");
  if (days == 365) return t(language, "/year");
  return t(language, "/{count} days", {{"count", days}});
}

std::string packageDurationLabel(std::string_view language, std::int64_t days) {
  // One has its own catalogue text because the singular is worded differently. The device and
  // share link labels below do the same.
  if (days == 1) return t(language, "Package duration one day");
  return t(language, "Package duration days", {{"count", days}});
}

std::string packageTrafficLabel(std::string_view language, std::string_view traffic) {
  return t(language, "Package traffic limit", {{"traffic", trimText(traffic)}});
}

std::string packageDeviceLimitLabel(std::string_view language, std::int64_t count) {
  if (count == 1) return t(language, "Package concurrent device one");
  return t(language, "Package concurrent devices", {{"count", count}});
}

std::string packageShareLinkLimitLabel(std::string_view language, std::int64_t count) {
  if (count == 1) return t(language, "Package share link one");
  return t(language, "Package share links", {{"count", count}});
}

// Tries the known forms from the most specific to the catalogue lookup at the end, and the first
// that matches decides. Numbers are pulled out of the line and put into a translated label, so "3
// devices" and "Concurrent devices: 3" give the same text.
std::string localizedPlanBenefit(std::string_view language, std::string_view text) {
  QString line = QString::fromStdString(trimText(text));
  // Runs of whitespace become one blank, so the fixed phrases and the catalogue lookup below are
  // not missed over spacing.
  line.replace(QRegularExpression(QStringLiteral("\\s+")), QStringLiteral(" "));
  const QString phrase = line.toLower();
  QString key = phrase;
  // Blanks, colons, underscores and hyphens are dropped for this one comparison, so "Unlimited
  // Traffic" and "unlimited-traffic" both become "unlimitedtraffic".
  key.remove(QRegularExpression(QStringLiteral("[\\s:_-]+")));
  static const QStringList kUnlimited = {"unlimitedtraffic", "unlimiteddata", "不限流量",
                                         "无限流量", "不限traffic"};
  if (kUnlimited.contains(key)) return t(language, "Unlimited traffic benefit");

  const auto options = QRegularExpression::CaseInsensitiveOption;
  // Static, so the pattern is compiled once and reused by later calls. "1.5 tb traffic" is
  // captured as "1.5" and "tb" and passed on as "1.5 TB".
  static const QRegularExpression kTraffic(
      QStringLiteral("^(\\d+(?:\\.\\d+)?)\\s*(mb|gb|tb)\\s+traffic$"), options);
  if (const auto m = kTraffic.match(line); m.hasMatch()) {
    return packageTrafficLabel(language,
                               (m.captured(1) + " " + m.captured(2).toUpper()).toStdString());
  }
  // The optional letter is the "d", so both "5 share links" and "5 shared links" match.
  static const QRegularExpression kLinks(QStringLiteral("^(\\d+)\\s+shared?\\s+links?$"), options);
  if (const auto m = kLinks.match(line); m.hasMatch()) {
    if (const auto n = positiveBenefitCount(m.captured(1))) {
      return packageShareLinkLimitLabel(language, *n);
    }
  }
  static const QRegularExpression kDevicesColon(
      QStringLiteral("^concurrent\\s+devices?\\s*:\\s*(\\d+)$"), options);
  static const QRegularExpression kDevices(
      QStringLiteral("^(\\d+)\\s+(?:concurrent\\s+)?devices?$"), options);
  // Both patterns hold the count in group 1, which lets one loop handle them.
  for (const QRegularExpression* pattern : {&kDevicesColon, &kDevices}) {
    if (const auto m = pattern->match(line); m.hasMatch()) {
      if (const auto n = positiveBenefitCount(m.captured(1))) {
        return packageDeviceLimitLabel(language, *n);
      }
    }
  }
  static const QRegularExpression kDays(QStringLiteral("^(?:duration\\s+)?(\\d+)\\s+days?$"),
                                        options);
  if (const auto m = kDays.match(line); m.hasMatch()) {
    if (const auto n = positiveBenefitCount(m.captured(1)))
      return packageDurationLabel(language, *n);
  }
  // These compare the lowered phrase, while the catalogue key keeps its capitals.
  if (phrase == "entry route access") return t(language, "Entry route access");
  if (phrase == "high-speed routes") return t(language, "High-speed routes");
  if (phrase == "flagship routes") return t(language, "Flagship routes");
  if (phrase == "team device pool") return t(language, "Team device pool");
  // The catalogue may carry the server's own wording; without an entry the line stays.
  return t(language, line.toStdString());
}

// The server's lines and the plan's fields are never mixed: one benefit that is not blank is
// enough to leave the fields out. The built lines keep the order traffic, duration, devices, share
// links, and a limit of 0 or less adds no line, so the result can be empty.
std::vector<std::string> planBenefits(std::string_view language, const PlanInfo& plan) {
  std::vector<std::string> lines;
  for (const std::string& benefit : plan.benefits) {
    if (!trimText(benefit).empty()) lines.push_back(localizedPlanBenefit(language, benefit));
  }
  if (!lines.empty()) return lines;
  if (plan.unlimitedTraffic) {
    lines.push_back(t(language, "Unlimited traffic benefit"));
  } else if (!trimText(plan.trafficLabel).empty()) {
    lines.push_back(packageTrafficLabel(language, plan.trafficLabel));
  }
  if (plan.durationDays > 0) lines.push_back(packageDurationLabel(language, plan.durationDays));
  if (plan.deviceLimit > 0) lines.push_back(packageDeviceLimitLabel(language, plan.deviceLimit));
  if (plan.subscriptionLinkLimit > 0) {
    lines.push_back(packageShareLinkLimitLabel(language, plan.subscriptionLinkLimit));
  }
  return lines;
}

std::string planTierName(std::string_view language, int index) {
  if (index == 0) return t(language, "Starter");
  if (index == 1) return t(language, "Plus");
  // Every index other than 0 and 1 ends here, including those past the third card.
  return t(language, "Flagship");
}

// Each rule scans the whole list before the next is tried, so a plan named "Pro" in any letter
// case wins over an earlier one with level 2. Failing both, the second card is taken, or the first
// if there is no second. An empty list also gives 0, so check the size before indexing with the
// result.
int defaultPlanIndex(const std::vector<PlanInfo>& plans) {
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (lowerShopText(trimText(plans[i].name)) == "pro") return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (plans[i].level == 2) return static_cast<int>(i);
  }
  return plans.size() > 1 ? 1 : 0;
}

std::string discountPillText(std::string_view language, std::int64_t basisPoints) {
  if (basisPoints <= 0) return t(language, "No discount");
  std::string percent;
  // 100 basis points are one percent: 500 gives "5" without decimals, 1250 gives "12.5". Finer
  // steps are rounded to one decimal.
  if (basisPoints % 100 == 0) {
    percent = std::to_string(basisPoints / 100);
  } else {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(basisPoints) / 100.0);
    percent = text;
  }
  // "% OFF" is the same in every language, as the price tags read.
  return percent + "% OFF";
}

// Spanish, Portuguese and English switch to the singular at 1; the Chinese and Indonesian wordings
// are the same for every count.
std::string queuedPlansPendingLabel(std::string_view language, int count) {
  const std::string n = std::to_string(count);
  const std::string code = normalizeAppLanguage(language);
  if (code == "zh") return "另有 " + n + " 个套餐待生效";
  if (code == "es") return n + " " + (count == 1 ? "plan más pendiente" : "planes más pendientes");
  if (code == "pt") return "Mais " + n + " " + (count == 1 ? "plano pendente" : "planos pendentes");
  if (code == "id") return n + " paket lain menunggu aktivasi";
  return n + " more " + (count == 1 ? "plan" : "plans") + " pending";
}

std::string queuedPlanContinuation(std::string_view language, const std::vector<std::string>& names,
                                   int index) {
  const std::string code = normalizeAppLanguage(language);
  // `index` may equal the size because the name read is the one before it. With two names, 1 and 2
  // name a predecessor, while 0 and 3 get the general wording.
  if (index <= 0 || index > static_cast<int>(names.size())) {
    if (code == "zh") return "将自动接续";
    if (code == "es") return "Se activa automáticamente después";
    if (code == "pt") return "Será ativado automaticamente a seguir";
    if (code == "id") return "Akan aktif otomatis berikutnya";
    return "Starts automatically next";
  }
  const std::string& previous = names[static_cast<std::size_t>(index - 1)];
  if (code == "zh") return "将在 " + previous + " 后自动接续";
  if (code == "es") return "Se activa automáticamente después de " + previous;
  if (code == "pt") return "Será ativado automaticamente depois de " + previous;
  if (code == "id") return "Akan aktif otomatis setelah " + previous;
  return "Starts automatically after " + previous;
}

std::string queuedPlanQueuedLabel(std::string_view language, std::string_view name) {
  const std::string code = normalizeAppLanguage(language);
  const char* word = code == "zh"   ? "已排队"
                     : code == "es" ? "está en espera"
                     : code == "pt" ? "está na fila"
                     : code == "id" ? "sudah dalam antrean"
                                    : "is queued";
  return std::string(name) + " " + word;
}

// Each label carries its own separator, a trailing blank or the full-width Chinese colon, so the
// order number can follow directly.
std::string queuedPlanSourceOrderLabel(std::string_view language) {
  const std::string code = normalizeAppLanguage(language);
  if (code == "zh") return "来自订单：";
  if (code == "es") return "Del pedido: ";
  if (code == "pt") return "Do pedido: ";
  if (code == "id") return "Dari pesanan: ";
  return "From order: ";
}

std::string maskedOrderNumber(std::string_view orderNumber) {
  const QString text = QString::fromStdString(trimText(orderNumber));
  // Seven characters stay visible, so 8 is the shortest length at which the stars replace
  // anything. Their number is fixed and does not show how long the order number is.
  if (text.size() < 8) return text.toStdString();
  return (text.left(3) + "***" + text.right(4)).toStdString();
}

namespace {

// A value that is not a string is written as JSON, so a number 42 gives "42". A missing field, a
// null and a record that is not an object all give an empty text.
std::string orderRecordText(const Json& record, const char* key) {
  if (!record.is_object()) return {};
  const auto found = record.find(key);
  if (found == record.end() || found->is_null()) return {};
  return found->is_string() ? found->get<std::string>() : found->dump();
}

std::int64_t orderRecordNumber(const Json& record, const char* key) {
  if (!record.is_object()) return 0;
  const auto found = record.find(key);
  if (found == record.end()) return 0;
  // Integers are read before the general number case because passing them through double would
  // lose digits above 2^53. Fractions are cut, so 12.9 gives 12, and a string such as " 1250 " is
  // trimmed and parsed.
  if (found->is_number_integer()) return found->get<std::int64_t>();
  if (found->is_number()) return static_cast<std::int64_t>(found->get<double>());
  std::int64_t value = 0;
  if (found->is_string() && parseIntegerText(trimText(found->get<std::string>()), &value)) {
    return value;
  }
  return 0;
}

}  // namespace

std::string pendingOrderPlanLine(std::string_view language, const Json& record) {
  std::string line = orderRecordText(record, "planName");
  const std::int64_t days = orderRecordNumber(record, "durationDays");
  // A missing or unreadable duration arrives as 0 and leaves the plan name alone.
  if (days >= 1) line += " · " + packageDurationLabel(language, days);
  return line;
}

// Writes the currency code itself and not its sign, so 1250 cents read "USD 12.50". A missing
// amount counts as 0 and gives "USD 0.00".
std::string pendingOrderAmountLine(const Json& record) {
  std::string currency = orderRecordText(record, "currency");
  if (currency.empty()) currency = "USD";
  return currency + " " +
         twoDecimalMoney(static_cast<double>(orderRecordNumber(record, "amountCents")) / 100.0);
}

std::optional<std::string> paymentExpiryLine(std::string_view language, const Json& record,
                                             std::int64_t nowMs) {
  if (!record.is_object()) return std::nullopt;
  const auto found = record.find("paymentExpiresAt");
  if (found == record.end() || !found->is_string()) return std::nullopt;
  const QDateTime expires = QDateTime::fromString(
      QString::fromStdString(trimText(found->get<std::string>())), Qt::ISODateWithMs);
  if (!expires.isValid()) return std::nullopt;
  // Whole seconds are left after the division, and a time already past is held at 0, so an expired
  // order shows "0:00" instead of a negative clock.
  const std::int64_t seconds =
      std::max<std::int64_t>(0, (expires.toMSecsSinceEpoch() - nowMs) / 1000);
  char clock[48];
  // 125,999 ms left are 125 seconds, shown as "2:05", and 3,700 seconds are "61:40" because there
  // is no hour part. The casts make the arguments match %lld on platforms where std::int64_t is
  // another type.
  std::snprintf(clock, sizeof clock, "%lld:%02lld", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  return t(language, "Expires") + ": " + clock;
}

}  // namespace halvyn
