/*
 * Holds the state of a form that edits a share link's name, end and traffic limit within what the
 * user's plan still allows. The constructor works out the plan's ceilings, lowers the link's
 * values to them and remembers the texts it first shows. Slider moves, typing and unit changes
 * then keep a text and an amount side by side for time and for traffic. save() reads the texts
 * again, checks them against the ceilings found at construction, and returns either an update or
 * none. A limit whose text and unit are still the first ones gets special treatment there, so that
 * saving another field does not move it.
 */
#include "components/texts/share_link_editor.h"

#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "components/texts/plan_texts.h"
#include "components/texts/subscription_texts.h"
#include "l10n/translations.h"
#include "models/iso_date_time.h"
#include "models/json_readers.h"

namespace halvyn {

namespace {

constexpr std::int64_t kEditorGiB = 1073741824;
constexpr std::int64_t kEditorMiB = 1048576;
// 365 days of 1440 minutes: the time ceiling when there is no user or no readable expiry.
constexpr std::int64_t kEditorYearMinutes = 525600;
// The largest amount the editor works with: every whole number up to it is exact in a double,
// and far past it the conversion to 64 bits would be undefined. Typed amounts are bounded to it
// before they are converted.
constexpr std::int64_t kEditorNumberCeiling = std::int64_t{1} << 53;

// `value` rounded and held within low .. high, bounded before the conversion.
std::int64_t roundedWithin(double value, std::int64_t low, std::int64_t high) {
  // clamp would pass NaN through, and converting NaN to an integer is undefined; infinities are
  // caught by the clamp below.
  if (std::isnan(value)) return low;
  return static_cast<std::int64_t>(
      std::clamp(std::round(value), static_cast<double>(low), static_cast<double>(high)));
}

// Reads with a decimal point whatever the system's language, so "1.5" is a number and "1,5" is
// not. Negative numbers pass; save() turns them away with its own message.
std::optional<double> editorNumber(const std::string& text) {
  bool ok = false;
  const double value = QString::fromStdString(text).trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string editorTrimmed(const std::string& text) {
  return QString::fromStdString(text).trimmed().toStdString();
}

std::string editorJoined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    // Skipping empty parts keeps a separator from standing at an end or twice in a row.
    if (part.empty()) continue;
    if (!out.empty()) out += " · ";
    out += part;
  }
  return out;
}

}  // namespace

std::optional<QDateTime> _shareEditorParseDateTime(std::string_view text) {
  std::string value =
      QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().toStdString();
  if (value.empty()) return std::nullopt;
  // Turns "2025-01-10 08:30" into the "T" form before parsing, which also lets the editor's own
  // date format be read back.
  if (const auto space = value.find(' '); space != std::string::npos) value[space] = 'T';
  const auto parsed = parseIsoDateTime(value);
  if (!parsed) return std::nullopt;
  const QDate date(parsed->year, parsed->month, parsed->day);
  const QTime time(parsed->hour, parsed->minute, parsed->second,
                   static_cast<int>(parsed->microsecond / 1000));
  // A day outside the calendar, such as 30 February, gives none.
  if (!date.isValid() || !time.isValid()) return std::nullopt;
  // Without a zone the text is taken as local time. With one it is converted to local: +02:00 is
  // 120 minutes, passed on as 7200 seconds.
  if (!parsed->hasZone) return QDateTime(date, time);
  return QDateTime(date, time, Qt::OffsetFromUTC, parsed->offsetMinutes * 60).toLocalTime();
}

// Whole minutes rounded down, so 90 seconds left give 1. A plan already over gives 0, which
// canSave() refuses when there is a user.
std::int64_t _shareEditorMaxDurationMinutes(const UserInfo* user, std::int64_t nowMs) {
  if (!user) return kEditorYearMinutes;
  const auto expiry = _shareEditorParseDateTime(user->expiredAt);
  if (!expiry) return kEditorYearMinutes;
  const std::int64_t left = (expiry->toMSecsSinceEpoch() - nowMs) / 60000;
  return std::max<std::int64_t>(left, 0);
}

