// Pictures of the plans page and its dialogs in both themes, two languages and two widths, for a
// look by eye. Written only when HALVYN_SHOTS_DIR names a folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "components/overlay_host.h"
#include "pages/package/package_page.h"
#include "pages/package/pending_payment_views.h"
#include "pages/package/plan_checkout_dialog.h"
#include "pages/package/plan_payment_dialog.h"
#include "services/links/halvyn_links.h"
#include "services/platform/browser_launcher.h"
#include "support/fake_stores.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"
#include "theme/halvyn_theme.h"

namespace halvyn::test {
namespace {

// Renders the plans page and its checkout, conflict and payment dialogs to PNG files for two
// themes, two languages and two widths. One test seeds an in-memory store with an unpaid order,
// restores a payment session from it, then builds a fresh window for each picture. Dialogs run as
// coroutines on that window's task tracker, and their sheets are closed and the tracker run to
// idle before the window is destroyed. The clock, store and session are shared by all pictures, so
// the session is disposed only after the loops. Nine pictures in eight combinations make 72 files.
constexpr std::int64_t kShotGiB = 1LL << 30;

// The shop as far as an unpaid order's views read it: the order is pending.
class PendingShop final : public ShopApiClient {
 public:
  QCoro::Task<std::vector<PaymentMethodInfo>> fetchPaymentMethods() override { co_return {}; }
  QCoro::Task<std::vector<PlanInfo>> fetchPlans() override { co_return {}; }
  // Has no co_return, so it is a plain function: it throws at the call itself and not when the
  // task is awaited. The same goes for the other throwing methods here.
  QCoro::Task<PlanCheckoutQuote> quotePlan(std::string, std::string, std::int64_t) override {
    throw std::runtime_error("not in pictures");
  }
  QCoro::Task<OrderInfo> createOrder(std::string, std::string, std::int64_t, std::string,
                                     std::string) override {
    throw std::runtime_error("not in pictures");
  }
  QCoro::Task<OrderPaymentInfo> payOrder(std::string, std::int64_t, std::string,
                                         std::int64_t) override {
    throw std::runtime_error("not in pictures");
  }
  // Echoes the id it is asked for, so the answer matches the stored record's order 1001. The order
  // number is fixed and has to stay equal to the one in that record.
  QCoro::Task<Json> fetchOrder(std::string, std::int64_t id) override {
    co_return Json{{"orderId", id}, {"orderNo", "DEMO10010000"}, {"status", "pending"}};
  }
  QCoro::Task<Json> fetchPendingOrder(std::string) override { co_return Json::object(); }
  QCoro::Task<Json> cancelOrder(std::string, std::int64_t) override {
    throw std::runtime_error("not in pictures");
  }
};

class NoBrowser final : public BrowserLauncher {
 public:
  void open(const std::string&) override {}
};

// A web view that shows a stand-in of the provider's page.
class PictureView final : public PaymentWebView {
 public:
  // The label may already have been deleted by a parent widget that took it in. The QPointer is
  // null by then and the delete does nothing, so the label is freed exactly once either way.
  ~PictureView() override { delete _page; }
  QCoro::Task<void> initialize() override { co_return; }
  void clearCookies() override {}
  void clearCache() override {}
  void openPopupsInSameView() override {}
  void setNavigationRule(std::function<bool(const QString&)>) override {}
  void setListeners(Listeners) override {}
  QCoro::Task<void> load(const QString&) override { co_return; }
  void stopLoading() override {}
  QCoro::Task<void> goBack() override { co_return; }
  // The label is made on the first call and returned again on later ones. If a parent has
  // destroyed it in between, the QPointer reads as null and a new one is made.
  QWidget* widget() override {
    if (!_page) {
      auto* page = new QLabel("Demo payment page\n\nDemo Max · $19.99\n\n[ Pay ]");
      page->setAlignment(Qt::AlignCenter);
      page->setStyleSheet("background: white; color: #111; font-size: 18px;");
      _page = page;
    }
    return _page;
  }
  void dispose() override {}

