#pragma once

#include <QList>
#include <QSslCertificate>
#include <QWebEnginePage>
#include <functional>

class QWebEngineProfile;

namespace halvyn {

// A page that grants a payment provider's site nothing beyond showing itself: every permission
// (location, camera, microphone, notifications, screen, pointer lock), full screen, storage
// quota, protocol handlers, file system access, client certificates, HTTP log-ins and downloads
// are refused, and the clipboard and plug-ins are off. A certificate that the system does not
// trust passes only when its chain leads to one of `extraRoots` for the page's host.
class GuardedPaymentPage final : public QWebEnginePage {
 public:
  GuardedPaymentPage(QWebEngineProfile* profile, QList<QSslCertificate> extraRoots);

  // Whether a request for a new window loads in this page (otherwise it is refused).
  void setPopupsInSamePage(bool same) { _popupsInSamePage = same; }
  // Asked of every navigation before it is requested (loads, links, redirects, sub-frames); a
  // refused main-frame navigation is told to `refused`.
  void setNavigationRule(std::function<bool(const QUrl& url)> allows,
                         std::function<void(const QUrl& url)> refused);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;

 private:
  QList<QSslCertificate> _extraRoots;
  bool _popupsInSamePage = false;
  std::function<bool(const QUrl& url)> _allows;
  std::function<void(const QUrl& url)> _refused;
};

// A profile kept in memory only, so that no cookie, cache entry or stored site data outlives
// the view; its downloads are cancelled.
QWebEngineProfile* newPaymentProfile();

}  // namespace halvyn
