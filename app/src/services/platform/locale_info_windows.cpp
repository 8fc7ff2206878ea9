/*
 * Asks Windows for the user's locale name and the current time zone's name, and passes both
 * through toUtf8, which turns empty text into nothing.
 */
#include <windows.h>

#include "services/platform/locale_info.h"

namespace halvyn {

namespace {

std::optional<std::string> toUtf8(const wchar_t* text) {
  if (!text || !*text) return std::nullopt;
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // The length -1 makes the size count the terminating zero: "en-US" gives 6, and 1 would be an
  // empty text. The resize below drops that zero again, leaving 5.
  if (size <= 1) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(size - 1));
  return out;
}

class WindowsLocaleInfo final : public LocaleInfo {
 public:
  std::optional<std::string> localeName() const override {
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    if (GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) == 0) return std::nullopt;
    return toUtf8(name);
  }

  // The standard or daylight name, whichever is in effect now, in the system's language.
  std::optional<std::string> timeZoneName() const override {
    DYNAMIC_TIME_ZONE_INFORMATION info = {};
    const DWORD state = GetDynamicTimeZoneInformation(&info);
    if (state == TIME_ZONE_ID_INVALID) return std::nullopt;
    // A zone without daylight saving reports TIME_ZONE_ID_UNKNOWN, which is no failure and takes
    // the standard name.
    return toUtf8(state == TIME_ZONE_ID_DAYLIGHT ? info.DaylightName : info.StandardName);
  }
};

}  // namespace

std::unique_ptr<LocaleInfo> createNativeLocaleInfo() {
  return std::make_unique<WindowsLocaleInfo>();
}

}  // namespace halvyn
