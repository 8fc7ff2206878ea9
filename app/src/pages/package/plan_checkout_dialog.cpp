#include "pages/package/plan_checkout_dialog.h"

#include <QApplication>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "components/accessible_roles.h"
#include "components/blurred_backdrop.h"
#include "components/busy_spinner.h"
#include "components/component_style.h"
#include "components/dialog_body_scroll.h"
#include "components/mono_buttons.h"
#include "components/overlay_host.h"
#include "components/rebuild_focus.h"
#include "components/tab_order.h"
#include "components/texts/plan_shop_texts.h"
#include "l10n/translations.h"
#include "models/json_readers.h"
#include "pages/package/duration_card.h"

namespace halvyn {

namespace {

QString checkoutText(const std::string& language, const char* key,
                     const TranslationArgs& args = {}) {
  return QString::fromStdString(t(language, key, args));
}

QLabel* checkoutLabel(const QString& text, const QColor& color, int size, int weight,
                      QWidget* parent) {
  auto* label = makeTextLabel(text, color, size, weight, parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

QFrame* checkoutRule(const HalvynTheme& theme, QWidget* parent, bool vertical = false) {
  auto* line = new QFrame(parent);
  if (vertical) {
    // As tall as the row it divides.
    line->setFixedWidth(1);
  } else {
    line->setFixedHeight(1);
  }
  line->setStyleSheet(QString("background: %1; border: none;").arg(cssColor(theme.colors.outline)));
  return line;
}

QWidget* summaryRow(const QString& label, const QString& value, const QColor& valueColor,
                    const HalvynTheme& theme, QWidget* parent, int weight = 600,
                    const char* icon = nullptr) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  if (icon) {
    auto* symbol = makePlainLabel(row);
    symbol->setObjectName("plan-checkout-row-icon");
    symbol->setPixmap(iconPixmap(icon, mutedText(theme), 16, row));
    hideFromAccessibility(symbol);
    layout->addWidget(symbol);
    layout->addSpacing(2);
  }
  layout->addWidget(checkoutLabel(label, mutedText(theme), 13, 500, row));
  layout->addStretch(1);
  layout->addWidget(checkoutLabel(value, valueColor, 13, weight, row));
  return row;
}

// The widest the dialog gets; a narrower window makes it narrower.
constexpr int kCheckoutMaxWidth = 720;
// Widths of the body from which the summary stands beside the step's content and from which the
// two buttons share one row.
constexpr int kCheckoutSideBySide = 620;
constexpr int kCheckoutButtonsInRow = 320;

std::int64_t checkoutRound(double value) { return static_cast<std::int64_t>(std::llround(value)); }

}  // namespace

PlanCheckoutDialog::PlanCheckoutDialog(PlanCheckoutRequest request, const HalvynTheme& theme,
                                       QWidget* parent)
    : QFrame(parent), _flow(std::make_shared<PlanCheckoutFlow>(std::move(request))), _theme(theme) {
  setObjectName("plan-checkout-dialog");
  setProperty("variant", "card");
  setMaximumWidth(kCheckoutMaxWidth);
  setThemedStyleSheet(this, theme);
  const std::string& language = _flow->request().languageCode;
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 20, 24, 18);
  outer->setSpacing(12);
  auto* header = new QHBoxLayout();
  auto* titles = new QVBoxLayout();
  titles->setSpacing(2);
  // One line, cut with an ellipsis: a long plan name does not widen the dialog.
  auto* planName = new ElidedLabel(QString::fromStdString(_flow->request().plan.name),
                                   theme.colors.onSurface, 18, kWeightHeaviest, this);
  planName->setObjectName("plan-checkout-plan-name");
  titles->addWidget(planName);
  titles->addWidget(
      checkoutLabel(checkoutText(language, "Purchase plan"), mutedText(theme), 13, 500, this));
  header->addLayout(titles, 1);
  _close = new QPushButton(this);
  _close->setObjectName("plan-checkout-close");
  markTextButton(_close);
  _close->setToolTip(checkoutText(language, "Close"));
  _close->setIcon(QIcon(iconPixmap("close", mutedText(theme), 18, this)));
  connect(_close, &QPushButton::clicked, this, [this] { cancel(); });
  header->addWidget(_close, 0, Qt::AlignTop);
  outer->addLayout(header);

