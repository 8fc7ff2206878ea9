/*
 * Turns a user's plan data into the texts and flags for time left and traffic left. Time is read
 * first as an exact moment through remainingSeconds, and as whole days through remainingDays when
 * no time of day is given. Traffic goes through effectiveRemaining and availabilityRatio, where a
 * blocked subscription counts as nothing left. Missing data travels as an empty optional or zero
 * until a text shows it as dashes or a flag stays false. The current time comes in from the
 * caller, so the results depend on the arguments and the local time zone.
 */
#include "pages/overview/overview_plan_texts.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cmath>

#include "l10n/translations.h"
#include "models/json_readers.h"

namespace halvyn::overview_plan {

namespace {

constexpr std::int64_t kDay = 86'400;
// Three days in seconds, matching the three-day test packageExpiresSoon uses when only a day count
// is known.
constexpr std::int64_t kSoon = 259'200;
constexpr double kLowShare = 0.03;

QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A space after the ten-character date becomes the ISO "T", so "2030-01-02 03:04:05" parses too.
// Text without an offset is read as local time.
std::optional<QDateTime> parseMoment(const QString& text) {
  QString normalised = text.trimmed();
  if (normalised.size() > 10 && normalised[10] == ' ') normalised[10] = 'T';
  QDateTime moment = QDateTime::fromString(normalised, Qt::ISODateWithMs);
  if (!moment.isValid()) moment = QDateTime::fromString(normalised, Qt::ISODate);
  if (!moment.isValid()) return std::nullopt;
  return moment;
}

// A given count wins, floored at zero. Otherwise calendar dates are compared, not elapsed hours:
// late evening to early next morning is one day.
std::optional<std::int64_t> remainingDays(const UserInfo& user, std::int64_t nowMs) {
  if (user.remainingDays) return std::max<std::int64_t>(0, *user.remainingDays);
  const QString text = qs(user.expiredAt).trimmed();
  const auto moment = parseMoment(text);
  QDate date;
  if (moment) {
    date = moment->date();
  } else {
    date = QDate::fromString(text.left(10), Qt::ISODate);
  }
  if (!date.isValid()) return std::nullopt;
  const QDate today = QDateTime::fromMSecsSinceEpoch(nowMs).date();
  return std::max<std::int64_t>(0, today.daysTo(date));
}

bool blocked(const UserInfo& user) { return user.subscription.isBlocked(); }

// Without a numeric total, the remaining-traffic text is the only source. With one, use beyond the
// total gives zero, not a negative figure.
std::int64_t effectiveRemaining(const UserInfo& user) {
  if (blocked(user)) return 0;
  if (user.totalTrafficBytes < 1) return parseTrafficBytes(user.remainingTraffic);
  return std::max<std::int64_t>(0, user.totalTrafficBytes - user.usedTrafficBytes);
}

// The first plan matching by id, code or name wins, ignoring case. The emptiness checks keep a
// blank user field from matching a blank plan field. Zero means no usable total.
std::int64_t matchingPlanBytes(const UserInfo& user, const std::vector<PlanInfo>& plans) {
  const QString id = qs(user.planId).trimmed().toLower();
  const QString name = qs(user.planName).trimmed().toLower();
  for (const auto& plan : plans) {
    const bool byId =
        !id.isEmpty() && (id == qs(plan.id).toLower() || id == qs(plan.code).toLower());
    const bool byName = !name.isEmpty() && name == qs(plan.name).toLower();
    if (byId || byName) return parseTrafficBytes(plan.trafficLabel);
  }
  return 0;
}

std::optional<double> availabilityRatio(const UserInfo& user, const std::vector<PlanInfo>& plans) {
  if (blocked(user)) return 0.0;
  std::int64_t total = user.totalTrafficBytes;
  std::int64_t remaining = effectiveRemaining(user);
  if (total < 1) {
    total = matchingPlanBytes(user, plans);
    // The total now comes from the plan's label, so the remainder is recomputed from it: 100 GB
    // with 25 GB used gives a ratio of 0.75.
    if (total > 0) remaining = std::max<std::int64_t>(0, total - user.usedTrafficBytes);
  }
  if (total <= 0) return std::nullopt;
  return std::clamp(static_cast<double>(remaining) / static_cast<double>(total), 0.0, 1.0);
}

}  // namespace

bool hasPlan(const UserInfo* user) { return user && !qs(user->planName).trimmed().isEmpty(); }

// Negative once the moment has passed. A bare date is skipped, since it would parse as midnight
// and give a false precision; callers then count days instead.
std::optional<std::int64_t> remainingSeconds(const UserInfo& user, std::int64_t nowMs) {
  static const QRegularExpression timeOfDay(QStringLiteral("[T\\s]\\d{2}:\\d{2}"));
  for (const std::string& candidate : {user.subscription.endAt, user.expiredAt}) {
    const QString text = qs(candidate).trimmed();
    if (!timeOfDay.match(text).hasMatch()) continue;
    if (const auto moment = parseMoment(text)) {
      return (moment->toMSecsSinceEpoch() - nowMs) / 1000;
    }
  }
  return std::nullopt;
}

std::string packageExpiryValue(std::string_view language, const UserInfo* user,
                               std::int64_t nowMs) {
  if (!hasPlan(user)) return "--";
  const auto seconds = remainingSeconds(*user, nowMs);
  if (seconds && *seconds > 0 && *seconds < kDay) {
    // Whole hours, rounded down but at least one: 7,500 seconds shows 2 hours, 1,200 seconds shows
    // 1.
    const std::int64_t hours = std::max<std::int64_t>(1, *seconds / 3600);
    return t(language, hours == 1 ? "{count} hour" : "{count} hours", {{"count", hours}});
  }
  std::optional<std::int64_t> days;
  if (seconds) {
    days = std::max<std::int64_t>(0, *seconds / kDay);
  } else {
    days = remainingDays(*user, nowMs);
  }
  if (!days) return "--";
  return t(language, "{days} days", {{"days", *days}});
}

bool packageExpiresSoon(const UserInfo* user, std::int64_t nowMs) {
  if (!hasPlan(user)) return false;
  // An expired plan also counts as soon, while exactly three days left does not.
  if (const auto seconds = remainingSeconds(*user, nowMs)) return *seconds < kSoon;
  const auto days = remainingDays(*user, nowMs);
  return days && *days < 3;
}

// An unknown ratio is not low, but a blocked subscription is, as its ratio is 0.
bool packageTrafficIsLow(const UserInfo* user, const std::vector<PlanInfo>& plans) {
  if (!hasPlan(user)) return false;
  const auto ratio = availabilityRatio(*user, plans);
  return ratio && *ratio < kLowShare;
}

bool hasUnlimitedPackageTraffic(const UserInfo* user) {
  return user && user->hasUnlimitedTraffic();
}

std::string remainingTrafficSummary(std::string_view language, const UserInfo& user) {
  if (blocked(user)) return "0 B";
  if (user.hasUnlimitedTraffic()) return t(language, "Unlimited traffic");
  const std::int64_t remaining = effectiveRemaining(user);
  // Dashes only when there is no total either; a known total that is used up still shows its zero.
  if (remaining <= 0 && user.totalTrafficBytes <= 0) return "--";
  const std::string server = qs(user.remainingTraffic).trimmed().toStdString();
  // The supplied wording is kept only while it agrees with the computed bytes: "1.50 GB" stays if
  // 1,610,612,736 bytes remain.
  if (!server.empty() && parseTrafficBytes(server) == remaining) return server;
  return _formatBytes(remaining);
}

std::string trafficAvailabilityLabel(std::string_view language, const UserInfo& user,
                                     const std::vector<PlanInfo>& plans) {
  if (user.hasUnlimitedTraffic()) return t(language, "Unlimited traffic benefit");
  const auto ratio = availabilityRatio(user, plans);
  if (!ratio) return t(language, "No usage data");
  const auto percent = std::clamp<std::int64_t>(std::llround(*ratio * 100), 0, 100);
  return t(language, "Traffic available percent", {{"percent", percent}});
}

// Expects a number, white space, then a unit in steps of 1024: "1,024 MB" gives 1,073,741,824. A
// missing or unknown unit means bytes, and an unreadable number gives 0.
std::int64_t parseTrafficBytes(std::string_view text) {
  const QStringList parts =
      qs(text).trimmed().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
  if (parts.isEmpty()) return 0;
  bool ok = false;
  double number = QString(parts[0]).remove(',').toDouble(&ok);
  if (!ok || !std::isfinite(number)) number = 0;
  const QString unit = parts.size() > 1 ? parts[1].trimmed().toUpper() : QStringLiteral("B");
  double scale = 1;
  if (unit == "TB") scale = 1099511627776.0;
  if (unit == "GB") scale = 1073741824.0;
  if (unit == "MB") scale = 1048576.0;
  if (unit == "KB") scale = 1024.0;
  return std::llround(number * scale);
}

std::string subscriptionNoNodesMessage(std::string_view language,
                                       const SubscriptionAccessState& access) {
  if (!access.hasQueuedPlan()) return t(language, "Purchase a plan to restore nodes");
  return t(language, "View queued plans");
}

std::string formatDateTime(std::string_view text) {
  const auto moment = parseMoment(qs(text));
  if (!moment) return std::string(text);
  return moment->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")).toStdString();
}

}  // namespace halvyn::overview_plan
