#pragma once

#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <string>

#include "components/overlay_host.h"
#include "pages/package/payment_web_view.h"
#include "pages/routing_rules/routing_rules_page.h"
#include "shell/app_root_view.h"
#include "shell/shell_ports.h"
#include "theme/halvyn_theme.h"
#include "window/frame_chrome.h"
#include "window/frame_pages.h"
#include "window/toolkit_language.h"

class QHBoxLayout;
class QStackedWidget;

namespace halvyn {

// The app's frame inside the runner's window: the themed top bar with the logo and the page
// navigation, the page area, and the one toast above everything. It shows what the root and the
// shell hold and rebuilds when they change; the pages take their places in it as they arrive.
class AppFrame final : public QWidget, public ShellUi {
  Q_OBJECT

 public:
  AppFrame(TimerService* timers, QWidget* parent = nullptr);
  ~AppFrame() override;

  // Shows `root` from now on. The frame follows its changes and those of its shell.
  void attach(AppRootView* root);

  void showToast(const std::string& message, const std::string& key,
                 const std::string& tone) override;
  void copyToClipboard(const std::string& text) override;
  QCoro::Task<void> showPasswordReset(std::string language,
                                      std::shared_ptr<AuthApiClient> api) override;
  QCoro::Task<std::optional<std::string>> askRoutingDomain(std::string language,
                                                           RoutingAction action,
                                                           RoutingDomainCheck check) override;
  QCoro::Task<std::optional<std::string>> confirmRoutingDomain(std::string language,
                                                               std::string domain,
                                                               RoutingDomainCheck check) override;
  QCoro::Task<std::optional<PickedApplication>> pickRoutingApplication(
      std::string language, RoutingAction action,
      std::shared_ptr<WindowsApplicationService> applications) override;

  // The website and application icons of the rule views, made when a view first needs them and
  // kept for the life of the window.
  RoutingRuleIcons routingRuleIcons();
  void showActionToast(const std::string& message, const std::string& key, const std::string& tone,
                       ToastAction action) override;
  QCoro::Task<void> showNotifications(std::shared_ptr<NotificationsDialogModel> dialog) override;
  QCoro::Task<std::optional<SubscriptionLinkUpdateInput>> editShareLink(
      ShareLinkEditorRequest request) override;
  QCoro::Task<bool> confirmShareLinkReset(std::string language, std::string linkTitle) override;
  QCoro::Task<void> showShareLinkQr(ShareLinkQrRequest request) override;
  QCoro::Task<void> showConnectionReview(std::string language, ConnectionReviewSession session,
                                         FeedbackSubmit submit) override;

  QCoro::Task<std::optional<PendingOrderChoice>> askPendingOrderChoice(
      std::string language, std::shared_ptr<PlanPaymentSession> session) override;
  QCoro::Task<std::optional<PlanCheckoutQuote>> showPlanCheckout(
      PlanCheckoutRequest request) override;
  QCoro::Task<void> showPlanPayment(std::string language,
                                    std::shared_ptr<PlanPaymentSession> session,
                                    std::string paymentUrl) override;
  // Where the payment dialog's web view comes from; without one the dialog says
  // "Payment unavailable" and still opens the page in the browser.
  void setPaymentWebViewFactory(PaymentWebViewFactory factory) {
    _paymentWebViews = std::move(factory);
  }

  FrameChrome* chrome() const { return _chrome; }
  FramePages* pages() const { return _pages.get(); }
  // The theme in force (for the pages and tests).
  const HalvynTheme& theme() const { return _theme; }
  bool toastVisible() const;
  QString toastText() const;
  // How often the frame was built from the root and the shell (for tests).
  int rebuilds() const { return _rebuilds; }
  // The cross-fade of a theme change while it runs, else null; how many have started.
  QWidget* themeFade() const { return _themeFade; }
  int themeFades() const { return _themeFades; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  // Enter on a focused button of a page presses it (see pressFocusedButtonOnEnter).
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void _rebuild();
  // Many state updates in one turn of the event loop (a latency run's results, a list load)
  // make one rebuild, at the end of that turn.
  void _scheduleRebuild();
  // A tick of the connection moved only its running figures: the overview shows them without
  // the whole frame being built again.
  void _scheduleFigures();
  void _showFigures();

  TimerService* _timers;
  QPointer<AppRootView> _root;
  HalvynTheme _theme;
  QRgb _themeAccent = 0;
  bool _themeBuilt = false;
  FrameChrome* _chrome = nullptr;  // navigation, title bar and the built pages
  QLabel* _page = nullptr;
  OverlayHost* _overlay = nullptr;
  std::unique_ptr<FramePages> _pages;  // the nodes page and the sign-in card
  bool _painted = false;
  bool _rebuildScheduled = false;
  bool _figuresScheduled = false;
  // Hidden after it was shown (closed to the notification area), the frame is not built: the
  // changes meanwhile are built once, when it shows again.
  bool _shownOnce = false;
  bool _rebuildDeferred = false;
  int _rebuilds = 0;
  RoutingRuleIcons _ruleIcons;
  std::string _contentName = "desktop-shell";  // what the first paint shows
  PaymentWebViewFactory _paymentWebViews;
  // The root's language in the toolkit: the locale and the standard controls' texts.
  ToolkitLanguage _toolkitLanguage;
  QPointer<QWidget> _themeFade;
  int _themeFades = 0;
};

}  // namespace halvyn
