/*
 * Builds the website links the client opens and vets addresses before they reach the browser
 * launcher. Page links start from a website base computed anew on each call, and the check for
 * backend addresses either returns a usable URL or throws. The open methods build their URL first,
 * so a rejected address or ticket throws before the launcher is called.
 */
#include "services/links/halvyn_links.h"

#include "models/json_readers.h"

namespace halvyn {

namespace {

constexpr const char* kInvalidWebUrl = "invalid web url";
constexpr const char* kInvalidTicket = "invalid browser handoff ticket";
constexpr std::size_t kTicketLength = 43;  // 32 bytes in unpadded base64url

std::string withoutTrailingSlash(std::string base) {
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

QUrl urlOf(const std::string& text) { return QUrl(QString::fromStdString(text)); }

bool isTicketCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

QUrl HALVYNLinks::webUriFromUrl(const std::string& text, const std::string& websiteBase) {
  const QString trimmed = QString::fromStdString(trimText(text));
  const QUrl uri(trimmed, QUrl::TolerantMode);
  if (!uri.isValid()) throw InvalidLinkError(kInvalidWebUrl);
  const QString scheme = uri.scheme().toLower();
  // Text with neither a scheme nor a leading slash, such as "example.com/pay", matches neither
  // branch and ends in the final throw.
  if (scheme.isEmpty() && trimmed.startsWith(QLatin1Char('/'))) {
    // Only the path, query and fragment come from the text: a "//host/..." form cannot move
    // the address off the website.
    QUrl resolved = urlOf(withoutTrailingSlash(websiteBase));
    // Parts are copied in encoded form and parsed as such; setPath's default decoded mode would
    // turn "%20" into "%2520".
    resolved.setPath(uri.path(QUrl::FullyEncoded), QUrl::TolerantMode);
    resolved.setQuery(uri.query(QUrl::FullyEncoded), QUrl::TolerantMode);
    resolved.setFragment(uri.fragment(QUrl::FullyEncoded), QUrl::TolerantMode);
    // A null string removes the query altogether, while an empty one would leave a bare "?".
    if (!uri.hasQuery()) resolved.setQuery(QString());
    if (!uri.hasFragment()) resolved.setFragment(QString());
    if (!resolved.isValid()) throw InvalidLinkError(kInvalidWebUrl);
    return resolved;
  }
  if ((scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
      !uri.host().trimmed().isEmpty()) {
    return uri;
  }
  throw InvalidLinkError(kInvalidWebUrl);
}

QUrl HALVYNLinks::browserHandoffUri(const std::string& ticket, const std::string& websiteBase) {
  const std::string trimmed = trimText(ticket);
  // 43 characters carry 258 bits, just enough for 32 bytes (256 bits). The size is checked after
  // trimming, so surrounding blanks do not count.
  if (trimmed.size() != kTicketLength) throw InvalidLinkError(kInvalidTicket);
  for (const char c : trimmed) {
    if (!isTicketCharacter(c)) throw InvalidLinkError(kInvalidTicket);
  }
  // The accepted alphabet needs no escaping in a URL, so the ticket can be appended as it is.
  return urlOf(withoutTrailingSlash(websiteBase) + "/app/#/auth/handoff?ticket=" + trimmed);
}

std::string HALVYNLinks::websiteBase() const {
  return withoutTrailingSlash(_endpoints.failoverAllowed() ? _endpoints.websiteBaseUrl()
                                                           : defaultWebsiteBaseUrl());
}

QUrl HALVYNLinks::websiteUri() const { return urlOf(websiteBase()); }

QUrl HALVYNLinks::downloadCenterUri() const { return urlOf(websiteBase() + "/downloads"); }

QUrl HALVYNLinks::releaseNotesUri() const {
  // A reference starting with "/" replaces the base's whole path, unlike the links made by
  // appending text.
  return websiteUri().resolved(QUrl(QStringLiteral("/downloads?view=versions")));
}

QUrl HALVYNLinks::accountDeletionInfoUri() const {
  return urlOf(websiteBase() + "/delete-account/");
}

QUrl HALVYNLinks::privacyPolicyUri() const { return urlOf(websiteBase() + "/privacy/"); }

void HALVYNLinks::openPaymentPage(const std::string& address,
                                  BrowserLauncher::Failure failed) const {
  // Checked before the callback is looked at, so a bad address throws here even when `failed` is
  // given.
  const QUrl uri = webUriFromUrl(address);
  if (!failed) {
    _openUri(uri);
    return;
  }
  _launcher->openWatched(uri.toEncoded().toStdString(), std::move(failed));
}

void HALVYNLinks::_openUri(const QUrl& uri) const {
  // The encoded form: blanks, quotes and non-ASCII host names never reach a command line as such.
  _launcher->open(uri.toEncoded().toStdString());
}

}  // namespace halvyn