  // The steps: 1 is always shown active, 2 on the payment step.
  auto* steps = new QHBoxLayout();
  steps->setSpacing(8);
  auto stepMark = [&](int number, const char* label, QLabel** circleOut, QLabel** textOut) {
    auto* circle = makePlainLabel(QString::number(number), this);
    circle->setAlignment(Qt::AlignCenter);
    circle->setFixedSize(22, 22);
    steps->addWidget(circle);
    auto* text = checkoutLabel(checkoutText(language, label), mutedText(theme), 13, 700, this);
    text->setObjectName(QStringLiteral("plan-checkout-step-%1").arg(number));
    steps->addWidget(text);
    *circleOut = circle;
    *textOut = text;
  };
  QLabel* stepOne = nullptr;
  QLabel* stepOneText = nullptr;
  stepMark(1, "Duration", &stepOne, &stepOneText);
  _styleStep(stepOne, stepOneText, true);
  steps->addWidget(checkoutRule(theme, this), 1);
  stepMark(2, "Payment", &_stepTwo, &_stepTwoText);
  outer->addLayout(steps);
  outer->addWidget(checkoutRule(theme, this));

  // The step's content and the order summary scroll where the window is too low for them.
  _body = new QWidget();
  _body->setObjectName("plan-checkout-body");
  _bodyColumn = new QVBoxLayout(_body);
  _bodyColumn->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new DialogBodyScroll(_body, this);
  scroll->setObjectName("plan-checkout-scroll");
  outer->addWidget(scroll, 1);

  // A failed quote's line and the buttons stay out of the scrolling part: they show whatever
  // part of the body is scrolled into view.
  _error = checkoutLabel(QString(), readableOnSurface(QColor::fromRgba(kStateRed), theme), 13, 600,
                         this);
  _error->setObjectName("plan-checkout-error");
  _error->setWordWrap(true);
  outer->addWidget(_error);
  _buttons = new QBoxLayout(QBoxLayout::LeftToRight);
  _buttons->setSpacing(10);
  _secondary = new QPushButton(this);
  markOutlinedButton(_secondary);
  _secondary->setMinimumHeight(40);
  connect(_secondary, &QPushButton::clicked, this, [this] {
    if (_flow->paymentStep()) {
      _flow->back();
    } else {
      cancel();
    }
  });
  _primary = new QPushButton(this);
  markFilledButton(_primary);
  _primary->setMinimumHeight(40);
  // While a quote is asked, a small ring turns in place of its text.
  _primarySpinner = new ButtonSpinner(_primary, theme.colors.onPrimary, 16, 2);
  connect(_primary, &QPushButton::clicked, this, [this] {
    if (_flow->paymentStep()) {
      confirm();
    } else {
      // Pressed from the keyboard (a click leaves it no focus): the button is turned off while
      // the quote is asked, which moves the focus on.
      _continuedByKey = _primary->hasFocus();
      continueToPayment();
    }
  });
  // The same button continues and then pays: the second click of a double-click on Continue
  // must not pay. A double-click is never taken as a press of it.
  _primary->installEventFilter(this);
  _buttons->addWidget(_secondary);
  _buttons->addWidget(_primary);
  outer->addLayout(_buttons);

  QPointer<PlanCheckoutDialog> self(this);
  _flow->onChanged = [self] {
    if (self) self->_render();
  };
  _render();
}

PlanCheckoutDialog::~PlanCheckoutDialog() { _flow->close(); }

bool PlanCheckoutDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _primary && event->type() == QEvent::MouseButtonDblClick) return true;
  return QFrame::eventFilter(watched, event);
}

void PlanCheckoutDialog::continueToPayment() {
  _tasks.start(PlanCheckoutFlow::continueToPayment(_flow), "checkout quote");
}

void PlanCheckoutDialog::confirm() {
  if (_done || !_flow->paymentStep() || !_flow->canConfirm()) return;
  _done = true;
  const PlanCheckoutQuote quote = _flow->confirmedQuote();
  _flow->close();
  Q_EMIT finished(quote);
}