std::int64_t _shareEditorMaxTrafficBytes(const UserInfo* user) {
  if (!user) return 0;
  if (user->hasUnlimitedTraffic()) return ShareLinkEditor::kUnlimitedTrafficBytes;
  // Without a numeric total, the remaining amount written in the user record is the ceiling.
  if (user->totalTrafficBytes < 1) return _parseTrafficBytes(user->remainingTraffic);
  return std::max<std::int64_t>(user->totalTrafficBytes - user->usedTrafficBytes, 0);
}

// Any unit other than day and hour counts as minutes.
std::int64_t _shareEditorMinutesForUnit(std::string_view unit) {
  if (unit == "day") return 1440;
  if (unit == "hour") return 60;
  return 1;
}

std::int64_t _shareEditorTrafficMultiplier(std::string_view unit) {
  return unit == "GB" ? kEditorGiB : kEditorMiB;
}

// Rounds to whole minutes and never gives less than 1: 1.5 hours are 90, and zero or a negative
// value becomes 1. Callers that must refuse those have to check the value first.
std::int64_t _shareEditorDurationMinutes(std::string_view unit, double value) {
  return roundedWithin(value * static_cast<double>(_shareEditorMinutesForUnit(unit)), 1,
                       kEditorNumberCeiling);
}

// Rounds to the nearest whole unit, at least 1. An amount that is not a whole number of GB would
// change here, so save() passes "MB" for those.
std::int64_t _shareEditorTrafficValue(std::int64_t bytes, std::string_view unit) {
  const double value = std::round(static_cast<double>(bytes) /
                                  static_cast<double>(_shareEditorTrafficMultiplier(unit)));
  return std::max<std::int64_t>(static_cast<std::int64_t>(value), 1);
}

std::string _shareEditorFormatNumber(double value) {
  const double whole = std::round(value);
  // Whole numbers leave here, before the trailing zeros are cut; otherwise 100 would end up as
  // "1".
  if (std::abs(value - whole) < 0.001) return std::to_string(static_cast<std::int64_t>(whole));
  char buffer[64];
  // One decimal from 10 upwards, two below: 12.345 gives "12.3", and 1.5 goes from "1.50" to
  // "1.5".
  std::snprintf(buffer, sizeof buffer, "%.*f", value >= 10 ? 1 : 2, value);
  std::string text = buffer;
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::string _shareEditorDurationPart(std::string_view language, std::int64_t count,
                                     std::string_view unit) {
  // Singular and plural are separate translation keys, chosen by the count alone.
  std::string key;
  if (unit == "day") {
    key = count == 1 ? "{count} day" : "{count} days";
  } else if (unit == "hour") {
    key = count == 1 ? "{count} hour" : "{count} hours";
  } else {
    key = count == 1 ? "{count} minute" : "{count} minutes";
  }
  return t(language, key, {{"count", count}});
}

std::string _shareEditorDurationLabel(std::string_view language, std::int64_t minutes) {
  if (minutes < 1) return t(language, "{count} minutes", {{"count", 0}});
  std::vector<std::string> parts;
  // Splits the minutes into days, hours and a rest, leaving out zero parts: 1501 gives 1 day, 1
  // hour and 1 minute, and 1440 just 1 day.
  const std::int64_t days = minutes / 1440;
  const std::int64_t hours = (minutes % 1440) / 60;
  const std::int64_t rest = minutes % 60;
  if (days > 0) parts.push_back(_shareEditorDurationPart(language, days, "day"));
  if (hours > 0) parts.push_back(_shareEditorDurationPart(language, hours, "hour"));
  if (rest > 0 || parts.empty())
    parts.push_back(_shareEditorDurationPart(language, rest, "minute"));
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += " ";
    out += part;
  }
  return out;
}

// Cuts to the minute, so seconds are lost in both the hint and the saved end.
std::string _formatDateTimeInput(const QDateTime& value) {
  return value.toString(QStringLiteral("yyyy-MM-dd HH:mm")).toStdString();
}

