#include <QByteArray>
#include <QTimeZone>
#include <cstdlib>

#include "services/platform/locale_info.h"

namespace halvyn {

namespace {

class LinuxLocaleInfo final : public LocaleInfo {
 public:
  // The locale the C library would use for messages: LC_ALL, then LC_MESSAGES, then LANG.
  std::optional<std::string> localeName() const override {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* value = std::getenv(variable);
      if (value && *value) return std::string(value);
    }
    return std::nullopt;
  }

  // The IANA id of the system zone (TZ, /etc/timezone or the /etc/localtime link).
  std::optional<std::string> timeZoneName() const override {
    const QByteArray id = QTimeZone::systemTimeZoneId();
    if (id.isEmpty()) return std::nullopt;
    return id.toStdString();
  }
};

}  // namespace

std::unique_ptr<LocaleInfo> createNativeLocaleInfo() { return std::make_unique<LinuxLocaleInfo>(); }

}  // namespace halvyn
