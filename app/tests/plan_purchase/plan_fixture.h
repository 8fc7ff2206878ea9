#pragma once

// The shell with the real backend client against a loopback backend whose shop is the demo's,
// and a window stand-in that answers the plan dialogs as each test scripts them.

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/demo_backend/demo_shop.h"
#include "services/links/halvyn_links.h"
#include "services/payment/plan_payment_session.h"
#include "services/platform/browser_launcher.h"
#include "shell_session/session_fixture.h"

namespace halvyn::test {

class PlanBrowser final : public BrowserLauncher {
 public:
  void open(const std::string& address) override { opened.push_back(address); }
  std::vector<std::string> opened;
};

class PlanUi final : public ShellUi {
 public:
  void showToast(const std::string& message, const std::string& key,
                 const std::string& tone) override {
    toasts.push_back({message, key, tone});
  }
  void copyToClipboard(const std::string&) override {}
  void showActionToast(const std::string& message, const std::string& key, const std::string& tone,
                       ToastAction action) override {
    toasts.push_back({message, key, tone});
    actions.push_back(std::move(action));
  }
  QCoro::Task<std::optional<PendingOrderChoice>> askPendingOrderChoice(
      std::string, std::shared_ptr<PlanPaymentSession> session) override {
    ++conflictsShown;
    std::optional<PendingOrderChoice> choice;
    if (!conflictAnswers.empty()) {
      choice = conflictAnswers.front();
      conflictAnswers.pop_front();
    }
    // The dialog answers "replace" only once the pending order is cancelled.
    if (choice == PendingOrderChoice::replace && !co_await session->cancel()) {
      choice.reset();
    }
    co_return choice;
  }
  QCoro::Task<std::optional<PlanCheckoutQuote>> showPlanCheckout(
      PlanCheckoutRequest request) override {
    checkouts.push_back(request);
    if (checkoutAnswers.empty()) co_return std::nullopt;
    auto answer = std::move(checkoutAnswers.front());
    checkoutAnswers.pop_front();
    if (!answer) co_return std::nullopt;
    std::optional<PlanCheckoutQuote> quote = co_await answer(request);
    co_return quote;
  }
  QCoro::Task<void> showPlanPayment(std::string, std::shared_ptr<PlanPaymentSession> session,
                                    std::string paymentUrl) override {
    paymentPages.push_back(paymentUrl);
    if (paymentWindow) {
      auto showing = paymentWindow(std::move(session), std::move(paymentUrl));
      co_await std::move(showing);
      ++paymentsClosed;
      co_return;
    }
    // Stays open, as the dialog does, until the order ends or the session goes.
    while (session->active() && !session->disposed() && session->record() && !closePayment) {
      Shared<void> changed;
      const int id = session->addListener([changed]() mutable { changed.setValue(); });
      co_await changed;
      session->removeListener(id);
    }
    ++paymentsClosed;
  }

  std::vector<ShownToast> toasts;
  std::vector<ToastAction> actions;
  int conflictsShown = 0;
  std::deque<std::optional<PendingOrderChoice>> conflictAnswers;
  using CheckoutAnswer =
      std::function<QCoro::Task<std::optional<PlanCheckoutQuote>>(PlanCheckoutRequest)>;
  std::vector<PlanCheckoutRequest> checkouts;
  std::deque<CheckoutAnswer> checkoutAnswers;
  std::vector<std::string> paymentPages;
  int paymentsClosed = 0;
  bool closePayment = false;
  // Set: the payment page opens in it (a real dialog) and stays open as long as that does.
  std::function<QCoro::Task<void>(std::shared_ptr<PlanPaymentSession>, std::string url)>
      paymentWindow;
};

// The checkout asks its quote for `months` and confirms it with `method`.
inline QCoro::Task<std::optional<PlanCheckoutQuote>> confirmCheckout(PlanCheckoutRequest request,
                                                                     std::int64_t months,
                                                                     std::string method) {
  PlanCheckoutQuote quote;
  if (request.initialQuote) {
    quote = *request.initialQuote;
  } else {
    auto quoting = request.requestQuote(request.plan, months);
    quote = co_await std::move(quoting);
  }
  co_return quote.withPaymentMethodCode(quote.externalAmountCents < 1 ? "wallet" : method);
}

class PlanTest : public SessionTest {
 protected:
  PlanTest() {
    links = std::make_shared<HALVYNLinks>(ApiEndpoints(), &browser);
    demo::DemoShopOptions options;
    options.accountOf = [this](const RecordedRequest& request) -> std::optional<std::string> {
      const std::string token = request.header("authorization").value_or("").substr(7);
      return validTokens.count(token) ? std::optional<std::string>("42") : std::nullopt;
    };
    options.nowMs = [this] { return clock.nowMs(); };
    options.paymentPageUrl = [this](const std::string& orderNo) { return paymentPageOf(orderNo); };
    shop = std::make_unique<demo::DemoShop>(backend, std::move(options));
    shop->install();
  }
  ~PlanTest() override { shell.reset(); }

  DesktopShell& startPlans() {
    auto c = config();
    c.api = api;
    c.authStorage = authStorage;
    c.guestCache = guestCache;
    c.links = links;
    c.ui = &planUi;
    shell = std::make_unique<DesktopShell>(std::move(c));
    shell->initState();
    settleAll();
    return *shell;
  }

  void startSignedIn() {
    storeSession(session("a1", "r1"));
    validTokens = {"a1"};
    startPlans();
    ASSERT_EQ(accessToken(), "a1");
  }

  // Runs a shell operation to its end ("" when it succeeded, else its failure), then whatever
  // it left running.
  template <typename T>
  std::string run(QCoro::Task<T> task) {
    std::string error = taskError(std::move(task));
    settleAll();
    return error == "<no exception>" ? "" : error;
  }

  // Runs the event loop (the loopback backend answers in real time) until `done` holds; false
  // when it did not within the shared limit.
  bool spinUntil(const std::function<bool()>& done) {
    const bool reached = test::spinUntil(done);
    settleAll();
    return reached;
  }

  // Lets the virtual clock run `ms` in steps, with the backend answering after each.
  void advance(std::int64_t ms) {
    for (std::int64_t step = 0; step < ms; step += 1000) {
      clock.advance(Millis(std::min<std::int64_t>(1000, ms - step)));
      settleAll();
    }
  }

  std::vector<std::string> toastTexts() const {
    std::vector<std::string> texts;
    for (const auto& toast : planUi.toasts) texts.push_back(toast.message);
    return texts;
  }
  std::optional<PlanInfo> planNamed(const std::string& name) const {
    for (const auto& plan : state()._plans) {
      if (plan.name == name) return plan;
    }
    return std::nullopt;
  }
  CallerContext page() const { return CallerContext(&pageObject); }

  // The payment page the shop hands out for an order number.
  std::function<std::string(const std::string&)> paymentPageOf = [](const std::string& orderNo) {
    return "https://pay.a.test/pay?order=" + orderNo;
  };
  PlanBrowser browser;
  PlanUi planUi;
  std::unique_ptr<demo::DemoShop> shop;
  QObject pageObject;
  TaskTracker tracker;  // operations a test leaves running while it acts
};

}  // namespace halvyn::test