ShareLinkEditor::ShareLinkEditor(std::string language, std::optional<UserInfo> user,
                                 std::optional<SubscriptionLinkInfo> link, std::int64_t nowMs)
    : _language(std::move(language)), _user(std::move(user)), _hasLink(link.has_value()) {
  // Points into the member, since the parameter has been moved from by now.
  const UserInfo* account = _user ? &*_user : nullptr;
  _alias = link ? link->shareAlias : "";

  _maxDurationMinutes = _shareEditorMaxDurationMinutes(account, nowMs);
  std::int64_t duration = _maxDurationMinutes;
  if (link) {
    // Only an end still ahead sets the duration. A link already over starts from the plan's
    // ceiling and keeps no end to reuse.
    if (const auto end = _shareEditorParseDateTime(link->endAt);
        end && end->toMSecsSinceEpoch() > nowMs) {
      duration = (end->toMSecsSinceEpoch() - nowMs) / 60000;
      _linkEnd = end;
    }
    // A blank or unreadable end marks the link as open-ended, which save() needs to leave it so.
    _linkOpenEnded = !_shareEditorParseDateTime(link->endAt);
  }
  // A link that outlasts the plan is cut to it. Its old end must be forgotten, or save() would
  // send that end back instead of the shortened one.
  if (_maxDurationMinutes > 0 && _maxDurationMinutes < duration) {
    duration = _maxDurationMinutes;
    _autoAdjusted = true;
    _linkEnd.reset();
  }
  // Picks the largest unit that fits at least once: 59 is shown in minutes, 60 to 1439 in hours,
  // 1440 and more in days.
  _timeUnit = duration < 60 ? "minute" : duration < 1440 ? "hour" : "day";
  // Rounded down to whole units: 1500 minutes show as 1 day and the amount becomes 1440. The exact
  // end survives in _linkEnd.
  const std::int64_t units =
      std::max<std::int64_t>(duration / _shareEditorMinutesForUnit(_timeUnit), 1);
  // The upper bound is raised to 1 because clamp needs its low bound not to exceed its high one,
  // and the ceiling can be 0.
  _durationMinutes =
      std::clamp<std::int64_t>(_shareEditorDurationMinutes(_timeUnit, static_cast<double>(units)),
                               1, std::max<std::int64_t>(_maxDurationMinutes, 1));
  _timeText = _shareEditorFormatNumber(static_cast<double>(units));
  // Taken once the unit and text are final; save() compares against this pair to see whether the
  // time is still as first shown.
  _shownTime = {_timeUnit, _timeText};

  _unlimitedTraffic = _hasUnlimitedPackageTraffic(account);
  _maxTrafficBytes = _shareEditorMaxTrafficBytes(account);
  // A limit below 1 byte means the link has none of its own, so the plan's ceiling is shown in its
  // place.
  std::int64_t traffic =
      link && link->trafficLimitBytes >= 1 ? link->trafficLimitBytes : _maxTrafficBytes;
  if (_maxTrafficBytes > 0 && _maxTrafficBytes < traffic) {
    traffic = _maxTrafficBytes;
    _autoAdjusted = true;
  }
  _trafficBytes = traffic;
  _trafficUnit = traffic < kEditorGiB ? "MB" : "GB";
  // Needs _trafficBytes and _trafficUnit already set, as trafficValueForUnit reads the amount from
  // the member.
  _trafficText = _shareEditorFormatNumber(trafficValueForUnit(_trafficUnit));
  _shownTraffic = {_trafficUnit, _trafficText};
  _linkOpenTraffic = link && link->trafficLimitBytes < 1;
}

// Without a user there is no plan to measure against, so only the name of an existing link can be
// changed.
bool ShareLinkEditor::aliasOnly() const { return _hasLink && !_user; }