void PlanCheckoutDialog::cancel() {
  if (_done) return;
  _done = true;
  _flow->close();
  Q_EMIT finished(std::nullopt);
}

QSize PlanCheckoutDialog::sizeHint() const {
  return {kCheckoutMaxWidth, QFrame::sizeHint().height()};
}

void PlanCheckoutDialog::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  // The summary moves beside or under the step's content, the buttons into one row or a column.
  const int width = _bodyWidth();
  if (_renderedWidth < 0 ||
      (width >= kCheckoutSideBySide) != (_renderedWidth >= kCheckoutSideBySide) ||
      (width >= kCheckoutButtonsInRow) != (_renderedWidth >= kCheckoutButtonsInRow)) {
    _render();
  }
}

int PlanCheckoutDialog::_bodyWidth() const {
  // The body is as wide as the dialog inside its margins, also before it was first laid out.
  const QMargins margins = layout()->contentsMargins();
  return std::max(0, width() - margins.left() - margins.right());
}

void PlanCheckoutDialog::_styleStep(QLabel* circle, QLabel* text, bool active) {
  const QColor tone = active ? _theme.colors.primary : mutedText(_theme);
  circle->setStyleSheet(QString("background: %1; color: %2; border-radius: 11px; "
                                "font-weight: 800; font-size: 12px;")
                            .arg(cssColor(active ? tone : withOpacity(tone, 0.18)),
                                 cssColor(active ? _theme.colors.onPrimary : tone)));
  styleTextLabel(text, active ? readableOnSurface(tone, _theme) : tone, 13, 700);
}