 private:
  QPointer<QWidget> _page;
};

// A gib of 0 stands for unlimited traffic and also sets the label to "0 B". The device limit
// follows the level: level 2 gives 6 devices.
PlanInfo shotPlan(std::string id, std::string name, std::int64_t level, double price,
                  std::int64_t gib, bool recommended = false) {
  PlanInfo plan;
  plan.id = std::move(id);
  plan.name = std::move(name);
  plan.level = level;
  plan.price = price;
  plan.currency = "USD";
  plan.durationDays = 30;
  plan.unlimitedTraffic = gib == 0;
  plan.trafficLabel = gib == 0 ? "0 B" : std::to_string(gib) + " GB";
  plan.deviceLimit = level * 3;
  plan.subscriptionLinkLimit = 3;
  plan.isRecommended = recommended;
  plan.purchaseOptions = {PlanPurchaseOption{1, 0, true, true}, PlanPurchaseOption{3, 500},
                          PlanPurchaseOption{12, 2000}};
  return plan;
}

// The end of the subscription is counted from the given time, so a picture's remaining days do not
// depend on the day of the run. The LL suffix keeps the product in 64 bits: 30 days are
// 2,592,000,000 ms, which no longer fits in 32.
UserInfo shotUser(std::int64_t nowMs, std::int64_t days) {
  UserInfo user;
  user.id = "1001";
  user.planName = "Demo Pro";
  user.planId = "2";
  user.subscription.kind = SubscriptionAccessKind::available;
  user.subscription.endAt = QDateTime::fromMSecsSinceEpoch(nowMs + days * 86'400'000LL, Qt::UTC)
                                .toString(Qt::ISODate)
                                .toStdString();
  // The same figures appear in the account, the quota and the subscription: 200 in total, 48 used,
  // 152 left. Change them together, the "152 GB" text included, or the views could contradict each
  // other.
  user.totalTrafficBytes = 200 * kShotGiB;
  user.usedTrafficBytes = 48 * kShotGiB;
  user.hasTotalTrafficData = true;
  user.remainingTraffic = "152 GB";
  user.trafficQuota.mode = TrafficMode::limited;
  user.trafficQuota.trafficLimitBytes = 200 * kShotGiB;
  user.subscription.totalBytes = 200 * kShotGiB;
  user.subscription.usedBytes = 48 * kShotGiB;
  user.subscription.remainingBytes = 152 * kShotGiB;
  return user;
}

TEST(PackageShotsTest, PlansPageAndDialogs) {
  const QByteArray folder = qgetenv("HALVYN_SHOTS_DIR");
  // An empty value counts as unset. The skip returns from the test before a folder or window is
  // made.
  if (folder.isEmpty()) GTEST_SKIP() << "HALVYN_SHOTS_DIR not set";
  QDir().mkpath(QString::fromUtf8(folder));
  // The session's options keep raw pointers to the clock, store and links, and the links one to
  // the browser. They are declared before the session so that they are destroyed after it.
  VirtualClock clock;
  MemoryPreferencesStore prefs;
  NoBrowser browser;
  HALVYNLinks links(ApiEndpoints(), &browser);
  // Position and id both matter below: plans[2] is Demo Max, the record's planId "3" names the
  // same plan, and the user's planId "2" is Demo Pro.
  const std::vector<PlanInfo> plans = {shotPlan("1", "Demo Basic", 1, 4.99, 100),
                                       shotPlan("2", "Demo Pro", 2, 9.99, 200, true),
                                       shotPlan("3", "Demo Max", 3, 19.99, 0)};
  // An unpaid order for the banner, the conflict dialog and the payment dialog.
  PlanPaymentSession::Options options;
  options.api = std::make_shared<PendingShop>();
  // Runs the operation at once with a fixed token; there is no sign-in or token refresh behind it.
  options.call = [](std::function<QCoro::Task<void>(std::string)> op) { return op("token"); };
  options.isCurrent = [] { return true; };
  options.scope = "demo|1001";
  options.preferences = &prefs;
  options.timers = &clock;
  options.links = &links;
  auto session = PlanPaymentSession::create(std::move(options));
  // The order is one month of Demo Max: 1999 cents is its price of 19.99. It expires 754,000 ms
  // after the clock's time, which leaves 12 minutes 34 seconds to pay.
  const Json record = {
      {"orderId", 1001},
      {"orderNo", "DEMO10010000"},
      {"planId", "3"},
      {"planName", "Demo Max"},
      {"months", 1},
      {"durationDays", 30},
      {"amountCents", 1999},
      {"currency", "USD"},
      {"quoteId", "q-1"},
      {"paymentExpiresAt", QDateTime::fromMSecsSinceEpoch(clock.nowMs() + 754'000, Qt::UTC)
                               .toString(Qt::ISODate)
                               .toStdString()}};
  // The order matters: the record is written under the session's own key before restore() looks
  // for it. Restoring first would find an empty store.
  runTask(prefs.open());
  runTask(prefs.set(session->storageKey(), record.dump()));
  runTask(session->restore());
  // Stops here when nothing was restored, since the banner and the order dialogs below all draw
  // from this record.
  ASSERT_TRUE(session->record());

  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    const HalvynTheme theme = buildHalvynTheme(brightness, kDefaultAccent);
    const char* themeName = brightness == Brightness::light ? "light" : "dark";
    for (const std::string language : {"en", "zh"}) {
      for (int width : {1100, 660}) {
        // A finished name reads like light_en_1100_checkout.png inside the folder.
        const QString base = QStringLiteral("%1/%2_%3_%4_")
                                 .arg(QString::fromUtf8(folder), QString::fromLatin1(themeName),
                                      QString::fromStdString(language))
                                 .arg(width);
        // Takes one picture. The build callback fills the window before it is shown and may start
        // dialogs on the tracker; the height is 860 unless the caller gives another.
        const auto shoot = [&](const QString& name,
                               const std::function<void(QWidget&, TaskTracker&)>& build,
                               int height = 860) {
          QWidget root;
          root.setObjectName("appFrame");
          root.setAutoFillBackground(true);
          applyHalvynTheme(&root, theme);
          root.resize(width, height);
          auto* layout = new QVBoxLayout(&root);
          layout->setContentsMargins(24, 16, 24, 0);
          new OverlayHost(&root, &clock, theme);
          TaskTracker tasks;
          build(root, tasks);
          root.show();
          drainEvents();
          // A second pass gives work that was posted during the first one its turn before the
          // grab.
          drainEvents();
          EXPECT_TRUE(root.grab().save(base + name + ".png"));
          // A dialog's coroutine is still waiting for an answer at this point. Closing the sheets
          // lets it end, so that idle() can finish while the window the dialog refers to still
          // exists.
          for (auto* sheet : root.findChildren<ModalSheet*>()) sheet->close();
          runTask(tasks.idle());
        };
        // Takes the props by value, so a picture can move from its own copy and leave the shared
        // ones intact for the next.
        const auto page = [&](QWidget& root, PackagePageProps props) {
          auto* view = new PackagePage(&clock, theme, &root);
          root.layout()->addWidget(view);
          view->setProps(std::move(props));
          return view;
        };
        PackagePageProps base_;
        base_.languageCode = language;
        base_.plans = plans;
        // The props build on each other by copying: signed out, then subscribed, then queued. A
        // later change to base_ or subscribed does not reach the copies already made.
        PackagePageProps subscribed = base_;
        subscribed.auth = AuthState{true, "a", "r", shotUser(clock.nowMs(), 20)};
        PackagePageProps queued = subscribed;
        UserInfo queuedUser = shotUser(clock.nowMs(), 2);
        // The three lists belong together by position: entry 0 is Demo Max with queue id 7, entry
        // 1 is Demo Basic with queue id 8.
        queuedUser.queuedPlanNames = {"Demo Max", "Demo Basic"};
        queuedUser.queuedPlanOrderNumbers = {"ORD20260101123456", ""};
        queuedUser.queuedPlanIds = {7, 8};
        queuedUser.subscription.queuedPlanName = "Demo Max";
        queued.auth.user = queuedUser;
        queued.pendingPaymentBanner = PendingPlanPaymentBannerProps{session, language, [] {}};

        shoot(
            "plans_signed_out", [&](QWidget& root, TaskTracker&) { page(root, base_); }, 1500);
        shoot(
            "plans_subscribed", [&](QWidget& root, TaskTracker&) { page(root, subscribed); }, 1500);
        shoot(
            "plans_queued",
            [&](QWidget& root, TaskTracker&) {
              auto* view = page(root, queued);
              // Clicked before the window is shown, so the queued plans are already unfolded in
              // the picture. Without the button the picture is still taken, with the list as it
              // stands.
              if (auto* disclosure = view->findChild<QPushButton*>("queued-plans-disclosure")) {
                disclosure->click();
              }
            },
            1500);
        const auto checkout = [&](QWidget& root, TaskTracker& tasks) {
          page(root, subscribed);
          PlanCheckoutRequest request;
          request.languageCode = language;
          request.plan = plans[2];
          request.paymentMethods = std::vector<PaymentMethodInfo>{};
          // The coroutine lambda captures nothing and takes what it needs as parameters.
          // Parameters are copied into the coroutine's frame, while captures would die with the
          // temporary lambda at the end of this statement. The QPointer turns null if the window
          // goes first. The dialogs below start the same way.
          tasks.start(
              [](QPointer<QWidget> context, PlanCheckoutRequest request,
                 HalvynTheme theme) -> QCoro::Task<void> {
                co_await showPlanCheckoutDialog(context, std::move(request), theme);
              }(&root, request, theme),
              "checkout");
        };
        shoot("checkout", checkout);
        // A window too low for the whole checkout: its body scrolls between steps and buttons.
        shoot("checkout_low", checkout, 480);
        shoot("checkout_payment", [&](QWidget& root, TaskTracker& tasks) {
          page(root, subscribed);
          PlanCheckoutRequest request;
          request.languageCode = language;
          request.plan = plans[2];
          PaymentMethodInfo card;
          card.code = "demo";
          card.nameEn = "Demo card (nothing is charged)";
          card.nameZh = "演示支付（不会扣款）";
          card.isDefault = true;
          request.paymentMethods = std::vector<PaymentMethodInfo>{card};
          PlanCheckoutQuote quote;
          quote.quoteId = "q-2";
          quote.planId = "3";
          quote.currency = "USD";
          quote.months = 3;
          quote.durationDays = 90;
          // The sums must agree: 3 months at 1999 make 5997, less 300 is 5697, and 1500 from the
          // wallet leaves 4197 to pay outside.
          quote.listAmountCents = 5997;
          quote.discountAmountCents = 300;
          quote.amountCents = 5697;
          quote.walletAppliedCents = 1500;
          quote.externalAmountCents = 4197;
          quote.activationStartAt = "2026-02-01T08:00:00Z";
          request.initialQuote = quote;
          tasks.start(
              [](QPointer<QWidget> context, PlanCheckoutRequest request,
                 HalvynTheme theme) -> QCoro::Task<void> {
                co_await showPlanCheckoutDialog(context, std::move(request), theme);
              }(&root, request, theme),
              "checkout");
        });
        shoot("conflict", [&](QWidget& root, TaskTracker& tasks) {
          page(root, queued);
          tasks.start(
              [](QPointer<QWidget> context, std::shared_ptr<PlanPaymentSession> session,
                 std::string language, TimerService* timers,
                 HalvynTheme theme) -> QCoro::Task<void> {
                // Gets the same clock that the order's expiry was counted from, so the time left
                // does not depend on the real time.
                co_await showPendingOrderConflictDialog(context, session, language, timers, theme);
              }(&root, session, language, &clock, theme),
              "conflict");
        });
        shoot("payment", [&](QWidget& root, TaskTracker& tasks) {
          page(root, queued);
          PaymentWebViewFactory factory = [] { return std::make_unique<PictureView>(); };
          tasks.start(
              [](QPointer<QWidget> context, std::shared_ptr<PlanPaymentSession> session,
                 std::string language, PaymentWebViewFactory factory,
                 HalvynTheme theme) -> QCoro::Task<void> {
                co_await showPlanPaymentDialog(
                    context, language, session, "https://pay.demo.test/pay?order=DEMO10010000",
                    factory, [](const std::string&, PlanPaymentDialog::LaterFailure) {}, theme);
              }(&root, session, language, factory, theme),
              "payment");
        });
        // The same dialog as "payment" but with an empty factory, so there is no view to create
        // and the picture shows what the dialog offers without one.
        shoot("payment_unavailable", [&](QWidget& root, TaskTracker& tasks) {
          page(root, queued);
          tasks.start(
              [](QPointer<QWidget> context, std::shared_ptr<PlanPaymentSession> session,
                 std::string language, HalvynTheme theme) -> QCoro::Task<void> {
                co_await showPlanPaymentDialog(
                    context, language, session, "https://pay.demo.test/pay?order=DEMO10010000",
                    PaymentWebViewFactory(),
                    [](const std::string&, PlanPaymentDialog::LaterFailure) {}, theme);
              }(&root, session, language, theme),
              "payment");
        });
      }
    }
  }
  session->dispose();
}

}  // namespace
}  // namespace halvyn::test