// Otherwise the plan needs both at least one minute and the minimum traffic left.
bool ShareLinkEditor::canSave() const {
  return aliasOnly() || (_maxDurationMinutes > 0 && _maxTrafficBytes >= kMinTrafficBytes);
}

std::int64_t ShareLinkEditor::timeMaxForUnit(std::string_view unit) const {
  if (_maxDurationMinutes < 1) return 0;
  // Rounded down: 90 minutes allow 1 hour and 0 days, and a unit with 0 is not offered by
  // timeUnits().
  return _maxDurationMinutes / _shareEditorMinutesForUnit(unit);
}

std::int64_t ShareLinkEditor::timeValueForUnit(std::string_view unit) const {
  return std::max<std::int64_t>(_durationMinutes / _shareEditorMinutesForUnit(unit), 1);
}

std::vector<std::string> ShareLinkEditor::timeUnits() const {
  std::vector<std::string> units;
  for (const char* unit : {"day", "hour", "minute"}) {
    if (timeMaxForUnit(unit) > 0) units.emplace_back(unit);
  }
  // Keeps the list from being empty when the plan has no time left.
  if (units.empty()) units.emplace_back("minute");
  return units;
}

std::string ShareLinkEditor::timeUnitLabel(std::string_view unit) const {
  if (unit == "day") return t(_language, "Day");
  if (unit == "hour") return t(_language, "Hour");
  return t(_language, "Minute");
}

std::string ShareLinkEditor::timeValueLabel() const {
  return _shareEditorDurationLabel(_language, _durationMinutes);
}

std::string ShareLinkEditor::timeHint() const {
  std::vector<std::string> parts = {
      t(_language, "Up to {value}",
        {{"value", _shareEditorDurationLabel(_language, _maxDurationMinutes)}})};
  if (_user) {
    if (const auto expiry = _shareEditorParseDateTime(_user->expiredAt)) {
      parts.push_back(
          t(_language, "Plan expires at {time}", {{"time", _formatDateTimeInput(*expiry)}}));
    }
  }
  return editorJoined(parts);
}

std::string ShareLinkEditor::_timePlanWarning() const {
  return subscriptionPlanWarning(_language, _user ? &*_user : nullptr,
                                 "Plan is expired or about to expire");
}

std::string ShareLinkEditor::_trafficPlanWarning() const {
  return subscriptionPlanWarning(_language, _user ? &*_user : nullptr,
                                 "Remaining traffic is insufficient", true);
}

std::optional<std::string> ShareLinkEditor::timeWarning() const {
  if (_maxDurationMinutes < 1) return _timePlanWarning();
  if (_autoAdjusted) return t(_language, "Auto adjusted to maximum available value");
  return std::nullopt;
}

double ShareLinkEditor::trafficMaxForUnit(std::string_view unit) const {
  return static_cast<double>(_maxTrafficBytes) /
         static_cast<double>(_shareEditorTrafficMultiplier(unit));
}

double ShareLinkEditor::trafficValueForUnit(std::string_view unit) const {
  return static_cast<double>(_trafficBytes) /
         static_cast<double>(_shareEditorTrafficMultiplier(unit));
}

double ShareLinkEditor::trafficSliderMin() const {
  const double max = trafficMaxForUnit(_trafficUnit);
  // A ceiling below one unit, such as 0.5 MB, becomes the minimum as well, so the slider's range
  // does not start above its end.
  return max > 0 && max <= 1 ? max : 1;
}

std::vector<std::string> ShareLinkEditor::trafficUnits() const {
  std::vector<std::string> units = {"MB"};
  // GB is offered only when the ceiling holds a whole one.
  if (_maxTrafficBytes >= kEditorGiB) units.emplace_back("GB");
  return units;
}

std::string ShareLinkEditor::trafficValueLabel() const {
  if (_unlimitedTraffic) return t(_language, "Unlimited traffic");
  return _formatBytes(_trafficBytes);
}

