#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <memory>
#include <optional>

#include "pages/package/payment_web_view.h"

class QWebEngineLoadingInfo;
class QWebEngineProfile;
class QWebEngineView;

namespace halvyn {

class GuardedPaymentPage;

// The payment view on Qt WebEngine: an off-the-record profile, a guarded page and its view,
// made by initialize() and ended by dispose().
class WebEnginePaymentView final : public PaymentWebView {
 public:
  explicit WebEnginePaymentView(QList<QSslCertificate> extraRoots);
  ~WebEnginePaymentView() override;

  QCoro::Task<void> initialize() override;
  void clearCookies() override;
  void clearCache() override;
  void openPopupsInSameView() override;
  void setNavigationRule(std::function<bool(const QString& url)> allows) override;
  void setListeners(Listeners listeners) override;
  QCoro::Task<void> load(const QString& url) override;
  void stopLoading() override;
  QCoro::Task<void> goBack() override;
  QWidget* widget() override;
  void dispose() override;

  struct PendingLoad;

 private:
  void _onLoadingChanged(const QWebEngineLoadingInfo& info);
  void _applyNavigationRule();
  void _reportHistory();
  void _finishLoad(std::exception_ptr error);
  // Calls one listener; false when the view was disposed or destroyed meanwhile.
  template <typename Member, typename... Args>
  bool _notify(Member member, Args&&... args);

  QList<QSslCertificate> _extraRoots;
  QPointer<QWebEngineProfile> _profile;
  QPointer<GuardedPaymentPage> _page;
  QPointer<QWebEngineView> _view;
  std::unique_ptr<QObject> _connections;  // the context of every connection to the page
  Listeners _listeners;
  std::function<bool(const QString& url)> _navigationRule;
  std::shared_ptr<PendingLoad> _pendingLoad;
  std::optional<bool> _reportedCanGoBack;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  bool _popupsInSameView = false;
  bool _profileUsed = false;
  bool _disposed = false;
};

}  // namespace halvyn
