// The checkout: the durations offered, the quote of the payment step, the payment method the
// accepted quote carries, and the dialog's buttons over that state.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "base/async/shared.h"
#include "components/blurred_backdrop.h"
#include "components/busy_spinner.h"
#include "components/overlay_host.h"
#include "pages/package/plan_checkout_dialog.h"
#include "pages/package/plan_checkout_flow.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn::test {
namespace {

// Sets no purchase options, so the flow offers its built-in durations. The id "7" is what a quote
// has to carry to fit this plan.
PlanInfo monthlyPlan() {
  PlanInfo plan;
  plan.id = "7";
  plan.name = "Pro";
  plan.price = 10;
  plan.currency = "USD";
  plan.durationDays = 30;
  return plan;
}

// A quote without discount at 1000 cents a month, split between the wallet and an outside payment.
// For 3 months with 100 external the amount is 3000 and the wallet covers 2900; with 0 external
// the wallet covers everything.
PlanCheckoutQuote quoteFor(std::string planId, std::int64_t months, std::int64_t external) {
  PlanCheckoutQuote quote;
  quote.quoteId = "q1";
  quote.planId = std::move(planId);
  quote.months = months;
  quote.durationDays = 30 * months;
  quote.amountCents = 1000 * months;
  quote.externalAmountCents = external;
  quote.walletAppliedCents = quote.amountCents - external;
  quote.currency = "USD";
  return quote;
}

PaymentMethodInfo method(std::string code, bool isDefault = false) {
  PaymentMethodInfo m;
  m.code = std::move(code);
  // Reads m.code because the parameter was moved from on the line before.
  m.nameEn = m.code;
  m.isDefault = isDefault;
  return m;
}

// The checkout over a quote callback that answers `answer` (or fails with `failure`).
struct Checkout {
  // Replaces whatever quote callback the request came with. The callback keeps a pointer to this
  // object, so a Checkout must stay in place and outlive the flow's calls to it.
  explicit Checkout(PlanCheckoutRequest request) {
    // A plain function that returns the task of answer(), not a coroutine itself, so no suspended
    // frame depends on the lambda's captures.
    request.requestQuote = [this](PlanInfo, std::int64_t months) -> QCoro::Task<PlanCheckoutQuote> {
      asked.push_back(months);
      return answer(months);
    };
    flow = std::make_shared<PlanCheckoutFlow>(std::move(request));
  }
  // The failure is looked at first and wins over a set reply. Thrown inside a coroutine, it
  // reaches the flow when the task is awaited. With neither set, the answer fits the question: the
  // months asked for and nothing from the wallet.
  QCoro::Task<PlanCheckoutQuote> answer(std::int64_t months) {
    if (!failure.empty()) throw std::runtime_error(failure);
    PlanCheckoutQuote quote = reply.value_or(quoteFor("7", months, 1000 * months));
    co_return quote;
  }
  // continueToPayment is static and takes the shared pointer, so the running coroutine can hold
  // the flow itself.
  void proceed() { runTask(PlanCheckoutFlow::continueToPayment(flow)); }

