// The checkout on screen. With room in the window the dialog is as tall as its content: the
// durations, the order summary and the buttons follow one another without an empty band and
// nothing scrolls. In a low window the dialog stays inside it: the body between the steps and
// the buttons scrolls (also by the wheel) while the plan's name and the buttons stay whole.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>
#include <functional>
#include <stdexcept>

#include "base/async/shared.h"
#include "components/component_style.h"
#include "components/overlay_host.h"
#include "pages/package/plan_checkout_dialog.h"
#include "support/keyed_widgets.h"
#include "support/layout_checks.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"
#include "theme/halvyn_theme.h"

namespace halvyn::test {
namespace {

PlanCheckoutRequest basicPlanCheckout(const std::string& language, bool paymentStep) {
  PlanCheckoutRequest request;
  request.languageCode = language;
  request.plan.id = "1";
  request.plan.name = "Demo Basic";
  request.plan.level = 1;
  request.plan.price = 4.99;
  request.plan.currency = "USD";
  request.plan.durationDays = 30;
  request.plan.purchaseOptions = {PlanPurchaseOption{1, 0, true, true}, PlanPurchaseOption{3, 500},
                                  PlanPurchaseOption{6, 1000}, PlanPurchaseOption{12, 2000}};
  PaymentMethodInfo card;
  card.code = "demo";
  card.nameEn = "Demo card (nothing is charged)";
  card.nameZh = "演示支付（不会扣款）";
  card.isDefault = true;
  request.paymentMethods = std::vector<PaymentMethodInfo>{card};
  if (paymentStep) {
    PlanCheckoutQuote quote;
    quote.quoteId = "q-1";
    quote.planId = "1";
    quote.currency = "USD";
    quote.months = 3;
    quote.durationDays = 90;
    quote.listAmountCents = 1497;
    quote.discountAmountCents = 75;
    quote.amountCents = 1422;
    quote.walletAppliedCents = 500;
    quote.externalAmountCents = 922;
    quote.activationStartAt = "2026-02-01T08:00:00Z";
    request.initialQuote = quote;
  }
  return request;
}

// A window of the given size with the app's overlay and the checkout open over it.
class CheckoutWindow {
 public:
  CheckoutWindow(QSize size, const std::string& language, bool paymentStep,
                 std::function<void(PlanCheckoutRequest&)> adjust = {},
                 Brightness brightness = Brightness::light)
      : theme(buildHalvynTheme(brightness, kDefaultAccent)) {
    PlanCheckoutRequest request = basicPlanCheckout(language, paymentStep);
    if (adjust) adjust(request);
    applyHalvynTheme(&root, theme);
    root.resize(size);
    new OverlayHost(&root, &clock, theme);
    root.show();
    tasks.start(
        [](QPointer<QWidget> context, PlanCheckoutRequest request,
           HalvynTheme theme) -> QCoro::Task<void> {
          co_await showPlanCheckoutDialog(context, std::move(request), theme);
        }(&root, std::move(request), theme),
        "checkout");
    drainEvents();
    drainEvents();
    dialog = root.findChild<QWidget*>(QStringLiteral("plan-checkout-dialog"));
  }
  ~CheckoutWindow() {
    for (auto* sheet : root.findChildren<ModalSheet*>()) sheet->close();
    runTask(tasks.idle());
  }

