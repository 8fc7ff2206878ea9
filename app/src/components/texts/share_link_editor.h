#pragma once

#include <QDateTime>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/subscription_link_info.h"
#include "models/user_info.h"

namespace halvyn {

// The share-link editor's rules: the ceilings a share link may not pass (what the holder's own
// plan has left), the units, the texts of its two limit sections and the check of the typed
// values. Time units are "day", "hour" and "minute"; traffic units "MB" and "GB".

// A date-time as the backend writes it ("T" or a blank between date and time; a date alone is
// midnight), in local time; none when blank or unreadable.
std::optional<QDateTime> _shareEditorParseDateTime(std::string_view text);
// Whole minutes from `nowMs` until the user's plan expires: 525600 without a user or a readable
// expiry, never below 0.
std::int64_t _shareEditorMaxDurationMinutes(const UserInfo* user, std::int64_t nowMs);
// The traffic left to share: 0 without a user, 9999 GiB when unlimited.
std::int64_t _shareEditorMaxTrafficBytes(const UserInfo* user);
std::int64_t _shareEditorMinutesForUnit(std::string_view unit);
std::int64_t _shareEditorTrafficMultiplier(std::string_view unit);
// `value` units in minutes, rounded, at least 1.
std::int64_t _shareEditorDurationMinutes(std::string_view unit, double value);
// `bytes` in `unit`, rounded, at least 1.
std::int64_t _shareEditorTrafficValue(std::int64_t bytes, std::string_view unit);
// A whole number when within 0.001 of one; else 1 decimal from 10 on, 2 below, without
// trailing zeros.
std::string _shareEditorFormatNumber(double value);
// "1 day 2 hours 5 minutes"; "0 minutes" below 1.
std::string _shareEditorDurationLabel(std::string_view language, std::int64_t minutes);
std::string _shareEditorDurationPart(std::string_view language, std::int64_t count,
                                     std::string_view unit);
// "YYYY-MM-DD HH:MM" of the value's own fields.
std::string _formatDateTimeInput(const QDateTime& value);

// The editor's state: the ceilings and initial values are worked out once from the user and
// the link; the reactions follow the slider, the typed text and the unit chips.
class ShareLinkEditor {
 public:
  static constexpr std::int64_t kMinTrafficBytes = 1048576;
  static constexpr std::int64_t kUnlimitedTrafficBytes = 10736344498176;  // 9999 GiB

  ShareLinkEditor(std::string language, std::optional<UserInfo> user,
                  std::optional<SubscriptionLinkInfo> link, std::int64_t nowMs);

  // Alias only: a link is edited while no user record is known.
  bool aliasOnly() const;
  bool canSave() const;

  const std::string& alias() const { return _alias; }
  void setAlias(std::string alias) { _alias = std::move(alias); }

  // Time section.
  std::int64_t maxDurationMinutes() const { return _maxDurationMinutes; }
  std::int64_t durationMinutes() const { return _durationMinutes; }
  const std::string& timeUnit() const { return _timeUnit; }
  const std::string& timeText() const { return _timeText; }
  std::vector<std::string> timeUnits() const;
  std::string timeUnitLabel(std::string_view unit) const;
  std::string timeValueLabel() const;
  std::string timeHint() const;
  std::optional<std::string> timeWarning() const;
  std::int64_t timeMaxForUnit(std::string_view unit) const;
  std::int64_t timeValueForUnit(std::string_view unit) const;
  bool timeEnabled() const { return _maxDurationMinutes > 0; }
  const std::optional<std::string>& timeError() const { return _timeError; }

  // Traffic section.
  bool unlimitedTraffic() const { return _unlimitedTraffic; }
  std::int64_t maxTrafficBytes() const { return _maxTrafficBytes; }
  std::int64_t trafficBytes() const { return _trafficBytes; }
  const std::string& trafficUnit() const { return _trafficUnit; }
  const std::string& trafficText() const { return _trafficText; }
  std::vector<std::string> trafficUnits() const;
  std::string trafficValueLabel() const;
  std::string trafficHint() const;
  std::optional<std::string> trafficWarning() const;
  double trafficMaxForUnit(std::string_view unit) const;
  double trafficValueForUnit(std::string_view unit) const;
  double trafficSliderMin() const;
  bool trafficEnabled() const { return _maxTrafficBytes >= kMinTrafficBytes; }
  const std::optional<std::string>& trafficError() const { return _trafficError; }

  bool autoAdjusted() const { return _autoAdjusted; }
  // The error-style warning below both sections while nothing can be saved.
  std::optional<std::string> planWarning() const;

  // Reactions.
  void setTimeFromSlider(double unitValue);
  void typeTime(const std::string& text);
  void setTimeUnit(const std::string& unit);
  void setTrafficFromSlider(double unitValue);
  void typeTraffic(const std::string& text);
  void setTrafficUnit(const std::string& unit);

  // Checks the typed values (the fields, not the sliders); the first failing check sets its
  // error and nothing is answered. `nowMs` is the moment of saving.
  std::optional<SubscriptionLinkUpdateInput> save(std::int64_t nowMs);

 private:
  std::string _timePlanWarning() const;
  std::string _trafficPlanWarning() const;

  std::string _language;
  std::optional<UserInfo> _user;
  bool _hasLink = false;
  std::string _alias;
  std::int64_t _maxDurationMinutes = 0;
  std::int64_t _durationMinutes = 0;
  std::string _timeUnit = "day";
  std::string _timeText;
  bool _unlimitedTraffic = false;
  std::int64_t _maxTrafficBytes = 0;
  std::int64_t _trafficBytes = 0;
  std::string _trafficUnit = "MB";
  std::string _trafficText;
  bool _autoAdjusted = false;
  // The link's end (none: open-ended) and traffic limit, and the limits as the editor first
  // showed them (unit and text).
  std::optional<QDateTime> _linkEnd;
  bool _linkOpenEnded = false;
  bool _linkOpenTraffic = false;
  std::pair<std::string, std::string> _shownTime;
  std::pair<std::string, std::string> _shownTraffic;
  std::optional<std::string> _timeError;
  std::optional<std::string> _trafficError;
};

}  // namespace halvyn
