/*
 * Shows a payment page in an embedded web view inside a modal sheet, and offers the user's own
 * browser when the page cannot run or load. The constructor builds all widgets, subscribes to the
 * session, then starts the view; coroutines initialise it and load the address. Callbacks and
 * coroutines write their results into shared state fields, and _render() turns those fields into
 * what is visible and enabled. Work that may finish late holds a guarded pointer to the dialog and
 * checks _closed, and mostly the current view as well, before touching anything. The dialog ends
 * through finished(), which closes the sheet.
 */
#include "pages/package/plan_payment_dialog.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "components/component_style.h"
#include "components/mono_buttons.h"
#include "components/overlay_host.h"
#include "l10n/runtime_error_text.h"
#include "l10n/translations.h"

namespace halvyn {

namespace {

// These texts are translation keys: _error and _reason store the key, and _render() translates it
// each time it runs.
constexpr const char* kPaymentUnavailable = "Payment unavailable";
constexpr const char* kCannotRunAsRoot =
    "The built-in payment page cannot run as root. Open the payment page in your browser to pay.";
constexpr const char* kCannotRunHere =
    "The built-in payment page cannot run on this system. Open the payment page in your browser "
    "to pay.";
// Also serves as a marker: _render() compares _reason with this text to hide the large browser
// button, so every refusal has to pass this same constant.
constexpr const char* kInsecureAddress = "The payment page address is not secure.";
constexpr const char* kBrowserFailed = "Unable to open the browser: {error}";
constexpr const char* kCopyAddress = "Copy this address into a browser to pay:";

// What a navigation of the payment view may go to: a secure page, or a frame's own document.
bool allowsNavigation(const QString& url) {
  // Wider than allowsUrl() by one case: an inline frame document may be navigated to, but is not
  // accepted as the payment address itself.
  return PlanPaymentDialog::allowsUrl(url) || url == QLatin1String("about:srcdoc");
}

QPushButton* toolButton(const char* key, const char* icon, const QString& tooltip,
                        const HalvynTheme& theme, QWidget* parent) {
  auto* button = new QPushButton(parent);
  button->setObjectName(key);
  markTextButton(button);
  button->setToolTip(plainToolTip(tooltip));
  button->setIcon(QIcon(iconPixmap(icon, theme.colors.onSurface, 18, parent)));
  button->setFixedSize(36, 36);
  return button;
}

}  // namespace

// The order matters at the end: _render() touches nearly every widget and _start() can fail at
// once and render again, so both come after the whole layout exists.
PlanPaymentDialog::PlanPaymentDialog(std::string languageCode,
                                     std::shared_ptr<PlanPaymentSession> session,
                                     std::string paymentUrl, PaymentWebViewFactory makeView,
                                     OpenInBrowser openInBrowser, const HalvynTheme& theme,
                                     QWidget* parent)
    : QFrame(parent),
      _language(std::move(languageCode)),
      _session(std::move(session)),
      _paymentUrl(std::move(paymentUrl)),
      _makeView(std::move(makeView)),
      _openInBrowser(std::move(openInBrowser)),
      _theme(theme) {
  setObjectName("plan-payment-dialog");
  setProperty("variant", "card");
  setThemedStyleSheet(this, theme);
  const auto text = [this](const char* key) { return QString::fromStdString(t(_language, key)); };
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 12, 16, 16);
  column->setSpacing(8);
  auto* toolbar = new QHBoxLayout();
  toolbar->setSpacing(4);
  toolbar->addWidget(makeTextLabel(text("Payment"), theme.colors.onSurface, 17, kWeightBold, this),
                     1);
  _backButton = toolButton("plan-payment-back", "chevron-left", text("Previous page"), theme, this);
  _retryButton = toolButton("plan-payment-retry", "reload", text("Retry"), theme, this);
  auto* browser =
      toolButton("plan-payment-open-browser", "globe", text("Open in browser"), theme, this);
  auto* close = toolButton("plan-payment-close", "close", text("Close"), theme, this);
  for (QPushButton* button : {_backButton, _retryButton, browser, close}) {
    toolbar->addWidget(button);
  }
  column->addLayout(toolbar);
  _progress = new QProgressBar(this);
  _progress->setObjectName("plan-payment-progress");
  // An equal minimum and maximum makes Qt draw a busy bar without a percentage, as no load
  // progress is reported here.
  _progress->setRange(0, 0);
  _progress->setTextVisible(false);
  _progress->setFixedHeight(3);
  column->addWidget(_progress);
  _message = makeTextLabel(QString(), theme.colors.error, 14, kWeightBold, this);
  _message->setObjectName("plan-payment-error");
  _message->setTextFormat(Qt::PlainText);
  _message->setAlignment(Qt::AlignCenter);
  column->addWidget(_message);
  _reasonLine = makeTextLabel(QString(), mutedText(theme), 13, 400, this);
  _reasonLine->setObjectName("plan-payment-reason");
  _reasonLine->setAlignment(Qt::AlignCenter);
  _reasonLine->setWordWrap(true);
  column->addWidget(_reasonLine);
  _browserButton = new QPushButton(text("Open in browser"), this);
  _browserButton->setObjectName("plan-payment-browser-button");
  markFilledButton(_browserButton);
  _browserButton->setCursor(Qt::PointingHandCursor);
  column->addWidget(_browserButton, 0, Qt::AlignHCenter);
  _browserError = makeTextLabel(QString(), theme.colors.error, 13, 600, this);
  _browserError->setObjectName("plan-payment-browser-error");
  _browserError->setAlignment(Qt::AlignCenter);
  _browserError->setWordWrap(true);
  column->addWidget(_browserError);
  // The address with its copy button is the last resort: _render() shows this row only while
  // _browserFailure holds a text.
  _addressRow = new QWidget(this);
  auto* addressColumn = new QVBoxLayout(_addressRow);
  addressColumn->setContentsMargins(0, 0, 0, 0);
  addressColumn->setSpacing(6);
  addressColumn->addWidget(makeTextLabel(text(kCopyAddress), mutedText(theme), 13, 400, this));
  auto* addressLine = new QHBoxLayout();
  addressLine->setSpacing(8);
  auto* address = new QLineEdit(QString::fromStdString(_paymentUrl), _addressRow);
  address->setObjectName("plan-payment-address");
  address->setReadOnly(true);
  address->setAccessibleName(text("Payment"));
  // Puts the cursor at the start, so that a long address shows its beginning rather than its tail.
  address->setCursorPosition(0);
  addressLine->addWidget(address, 1);
  auto* copy = new QPushButton(text("Copy link"), _addressRow);
  copy->setObjectName("plan-payment-copy-address");
  markTextButton(copy);
  addressLine->addWidget(copy);
  addressColumn->addLayout(addressLine);
  column->addWidget(_addressRow);
  connect(copy, &QPushButton::clicked, this, [address] {
    QGuiApplication::clipboard()->setText(address->text());
    address->selectAll();
    address->setFocus();
  });
  _pageSlot = new QVBoxLayout();
  column->addLayout(_pageSlot, 1);
  connect(_backButton, &QPushButton::clicked, this, [this] { goBack(); });
  connect(_retryButton, &QPushButton::clicked, this, [this] { retry(); });
  // The explicit this-> is needed: inside the constructor the plain name means the parameter,
  // which has been moved from and is not captured. The same goes for close() below, hidden by the
  // local button.
  connect(browser, &QPushButton::clicked, this, [this] { this->openInBrowser(); });
  connect(_browserButton, &QPushButton::clicked, this, [this] { this->openInBrowser(); });
  connect(close, &QPushButton::clicked, this, [this] { this->close(); });