  std::shared_ptr<PlanCheckoutFlow> flow;
  std::vector<std::int64_t> asked;
  // Sent back whatever month count was asked for, which is how a test produces a quote that
  // doesn't match.
  std::optional<PlanCheckoutQuote> reply;
  std::string failure;
};

// No list and an empty list are different inputs: without a list the confirmed quote says "auto",
// while an empty one leaves nothing to pay an external amount with.
PlanCheckoutRequest request(std::optional<std::vector<PaymentMethodInfo>> methods = std::nullopt) {
  PlanCheckoutRequest r;
  r.plan = monthlyPlan();
  r.paymentMethods = std::move(methods);
  return r;
}

TEST(PlanCheckoutTest, WithoutOptionsTheBuiltInDurationsAreOfferedAndOneMonthChosen) {
  PlanCheckoutRequest r = request();
  // An option of zero months is not offered, which leaves the list empty and brings in the
  // built-in durations.
  r.plan.purchaseOptions = {PlanPurchaseOption{0, 0, true, true}};
  Checkout checkout(r);
  const auto& options = checkout.flow->options();
  ASSERT_EQ(options.size(), 4u);
  // Months and discount in basis points: 500 is 5%, 4000 is 40%.
  const std::pair<std::int64_t, std::int64_t> expected[] = {
      {1, 0}, {3, 500}, {6, 1500}, {12, 4000}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(options[i].months, expected[i].first);
    EXPECT_EQ(options[i].discountBasisPoints, expected[i].second);
  }
  EXPECT_EQ(checkout.flow->selected().months, 1);

  // A list without a default preselects its first option.
  r.plan.purchaseOptions = {PlanPurchaseOption{3, 0, true, false}, PlanPurchaseOption{6}};
  EXPECT_EQ(Checkout(r).flow->selected().months, 3);
}

// The quote must name the plan's id and a month count on offer. A quote that fails either test is
// dropped whole, including its payment method, and the dialog starts on the durations.
TEST(PlanCheckoutTest, AnInitialQuoteOpensOnPaymentOnlyWhenItFitsThePlan) {
  const std::vector<PaymentMethodInfo> methods = {method("card"), method("alipay", true)};
  struct Case {
    std::string planId;
    std::int64_t months;
    std::string methodCode;
    bool paymentStep;
    std::string chosenMethod;
  };
  // The first row's method overrides the default. The second row's is not in the list, so the
  // default is chosen but the quote still counts. The last two fail on plan "8" and on 5 months,
  // which is not among 1, 3, 6 and 12.
  const Case cases[] = {{"7", 1, "card", true, "card"},
                        {"7", 1, "paypal", true, "alipay"},
                        {"8", 1, "card", false, "alipay"},
                        {"7", 5, "card", false, "alipay"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planId + " " + std::to_string(c.months) + " " + c.methodCode);
    PlanCheckoutRequest r = request(methods);
    r.initialQuote = quoteFor(c.planId, c.months, 100);
    r.initialQuote->paymentMethodCode = c.methodCode;
    Checkout checkout(r);
    EXPECT_EQ(checkout.flow->paymentStep(), c.paymentStep);
    EXPECT_EQ(checkout.flow->quote().has_value(), c.paymentStep);
    EXPECT_EQ(checkout.flow->paymentMethodCode(), c.chosenMethod);
  }
}

// With nothing left to pay externally the code is "wallet", even when a card is listed or the list
// is empty. Otherwise it is the chosen method, here the first one since none is marked as default.
TEST(PlanCheckoutTest, TheConfirmedQuoteCarriesWalletTheChosenMethodOrAuto) {
  struct Case {
    std::optional<std::vector<PaymentMethodInfo>> methods;
    std::int64_t external;
    bool enabled;
    std::string code;
  };
  const Case cases[] = {
      {std::vector<PaymentMethodInfo>{method("card"), method("alipay")}, 1000, true, "card"},
      {std::vector<PaymentMethodInfo>{method("card")}, 0, true, "wallet"},
      {std::nullopt, 1000, true, "auto"},
      {std::vector<PaymentMethodInfo>{}, 1000, false, ""},
      {std::vector<PaymentMethodInfo>{}, 0, true, "wallet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Checkout checkout(request(c.methods));
    // One month matches the preselected duration; another count would be refused before the
    // payment step.
    checkout.reply = quoteFor("7", 1, c.external);
    checkout.proceed();
    ASSERT_TRUE(checkout.flow->paymentStep());
    EXPECT_EQ(checkout.flow->canConfirm(), c.enabled);
    // A quote is taken from the flow just where confirming is allowed, so the empty code in the
    // disabled row is not compared.
    if (c.enabled) EXPECT_EQ(checkout.flow->confirmedQuote().paymentMethodCode, c.code);
  }
}

TEST(PlanCheckoutTest, AFailedOrMismatchedQuoteStaysOnTheDurationsWithTheReason) {
  Checkout checkout(request());
  checkout.failure = "network down";
  checkout.proceed();
  EXPECT_FALSE(checkout.flow->paymentStep());
  // Failing must also end the busy state, or the second attempt below could not start.
  EXPECT_FALSE(checkout.flow->busy());
  EXPECT_EQ(checkout.flow->error(), "Checkout details failed: network down");

  // Needed before the reply can count, because answer() throws as long as a failure is set.
  checkout.failure.clear();
  checkout.reply = quoteFor("7", 3, 100);  // another month count
  checkout.proceed();
  EXPECT_FALSE(checkout.flow->paymentStep());
  EXPECT_EQ(checkout.flow->error(),
            "Checkout details failed: The checkout quote no longer matches this selection");

  // Another duration drops the error; back drops the quote.
  checkout.flow->select(1);
  EXPECT_TRUE(checkout.flow->error().empty());
  checkout.reply = quoteFor("7", 3, 100);
  checkout.proceed();
  EXPECT_TRUE(checkout.flow->paymentStep());
  checkout.flow->back();
  EXPECT_FALSE(checkout.flow->paymentStep());
  EXPECT_FALSE(checkout.flow->quote());
  // Going back keeps the chosen duration; it is the quote that goes.
  EXPECT_EQ(checkout.flow->selected().months, 3);
}

// The late quote fits the plan and the duration, so the close is the one thing that keeps it from
// opening the payment step.
TEST(PlanCheckoutTest, AnAnswerAfterTheDialogClosedChangesNothing) {
  PlanCheckoutRequest r = request();
  Shared<PlanCheckoutQuote> late;
  r.requestQuote = [late](PlanInfo, std::int64_t) { return late.task(); };
  // Built directly, since Checkout would replace the callback that holds the answer back.
  auto flow = std::make_shared<PlanCheckoutFlow>(std::move(r));
  // Runs up to the wait for the quote before it returns, which is why the flow is already busy on
  // the next line.
  auto continuing = PlanCheckoutFlow::continueToPayment(flow);
  EXPECT_TRUE(flow->busy());
  // Has to come before setValue: the coroutine must find the flow closed when it resumes.
  flow->close();
  late.setValue(quoteFor("7", 1, 100));
  runTask(std::move(continuing));
  EXPECT_FALSE(flow->paymentStep());
}

// The checkout dialog shown over a card payment whose quotes answer at once, and its answer.
struct CheckoutDialog {
  // Static so that tests can open their own dialog with another theme or another quote callback.
  static PlanCheckoutRequest cardRequest() {
    PlanCheckoutRequest r = request(std::vector<PaymentMethodInfo>{method("card", true)});
    r.requestQuote = [](PlanInfo, std::int64_t months) -> QCoro::Task<PlanCheckoutQuote> {
      // The inner lambda captures nothing and gets the months as a parameter, which is copied into
      // the coroutine's frame and so outlives the call. Of 1000 cents a month 500 stay external,
      // so the card is needed: 3 months give 2500 from the wallet and 500 by card.
      return [](std::int64_t m) -> QCoro::Task<PlanCheckoutQuote> {
        co_return quoteFor("7", m, 500);
      }(months);
    };
    return r;
  }
  CheckoutDialog() {
    dialog.resize(720, 680);
    dialog.show();
    QObject::connect(&dialog, &PlanCheckoutDialog::finished,
                     [this](std::optional<PlanCheckoutQuote> quote) { result = quote; });
  }
  PlanCheckoutDialog dialog{cardRequest(), buildHalvynTheme(Brightness::light, kDefaultAccent)};
  // Two levels: the outer one is empty until the dialog has finished, the inner one is empty when
  // it finished without a quote.
  std::optional<std::optional<PlanCheckoutQuote>> result;
};

// A duration card with the keyboard's focus shows a ring in the text's ink inside its edge, chosen
// or not, in both themes (in the dark one the focus showed only as a faintly lighter fill); the
// chosen card keeps its primary border outside the ring.
TEST(PlanCheckoutTest, AFocusedDurationShowsAnInkRing) {
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    const HalvynTheme theme = buildHalvynTheme(brightness, kDefaultAccent);
    PlanCheckoutDialog dialog{CheckoutDialog::cardRequest(), theme};
    dialog.resize(720, 680);
    dialog.show();
    // A widget has the keyboard focus only in the active window, so the hasFocus check below
    // depends on this.
    QApplication::setActiveWindow(&dialog);
    drainEvents();
    // One month is preselected and three are not, which covers a chosen and an unchosen card.
    for (const int months : {1, 3}) {
      SCOPED_TRACE(std::to_string(months) + (brightness == Brightness::dark ? " dark" : " light"));
      auto* card = dialog.findChild<QPushButton*>(QString("plan-duration-%1").arg(months));
      ASSERT_TRUE(card);
      card->setFocus(Qt::TabFocusReason);
      drainEvents();
      ASSERT_TRUE(card->hasFocus());
      const QImage image = card->grab().toImage();
      // Sampled at half height, away from the corners: columns 3 and 4 are the ring and column 0
      // is the border.
      EXPECT_EQ(image.pixelColor(3, image.height() / 2), theme.colors.onSurface);
      EXPECT_EQ(image.pixelColor(4, image.height() / 2), theme.colors.onSurface);
      if (months == dialog.flow().selected().months) {
        EXPECT_EQ(image.pixelColor(0, image.height() / 2), theme.colors.primary);
      }
    }
  }
}

// The dialog sits on the window blurred under the theme's barrier; a click on it closes the dialog
// with no quote.
TEST(PlanCheckoutTest, TheDialogSitsOnTheBlurredWindow) {
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    const HalvynTheme theme = buildHalvynTheme(brightness, kDefaultAccent);
    VirtualClock clock;
    QWidget root;
    applyHalvynTheme(&root, theme);
    root.resize(1100, 800);
    new OverlayHost(&root, &clock, theme);
    root.show();
    // Serves just as the source of a request. The request's callback points back into this object,
    // so it has to live until the tasks are idle.
    Checkout checkout(request());
    // Shared with the coroutine, which writes it after the dialog closes. The nesting is the same
    // as in CheckoutDialog: not finished, finished without a quote, or a quote.
    auto closed = std::make_shared<std::optional<std::optional<PlanCheckoutQuote>>>();
    TaskTracker tasks;
    // The lambda captures nothing; what it needs is passed in and kept in the coroutine's frame
    // while the dialog is open.
    tasks.start(
        [](QPointer<QWidget> context, PlanCheckoutRequest r, HalvynTheme theme,
           std::shared_ptr<std::optional<std::optional<PlanCheckoutQuote>>> out)
            -> QCoro::Task<void> {
          auto showing = showPlanCheckoutDialog(context, std::move(r), theme);
          *out = co_await std::move(showing);
        }(&root, checkout.flow->request(), theme, closed),
        "checkout");
    drainEvents();
    auto* backdrop = root.findChild<BlurredBackdrop*>("plan-checkout-backdrop-filter");
    ASSERT_TRUE(backdrop);
    // The top byte is the alpha: 0x94 is about 58% cover in the dark theme and 0x70 about 44% in
    // the light one.
    EXPECT_EQ(backdrop->barrier(),
              QColor::fromRgba(brightness == Brightness::dark ? 0x9403070D : 0x70080F1A));
    EXPECT_EQ(backdrop->size(), root.size());
    // A point in the window's corner, on the sheet but outside the dialog.
    QTest::mouseClick(root.findChild<QWidget*>("modal-sheet"), Qt::LeftButton, {}, QPoint(5, 5));
    runTask(tasks.idle());
    // The outer value proves that the dialog really ended; without it the empty inner value would
    // mean nothing.
    ASSERT_TRUE(closed->has_value());
    EXPECT_FALSE(closed->value().has_value());
  }
}

