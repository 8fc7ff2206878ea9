/*
 * Lays out the window's chrome, pages and overlay, keeps them in step with the root and the shell,
 * and opens the dialogs over them. Change signals do not rebuild at once: they queue one rebuild,
 * or one lighter update of the figures, and a window that was hidden catches up when it is shown
 * again. _rebuild renews the theme if needed, takes one screen from the shell and passes it to the
 * chrome and the pages. The dialog coroutines hand their arguments to a dialog function and return
 * its answer.
 */
#include "window/app_frame.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "components/component_style.h"
#include "components/enter_presses_button.h"
#include "components/key_repeats.h"
#include "components/mono_toast.h"
#include "components/notifications_panel.h"
#include "components/tab_order.h"
#include "components/website_icon.h"
#include "l10n/translations.h"
#include "pages/account/share_link_dialogs.h"
#include "pages/connection_review/connection_review_dialog.h"
#include "pages/package/pending_payment_views.h"
#include "pages/package/plan_checkout_dialog.h"
#include "pages/package/plan_payment_dialog.h"
#include "pages/password_reset/password_reset_dialog.h"
#include "pages/routing_rules/application_icon.h"
#include "pages/routing_rules/application_picker_dialog.h"
#include "pages/routing_rules/routing_domain_dialogs.h"
#include "services/http/http_client.h"
#include "services/update/windows_update_readiness.h"
#include "shell/desktop_shell.h"
#include "theme/halvyn_icons.h"

namespace halvyn {

namespace {

Brightness brightnessFor(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::light:
      return Brightness::light;
    case ThemeMode::dark:
      return Brightness::dark;
    case ThemeMode::system:
      break;
  }
  // The application's palette is read, not the frame's: the frame's already carries the chosen
  // theme and would feed the choice back into itself. A lightness of 127 is still dark, 128 is
  // light.
  const QColor window = QGuiApplication::palette().color(QPalette::Window);
  return window.lightness() < 128 ? Brightness::dark : Brightness::light;
}

// A theme change fades over 200 ms: the window as it looked before the change lies over the new
// look and fades out, then goes. Nothing of it runs between changes.
class ThemeCrossFade final : public QWidget {
 public:
  ThemeCrossFade(QWidget* frame, QPixmap before) : QWidget(frame), _before(std::move(before)) {
    setObjectName(QStringLiteral("theme-cross-fade"));
    // Clicks reach the controls underneath while the old picture is still fading.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(frame->rect());
    auto* fade = new QVariantAnimation(this);
    fade->setDuration(kThemeFadeMs);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    // The default easing is linear, so after 100 of the 200 ms the old look is drawn at opacity
    // 0.5.
    connect(fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
      _opacity = value.toDouble();
      update();
    });
    // Deletion waits for the event loop, because the animation is a child of this widget and is
    // still emitting its signal here.
    connect(fade, &QVariantAnimation::finished, this, &QObject::deleteLater);
    raise();
    // A child added to a window already on screen stays hidden until it is shown explicitly.
    show();
    fade->start();
  }
  static constexpr int kThemeFadeMs = 200;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setOpacity(_opacity);
    painter.drawPixmap(0, 0, _before);
  }

 private:
  QPixmap _before;
  double _opacity = 1;
};

}  // namespace

AppFrame::AppFrame(TimerService* timers, QWidget* parent)
    : QWidget(parent),
      _timers(timers),
      _theme(buildHalvynTheme(Brightness::light, kDefaultAccent)) {
  setObjectName("appFrame");
  // The theme's window colour, filled once: as an opaque widget the frame also spares the
  // window under it its own fill.
  setAutoFillBackground(true);
  // Themed before anything is made in it: labels take their fonts from the frame's.
  applyHalvynTheme(this, _theme);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* top = new QVBoxLayout();
  top->setSpacing(0);
  column->addLayout(top);
  auto* pages = new QVBoxLayout();
  pages->setContentsMargins(24, 16, 24, 0);
  pages->setSpacing(16);
  column->addLayout(pages, 1);

  // Stands in for the content when neither the chrome nor the pages show anything; _rebuild
  // decides that each time.
  _page = makePlainLabel(this);
  _page->setObjectName("pagePlaceholder");
  _page->setAlignment(Qt::AlignCenter);
  pages->addWidget(_page, 1);
  _chrome = new FrameChrome(this, top, pages, timers);
  _pages = std::make_unique<FramePages>(this, pages, timers, this);
  // Passed as a callback, so the icon loaders are made at the first request, by which time a shell
  // may be attached.
  _pages->setRoutingRuleIcons([this] { return routingRuleIcons(); });

  // The toast and the dialogs live on one overlay above the pages.
  _overlay = new OverlayHost(this, timers, _theme);
  watchKeyRepeats();
  // With no root yet, this applies the default accent in the system's brightness and leaves the
  // page label empty.
  _rebuild();
}