  QPointer<PlanPaymentDialog> self(this);
  if (_session) {
    // The listener holds a guarded pointer, and the returned handle is kept because the destructor
    // needs it to unsubscribe.
    _listener = _session->addListener([self] {
      if (self) self->_sessionChanged();
    });
  }
  _render();
  _start();
}

// _closed is set first, so callbacks that fire while the view is being taken down change nothing
// and render nothing.
PlanPaymentDialog::~PlanPaymentDialog() {
  _closed = true;
  if (_session) _session->removeListener(_listener);
  _dropView();
}

// Accepts the blank page or a strictly parsed https address with a host and no user info. An http
// address, one with a user name before the host, or one without a host is refused; upper-case
// scheme letters pass, since QUrl lowers them.
bool PlanPaymentDialog::allowsUrl(const QString& url) {
  if (url == QLatin1String("about:blank")) return true;
  const QUrl parsed(url, QUrl::StrictMode);
  return parsed.isValid() && parsed.scheme() == QLatin1String("https") &&
         parsed.userInfo().isEmpty() && !parsed.host().isEmpty();
}

void PlanPaymentDialog::_start() {
  // The address is checked before anything is loaded: the view never requests an insecure page.
  if (!allowsUrl(QString::fromStdString(_paymentUrl))) {
    _fail(kInsecureAddress);
    return;
  }
  std::shared_ptr<PaymentWebView> view;
  try {
    if (!_makeView) {
      // A missing factory is thrown rather than handled here, so it takes the same path through
      // _failToStart() as a factory that throws or returns null.
      throw PaymentWebViewUnavailable(PaymentWebViewUnavailable::Cause::engine,
                                      "no payment view in this build");
    }
    view = std::shared_ptr<PaymentWebView>(_makeView());
    if (!view) throw std::runtime_error(kPaymentUnavailable);
  } catch (...) {
    _failToStart(std::current_exception());
    return;
  }
  // _view must be set before the task starts, because _initialize() compares it with its own view
  // to learn whether it is still the current one.
  _view = view;
  _initialised = false;
  _tasks.start(
      _initialize(QPointer<PlanPaymentDialog>(this), view, QString::fromStdString(_paymentUrl)),
      "payment view");
}