// While the quote is asked the primary button shows a small turning ring in place of its text,
// as wide as before; the answer brings the next step's text back.
TEST(PlanCheckoutTest, ContinueShowsATurningRingInPlaceOfItsTextWhileQuoting) {
  PlanCheckoutRequest r = CheckoutDialog::cardRequest();
  Shared<PlanCheckoutQuote> answer;
  // Holds the answer back until setValue, so the waiting state can be looked at.
  r.requestQuote = [answer](PlanInfo, std::int64_t) { return answer.task(); };
  PlanCheckoutDialog dialog{r, buildHalvynTheme(Brightness::light, kDefaultAccent)};
  dialog.resize(720, 680);
  dialog.show();
  drainEvents();
  auto* primary = dialog.findChild<QPushButton*>("plan-checkout-continue");
  ASSERT_TRUE(primary);
  auto* ring = primary->findChild<ButtonSpinner*>();
  ASSERT_TRUE(ring);
  EXPECT_FALSE(ring->spinning());
  // Measured while the text is still there, for comparison after the ring has replaced it.
  const int width = primary->width();
  primary->click();
  drainEvents();
  ASSERT_TRUE(dialog.flow().busy());
  EXPECT_TRUE(primary->text().isEmpty());
  EXPECT_TRUE(ring->turning());
  EXPECT_EQ(primary->width(), width);
  answer.setValue(quoteFor("7", 1, 500));
  drainEvents();
  ASSERT_TRUE(dialog.flow().paymentStep());
  EXPECT_FALSE(ring->spinning());
  // Still the pointer found as Continue: the button is reused for the payment step and given a new
  // text.
  EXPECT_EQ(primary->text(), "Confirm and pay");
}