void PlanCheckoutDialog::_render() {
  const PlanCheckoutFlow& flow = *_flow;
  const std::string& language = flow.request().languageCode;
  const HalvynTheme& theme = _theme;
  _renderedWidth = _bodyWidth();
  // A duration or payment method chosen from the keyboard keeps the focus through the body's
  // rebuild (it went on to Cancel, where the next Enter left the checkout).
  QWidget* focused = QApplication::focusWidget();
  if (focused && _body->isAncestorOf(focused)) holdFocusForRebuild(this, _focusKey);
  while (QLayoutItem* item = _bodyColumn->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
  _close->setEnabled(!flow.busy());
  _styleStep(_stepTwo, _stepTwoText, flow.paymentStep());
  const bool wide = _renderedWidth >= kCheckoutSideBySide;
  auto* content = new QWidget(_body);
  auto* split = new QBoxLayout(wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom, content);
  split->setContentsMargins(0, 0, 0, 0);
  split->setSpacing(16);

  auto* main = new QWidget(content);
  auto* column = new QVBoxLayout(main);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  column->addWidget(
      checkoutLabel(checkoutText(language, flow.paymentStep() ? "Confirm payment details"
                                                              : "Choose purchase duration"),
                    theme.colors.onSurface, 15, kWeightBold, main));
  if (flow.paymentStep()) {
    column->addWidget(_breakdown(main));
  } else {
    auto* grid = new QGridLayout();
    grid->setSpacing(10);
    const int available = wide ? _renderedWidth - 245 - 33 : _renderedWidth;
    const int columns = available >= 330 ? 2 : 1;
    for (std::size_t i = 0; i < flow.options().size(); ++i) {
      grid->addWidget(_durationCard(i, flow.options()[i], main), static_cast<int>(i) / columns,
                      static_cast<int>(i) % columns);
    }
    column->addLayout(grid);
    _shownSelection = flow.selected().months;
  }
  column->addStretch(1);
  split->addWidget(main, 1);
  if (wide) {
    split->addWidget(checkoutRule(theme, content, true));
    QWidget* summary = _summary(content);
    summary->setFixedWidth(245);
    split->addWidget(summary, 0, Qt::AlignTop);
  } else {
    split->addWidget(checkoutRule(theme, content));
    split->addWidget(_summary(content));
  }
  _bodyColumn->addWidget(content);

  _error->setText(QString::fromStdString(flow.error()));
  _error->setVisible(!flow.error().empty());
  const bool oneRow = _renderedWidth >= kCheckoutButtonsInRow;
  _buttons->setDirection(oneRow ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  // In one row the buttons keep to the right.
  if (oneRow && _buttons->itemAt(0)->widget()) _buttons->insertStretch(0, 1);
  if (!oneRow && !_buttons->itemAt(0)->widget()) delete _buttons->takeAt(0);
  _secondary->setText(checkoutText(language, flow.paymentStep() ? "Back" : "Cancel"));
  _secondary->setObjectName(flow.paymentStep() ? "plan-checkout-back" : "plan-checkout-cancel");
  _secondary->setEnabled(!flow.busy());
  const bool quoting = flow.busy();
  if (quoting && !_primarySpinner->spinning()) {
    // As wide as with its text, so that the row does not move under the pointer.
    _primary->setMinimumWidth(_primary->width());
  } else if (!quoting) {
    _primary->setMinimumWidth(0);
  }
  _primary->setText(quoting ? QString()
                            : checkoutText(language, flow.paymentStep() ? "Confirm and pay"
                                                                        : "Continue to payment"));
  _primarySpinner->setSpinning(quoting);
  _primary->setObjectName(flow.paymentStep() ? "plan-checkout-confirm" : "plan-checkout-continue");
  _primary->setEnabled(flow.paymentStep() ? flow.canConfirm() : !flow.busy());
  // The step's controls are made again on every render, after the buttons: Tab goes as the
  // dialog reads instead, from the close button through the durations or payment methods to
  // the buttons.
  orderTabStops({_close, _body, _secondary, _primary});
  // Arrived at the payment step with the keyboard's focus on the button that now pays (Enter on
  // Continue): the focus goes to Back, so that a second Enter does not pay unseen.
  if (flow.paymentStep() && !_shownPaymentStep && (_continuedByKey || _primary->hasFocus())) {
    _secondary->setFocus(Qt::TabFocusReason);
  }
  if (flow.paymentStep() || !flow.busy()) _continuedByKey = false;
  // Back to the durations with the keyboard on Back, which is now Cancel: the focus goes to the
  // chosen duration, so that a second Enter does not leave the checkout.
  if (!flow.paymentStep() && _shownPaymentStep && _secondary->hasFocus()) {
    holdFocusForRebuild(this, _focusKey);
    _focusKey = QString("plan-duration-%1").arg(flow.selected().months);
  }
  _shownPaymentStep = flow.paymentStep();
  // Once the new controls show (their layout shows them from the event loop).
  if (!_focusKey.isEmpty()) {
    QMetaObject::invokeMethod(
        this, [this] { restoreFocusAfterRebuild(this, _focusKey); }, Qt::QueuedConnection);
  }
}

QWidget* PlanCheckoutDialog::_durationCard(std::size_t index, const PlanPurchaseOption& option,
                                           QWidget* parent) {
  const PlanCheckoutFlow& flow = *_flow;
  const PlanInfo& plan = flow.request().plan;
  const std::string& language = flow.request().languageCode;
  const HalvynTheme& theme = _theme;
  const bool selected = option == flow.selected();
  const std::int64_t total = option.amountCentsFor(plan);
  const std::int64_t perPeriod = checkoutRound(
      static_cast<double>(total) / static_cast<double>(std::max<std::int64_t>(option.months, 1)));
  // Made anew for every choice: the card of the duration chosen before starts from its chosen
  // look and moves to its plain one, and the other way round.
  auto* card = new DurationCard(selected, _shownSelection == option.months, theme, parent);
  card->setObjectName(QString("plan-duration-%1").arg(option.months));
  card->setMinimumHeight(94);
  card->setAccessibleName(QString::number(option.months));
  // The keyboard reaches it by Tab and its focus is a 2 px ring in the text's ink, inside the
  // chosen card's accent edge; a click leaves no focus.
  card->setFocusPolicy(Qt::TabFocus);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(14, 10, 14, 10);
  column->setSpacing(4);
  auto* first = new QHBoxLayout();
  const bool monthly = plan.durationDays == 30;
  const std::int64_t figure = monthly ? option.months : plan.durationDays * option.months;
  auto* big =
      checkoutLabel(QString::number(figure), theme.colors.onSurface, 22, kWeightHeaviest, card);
  big->setAttribute(Qt::WA_TransparentForMouseEvents);
  first->addWidget(big, 0, Qt::AlignBottom);
  const char* unitKey =
      monthly ? (figure == 1 ? "month" : "months") : (figure == 1 ? "day" : "days");
  auto* unit = checkoutLabel(checkoutText(language, unitKey), mutedText(theme), 12, 600, card);
  unit->setObjectName("plan-duration-unit");
  unit->setAttribute(Qt::WA_TransparentForMouseEvents);
  first->addWidget(unit, 0, Qt::AlignBottom);
  first->addStretch(1);
  auto* totalLabel = checkoutLabel(QString::fromStdString(formatPlanMoney(total, plan.currency)),
                                   theme.colors.onSurface, 14, kWeightBold, card);
  totalLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
  first->addWidget(totalLabel);
  column->addLayout(first);
  const std::string period =
      monthly ? t(language, "per month") : planBillingPeriodLabel(language, plan.durationDays);
  auto* per = checkoutLabel(
      QString::fromStdString(formatPlanMoney(perPeriod, plan.currency) + " " + period),
      mutedText(theme), 12, 500, card);
  per->setAttribute(Qt::WA_TransparentForMouseEvents);
  column->addWidget(per);
  const bool discounted = option.discountBasisPoints > 0;
  // The green ink reads on its tint whether the card is chosen (tinted) or not.
  const QColor green = QColor::fromRgba(kStateGreen);
  const QColor pillFill = withOpacity(green, 0.12);
  const bool dark = isDark(theme);
  const QColor pillInk = readableOn(
      green,
      {over(pillFill, theme.colors.surface),
       over(pillFill, over(withOpacity(theme.colors.primary, 0.10), theme.colors.surface))},
      dark);
  auto* pill =
      checkoutLabel(QString::fromStdString(discountPillText(language, option.discountBasisPoints)),
                    discounted ? pillInk : mutedText(theme), 11, kWeightBold, card);
  pill->setObjectName("plan-duration-pill");
  pill->setAttribute(Qt::WA_TransparentForMouseEvents);
  pill->setStyleSheet(pill->styleSheet() +
                      QString("background: %1; border-radius: 8px; padding: 1px 8px;")
                          .arg(cssColor(discounted ? pillFill : theme.colors.mutedFill)));
  column->addWidget(pill, 0, Qt::AlignLeft);
  connect(card, &QPushButton::clicked, this, [this, index, card = QPointer<QPushButton>(card)] {
    _flow->select(index);
    // The click has toggled the card already; it shows the choice in force, which a click while
    // a quote runs leaves as it was (and which draws no new cards then).
    if (card) card->setChecked(_flow->options()[index] == _flow->selected());
  });
  return card;
}

QWidget* PlanCheckoutDialog::_summary(QWidget* parent) {
  const PlanCheckoutFlow& flow = *_flow;
  const PlanInfo& plan = flow.request().plan;
  const std::string& language = flow.request().languageCode;
  const HalvynTheme& theme = _theme;
  const auto& quote = flow.quote();
  const PlanPurchaseOption& option = flow.selected();
  const std::int64_t total = quote ? quote->amountCents : option.amountCentsFor(plan);
  const std::int64_t list =
      quote ? quote->listAmountCents : option.months * checkoutRound(plan.price * 100.0);
  const std::int64_t discount =
      quote ? quote->discountAmountCents : std::max<std::int64_t>(list - total, 0);
  const std::string currency =
      quote && !trimText(quote->currency).empty() ? quote->currency : plan.currency;
  const std::int64_t days = quote ? quote->durationDays : plan.durationDays * option.months;

  auto* box = new QWidget(parent);
  box->setObjectName("plan-checkout-summary");
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  column->addWidget(checkoutLabel(checkoutText(language, "Order summary"), theme.colors.onSurface,
                                  15, kWeightBold, box));
  column->addWidget(summaryRow(checkoutText(language, "Plan"), QString::fromStdString(plan.name),
                               theme.colors.onSurface, theme, box));
  column->addWidget(summaryRow(
      checkoutText(language, "Duration"),
      checkoutText(language, days == 1 ? "{count} day" : "{count} days", {{"count", days}}),
      theme.colors.onSurface, theme, box));
  if (discount > 0) {
    column->addWidget(summaryRow(checkoutText(language, "Original"),
                                 QString::fromStdString(formatPlanMoney(list, currency)),
                                 theme.colors.onSurface, theme, box));
    column->addWidget(summaryRow(checkoutText(language, "Discount"),
                                 QString::fromStdString("-" + formatPlanMoney(discount, currency)),
                                 readableOnSurface(QColor::fromRgba(kStateGreen), theme), theme,
                                 box));
  }
  column->addWidget(checkoutRule(theme, box));
  auto* totalRow =
      summaryRow(checkoutText(language, "Order total"),
                 QString::fromStdString(formatPlanMoney(total, currency)),
                 readableOnSurface(theme.colors.primary, theme), theme, box, kWeightHeaviest);
  totalRow->setObjectName("plan-checkout-total");
  column->addWidget(totalRow);
  if (quote && !trimText(quote->activationStartAt).empty()) {
    auto* starts = new QFrame(box);
    starts->setObjectName("plan-checkout-starts");
    starts->setStyleSheet(QString("#plan-checkout-starts { background: %1; border-radius: 10px; }")
                              .arg(cssColor(withOpacity(theme.colors.primary, 0.08))));
    auto* startsColumn = new QVBoxLayout(starts);
    startsColumn->setContentsMargins(10, 8, 10, 8);
    auto* head = new QHBoxLayout();
    auto* clock = makePlainLabel(starts);
    clock->setPixmap(iconPixmap("clock", theme.colors.primary, 14, starts));
    head->addWidget(clock);
    head->addWidget(checkoutLabel(checkoutText(language, "Starts"), theme.colors.onSurface, 12,
                                  kWeightBold, starts));
    head->addWidget(
        checkoutLabel(QString::fromStdString(formatPlanActivation(quote->activationStartAt)),
                      theme.colors.onSurface, 12, 600, starts));
    head->addStretch(1);
    startsColumn->addLayout(head);
    auto* note =
        checkoutLabel(checkoutText(language, "Starts after your current plan; refresh to view it"),
                      mutedText(theme), 11, 500, starts);
    note->setWordWrap(true);
    startsColumn->addWidget(note);
    column->addWidget(starts);
  }
  column->addStretch(1);
  return box;
}

QWidget* PlanCheckoutDialog::_breakdown(QWidget* parent) {
  const PlanCheckoutFlow& flow = *_flow;
  const std::string& language = flow.request().languageCode;
  const HalvynTheme& theme = _theme;
  auto* box = new QWidget(parent);
  box->setObjectName("plan-checkout-breakdown");
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  const auto& quote = flow.quote();
  if (!quote) {
    auto* spinner = new SpinnerRing(theme.colors.primary, 28, 2.5, box);
    spinner->setSpinning(true);
    column->addWidget(spinner, 0, Qt::AlignCenter);
    return box;
  }
  const std::string& currency = quote->currency;
  if (quote->walletAppliedCents > 0) {
    auto* wallet = summaryRow(
        checkoutText(language, "Wallet credit"),
        QString::fromStdString("-" + formatPlanMoney(quote->walletAppliedCents, currency)),
        readableOnSurface(QColor::fromRgba(kStateGreen), theme), theme, box, 600, "wallet");
    wallet->setObjectName("plan-checkout-wallet");
    column->addWidget(wallet);
  }
  if (quote->externalAmountCents < 1) {
    auto* note = checkoutLabel(
        checkoutText(language, "This order will be paid entirely from your wallet."),
        readableOnSurface(QColor::fromRgba(kStateGreen), theme), 13, kWeightBold, box);
    note->setObjectName("plan-checkout-wallet-note");
    note->setWordWrap(true);
    column->addWidget(note);
  } else {
    column->addWidget(
        summaryRow(checkoutText(language, "Pay online"),
                   QString::fromStdString(formatPlanMoney(quote->externalAmountCents, currency)),
                   theme.colors.onSurface, theme, box, kWeightHeaviest, "shield"));
    if (const auto& methods = flow.request().paymentMethods) {
      if (methods->empty()) {
        auto* none = checkoutLabel(checkoutText(language, "Payment unavailable"),
                                   readableOnSurface(QColor::fromRgba(kStateRed), theme), 13,
                                   kWeightBold, box);
        none->setObjectName("plan-checkout-no-methods");
        column->addWidget(none);
      }
      for (const PaymentMethodInfo& method : *methods) {
        const bool selected = method.code == flow.paymentMethodCode();
        auto* row = new QPushButton(box);
        row->setObjectName(QString::fromStdString("payment-method-" + method.code));
        row->setCheckable(true);
        row->setChecked(selected);
        row->setMinimumHeight(52);
        row->setAccessibleName(QString::fromStdString(method.localizedName(language)));
        row->setStyleSheet(
            QString("QPushButton#%1 { background: %2; border: %3px solid %4; border-radius: 10px; "
                    "text-align: left; }")
                .arg(row->objectName(),
                     cssColor(selected ? over(withOpacity(theme.colors.primary, 0.10),
                                              theme.colors.surface)
                                       : theme.colors.surface),
                     selected ? "2" : "1",
                     cssColor(selected ? theme.colors.primary : theme.colors.outline)));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(12, 6, 12, 6);
        auto* radio = makePlainLabel(row);
        radio->setPixmap(iconPixmap(selected ? "radio-on" : "radio-off",
                                    selected ? theme.colors.primary : mutedText(theme), 18, row));
        radio->setAttribute(Qt::WA_TransparentForMouseEvents);
        line->addWidget(radio);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(1);
        auto* name = checkoutLabel(QString::fromStdString(method.localizedName(language)),
                                   theme.colors.onSurface, 13, kWeightBold, row);
        name->setAttribute(Qt::WA_TransparentForMouseEvents);
        texts->addWidget(name);
        const std::string description = method.localizedDescription(language);
        if (!description.empty()) {
          auto* detail =
              checkoutLabel(QString::fromStdString(description), mutedText(theme), 11, 400, row);
          detail->setAttribute(Qt::WA_TransparentForMouseEvents);
          texts->addWidget(detail);
        }
        line->addLayout(texts, 1);
        const std::string code = method.code;
        connect(row, &QPushButton::clicked, this,
                [this, code] { _flow->selectPaymentMethod(code); });
        column->addWidget(row);
      }
    }
  }
  auto* info = checkoutLabel(
      checkoutText(language,
                   "Wallet credit is used first. Online payment covers the remainder. After "
                   "payment succeeds, the wallet debit and plan activation complete together."),
      mutedText(theme), 11, 400, box);
  info->setWordWrap(true);
  column->addWidget(info);
  return box;
}

QCoro::Task<std::optional<PlanCheckoutQuote>> showPlanCheckoutDialog(QPointer<QWidget> context,
                                                                     PlanCheckoutRequest request,
                                                                     HalvynTheme theme) {
  if (!context) co_return std::nullopt;
  auto* dialog = new PlanCheckoutDialog(std::move(request), theme);
  const QSize room = context->window()->size();
  // Laid out at about the width it gets; the sheet gives it the height that width needs, bounded
  // by the window, and places it again when the window or the content changes.
  dialog->resize(std::min(kCheckoutMaxWidth, room.width() - 48), dialog->height());
  QPointer<ModalSheet> sheet = ModalSheet::open(context, dialog, true);
  if (!sheet) {
    delete dialog;
    co_return std::nullopt;
  }
  // The plans behind go out of focus: blurred by 18 px under a barrier darker in the dark theme.
  auto* backdrop = new BlurredBackdrop(
      sheet, QColor::fromRgba(theme.brightness == Brightness::dark ? 0x9403070D : 0x70080F1A), 18);
  backdrop->setObjectName("plan-checkout-backdrop-filter");
  auto answer = std::make_shared<std::optional<PlanCheckoutQuote>>();
  QObject::connect(dialog, &PlanCheckoutDialog::finished, sheet,
                   [sheet, answer](std::optional<PlanCheckoutQuote> quote) {
                     *answer = std::move(quote);
                     sheet->close();
                   });
  co_await awaitSheet(sheet);
  std::optional<PlanCheckoutQuote> result = *answer;
  co_return result;
}

}  // namespace halvyn