// Works on a guarded pointer instead of this, as the dialog may be destroyed during either
// co_await; the shared pointer keeps the view alive across them. After each wait the dialog,
// _closed and the view's identity are checked again. The inner try reports a view that cannot
// start, the outer one a page that fails later.
QCoro::Task<void> PlanPaymentDialog::_initialize(QPointer<PlanPaymentDialog> self,
                                                 std::shared_ptr<PaymentWebView> view,
                                                 QString url) {
  try {
    try {
      co_await view->initialize();
    } catch (...) {
      if (self && !self->_closed && self->_view == view) {
        self->_failToStart(std::current_exception());
      }
      co_return;
    }
    // A dialog that closed (or started afresh) meanwhile ends the view it made.
    if (!self || self->_closed || self->_view != view) {
      view->dispose();
      co_return;
    }
    // From here on _dropView() is the one that disposes the view; until now that was left to the
    // branch above.
    self->_initialised = true;
    // Cookies and cache are emptied, and the navigation rule and listeners set, before load(), so
    // they already apply to the first request.
    view->clearCookies();
    view->clearCache();
    view->openPopupsInSameView();
    view->setNavigationRule(allowsNavigation);
    PaymentWebView::Listeners listeners;
    // These callbacks check the dialog but not which view is calling, so a replaced view must have
    // its listeners cleared, which _dropView() does.
    listeners.historyChanged = [self](bool canGoBack) {
      if (!self || self->_closed) return;
      self->_canGoBack = canGoBack;
      self->_render();
    };
    listeners.loadingChanged = [self](bool loading) {
      if (!self || self->_closed) return;
      self->_loading = loading;
      self->_render();
    };
    listeners.loadFailed = [self] {
      if (self && !self->_closed) self->_fail();
    };
    // A second check beside the navigation rule: an address the view reports after the fact is
    // tested by _guard() as well.
    listeners.urlChanged = [self](const QString& address) {
      if (self && !self->_closed) self->_guard(address);
    };
    listeners.navigationRefused = [self](const QString&) {
      if (!self || self->_closed) return;
      if (self->_view) self->_view->stopLoading();
      self->_fail(kInsecureAddress);
    };
    view->setListeners(std::move(listeners));
    if (QWidget* page = view->widget()) {
      page->setObjectName("plan-payment-page");
      self->_pageSlot->addWidget(page);
    }
    co_await view->load(url);
    if (!self || self->_closed || self->_view != view) co_return;
    // Set only after the first load has succeeded. It lets _render() show the page and makes
    // retry() reload this view instead of building another.
    self->_ready = true;
    self->_render();
  } catch (...) {
    if (self && !self->_closed && self->_view == view) self->_fail();
  }
}