  VirtualClock clock;
  HalvynTheme theme;
  QWidget root;
  TaskTracker tasks;
  QWidget* dialog = nullptr;
};

struct CheckoutLayoutCase {
  const char* name;
  QSize window;
  bool paymentStep;
  const char* secondary;
  const char* primary;
};

const CheckoutLayoutCase kCheckoutLayouts[] = {
    {"durations_narrow_low", {660, 480}, false, "plan-checkout-cancel", "plan-checkout-continue"},
    {"durations_wide_low", {1100, 600}, false, "plan-checkout-cancel", "plan-checkout-continue"},
    {"durations_narrow", {660, 760}, false, "plan-checkout-cancel", "plan-checkout-continue"},
    {"durations_wide", {1100, 760}, false, "plan-checkout-cancel", "plan-checkout-continue"},
    {"payment_narrow_low", {660, 480}, true, "plan-checkout-back", "plan-checkout-confirm"},
    {"payment_wide_low", {1100, 600}, true, "plan-checkout-back", "plan-checkout-confirm"},
    {"payment_wide", {1100, 760}, true, "plan-checkout-back", "plan-checkout-confirm"},
};

void PrintTo(const CheckoutLayoutCase& c, std::ostream* out) { *out << c.name; }

using CheckoutLayoutParam = std::tuple<CheckoutLayoutCase, std::string>;

class CheckoutLayoutTest : public ::testing::TestWithParam<CheckoutLayoutParam> {};

// The lowest edge, in the dialog, of the body's shown content (durations, summary, breakdown).
int checkoutContentBottom(QWidget* dialog, QScrollArea* scroll) {
  int bottom = 0;
  for (QWidget* w : scroll->widget()->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(scroll->widget())) continue;
    if (!qobject_cast<QLabel*>(w) && !qobject_cast<QAbstractButton*>(w)) continue;
    bottom = std::max(bottom, rectIn(w, dialog).bottom());
  }
  return bottom;
}

// Every text of the checkout reads on its ground (4.5:1) in both themes, on both steps: the
// durations' discount pills on their green tint (on the chosen card and the others), the active
// step, the summary's discount and its total.
TEST(CheckoutLook, EveryTextReadsInBothThemes) {
  for (const bool paymentStep : {false, true}) {
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
      SCOPED_TRACE(std::string(brightness == Brightness::dark ? "dark" : "light") +
                   (paymentStep ? " payment" : " durations"));
      CheckoutWindow window({1100, 760}, "en", paymentStep, {}, brightness);
      ASSERT_TRUE(window.dialog);
      const QImage drawn = window.root.grab().toImage();
      int pills = 0;
      for (auto* label : window.dialog->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(window.dialog) || label->text().isEmpty()) continue;
        if (label->objectName() == "plan-duration-pill" && label->text().contains('%')) ++pills;
        EXPECT_GE(inkContrast(drawn, rectIn(label, &window.root)), 4.5)
            << label->text().toStdString();
      }
      if (!paymentStep) EXPECT_EQ(pills, 3);  // the three discounted durations
    }
  }
}

// The steps' names follow the step: both in the accent on the payment step, the second one
// neutral again once Back returns to the durations.
TEST(CheckoutLook, TheStepsNamesFollowTheStep) {
  CheckoutWindow window({1100, 760}, "en", true);
  ASSERT_TRUE(window.dialog);
  auto* one = keyed<QLabel>(window.dialog, "plan-checkout-step-1");
  auto* two = keyed<QLabel>(window.dialog, "plan-checkout-step-2");
  ASSERT_TRUE(one && two);
  const auto ink = [](QLabel* label) { return label->palette().color(QPalette::WindowText); };
  EXPECT_EQ(ink(two), ink(one));
  auto* back = keyed<QPushButton>(window.dialog, "plan-checkout-back");
  ASSERT_TRUE(back);
  back->click();
  drainEvents();
  ASSERT_TRUE(keyed<QPushButton>(window.dialog, "plan-checkout-continue"));
  EXPECT_NE(ink(two), ink(one));
}

// From the keyboard: a duration chosen keeps the focus through the dialog's rebuild, and Back
// from the payment step hands it to the chosen duration (not to Cancel, which Back becomes).
TEST(CheckoutLook, TheKeyboardStaysOnWhatItChose) {
  CheckoutWindow window({1100, 760}, "en", true);
  ASSERT_TRUE(window.dialog);
  QApplication::setActiveWindow(&window.root);
  drainEvents();
  auto* back = keyed<QPushButton>(window.dialog, "plan-checkout-back");
  ASSERT_TRUE(back);
  back->setFocus(Qt::TabFocusReason);
  drainEvents();
  back->click();
  drainEvents();
  QWidget* focused = QApplication::focusWidget();
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->objectName().toStdString(), "plan-duration-3");

  auto* twelve = keyed<QPushButton>(window.dialog, "plan-duration-12");
  ASSERT_TRUE(twelve);
  twelve->setFocus(Qt::TabFocusReason);
  drainEvents();
  twelve->click();
  drainEvents();
  focused = QApplication::focusWidget();
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->objectName().toStdString(), "plan-duration-12");
}