AppFrame::~AppFrame() = default;

void AppFrame::keyPressEvent(QKeyEvent* event) {
  // A key the helper handled stops here; for the others the base class lets the event travel on to
  // the parent.
  if (pressFocusedButtonOnEnter(this, event)) return;
  QWidget::keyPressEvent(event);
}

// `root` must not be null. The shell's two signals are kept apart by cost: `changed` leads to a
// full rebuild, `figuresChanged` just to new figures on the overview.
void AppFrame::attach(AppRootView* root) {
  _root = root;
  connect(root, &AppRootView::changed, this, [this] { _scheduleRebuild(); });
  if (DesktopShell* shell = root->shell()) {
    connect(shell, &DesktopShell::changed, this, [this] { _scheduleRebuild(); });
    connect(shell, &DesktopShell::figuresChanged, this, [this] { _scheduleFigures(); });
    // Set before the rebuild below, which can already create pages that take these when they are
    // constructed.
    _pages->setPreferences(shell->config().preferences.get());
    _pages->setAuthStorage(shell->config().authStorage);
  }
  // Direct, not queued, so the content is in place when attach returns.
  _rebuild();
}

void AppFrame::_scheduleRebuild() {
  // Nothing of a hidden window is seen: no state update rebuilds, lays out or restyles it.
  if (_shownOnce && !isVisible()) {
    _rebuildDeferred = true;
    return;
  }
  // Signals that arrive together share one rebuild: the first queues it and the rest find the flag
  // set. Five changes in one turn of the event loop cost one pass.
  if (_rebuildScheduled) return;
  _rebuildScheduled = true;
  // With the frame as context object, Qt drops the queued call if the frame is destroyed first.
  QMetaObject::invokeMethod(
      this,
      [this] {
        // A direct rebuild from attach or showEvent clears the flag, which leaves this call
        // nothing to do. If a new request was queued after that, the first call to run serves it
        // and the second ends here.
        if (!_rebuildScheduled) return;
        if (_shownOnce && !isVisible()) {
          // Hidden since it was asked for: built when shown again.
          _rebuildScheduled = false;
          _rebuildDeferred = true;
          return;
        }
        _rebuild();
      },
      Qt::QueuedConnection);
}

void AppFrame::_scheduleFigures() {
  if (_shownOnce && !isVisible()) {
    // Marked as a full rebuild, since that brings the figures along and showEvent then has one
    // flag to look at.
    _rebuildDeferred = true;
    return;
  }
  // A rebuild already queued will show the new figures too, so a separate update would be double
  // work.
  if (_rebuildScheduled || _figuresScheduled) return;
  _figuresScheduled = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // A rebuild that ran in the meantime has cleared the flag and shown the figures.
        if (!_figuresScheduled) return;
        // Cleared before the figures are set, so a signal raised while that happens can queue
        // another update.
        _figuresScheduled = false;
        if (_shownOnce && !isVisible()) {
          _rebuildDeferred = true;
          return;
        }
        _showFigures();
      },
      Qt::QueuedConnection);
}

void AppFrame::_showFigures() {
  DesktopShell* shell = _root ? _root->shell() : nullptr;
  OverviewPage* overview = _chrome->overview();
  // Without a shell there are no figures to read, and without an overview nowhere to put them, so
  // the update is dropped.
  if (!shell || !overview) return;
  overview->setFigures(shell->overviewFigures());
}

void AppFrame::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  _shownOnce = true;
  // Runs within the show event instead of being queued, so the window does not first appear with
  // its state from before it was hidden.
  if (_rebuildDeferred) _rebuild();
}

