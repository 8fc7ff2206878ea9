/*
 * Works out how much time and traffic a user's plan has left and words it for display. For time,
 * an exact end with a time of day is tried first, and a count of whole days is the fallback. For
 * traffic, the numeric total and used amounts come first; without a total, text such as "1.5 GB"
 * is parsed instead, from the user record or from the matching plan in a list. No plan state is
 * kept between calls: the present moment is a parameter, so one value should serve all the texts
 * of a view.
 */
#include "components/texts/plan_texts.h"

#include <QDate>
#include <QDateTime>
#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "components/texts/date_texts.h"
#include "l10n/translations.h"
#include "models/iso_date_time.h"
#include "models/json_readers.h"

namespace halvyn {

namespace {

constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kDayMs = 86'400'000;
// Three days (3 × 86,400,000 ms), the same limit as the day count fallback in packageExpiresSoon;
// change both together.
constexpr std::int64_t kSoonMs = 259'200'000;

// The null check comes first, so a caller that returns when this is false may dereference the
// pointer afterwards.
bool hasPlan(const UserInfo* user) { return user && !trimmedText(user->planName).empty(); }

// Goes through QString because lowering UTF-8 byte by byte would miss letters outside ASCII.
std::string lower(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
      .toLower()
      .toStdString();
}

// A date-time candidate counts only with a time of day.
bool hasTimeOfDay(const std::string& text) {
  // Built once and reused. "2025-01-10T08:30" and "2025-01-10 08:30" match, "2025-01-10" does not.
  static const QRegularExpression pattern(QStringLiteral("[T\\s]\\d{2}:\\d{2}"));
  return pattern.match(QString::fromStdString(text)).hasMatch();
}

// A decimal number as the backend writes traffic amounts; hex, infinities and NaN are not.
std::optional<double> parseDecimal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // Filters before strtod, which by itself would accept "0x10", "inf" and leading spaces.
  for (char c : text) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
          c == 'e' || c == 'E')) {
      return std::nullopt;
    }
  }
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The whole text must be used up, so "1.2.3" gives none. So does an overflow such as "1e999",
  // which strtod turns into infinity.
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Saturates before converting, since llround has no defined result outside 64 bits. The limits sit
// just under the largest 64-bit integer, about 9.22e18; NaN and infinities give 0.
std::int64_t roundHalfAway(double value) {
  if (!std::isfinite(value)) return 0;
  if (value >= 9.2e18) return INT64_MAX;
  if (value <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(std::llround(value));
}

// Rounds to a whole percent, so 0.296 gives "30" and 0.996 already gives "100".
std::string percentText(double ratio) {
  const double percent = std::clamp(std::round(ratio * 100), 0.0, 100.0);
  return std::to_string(static_cast<int>(percent));
}

}  // namespace

// The result is negative once the end has passed; callers decide what that means.
std::optional<std::int64_t> packageRemainingDuration(const UserInfo& user, std::int64_t nowMs) {
  if (!hasPlan(&user)) return std::nullopt;
  // The subscription's own end wins over the account's expiry. A candidate without a time of day,
  // or one that does not parse, passes the turn to the next.
  for (const std::string& raw : {user.subscription.endAt, user.expiredAt}) {
    const std::string candidate = trimmedText(raw);
    if (!hasTimeOfDay(candidate)) continue;
    if (const auto moment = parseMomentMs(candidate)) return *moment - nowMs;
  }
  return std::nullopt;
}

