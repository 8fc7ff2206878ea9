// The payment dialog over a fake web view and a real payment session: the address guard and the
// navigation rule, the failure paths and the browser road, and closing by itself when the order
// ends or the session goes.
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "pages/package/plan_payment_dialog.h"
#include "plan_fixture.h"
#include "theme/halvyn_theme.h"

namespace halvyn::test {
namespace {

class FakePaymentView final : public PaymentWebView {
 public:
  ~FakePaymentView() override { delete _widget; }
  QCoro::Task<void> initialize() override {
    ++initializations;
    if (failInitialize) {
      throw PaymentWebViewUnavailable(PaymentWebViewUnavailable::Cause::engine, "no web engine");
    }
    co_return;
  }
  void clearCookies() override { ++cookieClears; }
  void clearCache() override { ++cacheClears; }
  void openPopupsInSameView() override { popupsInView = true; }
  void setNavigationRule(std::function<bool(const QString& url)> allows) override {
    rule = std::move(allows);
  }
  void setListeners(Listeners next) override { listeners = std::move(next); }
  // The page's main frame goes to `url` (a link, a script or a redirect), as the engine would:
  // asked of the rule first, and requested only when it allows it.
  void navigate(const QString& url) {
    if (rule && !rule(url)) {
      if (listeners.navigationRefused) listeners.navigationRefused(url);
      return;
    }
    requested.push_back(url);
    if (listeners.urlChanged) listeners.urlChanged(url);
  }
  QCoro::Task<void> load(const QString& url) override {
    if (rule && !rule(url)) throw std::runtime_error("refused by the navigation rule");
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
  std::function<bool(const QString& url)> rule;
  std::vector<QString> loads;
  std::vector<QString> requested;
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
                                          std::shared_ptr<PlanPaymentSession> session = nullptr,
                                          std::string url = "https://pay.a.test/pay?order=1") {
    if (!session) session = runTask(shell->_ensurePaymentSession());
    auto dialog = std::make_unique<PlanPaymentDialog>(
        "en", session, std::move(url), std::move(makeView),
        [this](const std::string& url, PlanPaymentDialog::LaterFailure failedLater) {
          if (browserFailure) throw std::runtime_error(*browserFailure);
          opened.push_back(url);
          laterFailures.push_back(std::move(failedLater));
        },
        theme);
    QObject::connect(dialog.get(), &PlanPaymentDialog::finished, [this] { ++finished; });
    settleAll();
    return dialog;
  }

  HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  std::vector<FakePaymentView*> views;
  std::vector<std::string> opened;
  std::optional<std::string> browserFailure;  // what the browser launcher fails with
  std::vector<PlanPaymentDialog::LaterFailure> laterFailures;  // one per hand-off started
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

// Every navigation of the page is put to the rule before it is requested: a main-frame one to an
// insecure page is never requested and stops the view; a sub-frame is held to the same rule.
TEST_F(PaymentDialogTest, InsecureNavigationsAreRefusedBeforeTheyAreRequested) {
  const std::pair<const char*, bool> cases[] = {
      {"https://pay.a.test/step2", true},
      {"about:blank", true},
      {"about:srcdoc", true},
      {"http://pay.a.test/step2", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<b>pay</b>", false},
      {"https://user@pay.a.test/", false},
      {"ftp://pay.a.test/", false},
      {"file:///etc/passwd", false},
      {"blob:http://pay.a.test/1", false},
  };
  for (const auto& [url, allowed] : cases) {
    SCOPED_TRACE(url);
    views.clear();
    auto dialog = open(factory());
    ASSERT_EQ(views.size(), 1u);
    FakePaymentView& view = *views[0];
    ASSERT_TRUE(view.rule);
    EXPECT_EQ(view.rule(QString::fromUtf8(url)), allowed);  // sub-frames meet the same rule
    view.navigate(QString::fromUtf8(url));
    EXPECT_EQ(view.requested.size(), allowed ? 1u : 0u);
    EXPECT_EQ(view.stops, allowed ? 0 : 1);
    EXPECT_EQ(dialog->error().has_value(), !allowed);
    if (!allowed) {
      EXPECT_EQ(dialog->reason(), "The payment page address is not secure.");
      EXPECT_FALSE(view.widget()->isVisibleTo(dialog.get()));
    }
  }
}

// The payment address itself is checked before the first load: an insecure one makes no view
// and loads nothing.
TEST_F(PaymentDialogTest, AnInsecurePaymentAddressIsNeverLoaded) {
  for (const char* url : {"http://pay.a.test/pay?order=1", "https://u:p@pay.a.test/", "nothing"}) {
    SCOPED_TRACE(url);
    views.clear();
    auto dialog = open(factory(), nullptr, url);
    EXPECT_TRUE(views.empty());
    ASSERT_TRUE(dialog->error());
    EXPECT_EQ(dialog->reason(), "The payment page address is not secure.");
    EXPECT_FALSE(dialog->ready());
  }
}

// A view that cannot run here (as root, or without the web engine) says why and offers the page
// in the browser with a labelled button; a browser that does not start is said too.
TEST_F(PaymentDialogTest, WhenTheViewCannotRunTheDialogSaysWhyAndOffersTheBrowser) {
  struct Case {
    const char* what;
    PaymentWebViewFactory makeView;
    bool failInitialize;
    const char* reason;
  };
  const char* root =
      "The built-in payment page cannot run as root. Open the payment page in your browser to pay.";
  const char* here =
      "The built-in payment page cannot run on this system. Open the payment page in your "
      "browser to pay.";
  const std::vector<Case> cases = {
      {"as root",
       []() -> std::unique_ptr<PaymentWebView> {
         throw PaymentWebViewUnavailable(PaymentWebViewUnavailable::Cause::superuser, "root");
       },
       false, root},
      {"no plug-in",
       []() -> std::unique_ptr<PaymentWebView> {
         throw PaymentWebViewUnavailable(PaymentWebViewUnavailable::Cause::engine, "missing");
       },
       false, here},
      {"no view in this build", PaymentWebViewFactory(), false, here},
      {"the engine does not start", factory(), true, here},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    failInitialize = c.failInitialize;
    opened.clear();
    browserFailure.reset();
    auto dialog = open(c.makeView);
    dialog->show();
    settleAll();
    ASSERT_TRUE(dialog->error());
    EXPECT_EQ(*dialog->error(), "Payment unavailable");
    EXPECT_FALSE(dialog->loading());
    auto* message = dialog->findChild<QLabel*>("plan-payment-error");
    auto* reason = dialog->findChild<QLabel*>("plan-payment-reason");
    auto* button = dialog->findChild<QPushButton*>("plan-payment-browser-button");
    auto* failure = dialog->findChild<QLabel*>("plan-payment-browser-error");
    auto* address = dialog->findChild<QLineEdit*>("plan-payment-address");
    ASSERT_TRUE(message && reason && button && failure && address);
    EXPECT_EQ(message->text(), "Payment unavailable");
    EXPECT_TRUE(reason->isVisible());
    EXPECT_EQ(reason->text(), c.reason);
    ASSERT_TRUE(button->isVisible());
    EXPECT_EQ(button->text(), "Open in browser");
    EXPECT_FALSE(failure->isVisible());
    EXPECT_FALSE(address->isVisible());
    button->click();
    EXPECT_EQ(opened, std::vector<std::string>{"https://pay.a.test/pay?order=1"});

    // The hand-off ends with an error after its start (no browser known): the dialog says so in
    // the opener's words and gives the address to copy.
    laterFailures.back()("xdg-open: no method available for opening 'https://pay.a.test'");
    EXPECT_TRUE(failure->isVisible());
    EXPECT_EQ(failure->text(),
              "Unable to open the browser: xdg-open: no method available for opening "
              "'https://pay.a.test'");
    ASSERT_TRUE(address->isVisible());
    EXPECT_EQ(address->text(), "https://pay.a.test/pay?order=1");
    EXPECT_TRUE(address->isReadOnly());
    QGuiApplication::clipboard()->clear();
    dialog->findChild<QPushButton*>("plan-payment-copy-address")->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "https://pay.a.test/pay?order=1");

    // The browser does not start: the dialog says so, and keeps its reason and button.
    browserFailure = "cannot start /usr/bin/xdg-open";
    dialog->findChild<QPushButton*>("plan-payment-open-browser")->click();
    EXPECT_TRUE(failure->isVisible());
    EXPECT_EQ(failure->text(), "Unable to open the browser: cannot start /usr/bin/xdg-open");
    EXPECT_TRUE(address->isVisible());
    EXPECT_TRUE(reason->isVisible());
    EXPECT_TRUE(button->isVisible());
    // A later start that works clears it, and the late word of an earlier hand-off is old news.
    browserFailure.reset();
    button->click();
    EXPECT_FALSE(failure->isVisible());
    EXPECT_FALSE(address->isVisible());
    laterFailures.front()("too late");
    EXPECT_FALSE(failure->isVisible());
    EXPECT_EQ(opened.size(), 2u);
    laterFailures.clear();
  }
}

// A page that loads is shown without the browser button or a reason.
TEST_F(PaymentDialogTest, AShownPageHasNoBrowserButton) {
  auto dialog = open(factory());
  dialog->show();
  settleAll();
  EXPECT_FALSE(dialog->findChild<QPushButton*>("plan-payment-browser-button")->isVisible());
  EXPECT_FALSE(dialog->findChild<QLabel*>("plan-payment-reason")->isVisible());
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