std::string ShareLinkEditor::trafficHint() const {
  if (_unlimitedTraffic) return t(_language, "Up to {value}", {{"value", "9999 GB"}});
  const std::string ceiling = _formatBytes(_maxTrafficBytes);
  return editorJoined({t(_language, "Up to {value}", {{"value", ceiling}}),
                       t(_language, "Remaining plan traffic {traffic}", {{"traffic", ceiling}})});
}

std::optional<std::string> ShareLinkEditor::trafficWarning() const {
  if (_maxTrafficBytes < kMinTrafficBytes) return _trafficPlanWarning();
  if (_autoAdjusted) return t(_language, "Auto adjusted to maximum available value");
  return std::nullopt;
}

std::optional<std::string> ShareLinkEditor::planWarning() const {
  if (canSave()) return std::nullopt;
  // When both time and traffic are short, the time warning is the one given.
  return _maxDurationMinutes > 0 ? _trafficPlanWarning() : _timePlanWarning();
}

void ShareLinkEditor::setTimeFromSlider(double unitValue) {
  _durationMinutes = std::clamp<std::int64_t>(_shareEditorDurationMinutes(_timeUnit, unitValue), 1,
                                              std::max<std::int64_t>(_maxDurationMinutes, 1));
  // The text has to be rewritten with the amount, because save() reads the text.
  _timeText = _shareEditorFormatNumber(static_cast<double>(timeValueForUnit(_timeUnit)));
  _timeError.reset();
}

void ShareLinkEditor::typeTime(const std::string& text) {
  _timeText = text;
  const auto number = editorNumber(text);
  // Text that is not a number yet, such as "-", leaves the last amount and any shown error in
  // place.
  if (!number) return;
  // The text stays as typed; the amount is held within the plan (saving says when the text is
  // above it).
  _durationMinutes = std::clamp<std::int64_t>(_shareEditorDurationMinutes(_timeUnit, *number), 0,
                                              std::max<std::int64_t>(_maxDurationMinutes, 0));
  _timeError.reset();
}

void ShareLinkEditor::setTimeUnit(const std::string& unit) {
  const auto offered = timeUnits();
  // Choosing the current unit again returns early, so it does not round the amount or replace
  // typed text.
  if (unit == _timeUnit || std::find(offered.begin(), offered.end(), unit) == offered.end()) return;
  _timeUnit = unit;
  // Changing the unit rounds the amount itself down: 90 minutes become 1 hour, and going back to
  // minutes shows 60.
  const std::int64_t units =
      std::max<std::int64_t>(_durationMinutes / _shareEditorMinutesForUnit(unit), 1);
  _durationMinutes = _shareEditorDurationMinutes(unit, static_cast<double>(units));
  _timeText = _shareEditorFormatNumber(static_cast<double>(units));
  _timeError.reset();
}

void ShareLinkEditor::setTrafficFromSlider(double unitValue) {
  // Worked out in bytes, so fractions of a unit are kept: 1.5 on a GB slider is 1,610,612,736
  // bytes if the plan allows it.
  _trafficBytes =
      roundedWithin(unitValue * static_cast<double>(_shareEditorTrafficMultiplier(_trafficUnit)), 0,
                    std::max<std::int64_t>(_maxTrafficBytes, 0));
  _trafficText = _shareEditorFormatNumber(trafficValueForUnit(_trafficUnit));
  _trafficError.reset();
}

void ShareLinkEditor::typeTraffic(const std::string& text) {
  _trafficText = text;
  const auto number = editorNumber(text);
  if (!number) return;
  const double unitSize = static_cast<double>(_shareEditorTrafficMultiplier(_trafficUnit));
  // The amount is held to the ceiling while the text stays as typed, so save() can still report a
  // value that is too large.
  _trafficBytes = roundedWithin(*number * unitSize, 0, std::max<std::int64_t>(_maxTrafficBytes, 0));
  _trafficError.reset();
}