// Without a reason the earlier one is kept. For example, a refused navigation calls this with the
// insecure-address text, and the loadFailed that follows calls it with none, so the user still
// reads why. Clearing _loading enables the retry button again.
void PlanPaymentDialog::_fail(std::optional<std::string> reason) {
  _error = kPaymentUnavailable;
  // A refused navigation also ends its load as failed: the reason already given stays.
  if (reason) _reason = std::move(reason);
  _loading = false;
  _render();
}

// Rethrows the stored exception to find its type: only the superuser cause gives the root text,
// and every other failure, of whatever type, gives the general one.
void PlanPaymentDialog::_failToStart(std::exception_ptr failure) {
  bool superuser = false;
  try {
    std::rethrow_exception(failure);
  } catch (const PaymentWebViewUnavailable& unavailable) {
    superuser = unavailable.cause() == PaymentWebViewUnavailable::Cause::superuser;
  } catch (...) {
  }
  _fail(superuser ? kCannotRunAsRoot : kCannotRunHere);
}

void PlanPaymentDialog::_guard(const QString& url) {
  if (allowsNavigation(url)) return;
  if (_view) _view->stopLoading();
  _fail(kInsecureAddress);
}

// Does nothing when there is no view, so it can be called repeatedly. The view is moved to a local
// first, so code reached during the teardown already finds _view empty.
void PlanPaymentDialog::_dropView() {
  std::shared_ptr<PaymentWebView> view = std::move(_view);
  _view.reset();
  if (!view) return;
  // Every subscription ends before the view does.
  view->setListeners({});
  if (QWidget* page = view->widget()) {
    page->hide();
    // Takes the page out of the dialog's children; otherwise Qt would delete it together with the
    // dialog while the view may still refer to it.
    page->setParent(nullptr);
  }
  // A view still inside initialize() is not disposed here: _initialize() sees that it is no longer
  // current when it resumes, and disposes it then.
  if (_initialised) view->dispose();
  _initialised = false;
  _ready = false;
}

// Ignored while loading, so two loads are not started by a double click. Error and reason are both
// cleared, since _fail() would otherwise keep a stale reason for a new failure that gives none.
void PlanPaymentDialog::retry() {
  if (_closed || _loading) return;
  _error.reset();
  _reason.reset();
  _loading = true;
  _render();
  if (_ready && _view) {
    _tasks.start(
        _load(QPointer<PlanPaymentDialog>(this), _view, QString::fromStdString(_paymentUrl)),
        "payment reload");
    return;
  }
  // The view never became ready: a new one is built.
  _dropView();
  _start();
}

QCoro::Task<void> PlanPaymentDialog::_load(QPointer<PlanPaymentDialog> self,
                                           std::shared_ptr<PaymentWebView> view, QString url) {
  try {
    co_await view->load(url);
  } catch (...) {
    if (self && !self->_closed && self->_view == view) self->_fail();
  }
}

// Clearing the error also brings the page back into view, as _render() hides it while an error is
// set.
void PlanPaymentDialog::goBack() {
  if (_closed || !_ready || !_canGoBack || !_view) return;
  _error.reset();
  _reason.reset();
  _render();
  _tasks.start(_back(QPointer<PlanPaymentDialog>(this), _view), "payment back");
}

QCoro::Task<void> PlanPaymentDialog::_back(QPointer<PlanPaymentDialog> self,
                                           std::shared_ptr<PaymentWebView> view) {
  try {
    co_await view->goBack();
  } catch (...) {
    if (self && !self->_closed && self->_view == view) {
      self->_error = kPaymentUnavailable;
      self->_render();
    }
  }
}