TEST(PlanCheckoutTest, TheDialogWalksFromDurationsToConfirm) {
  CheckoutDialog shown;
  PlanCheckoutDialog& dialog = shown.dialog;
  auto& result = shown.result;
  auto* threeMonths = dialog.findChild<QPushButton*>("plan-duration-3");
  ASSERT_TRUE(threeMonths);
  threeMonths->click();
  QApplication::processEvents();
  dialog.findChild<QPushButton*>("plan-checkout-continue")->click();
  // The quote needs some turns of the event loop. The limit of 20 makes a step that never comes
  // fail at the assertion below instead of hanging.
  for (int i = 0; i < 20 && !dialog.flow().paymentStep(); ++i) QApplication::processEvents();
  ASSERT_TRUE(dialog.flow().paymentStep());
  auto* confirm = dialog.findChild<QPushButton*>("plan-checkout-confirm");
  ASSERT_TRUE(confirm);
  EXPECT_TRUE(confirm->isEnabled());
  EXPECT_TRUE(dialog.findChild<QPushButton*>("payment-method-card"));
  confirm->click();
  // Checked straight after the click with no events processed in between, so the dialog must
  // report its result synchronously.
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->months, 3);
  EXPECT_EQ((*result)->paymentMethodCode, "card");
}

// Continue and Confirm are one button: neither the second click of a double-click on Continue
// nor a second Enter or Space after it pays; the keyboard's focus goes to Back on the payment
// step. A click of its own pays.
TEST(PlanCheckoutTest, ADoubleClickOrASecondKeyOnContinueDoesNotPay) {
  CheckoutDialog shown;
  PlanCheckoutDialog& dialog = shown.dialog;
  dialog.activateWindow();
  // Waits for the window to be active, as the focus checks below would fail without it.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  auto& result = shown.result;
  const auto toPayment = [&] {
    for (int i = 0; i < 20 && !dialog.flow().paymentStep(); ++i) QApplication::processEvents();
    return dialog.flow().paymentStep();
  };

  auto* primary = dialog.findChild<QPushButton*>("plan-checkout-continue");
  ASSERT_TRUE(primary);
  primary->setFocus(Qt::TabFocusReason);
  QTest::keyClick(primary, Qt::Key_Space);
  ASSERT_TRUE(toPayment());
  // With the focus gone from this button, a repeated Space or Enter lands on Back and can't
  // confirm.
  EXPECT_FALSE(primary->hasFocus());
  auto* back = dialog.findChild<QPushButton*>("plan-checkout-back");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->hasFocus());
  EXPECT_FALSE(result);

  // Returns to the durations so that the mouse case starts from Continue again.
  back->click();
  QApplication::processEvents();
  ASSERT_FALSE(dialog.flow().paymentStep());
  const QPoint middle = primary->rect().center();
  QTest::mouseClick(primary, Qt::LeftButton, {}, middle);
  ASSERT_TRUE(toPayment());
  // The same widget under its new name, so the second click of the pair really falls on Confirm.
  ASSERT_EQ(primary->objectName(), "plan-checkout-confirm");
  // Qt delivers the second press of a double-click as this event type and not as an ordinary
  // press, so it is built by hand and completed by the release that follows.
  QMouseEvent second(QEvent::MouseButtonDblClick, QPointF(middle),
                     primary->mapToGlobal(QPointF(middle)), Qt::LeftButton, Qt::LeftButton,
                     Qt::NoModifier);
  QApplication::sendEvent(primary, &second);
  QTest::mouseRelease(primary, Qt::LeftButton, {}, middle);
  QApplication::processEvents();
  EXPECT_FALSE(result);

  // A separate press and release on the same button does pay, so the guard must not outlast the
  // double-click.
  QTest::mouseClick(primary, Qt::LeftButton, {}, middle);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->paymentMethodCode, "card");
}

