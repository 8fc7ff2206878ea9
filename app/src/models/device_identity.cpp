/*
 * Makes and keeps the device id, and builds device names from a platform word and a version. load
 * opens the preferences, takes the stored id or makes a new one, then derives the version, and
 * from that the name. privacySafeDeviceDisplayName serves names that come from elsewhere: it
 * rebuilds them or lets them through only in the form this code itself produces, so the two sets
 * of name patterns must change together.
 */
#include "models/device_identity.h"

#include <QRegularExpression>
#include <QSysInfo>

#include "base/crypto/crypto.h"
#include "models/json_readers.h"

namespace halvyn {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for non-ASCII bytes.
std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool fullMatch(const QString& pattern, const std::string& text) {
  // "$" also matches before a final line feed; the whole text must match.
  const QRegularExpression re(pattern);
  const QString subject = QString::fromStdString(text);
  const auto match = re.match(subject);
  return match.hasMatch() && match.capturedLength(0) == subject.size();
}

bool readsAsInt(const std::string& text, std::int64_t* out) { return parseIntegerText(text, out); }

}  // namespace

std::string currentOperatingSystemVersionText() { return QSysInfo::kernelVersion().toStdString(); }

bool isUuidV4(const std::string& text) {
  return fullMatch(
      QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"),
      text);
}

