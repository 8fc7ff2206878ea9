// The payment dialog over a fake web view and a real payment session: the address guard, the
// failure paths, and closing by itself when the order ends or the session goes.
#include <QLabel>
#include <QPushButton>

#include "plan_fixture.h"
#include "theme/halvyn_theme.h"
#include "widgets/plan_payment_dialog.h"

namespace halvyn::test {
namespace {

class FakePaymentView final : public PaymentWebView {
 public:
  ~FakePaymentView() override { delete _widget; }
  QCoro::Task<void> initialize() override {
    ++initializations;
    if (failInitialize) throw std::runtime_error("no web engine");
    co_return;
  }
  void clearCookies() override { ++cookieClears; }
  void clearCache() override { ++cacheClears; }
  void openPopupsInSameView() override { popupsInView = true; }
  void setListeners(Listeners next) override { listeners = std::move(next); }
  QCoro::Task<void> load(const QString& url) override {
    loads.push_back(url);
    if (failLoad) throw std::runtime_error("load failed");
    co_return;
  }
  void stopLoading() override { ++stops; }
  QCoro::Task<void> goBack() override {
    ++backs;
    co_return;
  }
  QWidget* widget() override {
    if (!_widget) _widget = new QWidget();
    return _widget;
  }
  void dispose() override {
    disposed = true;
    if (disposals) ++*disposals;
  }

  int initializations = 0;
  int cookieClears = 0;
  int cacheClears = 0;
  bool popupsInView = false;
  Listeners listeners;
  std::vector<QString> loads;
  int stops = 0;
  int backs = 0;
  bool disposed = false;
  bool failInitialize = false;
  bool failLoad = false;
  std::shared_ptr<int> disposals;  // outlives the view

 private:
  QPointer<QWidget> _widget;
};

class PaymentDialogTest : public PlanTest {
 protected:
  void SetUp() override { startSignedIn(); }

  // A factory that hands out fake views and keeps them for the test.
  PaymentWebViewFactory factory() {
    return [this] {
      auto view = std::make_unique<FakePaymentView>();
      view->failInitialize = failInitialize;
      view->disposals = disposals;
      views.push_back(view.get());
      return view;
    };
  }

  std::unique_ptr<PlanPaymentDialog> open(PaymentWebViewFactory makeView,
                                          std::shared_ptr<PlanPaymentSession> session = nullptr) {
    if (!session) session = runTask(shell->_ensurePaymentSession());
    auto dialog = std::make_unique<PlanPaymentDialog>(
        "en", session, "https://pay.a.test/pay?order=1", std::move(makeView),
        [this](const std::string& url) { opened.push_back(url); }, theme);
    QObject::connect(dialog.get(), &PlanPaymentDialog::finished, [this] { ++finished; });
    settleAll();
    return dialog;
  }

  HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  std::vector<FakePaymentView*> views;
  std::vector<std::string> opened;
  bool failInitialize = false;
  int finished = 0;
  std::shared_ptr<int> disposals = std::make_shared<int>(0);
};

TEST_F(PaymentDialogTest, TheViewStartsCleanAndShowsThePaymentPage) {
  auto dialog = open(factory());
  ASSERT_EQ(views.size(), 1u);
  FakePaymentView& view = *views[0];
  EXPECT_EQ(view.cookieClears, 1);
  EXPECT_EQ(view.cacheClears, 1);
  EXPECT_TRUE(view.popupsInView);
  EXPECT_EQ(view.loads, std::vector<QString>{"https://pay.a.test/pay?order=1"});
  EXPECT_TRUE(dialog->ready());
  EXPECT_FALSE(dialog->error());
}

// Every address the page goes to passes the guard or stops the view.
TEST_F(PaymentDialogTest, PagesThatAreNotSecureStopTheViewAndSayPaymentIsUnavailable) {
  const std::pair<const char*, bool> cases[] = {
      {"https://pay.a.test/step2", true},         {"about:blank", true},
      {"http://pay.a.test/step2", false},         {"javascript:alert(1)", false},
      {"data:text/html,<b>pay</b>", false},       {"file:///etc/passwd", false},
      {"https://user:secret@pay.a.test/", false}, {"https://user@pay.a.test/", false},
      {"https://pay.a.test:99999/x", false},      {"not a url at all", false},
  };
  for (const auto& [url, allowed] : cases) {
    SCOPED_TRACE(url);
    views.clear();
    auto dialog = open(factory());
    ASSERT_EQ(views.size(), 1u);
    ASSERT_TRUE(views[0]->listeners.urlChanged);
    views[0]->listeners.urlChanged(QString::fromUtf8(url));
    EXPECT_EQ(views[0]->stops, allowed ? 0 : 1);
    EXPECT_EQ(dialog->error().has_value(), !allowed);
    if (!allowed) {
      EXPECT_EQ(*dialog->error(), "Payment unavailable");
      EXPECT_FALSE(views[0]->widget()->isVisibleTo(dialog.get()));
    }
    EXPECT_EQ(PlanPaymentDialog::allowsUrl(QString::fromUtf8(url)), allowed);
  }
}

TEST_F(PaymentDialogTest, WithoutAWebViewThePageStillOpensInTheBrowser) {
  auto dialog = open(PaymentWebViewFactory());
  ASSERT_TRUE(dialog->error());
  EXPECT_EQ(*dialog->error(), "Payment unavailable");
  EXPECT_FALSE(dialog->loading());
  auto* browser = dialog->findChild<QPushButton*>("plan-payment-open-browser");
  ASSERT_TRUE(browser);
  EXPECT_TRUE(browser->isEnabled());
  browser->click();
  EXPECT_EQ(opened, std::vector<std::string>{"https://pay.a.test/pay?order=1"});
  auto* message = dialog->findChild<QLabel*>("plan-payment-error");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->text(), "Payment unavailable");
  EXPECT_EQ(message->textFormat(), Qt::PlainText);
}

TEST_F(PaymentDialogTest, RetryBeforeTheViewWasReadyBuildsANewViewAndAfterItReloads) {
  failInitialize = true;
  auto dialog = open(factory());
  ASSERT_EQ(views.size(), 1u);
  ASSERT_TRUE(dialog->error());
  failInitialize = false;
  dialog->retry();
  settleAll();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_TRUE(dialog->ready());
  EXPECT_FALSE(dialog->error());

  // Ready: a load error, then retry loads the same view again.
  views[1]->listeners.loadFailed();
  ASSERT_TRUE(dialog->error());
  dialog->retry();
  settleAll();
  EXPECT_EQ(views.size(), 2u);
  EXPECT_EQ(views[1]->loads.size(), 2u);
  EXPECT_FALSE(dialog->error());
}

TEST_F(PaymentDialogTest, TheBackButtonFollowsTheHistory) {
  auto dialog = open(factory());
  auto* back = dialog->findChild<QPushButton*>("plan-payment-back");
  views[0]->listeners.loadingChanged(false);
  EXPECT_FALSE(back->isEnabled());
  views[0]->listeners.historyChanged(true);
  EXPECT_TRUE(back->isEnabled());
  back->click();
  settleAll();
  EXPECT_EQ(views[0]->backs, 1);
}

TEST_F(PaymentDialogTest, TheDialogClosesItselfWhenTheOrderIsPaidOrTheSessionEnds) {
  planUi.closePayment = true;
  planUi.checkoutAnswers.push_back(
      [](PlanCheckoutRequest request) { return confirmCheckout(std::move(request), 1, "demo"); });
  run(shell->_choosePlan(page(), *planNamed("Demo Max")));
  std::shared_ptr<PlanPaymentSession> session = state()._paymentSession;
  ASSERT_TRUE(session && session->record());
  const std::string orderNo = (*session->record())["orderNo"].get<std::string>();

  auto dialog = open(factory(), session);
  ASSERT_EQ(finished, 0);
  ASSERT_TRUE(shop->markOrderPaid(orderNo));
  advance(PlanPaymentSession::kPollInterval.count());
  // The poll's answer comes over the loopback backend in real time.
  EXPECT_TRUE(spinUntil([&] { return finished == 1; }));
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(*disposals, 0);
  // The paid order refreshes the plan over the loopback backend; that ends before the sign-out.
  ASSERT_TRUE(spinUntil([&] { return !state()._planRefreshing; }));
  dialog.reset();
  // The view ended with the dialog.
  EXPECT_EQ(*disposals, 1);

  // A sign-out disposes the session: an open dialog goes too.
  auto second = open(factory(), session);
  ASSERT_EQ(finished, 1);
  run(shell->_logout(false));
  settleAll();
  EXPECT_EQ(finished, 2);
}

}  // namespace
}  // namespace halvyn::test