void PlanPaymentDialog::openInBrowser() {
  // Numbers each attempt so that a late failure counts only for the newest. If the user clicks
  // twice, a failure reported for attempt 1 finds the counter at 2 and is dropped.
  const int attempt = ++_browserAttempts;
  QPointer<PlanPaymentDialog> self(this);
  LaterFailure failedLater = [self, attempt](const std::string& reason) {
    if (!self || self->_closed || self->_browserAttempts != attempt) return;
    // The opener's own words: shown as they are, as plain text.
    self->_browserFailure = t(self->_language, kBrowserFailed, {{"error", reason}});
    self->_render();
  };
  try {
    if (!_openInBrowser) throw std::runtime_error("no browser launcher");
    _openInBrowser(_paymentUrl, std::move(failedLater));
    _browserFailure.reset();
  } catch (...) {
    // Said in the dialog, as every other link of the app says it; the page, if shown, stays.
    _browserFailure =
        t(_language, kBrowserFailed, {{"error", formatRuntimeError(std::current_exception())}});
  }
  _render();
}

// Emits finished() at most once, whether the button or the session asks. The view is not dropped
// here but in the destructor; until then _closed silences its callbacks.
void PlanPaymentDialog::close() {
  if (_closed) return;
  _closed = true;
  Q_EMIT finished();
}

// The dialog stays only while the session is undisposed, active and has a record. _closing keeps
// several notifications in a row from queuing several closes, and the zero timer lets the session
// finish notifying before the dialog goes.
void PlanPaymentDialog::_sessionChanged() {
  if (_closed || _closing) return;
  if (_session && !_session->disposed() && _session->active() && _session->record()) return;
  _closing = true;
  // The dialog goes after the present frame, as if it had been closed.
  QPointer<PlanPaymentDialog> self(this);
  QTimer::singleShot(0, this, [self] {
    if (self) self->close();
  });
}

// The one place where state becomes visible, safe to repeat at any time after construction. Code
// that changes a state field shown here has to call it afterwards.
void PlanPaymentDialog::_render() {
  _backButton->setEnabled(_canGoBack && !_loading);
  _retryButton->setEnabled(!_loading);
  _progress->setVisible(_loading);
  _message->setVisible(_error.has_value());
  _message->setText(_error ? QString::fromStdString(t(_language, *_error)) : QString());
  // A reason appears only beneath an error, never alone.
  _reasonLine->setVisible(_error && _reason);
  _reasonLine->setText(_error && _reason ? QString::fromStdString(t(_language, *_reason))
                                         : QString());
  // The browser is offered in words whenever the page cannot be shown here.
  _browserButton->setVisible(_error.has_value() && _reason != kInsecureAddress);
  _browserError->setVisible(_browserFailure.has_value());
  _browserError->setText(_browserFailure ? QString::fromStdString(*_browserFailure) : QString());
  _addressRow->setVisible(_browserFailure.has_value());
  // The page is hidden while an error is shown, so the message takes its place, and before the
  // first load has completed.
  if (_view) {
    if (QWidget* page = _view->widget()) page->setVisible(_ready && !_error);
  }
}

QCoro::Task<void> showPlanPaymentDialog(QPointer<QWidget> context, std::string languageCode,
                                        std::shared_ptr<PlanPaymentSession> session,
                                        std::string paymentUrl, PaymentWebViewFactory makeView,
                                        PlanPaymentDialog::OpenInBrowser openInBrowser,
                                        HalvynTheme theme) {
  if (!context) co_return;
  auto* dialog =
      new PlanPaymentDialog(std::move(languageCode), std::move(session), std::move(paymentUrl),
                            std::move(makeView), std::move(openInBrowser), theme);
  const QSize room = context->window()->size();
  // Leaves a margin inside the window and caps both sides at 760. A 1000 by 700 window gives 760
  // by 636; one 240 high would give 176, which is raised to 200.
  dialog->setFixedSize(std::min(760, room.width() - 32), std::clamp(room.height() - 64, 200, 760));
  QPointer<ModalSheet> sheet = ModalSheet::open(context, dialog, false);
  // Without a sheet nothing has taken over the dialog, so it is deleted here, which also
  // unsubscribes it from the session.
  if (!sheet) {
    delete dialog;
    co_return;
  }
  // With the sheet as the receiver, Qt drops this connection when the sheet is destroyed, so the
  // lambda does not run on a sheet that is gone.
  QObject::connect(dialog, &PlanPaymentDialog::finished, sheet, [sheet] { sheet->close(); });
  co_await awaitSheet(sheet);
}

}  // namespace halvyn
