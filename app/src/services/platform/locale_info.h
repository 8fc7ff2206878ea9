#pragma once

#include <memory>
#include <optional>
#include <string>

namespace halvyn {

// The platform's names for the user's locale and time zone, as the endpoint resolver and guest
// access read them. Each is nothing when the platform cannot tell.
//
// Windows gives the user's locale name ("en-US", from GetUserDefaultLocaleName) and the display
// name of the zone in effect now ("China Standard Time", or its translation on a localised
// system). Linux gives the POSIX locale of the environment ("en_US.UTF-8") and the IANA zone id
// ("Asia/Shanghai").
class LocaleInfo {
 public:
  virtual ~LocaleInfo() = default;
  virtual std::optional<std::string> localeName() const = 0;
  virtual std::optional<std::string> timeZoneName() const = 0;
};

// Fixed names, for tests and for callers that already know them.
class FixedLocaleInfo final : public LocaleInfo {
 public:
  FixedLocaleInfo(std::optional<std::string> locale, std::optional<std::string> timeZone)
      : _locale(std::move(locale)), _timeZone(std::move(timeZone)) {}
  std::optional<std::string> localeName() const override { return _locale; }
  std::optional<std::string> timeZoneName() const override { return _timeZone; }

 private:
  std::optional<std::string> _locale;
  std::optional<std::string> _timeZone;
};

// The names of the platform this build runs on.
std::unique_ptr<LocaleInfo> createNativeLocaleInfo();

}  // namespace halvyn