void AppFrame::_rebuild() {
  // The flags are cleared at the start: this pass covers the requests made so far, and a change
  // signalled during it can queue the next.
  _rebuildScheduled = false;
  _rebuildDeferred = false;
  // The figures are part of what is built.
  _figuresScheduled = false;
  ++_rebuilds;
  const ThemeMode mode = _root ? _root->themeMode() : ThemeMode::system;
  const std::uint32_t accent = _root ? _root->accentColor() : kDefaultAccent;
  // The theme is built again only when what it is made from changed, not at every tick.
  const Brightness brightness = brightnessFor(mode);
  // A tick with the same brightness and accent skips this block. Going from light to dark, or
  // picking another accent, enters it.
  if (!_themeBuilt || _theme.brightness != brightness || _themeAccent != accent) {
    // The change of a window on screen fades in; a new fade starts from what shows now.
    if (_themeBuilt && isVisible() && !size().isEmpty()) {
      // The picture is taken before the theme changes and before a running fade is deleted. A
      // second change halfway through a fade therefore starts from the blended look and does not
      // jump.
      QPixmap before = grab();
      delete _themeFade.data();
      _themeFade = new ThemeCrossFade(this, std::move(before));
      ++_themeFades;
    }
    _theme = buildHalvynTheme(brightness, accent);
    _themeAccent = accent;
    _themeBuilt = true;
  }
  // Restyling the whole window is costly; the traffic ticks rebuild every second. No style sheet
  // lies over the window: the chrome and the overview are themed by palette and font, and the
  // pages and dialogs that need the sheet's rules set it on themselves.
  applyHalvynTheme(this, _theme);
  // Tooltips are windows of their own that take one palette for the whole process.
  if (QToolTip::palette() != _theme.palette) QToolTip::setPalette(_theme.palette);
  // Compared first, because setting a palette sends change events and repaints, and this runs at
  // every tick.
  if (_page->palette().color(QPalette::WindowText) != _theme.colors.secondaryText) {
    // Only the text colour is set in this palette, so the label goes on taking the other roles
    // from the frame.
    QPalette muted;
    muted.setColor(QPalette::WindowText, _theme.colors.secondaryText);
    _page->setPalette(muted);
  }
  _overlay->setTheme(_theme);

  const std::string language = _root ? _root->languageCode() : "en";
  // The frame speaks the root's language in the toolkit's own controls too.
  if (_root) _toolkitLanguage.apply(language, window());
  DesktopShell* shell = _root ? _root->shell() : nullptr;
  // Theme and language are applied by now; without a shell there is no screen to show, so the pass
  // ends with an empty label.
  if (!shell) {
    _page->setText({});
    update();
    return;
  }
  // One screen feeds the chrome, the pages and the label, so they agree with each other within a
  // pass.
  const ShellScreen screen = shell->screen(CallerContext(this));
  // Kept for paintEvent, which reports it as the content of the first paint.
  _contentName = screen.contentName;
  const bool shown = _chrome->show(screen, _theme);
  // Called in its own statement: joined to the chrome's call with ||, it would be skipped whenever
  // the chrome showed something, and pages that should go would stay.
  const bool built = _pages->show(screen, _theme);
  // Controls made again (the bar's for another language, the connection badge, a page's body)
  // join the end of the window's Tab order: Tab goes through the parts as they show instead.
  std::vector<QWidget*> parts = _chrome->topNav()->tabStops();
  for (QWidget* part : _chrome->topBar()->tabStops()) parts.push_back(part);
  // The casts give the braced list a single element type. Tab follows the order in which the parts
  // are added: navigation, top bar, banner, guest strip, then the page itself.
  for (QWidget* part : {static_cast<QWidget*>(_chrome->updateBanner()), _chrome->guestStrip(),
                        static_cast<QWidget*>(_chrome->overview()),
                        static_cast<QWidget*>(_chrome->requiredUpdate()), _pages->current()}) {
    parts.push_back(part);
  }
  orderTabStops(parts);
  _page->setVisible(!shown && !built);
  // A required update takes precedence over the page's title. The text is set even while the label
  // is hidden, so it is right as soon as the label shows.
  if (screen.requiredUpdate) {
    _page->setText(QString::fromStdString(t(language, "Update required")));
  } else {
    _page->setText(QString::fromStdString(t(language, screen.topBar.item.pageTitle)));
  }
  // Each page and widget repaints what changed in it; a repaint of the whole frame here would
  // redraw the window at every tick of the connection timer. Until the first paint the frame
  // asks for one itself.
  if (!_painted) update();
}

