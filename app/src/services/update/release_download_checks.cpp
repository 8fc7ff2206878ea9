// The installer's checks of addresses, answers and files, apart from the download itself.

#include <openssl/evp.h>

#include <QFile>
#include <array>
#include <charconv>
#include <memory>

#include "models/json_readers.h"
#include "services/update/release_download.h"

namespace halvyn {

// File-local helpers in a namespace of their own, so that a unity batch never meets another
// source's helpers of the same name.
namespace release_download_checks {

constexpr const char* kNotExecutable = "update installer is not a Windows executable";

// Empty text fails, as does a sign. The sign matters because integerOf would by itself accept a
// leading minus.
bool isAsciiDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number too large for 64 bits gives nothing instead of a wrapped value: 9223372036854775807 is
// read, 9223372036854775808 is not.
std::optional<std::int64_t> integerOf(std::string_view digits) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Path separators are outside this set, so an identity built from it cannot add a folder level to
// a file name. The pruning code accepts the same set in isSafeNameCharacter; keep the two in step.
bool isSafeIdentityCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace release_download_checks

// `redirect` changes the message for a wrong scheme and nothing else; a redirect target passes the
// same checks as the first address.
void DefaultWindowsReleaseInstaller::validateOfficialUpdateUri(const QUrl& address,
                                                               const ApiEndpoints& endpoints,
                                                               bool redirect) {
  if (address.scheme().toLower() != QLatin1String("https")) {
    throw std::runtime_error(redirect ? "update download redirected to an insecure URL"
                                      : "update download must use HTTPS");
  }
  std::string host = address.host().toLower().toStdString();
  // A host name may be written with the root dot, so "example.com." is compared as "example.com".
  // One dot is taken off, not several.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (!endpoints.isOfficialDownloadHost(host) || !address.userInfo().isEmpty()) {
    throw std::runtime_error("update download host is not an official domain");
  }
}

std::optional<std::string> DefaultWindowsReleaseInstaller::releaseDownloadProxyDirective(
    std::optional<int> port) {
  // releaseDownloadClient relies on this range check before it dereferences the port and narrows
  // it to 16 bits.
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return "PROXY 127.0.0.1:" + std::to_string(*port) + "; DIRECT";
}

std::shared_ptr<HttpClient> DefaultWindowsReleaseInstaller::releaseDownloadClient(
    std::optional<int> port, HttpClientOptions base) {
  // The directive serves as a yes or no here; its text is not parsed. A missing port, 0 or 65536
  // leads to the direct branch.
  if (releaseDownloadProxyDirective(port)) {
    base.proxyUse = HttpClientOptions::ProxyUse::httpProxy;
    base.proxyHost = "127.0.0.1";
    base.proxyPort = static_cast<std::uint16_t>(*port);
  } else {
    // Set explicitly so that a proxy mode already present in `base` does not carry over.
    base.proxyUse = HttpClientOptions::ProxyUse::direct;
  }
  return std::make_shared<HttpClient>(std::move(base));
}

std::optional<DefaultWindowsReleaseInstaller::ContentRange>
DefaultWindowsReleaseInstaller::_parseContentRange(const std::optional<std::string>& value) {
  // A missing header becomes empty text and then fails the prefix test like any other malformed
  // value.
  const std::string text = trimText(value.value_or(""));
  constexpr std::string_view kPrefix = "bytes ";
  if (text.rfind(kPrefix, 0) != 0) return std::nullopt;
  const std::string_view rest = std::string_view(text).substr(kPrefix.size());
  const auto dash = rest.find('-');
  const auto slash = rest.find('/');
  // A slash before the dash must be refused here, because the length `slash - dash - 1` below is
  // unsigned and would wrap. For "0-99/100" the dash is at 1 and the slash at 4, so the end text
  // has length 2.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  const auto startText = rest.substr(0, dash);
  const auto endText = rest.substr(dash + 1, slash - dash - 1);
  const auto totalText = rest.substr(slash + 1);
  if (!release_download_checks::isAsciiDigits(startText) ||
      !release_download_checks::isAsciiDigits(endText) ||
      !release_download_checks::isAsciiDigits(totalText)) {
    return std::nullopt;
  }
  const auto start = release_download_checks::integerOf(startText);
  const auto end = release_download_checks::integerOf(endText);
  const auto total = release_download_checks::integerOf(totalText);
  // END is the last byte itself, not one past it. With a total of 100, "0-99" covers the whole
  // file in 100 bytes, while an END of 100 is refused.
  if (!start || !end || !total || *end < *start || *end >= *total) return std::nullopt;
  return ContentRange{*start, *end, *total};
}

void DefaultWindowsReleaseInstaller::_verifyPortableExecutable(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) {
    throw FileError("cannot open " + path + ": " + file.errorString().toStdString());
  }
  // Two bytes are enough for the signature. An empty or one-byte file gives a shorter array, so
  // its size is tested before the bytes are indexed.
  const QByteArray head = file.read(2);
  file.close();
  if (head.size() < 2 || head[0] != 'M' || head[1] != 'Z')
    throw std::runtime_error(release_download_checks::kNotExecutable);
}

std::string DefaultWindowsReleaseInstaller::_safeIdentity(const ReleaseUpdateInfo& release) {
  // Character by character of the text (a letter outside ASCII is one "-", not one per byte).
  QString identity =
      QString::fromStdString(release.latestVersion + "-" + std::to_string(release.latestBuild));
  // Each step covers one UTF-16 unit, so a character outside the basic plane becomes two dashes.
  // Version "1.2 beta" with build 7 gives "1.2-beta-7".
  for (QChar& c : identity) {
    // The range test must come before the cast, which keeps only the low byte: U+0141 would
    // otherwise turn into 0x41, the letter "A", and pass.
    if (c.unicode() > 0x7f ||
        !release_download_checks::isSafeIdentityCharacter(static_cast<char>(c.unicode()))) {
      c = QLatin1Char('-');
    }
  }
  return identity.isEmpty() ? "update" : identity.toStdString();
}

std::string DefaultWindowsReleaseInstaller::_sha256OfFile(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) {
    throw FileError("cannot open " + path + ": " + file.errorString().toStdString());
  }
  // The smart pointer frees the context on the error paths too, such as a failed read in the loop.
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  // The file passes through this 64 KiB buffer piece by piece, so memory use does not grow with
  // the installer's size.
  std::array<char, 1 << 16> buffer{};
  for (;;) {
    // A read may return less than the buffer holds, so just `n` bytes are hashed. Zero ends the
    // loop and a negative count is an error; an empty file yields the digest of no data.
    const qint64 n = file.read(buffer.data(), static_cast<qint64>(buffer.size()));
    if (n < 0) throw FileError("cannot read " + path + ": " + file.errorString().toStdString());
    if (n == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte goes first: 0xA3 becomes "a3". The 32 bytes of SHA-256 give 64
    // characters.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace halvyn