// Tab reads the dialog from the top: the close button, the step's durations (or payment
// methods), then the buttons, and round again; the step's controls are made after the buttons.
TEST(PlanCheckoutTest, TabGoesFromTheHeaderThroughTheStepToTheButtons) {
  CheckoutDialog shown;
  PlanCheckoutDialog& dialog = shown.dialog;
  dialog.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  auto* close = dialog.findChild<QPushButton*>("plan-checkout-close");
  ASSERT_TRUE(close);
  // The keys of the controls that Tab reaches from the close button, back to it.
  const auto tabRound = [&] {
    close->setFocus(Qt::TabFocusReason);
    std::vector<std::string> keys;
    for (int i = 0; i < 20; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget* focused = QApplication::focusWidget();
      if (!focused || focused == close) break;
      keys.push_back(focused->objectName().toStdString());
    }
    return keys;
  };

  // Taken from the flow's own options, in their order: 1, 3, 6 and 12 months, then Cancel and
  // Continue.
  std::vector<std::string> durationsStep;
  for (const PlanPurchaseOption& option : dialog.flow().options()) {
    durationsStep.push_back("plan-duration-" + std::to_string(option.months));
  }
  ASSERT_GE(durationsStep.size(), 2u);
  durationsStep.insert(durationsStep.end(), {"plan-checkout-cancel", "plan-checkout-continue"});
  EXPECT_EQ(tabRound(), durationsStep);

  dialog.findChild<QPushButton*>("plan-checkout-continue")->click();
  for (int i = 0; i < 20 && !dialog.flow().paymentStep(); ++i) QApplication::processEvents();
  ASSERT_TRUE(dialog.flow().paymentStep());
  drainEvents();  // the step's new controls show
  // Cancel and Continue reappear as Back and Confirm, and the method takes the durations' place
  // before them.
  EXPECT_EQ(tabRound(), (std::vector<std::string>{"payment-method-card", "plan-checkout-back",
                                                  "plan-checkout-confirm"}));
  // Back to the durations: they are made again, and keep their place before the buttons.
  dialog.findChild<QPushButton*>("plan-checkout-back")->click();
  drainEvents();
  ASSERT_FALSE(dialog.flow().paymentStep());
  // Compared with the list from the start, since the rebuilt cards would come after the buttons if
  // the tab order simply followed creation.
  EXPECT_EQ(tabRound(), durationsStep);
}

}  // namespace
}  // namespace halvyn::test