void AppFrame::showToast(const std::string& message, const std::string& key,
                         const std::string& tone) {
  MonoToast::show(this, QString::fromStdString(message), QString::fromStdString(key),
                  QString::fromStdString(tone));
}

bool AppFrame::toastVisible() const { return MonoToast::current(this) != nullptr; }

QString AppFrame::toastText() const {
  const MonoToastView* toast = MonoToast::current(this);
  // Without a toast the result is a null string, which also counts as empty.
  return toast ? toast->message() : QString();
}

void AppFrame::copyToClipboard(const std::string& text) {
  // Without a clipboard the text is dropped and the caller is not told.
  if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    clipboard->setText(QString::fromStdString(text));
  }
}

// Like the dialog coroutines below, this takes its arguments by value, because it can still be
// suspended when the caller's variables are gone. The QPointer turns null if the frame is
// destroyed while the dialog is open, and nothing after the await touches the frame.
QCoro::Task<void> AppFrame::showPasswordReset(std::string language,
                                              std::shared_ptr<AuthApiClient> api) {
  co_await showPasswordResetDialog(QPointer<QWidget>(this), std::move(language), std::move(api),
                                   _timers);
}

QCoro::Task<std::optional<std::string>> AppFrame::askRoutingDomain(std::string language,
                                                                   RoutingAction action,
                                                                   RoutingDomainCheck check) {
  auto asking = askRoutingDomainDialog(QPointer<QWidget>(this), std::move(language), action,
                                       std::move(check));
  std::optional<std::string> typed = co_await std::move(asking);
  // An empty answer is passed on as an empty optional, here and in the other dialogs that return
  // one.
  co_return typed;
}

QCoro::Task<std::optional<std::string>> AppFrame::confirmRoutingDomain(std::string language,
                                                                       std::string domain,
                                                                       RoutingDomainCheck check) {
  auto confirming = confirmRoutingDomainDialog(QPointer<QWidget>(this), std::move(language),
                                               std::move(domain), std::move(check));
  std::optional<std::string> confirmed = co_await std::move(confirming);
  co_return confirmed;
}

QCoro::Task<std::optional<PickedApplication>> AppFrame::pickRoutingApplication(
    std::string language, RoutingAction action,
    std::shared_ptr<WindowsApplicationService> applications) {
  // The picker gets the same application icon cache as the routing pages, made here if this is its
  // first use.
  RoutingRuleIcons icons = routingRuleIcons();
  auto picking = showApplicationRoutingPicker(QPointer<QWidget>(this), std::move(language), action,
                                              std::move(applications), icons.applications, _theme);
  std::optional<PickedApplication> picked = co_await std::move(picking);
  co_return picked;
}

// Each loader is made when first needed and kept in `_ruleIcons`, so later calls hand out the same
// one and icons already loaded can be used again.
RoutingRuleIcons AppFrame::routingRuleIcons() {
  if (!_ruleIcons.websites) {
    WebsiteIconLoader::Options options;
    options.timers = _timers;
    // The factory captures this local and not the frame, because the loader is shared and may
    // outlive the frame. The timer service must outlive the clients made with it.
    TimerService* timers = _timers;
    options.makeClient = [timers] {
      HttpClientOptions client;
      client.timers = timers;
      return std::make_shared<HttpClient>(std::move(client));
    };
    _ruleIcons.websites = std::make_shared<WebsiteIconLoader>(std::move(options));
  }
  if (!_ruleIcons.applications) {
    DesktopShell* shell = _root ? _root->shell() : nullptr;
    // The branches differ in type, so the conditional yields a temporary, which the const
    // reference keeps alive to the end of the block. Null covers both a missing shell and a
    // missing factory, and the cache then gets a null source.
    const auto& make = shell ? shell->config().makeApplications : nullptr;
    _ruleIcons.applications = makeApplicationIconCache(make ? make() : nullptr);
  }
  return _ruleIcons;
}

