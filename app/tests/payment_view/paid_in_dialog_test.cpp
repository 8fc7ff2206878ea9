// A purchase paid on the provider's page inside the payment dialog, as the app's window shows
// it: the shell opens the dialog over a window with the web engine plug-in's view, the user
// clicks "Pay" on the demo's page, and the order's poll closes the dialog by itself.

#include <QPointer>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "components/overlay_host.h"
#include "fixtures/demo_backend/demo_payment_page.h"
#include "pages/package/payment_web_view_loader.h"
#include "pages/package/plan_payment_dialog.h"
#include "plan_purchase/plan_fixture.h"
#include "theme/halvyn_theme.h"
#include "web_engine_support.h"

namespace halvyn::test {
namespace {

using demo::DemoPaymentPage;

class PaidInDialogTest : public PlanTest {
 protected:
  static void SetUpTestSuite() { prepareWebEngine(); }

  void SetUp() override {
    if (const auto missing = webEngineMissing()) GTEST_SKIP() << *missing;
    payments = std::make_unique<DemoPaymentPage>(backend);
    // The demo's page tells the shop, as the demo backend wires them.
    payments->onPaid([this](const std::string& orderNo) { shop->markOrderPaid(orderNo); });
    paymentPageOf = [this](const std::string& orderNo) { return payments->pageUrl(orderNo); };

    window.resize(900, 800);
    new OverlayHost(&window, &clock, theme);
    window.show();
    // As the app's window opens the page: the plug-in's view, trusting the demo's root.
    planUi.paymentWindow = [this](std::shared_ptr<PlanPaymentSession> session, std::string url) {
      return showPlanPaymentDialog(
          QPointer<QWidget>(&window), "en", std::move(session), std::move(url),
          pluginPaymentWebViewFactory(
              {{TestCertificateAuthority::shared().caCertificate()}, HALVYN_PAYMENT_VIEW_PLUGIN}),
          [this](const std::string& address, PlanPaymentDialog::LaterFailure) {
            openedInBrowser.push_back(address);
          },
          theme);
    };
    startSignedIn();
    ASSERT_TRUE(planNamed("Demo Max"));
  }

  void TearDown() override {
    for (auto* sheet : window.findChildren<ModalSheet*>()) sheet->close();
    runTask(tracker.idle());
  }

  HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  QWidget window;
  std::unique_ptr<DemoPaymentPage> payments;
  std::vector<std::string> openedInBrowser;
};

TEST_F(PaidInDialogTest, PayingOnTheProvidersPageClosesTheDialogThroughTheOrdersPoll) {
  planUi.checkoutAnswers.push_back(
      [](PlanCheckoutRequest request) { return confirmCheckout(std::move(request), 1, "demo"); });
  auto purchase = startTracked(tracker, shell->_choosePlan(page(), *planNamed("Demo Max")));

  QPointer<PlanPaymentDialog> dialog;
  ASSERT_TRUE(test::spinUntil(
      [&] {
        dialog = window.findChild<PlanPaymentDialog*>();
        return purchase->done || (dialog && dialog->ready());
      },
      kPageTime))
      << "no payment page; " << purchase->error;
  ASSERT_TRUE(dialog) << purchase->error;
  ASSERT_FALSE(dialog->error()) << *dialog->error();
  const std::shared_ptr<PlanPaymentSession> session = state()._paymentSession;
  ASSERT_TRUE(session && session->record());
  const std::string orderNo = (*session->record())["orderNo"].get<std::string>();
  ASSERT_EQ(planUi.paymentPages, std::vector<std::string>{payments->pageUrl(orderNo)});
  EXPECT_TRUE(state()._paymentDialogOpen);
  PaymentWebView& view = *dialog->view();
  QPointer<QWidget> page = view.widget();
  ASSERT_TRUE(page && page->isVisible());
  EXPECT_EQ(pageScript(view, "document.getElementById('order').textContent").toString(),
            QString::fromStdString("Order " + orderNo));

  clickPageElement(view, "pay");
  ASSERT_TRUE(test::spinUntil(
      [&] { return pageScript(view, "document.getElementById('paid') !== null").toBool(); },
      kPageTime));
  EXPECT_TRUE(payments->paid(orderNo));
  // Paid at the provider; the dialog waits for the order's poll to hear of it.
  EXPECT_TRUE(dialog);
  EXPECT_FALSE(purchase->done);
  const std::string orderPath = "/api/v1/shop/orders/" + std::to_string(session->orderId());
  const size_t asked = backend.requestsTo("api.a.test", orderPath).size();

  // One poll interval on the session's clock; its question goes over the loopback backend.
  clock.advance(PlanPaymentSession::kPollInterval);
  ASSERT_TRUE(test::spinUntil([&] { return purchase->done && dialog.isNull(); }, kPageTime));
  EXPECT_EQ(purchase->error, "");
  EXPECT_GT(backend.requestsTo("api.a.test", orderPath).size(), asked);
  EXPECT_EQ(planUi.paymentsClosed, 1);
  EXPECT_FALSE(state()._paymentDialogOpen);
  EXPECT_EQ(session->finalStatus(), std::optional<std::string>("paid"));
  EXPECT_FALSE(session->record());
  EXPECT_TRUE(openedInBrowser.empty());
  // The view went with the dialog.
  EXPECT_TRUE(test::spinUntil([&] { return page.isNull(); }, kPageTime));
  // The paid order refreshes the plan.
  ASSERT_TRUE(test::spinUntil(
      [&] {
        return !state()._planRefreshing && state()._authState.user &&
               state()._authState.user->planName == "Demo Max";
      },
      kPageTime));
}

}  // namespace
}  // namespace halvyn::test