// A duration clicked while a quote runs leaves the cards as they were: the chosen one checked,
// the clicked one not (the flow takes no new choice then, and draws nothing new).
TEST(CheckoutLook, ADurationClickedWhileAQuoteRunsKeepsTheChoiceShown) {
  Shared<PlanCheckoutQuote> pending;
  CheckoutWindow window({1100, 760}, "en", false, [pending](PlanCheckoutRequest& request) {
    request.requestQuote = [pending](PlanInfo, std::int64_t) { return pending.task(); };
  });
  ASSERT_TRUE(window.dialog);
  keyed<QPushButton>(window.dialog, "plan-checkout-continue")->click();
  drainEvents();
  auto* chosen = keyed<QPushButton>(window.dialog, "plan-duration-1");
  auto* other = keyed<QPushButton>(window.dialog, "plan-duration-6");
  ASSERT_TRUE(chosen && other);
  other->click();
  drainEvents();
  EXPECT_TRUE(chosen->isChecked());
  EXPECT_FALSE(other->isChecked());
  PlanCheckoutQuote quote;
  quote.planId = "1";
  quote.currency = "USD";
  quote.months = 1;
  quote.amountCents = 499;
  quote.externalAmountCents = 499;
  pending.setValue(quote);
  drainEvents();
}

// A duration names its unit in the number it shows: "1 month", "3 months"; a plan sold by the
// day, "1 day" on its card and in the summary.
TEST(CheckoutLook, OneMonthOrOneDayIsNamedInTheSingular) {
  const auto units = [](QWidget* dialog) {
    std::vector<std::string> found;
    for (auto* unit : dialog->findChildren<QLabel*>("plan-duration-unit")) {
      found.push_back(unit->text().toStdString());
    }
    return found;
  };
  CheckoutWindow monthly({1100, 760}, "en", false);
  ASSERT_TRUE(monthly.dialog);
  EXPECT_EQ(units(monthly.dialog),
            (std::vector<std::string>{"month", "months", "months", "months"}));
  CheckoutWindow daily({1100, 760}, "en", false,
                       [](PlanCheckoutRequest& request) { request.plan.durationDays = 1; });
  ASSERT_TRUE(daily.dialog);
  EXPECT_EQ(units(daily.dialog), (std::vector<std::string>{"day", "days", "days", "days"}));
  bool summaryInSingular = false;
  for (auto* label : daily.dialog->findChildren<QLabel*>()) {
    summaryInSingular |= label->text() == "1 day" && label->isVisibleTo(daily.dialog);
  }
  EXPECT_TRUE(summaryInSingular);
}

// A plan name from the server too long for the header ends in an ellipsis; the dialog keeps the
// width it has with a short name, at 1,100 and 660 wide.
TEST(CheckoutHeader, ALongPlanNameIsCutAndDoesNotWidenTheDialog) {
  for (const QSize size : {QSize(1100, 760), QSize(660, 760)}) {
    SCOPED_TRACE(size.width());
    CheckoutWindow plain(size, "en", false);
    ASSERT_TRUE(plain.dialog);
    const int width = plain.dialog->width();
    CheckoutWindow long_(size, "en", false, [](PlanCheckoutRequest& request) {
      request.plan.name = "Flagship " + std::string(120, 'W') + " Edition";
    });
    ASSERT_TRUE(long_.dialog);
    EXPECT_EQ(long_.dialog->width(), width);
    auto* name = keyed<ElidedLabel>(long_.dialog, "plan-checkout-plan-name");
    EXPECT_TRUE(name->shownText().endsWith(QStringLiteral("…"))) << name->shownText().toStdString();
    EXPECT_TRUE(rectIn(long_.dialog, &long_.root).right() < size.width());
  }
}