std::optional<std::int64_t> packageRemainingDays(const UserInfo& user, std::int64_t nowMs) {
  if (!hasPlan(&user)) return std::nullopt;
  // A day count in the user record overrides the expiry date; a negative one becomes 0.
  if (user.remainingDays) return std::max<std::int64_t>(0, *user.remainingDays);
  const auto parsed = parseIsoDateTime(trimmedText(user.expiredAt));
  if (!parsed) return std::nullopt;
  // Calendar dates as written, both taken as local midnights.
  const QDate expiry(parsed->year, parsed->month, parsed->day);
  const QDate today = QDateTime::fromMSecsSinceEpoch(nowMs, Qt::LocalTime).date();
  if (!expiry.isValid()) return std::nullopt;
  const std::int64_t difference =
      QDateTime(expiry, QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch() -
      QDateTime(today, QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch();
  return std::max<std::int64_t>(0, difference / kDayMs);
}

std::optional<std::int64_t> packageDisplayRemainingDays(const UserInfo& user, std::int64_t nowMs) {
  if (const auto duration = packageRemainingDuration(user, nowMs)) {
    // Rounded down to whole days: 47 hours left give 1, and a past moment gives 0.
    return std::max<std::int64_t>(0, *duration / kDayMs);
  }
  return packageRemainingDays(user, nowMs);
}

std::optional<std::int64_t> packageRemainingHours(const UserInfo& user, std::int64_t nowMs) {
  const auto duration = packageRemainingDuration(user, nowMs);
  // Only the last day is told in hours. A longer, ended or unknown duration gives none, which
  // sends the texts on to the day count.
  if (!duration || *duration <= 0 || *duration >= kDayMs) return std::nullopt;
  // Under one hour the division gives 0, so 30 minutes left are told as 1 hour.
  return std::max<std::int64_t>(1, *duration / kHourMs);
}

std::string _packageHourLabel(std::string_view language, std::int64_t count) {
  return t(language, count == 1 ? "{count} hour" : "{count} hours", {{"count", count}});
}

std::string packageExpiryValue(std::string_view language, const UserInfo* user,
                               std::int64_t nowMs) {
  if (!hasPlan(user)) return "--";
  if (const auto hours = packageRemainingHours(*user, nowMs)) {
    return _packageHourLabel(language, *hours);
  }
  // A plan whose exact end has passed also arrives here, with 0 days.
  if (const auto days = packageDisplayRemainingDays(*user, nowMs)) {
    return t(language, "{days} days", {{"days", *days}});
  }
  return "--";
}

std::string packageExpirySummary(std::string_view language, const UserInfo* user,
                                 std::int64_t nowMs) {
  if (!hasPlan(user)) return "--";
  if (const auto hours = packageRemainingHours(*user, nowMs)) {
    return t(language, "Expires in {time}", {{"time", _packageHourLabel(language, *hours)}});
  }
  if (const auto days = packageDisplayRemainingDays(*user, nowMs)) {
    return t(language, "Expires in {days} days", {{"days", std::to_string(*days)}});
  }
  return "--";
}

bool packageHasExpired(const UserInfo* user, std::int64_t nowMs) {
  if (!hasPlan(user)) return false;
  // The access kind settles it even when the dates still lie ahead.
  if (user->subscription.kind == SubscriptionAccessKind::expired) return true;
  if (const auto duration = packageRemainingDuration(*user, nowMs)) return *duration <= 0;
  // Reached only without an exact moment. A plan with neither a day count nor a readable date is
  // not taken as expired.
  const auto days = packageRemainingDays(*user, nowMs);
  return days && *days == 0;
}

bool packageExpiresSoon(const UserInfo* user, std::int64_t nowMs) {
  if (!hasPlan(user)) return false;
  // An end already passed counts as soon too, as a negative duration is below the limit;
  // packageHasExpired tells the two apart.
  if (const auto duration = packageRemainingDuration(*user, nowMs)) return *duration < kSoonMs;
  const auto days = packageRemainingDays(*user, nowMs);
  return days && *days < 3;
}

// Reads the first word as the amount and the second as the unit, in steps of 1024: "1,024 MB"
// gives 1024 × 1,048,576 = 1,073,741,824. Text that is blank or has no readable amount gives 0.
std::int64_t _parseTrafficBytes(std::string_view text) {
  // Called on every overview refresh: split on whitespace without building a pattern each time.
  const QStringList pieces = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
                                 .simplified()
                                 .split(u' ', Qt::SkipEmptyParts);
  if (pieces.isEmpty()) return 0;
  QString number = pieces[0];
  number.remove(',');
  const double value = parseDecimal(number.toStdString()).value_or(0);
  const QString unit = pieces.size() > 1 ? pieces[1].trimmed().toUpper() : QStringLiteral("B");
  // A missing or unlisted unit keeps the scale of 1, so the amount counts as bytes.
  double scale = 1;
  if (unit == u"TB") {
    scale = 1099511627776.0;
  } else if (unit == u"GB") {
    scale = 1073741824.0;
  } else if (unit == u"MB") {
    scale = 1048576.0;
  } else if (unit == u"KB") {
    scale = 1024.0;
  }
  return roundHalfAway(value * scale);
}

bool _hasUnlimitedPackageTraffic(const UserInfo* user) {
  return user && user->hasUnlimitedTraffic();
}

// Blocked access comes first and hides whatever quota is left. With a total, use beyond it gives
// 0, not a negative amount; without one, the remaining text is the only source.
std::int64_t effectiveRemainingTrafficBytes(const UserInfo& user) {
  if (user.subscription.isBlocked()) return 0;
  if (user.totalTrafficBytes < 1) return _parseTrafficBytes(user.remainingTraffic);
  return std::max<std::int64_t>(0, user.totalTrafficBytes - user.usedTrafficBytes);
}

// The first plan in list order that matches by id, code or name wins, letter case ignored. Its
// traffic label stands in for the missing total.
std::int64_t _matchingPlanTrafficBytes(const UserInfo& user, const std::vector<PlanInfo>& plans) {
  if (plans.empty()) return 0;
  const std::string planId = lower(trimmedText(user.planId));
  const std::string planName = lower(trimmedText(user.planName));
  for (const PlanInfo& plan : plans) {
    // The blank checks keep a user without an id or name from matching a plan whose own field is
    // empty.
    const bool byId = !planId.empty() && (planId == lower(plan.id) || planId == lower(plan.code));
    const bool byName = !planName.empty() && planName == lower(plan.name);
    if (byId || byName) return _parseTrafficBytes(plan.trafficLabel);
  }
  return 0;
}

std::optional<double> trafficAvailabilityRatio(const UserInfo& user,
                                               const std::vector<PlanInfo>& plans) {
  if (user.subscription.isBlocked()) return 0.0;
  std::int64_t total = user.totalTrafficBytes;
  std::int64_t remaining = effectiveRemainingTrafficBytes(user);
  // With the total taken from the plan list, the remainder is worked out again from the used
  // bytes, so that both sides of the ratio share one base.
  if (user.totalTrafficBytes < 1) {
    total = _matchingPlanTrafficBytes(user, plans);
    if (total > 0) remaining = std::max<std::int64_t>(0, total - user.usedTrafficBytes);
  }
  // None means unknown, which differs from the 0.0 of blocked access: the label says there is no
  // data, and the low check stays false.
  if (total <= 0) return std::nullopt;
  return std::clamp(static_cast<double>(remaining) / static_cast<double>(total), 0.0, 1.0);
}

std::string trafficAvailabilityLabel(std::string_view language, const UserInfo& user,
                                     const std::vector<PlanInfo>& plans) {
  if (user.hasUnlimitedTraffic()) return packageUnlimitedTrafficBenefitLabel(language);
  const auto ratio = trafficAvailabilityRatio(user, plans);
  if (!ratio) return t(language, "No usage data");
  return t(language, "Traffic available percent", {{"percent", percentText(*ratio)}});
}

bool packageTrafficIsLow(const UserInfo* user, const std::vector<PlanInfo>& plans) {
  if (!hasPlan(user)) return false;
  const auto ratio = trafficAvailabilityRatio(*user, plans);
  // 300 MB left of 10 GB is about 0.029 and counts as low; an unknown ratio does not.
  return ratio && *ratio < 0.03;
}

std::string remainingTrafficSummary(std::string_view language, const UserInfo& user) {
  if (user.subscription.isBlocked()) return "0 B";
  if (user.hasUnlimitedTraffic()) return t(language, "Unlimited traffic");
  const std::int64_t remaining = effectiveRemainingTrafficBytes(user);
  // A known total with nothing left still shows an amount; "--" is kept for a remainder that
  // cannot be told.
  if (remaining > 0 || user.totalTrafficBytes > 0) return _displayRemainingTraffic(user, remaining);
  return "--";
}

// Keeps the server's own wording when it parses to the same byte count, and formats the bytes only
// when the two differ.
std::string _displayRemainingTraffic(const UserInfo& user, std::int64_t bytes) {
  const std::string server = trimmedText(user.remainingTraffic);
  if (!server.empty() && _parseTrafficBytes(server) == bytes) return server;
  return _formatBytes(bytes);
}

double usageRatio(const UserInfo* user) {
  if (_hasUnlimitedPackageTraffic(user)) return 1;
  if (!user || user->totalTrafficBytes <= 0) return 0;
  // Blocked access has nothing left to use, as the remaining amount beside the bar says.
  if (user->subscription.isBlocked()) return 0;
  // With 3 GB used of 4 GB the result is 0.25.
  const std::int64_t left =
      std::max<std::int64_t>(0, user->totalTrafficBytes - user->usedTrafficBytes);
  return std::clamp(static_cast<double>(left) / static_cast<double>(user->totalTrafficBytes), 0.0,
                    1.0);
}

std::string usageSummary(std::string_view language, const UserInfo& user) {
  if (user.hasUnlimitedTraffic()) return packageUnlimitedTrafficBenefitLabel(language);
  if (user.totalTrafficBytes < 1) return t(language, "No usage data");
  return t(language, "Used {used} / {total}",
           {{"used", _formatBytes(user.usedTrafficBytes)},
            {"total", _formatBytes(user.totalTrafficBytes)}});
}

// Uses only the user's own total, so it can show "--" where trafficAvailabilityLabel finds a total
// in the plan list.
std::string availableTrafficSummary(std::string_view language, const UserInfo& user) {
  if (user.hasUnlimitedTraffic()) return t(language, "Unlimited traffic");
  if (user.totalTrafficBytes > 0) {
    return t(language, "Traffic available percent", {{"percent", percentText(usageRatio(&user))}});
  }
  return "--";
}

std::string packageUnlimitedTrafficLabel(std::string_view language) {
  return t(language, "Unlimited traffic");
}

std::string packageUnlimitedTrafficBenefitLabel(std::string_view language) {
  return t(language, "Unlimited traffic benefit");
}

}  // namespace halvyn
