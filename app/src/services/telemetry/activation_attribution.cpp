// Where an install's attribution comes from: command-line arguments, the two attribution links
// and the channel file beside the executable.
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QSysInfo>
#include <QUrl>
#include <QUrlQuery>
#include <cctype>

#include "models/device_identity.h"
#include "models/json_readers.h"
#include "services/telemetry/client_activation_reporter.h"

namespace halvyn {

namespace {

// An identifier with a one-digit number and the platform "windows" takes 47 bytes, which leaves
// ample room for longer numbers and surrounding blanks.
constexpr qint64 kChannelFileMaxBytes = 512;

// std::tolower is undefined for negative values, hence the cast to unsigned char first.
std::string lowerAscii(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "kbc1_" <positive number without leading zero> "_" <platform> "_" <32 lower-case hex digits>.
bool isChannelIdentifier(std::string_view text) {
  constexpr std::string_view kPrefix = "kbc1_";
  // substr stops at the end of the text, so a text shorter than the prefix simply compares
  // unequal.
  if (text.substr(0, kPrefix.size()) != kPrefix) return false;
  text.remove_prefix(kPrefix.size());
  if (text.empty() || text[0] < '1' || text[0] > '9') return false;
  // The first digit is already checked, so counting starts at one. The number is not converted, so
  // a long one cannot overflow.
  std::size_t digits = 1;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  text.remove_prefix(digits);
  if (text.empty() || text[0] != '_') return false;
  text.remove_prefix(1);
  bool platformFound = false;
  // None of these names is the start of another, so the order of the list does not matter.
  for (std::string_view platform : {"windows", "macos", "linux", "android"}) {
    if (text.substr(0, platform.size()) == platform) {
      text.remove_prefix(platform.size());
      platformFound = true;
      break;
    }
  }
  if (!platformFound || text.empty() || text[0] != '_') return false;
  text.remove_prefix(1);
  // An exact length also refuses trailing text after the digits.
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!isLowerHex(c)) return false;
  }
  return true;
}

// One kind of attribution: the prefix of its plain argument, the host and parameter of its link,
// and the function that both cleans and checks the value. The texts are not owned, so they must
// outlive the source; the callers pass literals.
struct AttributionSource {
  std::string_view argumentPrefix;
  const char* linkHost;
  const char* linkParameter;
  std::optional<std::string> (*normalize)(std::string_view);
};

// The value of "halvyn://<host>?<parameter>=<value>" written exactly so (scheme and host in any
// letter case), or nothing.
std::optional<std::string> linkValue(const std::string& argument, const AttributionSource& source) {
  // Strict mode makes a malformed link invalid instead of having Qt repair it.
  const QUrl url(QString::fromStdString(argument), QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  if (url.scheme().toLower() != QStringLiteral("halvyn")) return std::nullopt;
  if (url.host().toLower() != QLatin1String(source.linkHost)) return std::nullopt;
  if (!url.path().isEmpty() || url.hasFragment() || !url.userInfo().isEmpty() || url.port() != -1 ||
      !url.hasQuery()) {
    return std::nullopt;
  }
  // Percent escapes are resolved before the value is checked. Exactly one item is allowed, so an
  // extra or repeated parameter refuses the whole link.
  const auto items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
  if (items.size() != 1 || items.front().first != QLatin1String(source.linkParameter)) {
    return std::nullopt;
  }
  return source.normalize(items.front().second.toStdString());
}

// Tries the arguments in order; the first one whose value passes normalize wins, whether it is
// written as a prefix or as a link.
std::optional<std::string> fromArguments(const std::vector<std::string>& arguments,
                                         const AttributionSource& source) {
  for (const auto& argument : arguments) {
    if (argument.rfind(source.argumentPrefix, 0) == 0) {
      if (auto value =
              source.normalize(std::string_view(argument).substr(source.argumentPrefix.size()))) {
        return value;
      }
      // A prefixed argument with an unusable value is not tried as a link, but later arguments
      // still get their turn.
      continue;
    }
    if (auto value = linkValue(argument, source)) return value;
  }
  return std::nullopt;
}

// The name is fixed when the program is built, so it tells the architecture of the build and not
// that of the machine. Null stands for a target that is not listed.
const char* processAbiName() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__x86_64__) || defined(_M_X64)
  return "x64";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#elif defined(__i386__) || defined(_M_IX86)
  return "ia32";
#else
  return nullptr;
#endif
}

}  // namespace

// Cleaning comes before the check, so two spellings of one id, such as upper and lower case, give
// the same text and compare equal in _remember.
std::optional<std::string> ClientActivationReporter::_normalizedRandomUuid(std::string_view text) {
  std::string normalized = lowerAscii(trimText(text));
  if (!isUuidV4(normalized)) return std::nullopt;
  return normalized;
}

std::optional<std::string> ClientActivationReporter::_normalizedChannelIdentifier(
    std::string_view text) {
  std::string normalized = lowerAscii(trimText(text));
  if (!isChannelIdentifier(normalized)) return std::nullopt;
  return normalized;
}

std::optional<std::string> ClientActivationReporter::downloadSessionFromArguments(
    const std::vector<std::string>& arguments) {
  return fromArguments(arguments, {"--download-session-id=", "download-attribution", "session_id",
                                   &ClientActivationReporter::_normalizedRandomUuid});
}

std::optional<std::string> ClientActivationReporter::channelIdentifierFromArguments(
    const std::vector<std::string>& arguments) {
  return fromArguments(arguments, {"--channel-identifier=", "channel-attribution", "channel_id",
                                   &ClientActivationReporter::_normalizedChannelIdentifier});
}

std::optional<std::string> ClientActivationReporter::channelIdentifierFromFile(
    const std::string& path) {
  QFile file(QString::fromStdString(path));
  const QFileInfo info(file);
  // isFile is false for a missing path and for a folder, so both end here without an attempt to
  // open them.
  if (!info.isFile() || info.size() > kChannelFileMaxBytes) return std::nullopt;
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  // Read one byte past the limit in case the file grew since it was measured.
  const QByteArray bytes = file.read(kChannelFileMaxBytes + 1);
  if (bytes.size() > kChannelFileMaxBytes) return std::nullopt;
  // The decoder drops a leading byte order mark, so a file saved with one is still accepted.
  QStringDecoder decoder(QStringDecoder::Utf8);
  const QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return _normalizedChannelIdentifier(text.toStdString());
}

std::string ClientActivationReporter::runtimeArch() {
  const char* abi = processAbiName();
  // Qt's name for the build architecture is asked only when processAbiName has none.
  return runtimeArchFromAbiName(abi ? abi : QSysInfo::buildCpuArchitecture().toStdString());
}

std::string ClientActivationReporter::runtimeArchFromAbiName(std::string_view abiName) {
  const std::string name = lowerAscii(std::string(abiName));
  // The order matters: "arm64" also contains "arm" and would be reported as 32-bit if that test
  // came first. The build name "ia32" becomes "x86".
  if (name.find("arm64") != std::string::npos) return "arm64";
  if (name.find("x64") != std::string::npos) return "x64";
  if (name.find("arm") != std::string::npos) return "arm";
  if (name.find("ia32") != std::string::npos) return "x86";
  return "unknown";
}

}  // namespace halvyn