void AppFrame::showActionToast(const std::string& message, const std::string& key,
                               const std::string& tone, ToastAction action) {
  // The callback is moved into the call, so `action` must not be used for it afterwards.
  MonoToast::show(this, QString::fromStdString(message), QString::fromStdString(key),
                  QString::fromStdString(tone), QString::fromStdString(action.label),
                  std::move(action.onAction));
}

// The model comes as a shared pointer, so it stays alive while the dialog is open even if the
// caller lets go of it.
QCoro::Task<void> AppFrame::showNotifications(std::shared_ptr<NotificationsDialogModel> dialog) {
  co_await showNotificationsDialog(QPointer<QWidget>(this), std::move(dialog), _theme);
}

QCoro::Task<std::optional<SubscriptionLinkUpdateInput>> AppFrame::editShareLink(
    ShareLinkEditorRequest request) {
  auto editing =
      showShareLinkEditorDialog(QPointer<QWidget>(this), std::move(request), _timers, _theme);
  co_return co_await std::move(editing);
}

QCoro::Task<bool> AppFrame::confirmShareLinkReset(std::string language, std::string linkTitle) {
  auto asking = showShareLinkResetDialog(QPointer<QWidget>(this), std::move(language),
                                         std::move(linkTitle), _theme);
  co_return co_await std::move(asking);
}

QCoro::Task<void> AppFrame::showShareLinkQr(ShareLinkQrRequest request) {
  auto showing = showShareLinkQrDialog(QPointer<QWidget>(this), std::move(request), _theme);
  co_await std::move(showing);
}

QCoro::Task<void> AppFrame::showConnectionReview(std::string language,
                                                 ConnectionReviewSession session,
                                                 FeedbackSubmit submit) {
  auto showing = showConnectionReviewDialog(QPointer<QWidget>(this), std::move(language),
                                            std::move(session), std::move(submit), _theme);
  co_await std::move(showing);
}

QCoro::Task<std::optional<PendingOrderChoice>> AppFrame::askPendingOrderChoice(
    std::string language, std::shared_ptr<PlanPaymentSession> session) {
  auto asking = showPendingOrderConflictDialog(QPointer<QWidget>(this), std::move(session),
                                               std::move(language), _timers, _theme);
  co_return co_await std::move(asking);
}

QCoro::Task<std::optional<PlanCheckoutQuote>> AppFrame::showPlanCheckout(
    PlanCheckoutRequest request) {
  auto showing = showPlanCheckoutDialog(QPointer<QWidget>(this), std::move(request), _theme);
  co_return co_await std::move(showing);
}

QCoro::Task<void> AppFrame::showPlanPayment(std::string language,
                                            std::shared_ptr<PlanPaymentSession> session,
                                            std::string paymentUrl) {
  DesktopShell* shell = _root ? _root->shell() : nullptr;
  // Shared ownership, captured by the callback below: the payment page can still be opened if the
  // shell goes away while the dialog is up.
  std::shared_ptr<const HALVYNLinks> links = shell ? shell->config().links : nullptr;
  PlanPaymentDialog::OpenInBrowser open = [links](const std::string& url,
                                                  PlanPaymentDialog::LaterFailure failedLater) {
    // Two ways to fail: without links the callback throws straight to whoever called it, while
    // `failedLater` is handed on for a failure that shows after the call has returned.
    if (!links) throw std::runtime_error("Payment unavailable");
    links->openPaymentPage(url, std::move(failedLater));
  };
  auto showing =
      showPlanPaymentDialog(QPointer<QWidget>(this), std::move(language), std::move(session),
                            std::move(paymentUrl), _paymentWebViews, std::move(open), _theme);
  co_await std::move(showing);
}

void AppFrame::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  if (_painted || !_root) return;
  // Set before the report, so a repaint during that call cannot report twice. It also ends the
  // extra update() that _rebuild asks for until the first paint. attach rebuilds as soon as it has
  // the root, so with a shell the content name is known by now.
  _painted = true;
  if (const auto& readiness = _root->updateReadiness()) readiness->contentPainted(_contentName);
}

}  // namespace halvyn
