#pragma once

#include <QUrl>
#include <stdexcept>
#include <string>

#include "services/api/api_endpoints.h"
#include "services/platform/browser_launcher.h"

namespace halvyn {

// A web address that cannot be used: "invalid web url", "invalid browser handoff ticket".
class InvalidLinkError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The website's pages the client opens, the check of web addresses the backend hands out, and
// opening an address in the default browser. The website base follows the active API host
// whenever failover is allowed, and is worked out again for every link.
class HALVYNLinks {
 public:
  HALVYNLinks(ApiEndpoints endpoints, BrowserLauncher* launcher)
      : _endpoints(std::move(endpoints)), _launcher(launcher) {}

  // A path beginning with "/" is put on the website base (its scheme and host, the path's own
  // path, query and fragment); anything else must be an http or https address with a host.
  // Throws InvalidLinkError("invalid web url").
  static QUrl webUriFromUrl(const std::string& text, const std::string& websiteBase);
  // The hand-off page for a 43-character base64url ticket (trimmed). Throws
  // InvalidLinkError("invalid browser handoff ticket").
  static QUrl browserHandoffUri(const std::string& ticket, const std::string& websiteBase);

  // The website base without a trailing "/".
  std::string websiteBase() const;
  QUrl webUriFromUrl(const std::string& text) const { return webUriFromUrl(text, websiteBase()); }
  QUrl browserHandoffUri(const std::string& ticket) const {
    return browserHandoffUri(ticket, websiteBase());
  }
  QUrl websiteUri() const;
  QUrl downloadCenterUri() const;
  QUrl releaseNotesUri() const;
  QUrl accountDeletionInfoUri() const;
  QUrl privacyPolicyUri() const;

  // Each returns once the browser's start was requested; a bad address or a failed start
  // throws, and nothing is opened then. With `failed`, the start is not waited for: a failed
  // start or an opener that ends with an error is told there later (BrowserLauncher::openWatched).
  void openPaymentPage(const std::string& address, BrowserLauncher::Failure failed = {}) const;
  void openDownloadCenter() const { _openUri(downloadCenterUri()); }
  void openReleaseNotes() const { _openUri(releaseNotesUri()); }
  void openAccountDeletionInfo() const { _openUri(accountDeletionInfoUri()); }
  void openPrivacyPolicy() const { _openUri(privacyPolicyUri()); }
  void openBrowserHandoff(const std::string& ticket) const { _openUri(browserHandoffUri(ticket)); }

  void _openUri(const QUrl& uri) const;

 private:
  ApiEndpoints _endpoints;
  BrowserLauncher* _launcher;
};

}  // namespace halvyn