std::string _randomUuidV4() {
  std::string bytes = crypto::secureRandomBytes(16);
  // The upper half of byte 6 becomes 4, the version digit, and the top two bits of byte 8 become
  // 10, the variant. A byte 0xff turns into 0x4f and 0xbf, so the fourth group starts with 8, 9, a
  // or b, as isUuidV4 demands.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
  const std::string hex = crypto::toHex(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

// Finds a dotted version inside longer text. Three or four joined numbers are taken as they stand;
// otherwise the first pair is combined with the build number, so "10.0 (Build 19045.3803)" gives
// "10.0.19045.3803". If either half is missing the result is empty.
std::string _windowsVersion(const std::string& platformText) {
  const QString text = QString::fromStdString(platformText);
  static const QRegularExpression full(QStringLiteral("\\b\\d+\\.\\d+\\.\\d+(?:\\.\\d+)?\\b"));
  if (auto m = full.match(text); m.hasMatch()) return m.captured(0).toStdString();
  static const QRegularExpression pair(QStringLiteral("\\b(\\d+)\\.(\\d+)\\b"));
  static const QRegularExpression build(QStringLiteral("\\bBuild\\s+(\\d+)(?:\\.(\\d+))?\\b"),
                                        QRegularExpression::CaseInsensitiveOption);
  const auto p = pair.match(text);
  const auto b = build.match(text);
  if (!p.hasMatch() || !b.hasMatch()) return "";
  std::string version = p.captured(1).toStdString() + "." + p.captured(2).toStdString() + "." +
                        b.captured(1).toStdString();
  if (b.hasCaptured(2) && !b.captured(2).isEmpty()) version += "." + b.captured(2).toStdString();
  return version;
}

std::string _windowsProductName(const std::string& version) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto dot = version.find('.', start);
    pieces.push_back(
        version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Fewer than three parts leave no build number to judge by; an empty version ends here too, as
  // one empty piece.
  if (pieces.size() < 3) return "Windows";
  std::int64_t major = 0;
  if (!readsAsInt(pieces[0], &major) || major != 10) return "Windows";
  std::int64_t build = 0;
  // Windows 11 still reports major version 10, so only the build tells them apart: 10.0.22631
  // gives "Windows 11" and 10.0.19045 "Windows 10". A build that does not read as a number also
  // gives "Windows 10".
  if (readsAsInt(pieces[2], &build) && build > 21999) return "Windows 11";
  return "Windows 10";
}

std::string _operatingSystemDisplayName(const std::string& platform, const std::string& version) {
  const std::string word = lower(trimText(platform));
  std::string name;
  if (word == "windows") {
    name = _windowsProductName(version);
  } else if (word == "macos" || word == "mac" || word == "darwin") {
    name = "macOS";
  } else if (word == "android") {
    name = "Android";
  } else if (word == "linux") {
    name = "Linux";
  } else if (word == "ios") {
    name = "iOS";
  } else if (word == "chrome" || word == "chrome_extension") {
    name = "Chrome-Ext";
  } else if (word == "firefox" || word == "firefox_extension") {
    name = "Firefox-Ext";
  } else {
    name = "Device";
  }
  return version.empty() ? name : name + " (" + version + ")";
}

// Accepts one to four dotted numbers and nothing else: "14.5" is kept, "14.5 beta" becomes empty.
std::string _plainOperatingSystemVersion(const std::string& text) {
  const std::string trimmed = trimText(text);
  return fullMatch(QStringLiteral("^\\d+(?:\\.\\d+){0,3}$"), trimmed) ? trimmed : std::string();
}

// Expects the platform already trimmed and lower-cased, as its caller passes it. A bare "Windows"
// does not match, but the caller's fallback then yields the same word.
bool _isPrivacySafeSystemName(const std::string& platform, const std::string& deviceName) {
  if (deviceName.empty()) return false;
  QString pattern;
  if (platform == "windows") {
    pattern = QStringLiteral("^Windows(?: 10| 11)? \\(\\d+(?:\\.\\d+){1,3}\\)$");
  } else if (platform == "macos" || platform == "mac" || platform == "darwin") {
    pattern = QStringLiteral("^macOS \\(\\d+(?:\\.\\d+){0,3}\\)$");
  } else if (platform == "android") {
    pattern = QStringLiteral("^Android \\(\\d+(?:\\.\\d+){0,3}\\)$");
  } else if (platform == "ios") {
    pattern = QStringLiteral("^iOS \\(\\d+(?:\\.\\d+){0,3}\\)$");
  } else if (platform == "linux") {
    pattern = QStringLiteral("^Linux \\(\\d+(?:\\.\\d+){1,3}\\)$");
  } else if (platform == "chrome" || platform == "chrome_extension") {
    pattern = QStringLiteral("^Chrome-Ext$");
  } else if (platform == "firefox" || platform == "firefox_extension") {
    pattern = QStringLiteral("^Firefox-Ext$");
  } else {
    pattern = QStringLiteral("^Device$");
  }
  return fullMatch(pattern, deviceName);
}

std::string privacySafeDeviceDisplayName(const std::string& deviceName, const std::string& platform,
                                         const std::string& osVersion) {
  const std::string word = lower(trimText(platform));
  const std::string version = _plainOperatingSystemVersion(osVersion);
  // A clean version decides alone and the given name is ignored: "macos" with "14.5" gives "macOS
  // (14.5)".
  if (!version.empty()) return _operatingSystemDisplayName(word, version);
  const std::string name = trimText(deviceName);
  // A free-form name such as "DESKTOP-7" fails this test, and on "windows" is replaced by plain
  // "Windows".
  if (_isPrivacySafeSystemName(word, name)) return name;
  return _operatingSystemDisplayName(word, "");
}

// The version text is taken by value so that it lives in the coroutine across the awaits; the
// preferences are only pointed to and must outlive the task.
QCoro::Task<ClientDeviceIdentity> ClientDeviceIdentity::load(PreferencesStore* preferences,
                                                             std::string osVersionText) {
  bool open = false;
  try {
    co_await preferences->open();
    open = true;
  } catch (const std::exception&) {
    // Without a store the id lives for this run only.
  }
  std::string stored;
  if (open) stored = lower(trimText(preferences->getString(kStorageKey).value_or("")));
  ClientDeviceIdentity identity;
  identity._id = isUuidV4(stored) ? stored : _randomUuidV4();
  // Compared with the raw stored text, not the cleaned one: a valid id stored with spaces or
  // capitals is kept but written back in clean form, and an unchanged id causes no write.
  if (open && identity._id != preferences->getString(kStorageKey).value_or("")) {
    co_await preferences->set(kStorageKey, identity._id);
  }
  identity._osVersion = _windowsVersion(osVersionText);
  identity._deviceName = _operatingSystemDisplayName("windows", identity._osVersion);
  co_return identity;
}

}  // namespace halvyn
