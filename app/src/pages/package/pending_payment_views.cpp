/*
 * Shows the unpaid order of a payment session in two forms: a banner, and a modal question asked
 * before another order is made. In both, a session listener calls a render function that empties a
 * column and builds it again from the session's record, error and busy state, so no label is
 * updated in place. Clicks go the other way: cancelling starts a coroutine that calls the session,
 * and the outcome is read back from it. The session is shared and may outlive the widgets or
 * change while a dialog waits, so listeners are guarded by a QPointer and removed at the end, and
 * state is checked again after waiting.
 */
#include "pages/package/pending_payment_views.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "base/async/task_tracker.h"
#include "components/component_style.h"
#include "components/mono_buttons.h"
#include "components/overlay_host.h"
#include "components/texts/plan_shop_texts.h"
#include "l10n/translations.h"

namespace halvyn {

namespace {

QString pendingText(const std::string& language, const char* key) {
  return QString::fromStdString(t(language, key));
}

// Reads a field without assuming its type. A missing or null field gives an empty string, and a
// number such as 42 gives "42". Strings are taken out before dump() is reached because dump()
// would keep their JSON quotes.
std::string recordText(const Json& record, const char* key) {
  const auto found = record.find(key);
  if (found == record.end() || found->is_null()) return {};
  if (found->is_string()) return found->get<std::string>();
  return found->dump();
}

QLabel* pendingLabel(const std::string& text, const QColor& color, int size, int weight,
                     QWidget* parent) {
  auto* label = makeTextLabel(QString::fromStdString(text), color, size, weight, parent);
  // Plan names, order numbers and error messages are data, so any markup in them is shown as typed
  // instead of being read as rich text.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

QProgressBar* busyBar(QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  // An equal minimum and maximum of 0 makes Qt draw a moving busy indicator instead of a
  // percentage.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedHeight(4);
  return bar;
}

// Asks before the unpaid order is cancelled; true for "Cancel order".
QCoro::Task<bool> confirmOrderCancel(QPointer<QWidget> context, std::string language,
                                     std::string text, HalvynTheme theme) {
  // Checked before the content is made, so nothing has to be freed on this path. The parameters
  // are taken by value because the coroutine keeps using them while the dialog is open.
  if (!context) co_return false;
  auto* content = new QFrame();
  content->setObjectName("pending-order-cancel-dialog");
  content->setProperty("variant", "card");
  content->setFixedWidth(400);
  setThemedStyleSheet(content, theme);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 22, 24, 18);
  column->setSpacing(12);
  column->addWidget(makeTextLabel(pendingText(language, "Cancel order"), theme.colors.onSurface, 17,
                                  kWeightBold, content));
  column->addWidget(pendingLabel(text, mutedText(theme), 13, 400, content));
  // Named answers: GCC 12 mishandles temporaries with destructors in a co_await expression.
  SheetAnswer no{pendingText(language, "Back"), "pending-order-cancel-back"};
  SheetAnswer yes{pendingText(language, "Cancel order"), "pending-order-cancel-confirm"};
  const bool confirmed = co_await askInSheet(context, content, column, no, yes);
  co_return confirmed;
}

// Closes the sheet with none on a click beside its content, unless `busy` holds.
class OutsideClickCloser final : public QObject {
 public:
  // The sheet is the parent, so the filter is deleted together with it.
  OutsideClickCloser(ModalSheet* sheet, QWidget* content, std::shared_ptr<bool> busy)
      : QObject(sheet), _sheet(sheet), _content(content), _busy(std::move(busy)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == _sheet && event->type() == QEvent::MouseButtonPress) {
      const auto* press = static_cast<QMouseEvent*>(event);
      // geometry() is in the coordinates of the content's parent and the press is in those of the
      // sheet, so the test relies on the content being a direct child of the sheet. With content
      // from x 100 to 539, a press at x 90 closes and one at x 300 does not.
      if (!*_busy && _content && !_content->geometry().contains(press->position().toPoint())) {
        _sheet->close(QVariant());
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QPointer<ModalSheet> _sheet;
  QPointer<QWidget> _content;
  std::shared_ptr<bool> _busy;
};

// The session is taken by value so that the coroutine holds its own reference until the cancel has
// finished, even if the banner is gone by then.
QCoro::Task<void> cancelIgnoringResult(std::shared_ptr<PlanPaymentSession> session) {
  // The banner shows the outcome through the session's state.
  co_await session->cancel();
}

}  // namespace

PendingPlanPaymentBanner::PendingPlanPaymentBanner(std::shared_ptr<PlanPaymentSession> session,
                                                   std::string languageCode,
                                                   std::function<void()> onResume,
                                                   TimerService* timers, const HalvynTheme& theme,
                                                   QWidget* parent)
    : QFrame(parent),
      _session(std::move(session)),
      _language(std::move(languageCode)),
      _onResume(std::move(onResume)),
      _timers(timers),
      _theme(theme) {
  setObjectName("pending-plan-payment-banner");
  _column = new QVBoxLayout(this);
  _column->setContentsMargins(18, 14, 18, 14);
  _column->setSpacing(6);
  // The listener is stored in the session, which others may keep alive longer than the banner; the
  // guarded pointer turns a late call into nothing.
  QPointer<PendingPlanPaymentBanner> self(this);
  if (_session) {
    _listener = _session->addListener([self] {
      if (self) self->_render();
    });
  }
  // Draws the state the session is already in; later changes arrive through the listener.
  _render();
}

PendingPlanPaymentBanner::~PendingPlanPaymentBanner() {
  if (_session) _session->removeListener(_listener);
}

void PendingPlanPaymentBanner::_render() {
  // Empties the column, including the nested row of buttons. A redraw may be caused by a click on
  // one of these buttons, so widgets are deleted later from the event loop, and hidden now so that
  // old and new ones do not show together.
  while (QLayoutItem* item = _column->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->deleteLater();
    }
    if (QLayout* layout = item->layout()) {
      // Deleting a layout does not delete the widgets in it, since they are children of the
      // banner. Without this loop the old buttons would pile up with each redraw.
      while (QLayoutItem* inner = layout->takeAt(0)) {
        if (QWidget* widget = inner->widget()) {
          widget->hide();
          widget->deleteLater();
        }
        delete inner;
      }
    }
    delete item;
  }
  const auto& session = _session;
  const bool hasRecord = session && session->record().has_value();
  const bool hasError = session && session->error().has_value();
  const bool wasShown = _shown;
  // An error alone is enough to show the banner, for example when loading the order failed and
  // there is no record. A disposed or inactive session hides it whatever it still holds.
  _shown = session && !session->disposed() && session->active() && (hasRecord || hasError);
  setVisible(_shown);
  // Sent on a real change, not on each redraw. The first render runs inside the constructor,
  // before anyone can connect, so an owner has to read shown() once after making the banner.
  if (_shown != wasShown) Q_EMIT shownChanged(_shown);
  if (!_shown) return;
  const std::string& language = _language;
  // The rule is bound to the object name so that the border and fill do not spread to the labels
  // and buttons inside.
  setStyleSheet(QString("#pending-plan-payment-banner { background: %1; border: 1px solid %2; "
                        "border-radius: 14px; }")
                    .arg(cssColor(over(withOpacity(QColor::fromRgba(kStateAmber), 0.08),
                                       _theme.colors.surface)),
                         cssColor(withOpacity(QColor::fromRgba(kStateAmber), 0.5))));
  _column->addWidget(makeTextLabel(pendingText(language, "Pending payment"),
                                   _theme.colors.onSurface, 15, kWeightHeaviest, this));
  if (hasRecord) {
    const Json& record = *session->record();
    auto* line = pendingLabel(recordText(record, "planName") + "  " + recordText(record, "orderNo"),
                              _theme.colors.onSurface, 13, 600, this);
    line->setObjectName("pending-plan-payment-order");
    _column->addWidget(line);
    // The time is read once per render, so the expiry line changes with the next redraw and does
    // not count down. Without a timer service the time is taken as 0.
    const std::int64_t now = _timers ? _timers->nowMs() : 0;
    if (const auto expiry = paymentExpiryLine(language, record, now)) {
      auto* expires = pendingLabel(*expiry, mutedText(_theme), 12, 500, this);
      expires->setObjectName("pending-plan-payment-expiry");
      _column->addWidget(expires);
    }
  }
  if (hasError) {
    auto* error = pendingLabel(*session->error(), _theme.colors.error, 12, 500, this);
    error->setObjectName("pending-plan-payment-error");
    _column->addWidget(error);
  }
  auto* actions = new QHBoxLayout();
  actions->setSpacing(8);
  const bool busy = session->busy();
  // Resume and cancel need an order to act on. With just an error, refresh is the one button left.
  if (hasRecord) {
    auto* resume = new QPushButton(pendingText(language, "Resume payment"), this);
    resume->setObjectName("pending-plan-payment-resume");
    markFilledButton(resume);
    resume->setIcon(QIcon(iconPixmap("payment", _theme.colors.onPrimary, 16, this)));
    resume->setEnabled(!busy);
    connect(resume, &QPushButton::clicked, this, [this] {
      if (_onResume) _onResume();
    });
    actions->addWidget(resume);
    auto* cancel = new QPushButton(pendingText(language, "Cancel order"), this);
    cancel->setObjectName("pending-plan-payment-cancel");
    markOutlinedButton(cancel);
    cancel->setIcon(QIcon(iconPixmap("cancel", _theme.colors.primary, 16, this)));
    cancel->setEnabled(!busy);
    connect(cancel, &QPushButton::clicked, this,
            [this] { _tasks.start(_confirmCancel(), "order cancel"); });
    actions->addWidget(cancel);
  }
  auto* refresh = new QPushButton(this);
  refresh->setObjectName("pending-plan-payment-refresh");
  markOutlinedButton(refresh);
  refresh->setToolTip(pendingText(language, "Refresh"));
  refresh->setIcon(QIcon(iconPixmap("refresh", _theme.colors.primary, 16, this)));
  refresh->setEnabled(!busy);
  // The button holds a weak reference, so it does not keep the session alive; lock() holds it for
  // the length of the call.
  std::weak_ptr<PlanPaymentSession> weak = session;
  connect(refresh, &QPushButton::clicked, this, [weak] {
    if (auto s = weak.lock()) s->refresh();
  });
  actions->addWidget(refresh);
  actions->addStretch(1);
  _column->addLayout(actions);
  if (busy) _column->addWidget(busyBar(this));
}

QCoro::Task<void> PendingPlanPaymentBanner::_confirmCancel() {
  QPointer<PendingPlanPaymentBanner> self(this);
  // A local reference keeps the session usable if the banner is destroyed while the dialog is
  // open. After the co_await below no member of the banner is touched.
  std::shared_ptr<PlanPaymentSession> session = _session;
  if (!session || !session->record()) co_return;
  const Json& record = *session->record();
  // The text is built before waiting because the record is a reference into the session, which may
  // replace or drop it in the meantime.
  const std::string text = recordText(record, "planName") + " " + recordText(record, "orderNo");
  const bool confirmed =
      co_await confirmOrderCancel(QPointer<QWidget>(this), _language, text, _theme);
  // The dialog can stay open for any time, so the session's state from before it says nothing now;
  // an order is not cancelled on a session that has ended meanwhile.
  if (!confirmed || session->disposed() || !session->active()) co_return;
  co_await cancelIgnoringResult(session);
}

QCoro::Task<std::optional<PendingOrderChoice>> showPendingOrderConflictDialog(
    QPointer<QWidget> context, std::shared_ptr<PlanPaymentSession> session,
    std::string languageCode, TimerService* timers, HalvynTheme theme) {
  if (!context || !session) co_return std::nullopt;
  const std::string language = languageCode;
  auto* content = new QFrame();
  content->setObjectName("pending-order-conflict-dialog");
  content->setProperty("variant", "card");
  content->setFixedWidth(440);
  setThemedStyleSheet(content, theme);
  auto* outer = new QVBoxLayout(content);
  outer->setContentsMargins(24, 20, 24, 18);
  outer->setSpacing(12);
  auto* header = new QHBoxLayout();
  header->addWidget(makeTextLabel(pendingText(language, "Pending payment"), theme.colors.onSurface,
                                  17, kWeightBold, content),
                    1);
  auto* close = new QPushButton(content);
  close->setObjectName("pending-order-conflict-close");
  markTextButton(close);
  close->setToolTip(pendingText(language, "Close"));
  close->setIcon(QIcon(iconPixmap("close", mutedText(theme), 18, content)));
  header->addWidget(close);
  outer->addLayout(header);
  auto* body = new QWidget(content);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  outer->addWidget(body);
  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  auto* resume = new QPushButton(pendingText(language, "Resume payment"), content);
  resume->setObjectName("pending-order-conflict-resume");
  markOutlinedButton(resume);
  auto* replace = new QPushButton(pendingText(language, "Cancel old order and continue"), content);
  replace->setObjectName("pending-order-conflict-replace");
  markFilledButton(replace);
  actions->addWidget(resume);
  actions->addWidget(replace);
  outer->addLayout(actions);

  QPointer<ModalSheet> sheet = ModalSheet::open(context, content, false);
  // The sheet did not open and so did not take the content, which is still ours to delete.
  if (!sheet) {
    delete content;
    co_return std::nullopt;
  }
  // Shared by the render function, the close button, the outside-click filter and the cancelling
  // task. It marks a cancel started from this dialog, while session->busy() covers any work of the
  // session.
  auto busy = std::make_shared<bool>(false);
  // Rebuilt on every change of the session; the expiry is computed then, with no timer.
  auto render = [session, content, body, column, busy, resume, replace, close, language, theme,
                 timers] {
    while (QLayoutItem* item = column->takeAt(0)) {
      if (QWidget* widget = item->widget()) {
        widget->hide();
        widget->deleteLater();
      }
      delete item;
    }
    // With the session inactive the order can still be read, but neither resumed nor replaced.
    const bool disabled = *busy || session->busy() || !session->active();
    if (const auto& record = session->record()) {
      auto* plan = pendingLabel(pendingOrderPlanLine(language, *record), theme.colors.onSurface, 14,
                                kWeightBold, body);
      plan->setObjectName("pending-order-conflict-plan");
      column->addWidget(plan);
      auto* money =
          pendingLabel(pendingOrderAmountLine(*record), theme.colors.onSurface, 13, 600, body);
      money->setObjectName("pending-order-conflict-amount");
      column->addWidget(money);
      const std::int64_t now = timers ? timers->nowMs() : 0;
      if (const auto expiry = paymentExpiryLine(language, *record, now)) {
        auto* expires = pendingLabel(*expiry, mutedText(theme), 12, 500, body);
        expires->setObjectName("pending-order-conflict-expiry");
        column->addWidget(expires);
      }
      column->addSpacing(6);
      column->addWidget(pendingLabel(
          t(language,
            "Cancel the current order before creating a new one. Cancel it and continue?"),
          mutedText(theme), 13, 400, body));
    } else {
      // The record is gone while the dialog is open, so it tells how the order ended. Any status
      // not listed, or none at all, reads as "Order cancelled".
      const std::string status = session->finalStatus().value_or("");
      const char* outcome = status == "paid"             ? "Payment completed"
                            : status == "refund_pending" ? "Refund pending"
                            : status == "refunded"       ? "Refunded"
                                                         : "Order cancelled";
      auto* label =
          pendingLabel(t(language, outcome), theme.colors.onSurface, 14, kWeightBold, body);
      label->setObjectName("pending-order-conflict-outcome");
      column->addWidget(label);
    }
    if (const auto& error = session->error()) {
      auto* label = pendingLabel(*error, theme.colors.error, 12, 500, body);
      label->setObjectName("pending-order-conflict-error");
      column->addWidget(label);
    }
    if (*busy) column->addWidget(busyBar(body));
    // Once the record is gone both choices stay off and the user can just close the dialog.
    const bool actionable = session->record().has_value() && !disabled;
    resume->setEnabled(actionable);
    replace->setEnabled(actionable);
    // Closing is blocked for this dialog's own cancel alone; a refresh running in the session does
    // not hold the user here.
    close->setEnabled(!*busy);
    // The wrapped lines decide the dialog's height; the sheet is placed again once they are laid
    // out.
    QTimer::singleShot(0, content, [content] {
      QLayout* layout = content->layout();
      layout->activate();
      const int wrapped =
          layout->hasHeightForWidth() ? layout->totalHeightForWidth(content->width()) : 0;
      // The size hint does not count lines wrapped at the real width. If the hint is 180 and the
      // text needs 212 at 440 wide, the height becomes 212. The content is the timer's context, so
      // the call is dropped if it is deleted first.
      content->setFixedHeight(std::max(wrapped, layout->totalSizeHint().height()));
      QWidget* sheet = content->parentWidget();
      if (OverlayHost* host = sheet ? OverlayHost::find(sheet) : nullptr) host->place(sheet);
    });
  };
  render();
  // The session may report a change after the widgets are gone but before the listener is removed
  // below; render would then use dead pointers.
  QPointer<QWidget> guard(body);
  const int listener = session->addListener([guard, render] {
    if (guard) render();
  });
  QObject::connect(close, &QPushButton::clicked, sheet, [sheet, busy] {
    if (!*busy) sheet->close(QVariant());
  });
  // The choice travels through the sheet as an int and is cast back at the end of this function.
  QObject::connect(resume, &QPushButton::clicked, sheet,
                   [sheet] { sheet->close(static_cast<int>(PendingOrderChoice::resume)); });
  auto tasks = std::make_shared<TaskTracker>();
  QObject::connect(replace, &QPushButton::clicked, sheet, [sheet, busy, session, render, tasks] {
    if (*busy) return;
    *busy = true;
    // Shows the busy bar and turns the buttons off at once, before the session has reported
    // anything.
    render();
    // The lambda captures nothing and takes its state as parameters on purpose. Parameters are
    // copied into the coroutine's frame, while captures stay in the lambda object, which is
    // destroyed when this click handler returns, long before the cancel ends.
    auto run = [](QPointer<ModalSheet> sheet, std::shared_ptr<bool> busy,
                  std::shared_ptr<PlanPaymentSession> session,
                  std::function<void()> render) -> QCoro::Task<void> {
      const bool ok = co_await session->cancel();
      // The sheet may have gone during the wait, and with it the widgets that render uses.
      if (!sheet) co_return;
      // A successful cancel is not enough: the new order may go ahead when the session is still in
      // use and no longer holds the old record.
      if (ok && !session->disposed() && session->active() && !session->record()) {
        sheet->close(static_cast<int>(PendingOrderChoice::replace));
        co_return;
      }
      *busy = false;
      // Comes after busy is cleared, or the buttons would be drawn turned off again. An error left
      // by the failed cancel is shown by this redraw.
      render();
    };
    tasks->start(run(sheet, busy, session, render), "pending order replace");
  });
  // While cancelling, a click outside does nothing; otherwise it closes with none.
  sheet->installEventFilter(new OutsideClickCloser(sheet, content, busy));
  const QVariant answer = co_await awaitSheet(sheet);
  // Removed after the sheet has closed by whichever way, so the session does not keep the render
  // function and its captures.
  session->removeListener(listener);
  // Closing without a choice passes an empty QVariant. A choice whose number is 0 is still a
  // valid, non-null int, so it is not mistaken for a dismissal.
  if (!answer.isValid() || answer.isNull()) co_return std::nullopt;
  co_return static_cast<PendingOrderChoice>(answer.toInt());
}

}  // namespace halvyn
