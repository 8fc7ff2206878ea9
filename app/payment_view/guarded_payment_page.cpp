/*
 * Creates an in-memory browser profile and a page that answers the engine's requests for extra
 * abilities with a refusal. The constructor connects these answers, so they are in place before
 * the first load. Navigation takes its own path: `acceptNavigationRequest` asks the rule stored by
 * `setNavigationRule` and reports a refused main-frame address later, through the event loop. A
 * certificate from an unknown authority is put to `chainLeadsToRoots` with the page's extra roots.
 * Neither the profile nor the page gets a parent, so their owner must delete the page first and
 * the profile after it.
 */
#include "guarded_payment_page.h"

#include <QAuthenticator>
#include <QWebEngineCertificateError>
#include <QWebEngineClientCertificateSelection>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineQuotaRequest>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineSettings>

#include "trusted_chain.h"

namespace halvyn {

QWebEngineProfile* newPaymentProfile() {
  // A profile without a storage name is off the record: cookies, cache and site data live in
  // memory and end with it.
  auto* profile = new QWebEngineProfile();
  profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  // The profile is also the context object, so this connection lasts exactly as long as the
  // profile.
  QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile,
                   [](QWebEngineDownloadRequest* download) { download->cancel(); });
  return profile;
}

GuardedPaymentPage::GuardedPaymentPage(QWebEngineProfile* profile,
                                       QList<QSslCertificate> extraRoots)
    : QWebEnginePage(profile), _extraRoots(std::move(extraRoots)) {
  QWebEngineSettings* s = settings();
  s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
  s->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
  s->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
  s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
  s->setAttribute(QWebEngineSettings::AllowGeolocationOnInsecureOrigins, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  // Pop-ups are not blocked: they come here (newWindowRequested) and load in this page.
  s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);

  // A permission request waits until it is answered, so it is denied at once for the origin that
  // asked.
  connect(this, &QWebEnginePage::featurePermissionRequested, this,
          [this](const QUrl& origin, QWebEnginePage::Feature feature) {
            setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
          });
  connect(this, &QWebEnginePage::fullScreenRequested, this,
          [](QWebEngineFullScreenRequest request) { request.reject(); });
  connect(this, &QWebEnginePage::quotaRequested, this,
          [](QWebEngineQuotaRequest request) { request.reject(); });
  connect(this, &QWebEnginePage::registerProtocolHandlerRequested, this,
          [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
  connect(this, &QWebEnginePage::fileSystemAccessRequested, this,
          [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
  // The connection goes on without a client certificate; whether that is enough is up to the
  // server.
  connect(this, &QWebEnginePage::selectClientCertificate, this,
          [](QWebEngineClientCertificateSelection selection) { selection.selectNone(); });
  // An untouched authenticator cancels the log-in.
  connect(this, &QWebEnginePage::authenticationRequired, this,
          [](const QUrl&, QAuthenticator* authenticator) { *authenticator = QAuthenticator(); });
  connect(this, &QWebEnginePage::proxyAuthenticationRequired, this,
          [](const QUrl&, QAuthenticator* authenticator, const QString&) {
            *authenticator = QAuthenticator();
          });
  connect(
      this, &QWebEnginePage::certificateError, this,
      [this](const QWebEngineCertificateError& error) {
        // The signal passes a const reference, while accepting and rejecting are non-const. The
        // copy refers to the same pending error, so an answer given through it counts.
        QWebEngineCertificateError decision = error;
        // Only an unknown authority gets a second look: an expired certificate is reported as
        // another type and rejected, even if its chain ends at an extra root. The host goes into
        // the check because accepting here overrides the engine's refusal. With no extra roots the
        // check is false and the certificate is rejected.
        if (decision.type() == QWebEngineCertificateError::CertificateAuthorityInvalid &&
            decision.isOverridable() &&
            chainLeadsToRoots(decision.certificateChain(), _extraRoots, decision.url().host())) {
          decision.acceptCertificate();
        } else {
          decision.rejectCertificate();
        }
      });
  connect(this, &QWebEnginePage::newWindowRequested, this,
          [this](QWebEngineNewWindowRequest& request) {
            // Leaving the request alone refuses it, so no window opens; otherwise its address
            // replaces what this page shows.
            if (_popupsInSamePage) load(request.requestedUrl());
          });
}

void GuardedPaymentPage::setNavigationRule(std::function<bool(const QUrl& url)> allows,
                                           std::function<void(const QUrl& url)> refused) {
  // Either function may be empty: without `_allows` no address is refused here, and without
  // `_refused` a refusal goes unreported.
  _allows = std::move(allows);
  _refused = std::move(refused);
}

bool GuardedPaymentPage::acceptNavigationRequest(const QUrl& url, NavigationType type,
                                                 bool isMainFrame) {
  if (!_allows || _allows(url))
    return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
  // A refused sub-frame is simply not loaded; the listener hears of main-frame refusals only.
  if (isMainFrame && _refused) {
    // Told after this call returns: the listener may stop or even end the page.
    QMetaObject::invokeMethod(
        this,
        [this, url] {
          // Looked up again because the rule may have been cleared or replaced while the call was
          // queued. If the page is deleted first, Qt drops the call, since the page is its
          // context.
          if (_refused) _refused(url);
        },
        Qt::QueuedConnection);
  }
  return false;
}

}  // namespace halvyn