void ShareLinkEditor::setTrafficUnit(const std::string& unit) {
  const auto offered = trafficUnits();
  if (unit == _trafficUnit || std::find(offered.begin(), offered.end(), unit) == offered.end()) {
    return;
  }
  _trafficUnit = unit;
  // Only the text changes here, not the bytes: 1536 MB are shown as "1.5" GB.
  _trafficText = _shareEditorFormatNumber(trafficValueForUnit(unit));
  _trafficError.reset();
}

// Checks time before traffic and stops at the first failure, setting the message of that field.
// None without a new message means that canSave() refused.
std::optional<SubscriptionLinkUpdateInput> ShareLinkEditor::save(std::int64_t nowMs) {
  if (!canSave()) return std::nullopt;
  SubscriptionLinkUpdateInput input;
  input.alias = editorTrimmed(_alias);
  // With no plan known, only the name is filled in and the time and traffic checks are skipped.
  if (aliasOnly()) {
    input.trafficUnit = "GB";
    return input;
  }
  const auto time = editorNumber(_timeText);
  if (!time) {
    _timeError = t(_language, "Enter a number");
    return std::nullopt;
  }
  // Must come before the conversion, which would turn 0 or a negative time into 1 minute.
  if (*time <= 0) {
    _timeError = t(_language, "Time must be greater than zero");
    return std::nullopt;
  }
  // Not held to the plan here, unlike in typeTime, so that a value above the ceiling is seen and
  // refused.
  const std::int64_t minutes = _shareEditorDurationMinutes(_timeUnit, *time);
  if (minutes > _maxDurationMinutes) {
    _timeError = t(_language, "Value exceeds package limit");
    return std::nullopt;
  }
  const auto traffic = editorNumber(_trafficText);
  if (!traffic) {
    _trafficError = t(_language, "Enter a number");
    return std::nullopt;
  }
  if (*traffic < 0) {
    _trafficError = t(_language, "Traffic must be zero or greater");
    return std::nullopt;
  }
  const std::int64_t bytes =
      roundedWithin(*traffic * static_cast<double>(_shareEditorTrafficMultiplier(_trafficUnit)), 0,
                    kEditorNumberCeiling);
  // A typed 0 passes the check for negative values and is stopped here.
  if (bytes < kMinTrafficBytes) {
    _trafficError = t(_language, "Traffic must be at least 1 MB");
    return std::nullopt;
  }
  if (bytes > _maxTrafficBytes) {
    _trafficError = t(_language, "Value exceeds package limit");
    return std::nullopt;
  }
  // A limit left as the editor showed it keeps what the link has: the field shows the time left
  // in whole units, rounded down (saving a new name took up to a unit off the end each time), and
  // a link without an end or a traffic limit shows the plan's ceiling (saving a new name set it).
  const bool timeAsShown = _shownTime == std::pair(_timeUnit, _timeText);
  const bool trafficAsShown = _shownTraffic == std::pair(_trafficUnit, _trafficText);
  // An open-ended link whose time was not changed gets no end at all.
  input.updatesEndAt = !(timeAsShown && _linkOpenEnded);
  if (input.updatesEndAt) {
    // An unchanged time sends the link's own end again; otherwise the end is counted from the
    // moment of saving, not from when the editor was opened.
    input.endAt = timeAsShown && _linkEnd
                      ? _formatDateTimeInput(*_linkEnd)
                      : _formatDateTimeInput(
                            QDateTime::fromMSecsSinceEpoch(nowMs).addSecs(minutes * 60));
  }
  // The same rule for traffic: a link without a limit keeps none unless the text or unit differs
  // from what was first shown.
  input.updatesTraffic = !(trafficAsShown && _linkOpenTraffic);
  if (input.updatesTraffic) {
    // The value sent is a whole number, so GB is used only when it divides evenly: 2 GB goes as 2
    // GB, but 1.5 GB goes as 1536 MB.
    input.trafficUnit = _trafficUnit == "GB" && bytes % kEditorGiB == 0 ? "GB" : "MB";
    input.trafficValue = _shareEditorTrafficValue(bytes, input.trafficUnit);
  }
  return input;
}

}  // namespace halvyn