TEST_P(CheckoutLayoutTest, FitsTheWindowWithItsButtonsWholeAndNoEmptyBand) {
  const auto& [c, language] = GetParam();
  CheckoutWindow window(c.window, language, c.paymentStep);
  QWidget* dialog = window.dialog;
  ASSERT_TRUE(dialog);
  auto* scroll = dialog->findChild<QScrollArea*>();
  ASSERT_TRUE(scroll);
  auto* name = keyed<ElidedLabel>(dialog, "plan-checkout-plan-name");
  auto* secondary = keyed<QPushButton>(dialog, c.secondary);
  auto* primary = keyed<QPushButton>(dialog, c.primary);
  ASSERT_TRUE(name && secondary && primary);

  EXPECT_TRUE(window.root.rect().contains(rectIn(dialog, &window.root)))
      << rectIn(dialog, &window.root).height() << " in " << c.window.height();
  // The buttons are never in the scrolling part: they show whole however low the window is.
  EXPECT_FALSE(scroll->isAncestorOf(secondary));
  EXPECT_FALSE(scroll->isAncestorOf(primary));
  expectApartAndInside({name, scroll, secondary, primary}, dialog, dialog->rect());
  for (QPushButton* button : {secondary, primary}) {
    EXPECT_GE(button->height(), button->minimumHeight());
    EXPECT_GE(button->width(), button->sizeHint().width());
  }
  expectWrappedTextsWhole(dialog);
  expectNoSidewaysScroll(dialog);

  QScrollBar* bar = scroll->verticalScrollBar();
  // The body's whole height at the view's width.
  const int whole = scroll->heightForWidth(scroll->width());
  if (bar->maximum() == 0) {
    // All of the body shows, and the buttons follow it closely.
    EXPECT_GE(scroll->widget()->height(), whole);
    EXPECT_LE(scroll->height(), whole + 2);
    EXPECT_LE(secondary->mapTo(dialog, QPoint(0, 0)).y() - checkoutContentBottom(dialog, scroll),
              48);
  } else {
    // Too low a window: the dialog takes the room it has, and the wheel brings the rest of the
    // body (down to the order's total) into view.
    EXPECT_GE(rectIn(dialog, &window.root).height(), c.window.height() - 48 - 1);
    QWheelEvent wheel(QPointF(10, 10), scroll->viewport()->mapToGlobal(QPointF(10, 10)), QPoint(),
                      QPoint(0, -120 * 40), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(scroll->viewport(), &wheel);
    drainEvents();
    EXPECT_EQ(bar->value(), bar->maximum());
    auto* total = keyed<QWidget>(dialog, "plan-checkout-total");
    ASSERT_TRUE(total);
    EXPECT_TRUE(scroll->viewport()->rect().contains(rectIn(total, scroll->viewport())));
  }
  // The 1,100 x 760 window has the room for every step.
  if (c.window.height() >= 760) {
    EXPECT_EQ(bar->maximum(), 0);
  }
  // The low windows are too low for the durations and the summary at once.
  if (c.window.height() <= 480) {
    EXPECT_GT(bar->maximum(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Checkout, CheckoutLayoutTest,
                         ::testing::Combine(::testing::ValuesIn(kCheckoutLayouts),
                                            ::testing::Values("en", "zh")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param);
                         });

// A window made lower while the checkout is open places it again inside the window.
TEST(CheckoutLowWindow, AWindowMadeLowerKeepsTheDialogInside) {
  CheckoutWindow window(QSize(1100, 760), "en", false);
  ASSERT_TRUE(window.dialog);
  window.root.resize(660, 480);
  drainEvents();
  drainEvents();
  EXPECT_TRUE(window.root.rect().contains(rectIn(window.dialog, &window.root)));
  auto* cancel = keyed<QPushButton>(window.dialog, "plan-checkout-cancel");
  ASSERT_TRUE(cancel);
  EXPECT_TRUE(window.dialog->rect().contains(rectIn(cancel, window.dialog)));
}

QCoro::Task<PlanCheckoutQuote> checkoutQuoteRefused(PlanInfo, std::int64_t) {
  throw std::runtime_error("The plan is not on sale right now.");
  co_return PlanCheckoutQuote{};
}

// A refused quote in a low window: its line shows whole beside the buttons, not below the
// summary out of view.
TEST(CheckoutLowWindow, ARefusedQuoteShowsItsLineBesideTheButtons) {
  CheckoutWindow window(QSize(660, 480), "en", false, [](PlanCheckoutRequest& request) {
    request.requestQuote = checkoutQuoteRefused;
  });
  ASSERT_TRUE(window.dialog);
  auto* continueButton = keyed<QPushButton>(window.dialog, "plan-checkout-continue");
  ASSERT_TRUE(continueButton);
  continueButton->click();
  drainEvents();
  drainEvents();

  auto* error = keyed<QLabel>(window.dialog, "plan-checkout-error");
  ASSERT_TRUE(error && error->isVisible());
  EXPECT_TRUE(error->text().contains(QStringLiteral("not on sale right now")));
  auto* scroll = window.dialog->findChild<QScrollArea*>();
  ASSERT_TRUE(scroll);
  EXPECT_FALSE(scroll->isAncestorOf(error));
  EXPECT_TRUE(window.root.rect().contains(rectIn(window.dialog, &window.root)));
  expectWrappedTextsWhole(window.dialog);
  expectApartAndInside(
      {scroll, error, continueButton, keyed<QPushButton>(window.dialog, "plan-checkout-cancel")},
      window.dialog, window.dialog->rect());
}

}  // namespace
}  // namespace halvyn::test
