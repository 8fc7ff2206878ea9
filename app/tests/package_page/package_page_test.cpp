// The plans page offscreen: the current-plan card, the plan grid, the queued plans and the
// redeem panel, built from the props the shell hands it.
#include "pages/package/package_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "components/component_style.h"
#include "components/mono_figures.h"
#include "components/texts/subscription_texts.h"
#include "l10n/translations.h"
#include "pages/package/current_plan_banner.h"
#include "pages/package/pending_payment_views.h"
#include "pages/package/plan_choice_cards.h"
#include "pages/package/queued_plan_timeline.h"
#include "pages/package/redeem_code_panel.h"
#include "support/layout_checks.h"
#include "support/markup_checks.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn::test {
namespace {

constexpr std::int64_t kGiB = 1LL << 30;

PlanInfo shopPlan(std::string id, std::string name, std::int64_t level) {
  PlanInfo plan;
  plan.id = std::move(id);
  plan.name = std::move(name);
  plan.level = level;
  plan.price = 9.99;
  plan.currency = "USD";
  plan.durationDays = 30;
  plan.trafficLabel = "200 GB";
  plan.deviceLimit = 5;
  return plan;
}

UserInfo planUser(std::int64_t endMs, std::string plan = "Pro") {
  UserInfo user;
  user.id = "42";
  user.planName = std::move(plan);
  user.subscription.kind = SubscriptionAccessKind::available;
  user.subscription.endAt =
      QDateTime::fromMSecsSinceEpoch(endMs, Qt::UTC).toString(Qt::ISODate).toStdString();
  user.totalTrafficBytes = 200 * kGiB;
  user.usedTrafficBytes = 20 * kGiB;
  user.hasTotalTrafficData = true;
  user.remainingTraffic = "180 GB";
  user.trafficQuota.mode = TrafficMode::limited;
  user.trafficQuota.trafficLimitBytes = 200 * kGiB;
  user.subscription.totalBytes = 200 * kGiB;
  user.subscription.usedBytes = 20 * kGiB;
  user.subscription.remainingBytes = 180 * kGiB;
  return user;
}

class PackagePageTest : public ::testing::Test {
 protected:
  PackagePageProps props() {
    PackagePageProps p;
    p.plans = {shopPlan("1", "Basic", 1), shopPlan("2", "Pro", 2), shopPlan("3", "Max", 3)};
    p.onChoosePlan = [this](PlanInfo plan) { chosen.push_back(plan.name); };
    p.onRefreshPlan = [this] { ++refreshes; };
    p.onRedeem = [this](std::string code) { redeemed.push_back(code); };
    p.onDismissQueuedNotice = [this] { ++dismissals; };
    return p;
  }
  PackagePage& show(PackagePageProps p, int width = 1100) {
    page = std::make_unique<PackagePage>(&clock, theme);
    page->resize(width, 900);
    page->setProps(std::move(p));
    page->show();
    settle();
    return *page;
  }
  // New props, and the shows and deletions the rebuild queued.
  void update(PackagePageProps p) {
    page->setProps(std::move(p));
    settle();
  }
  static void settle() {
    drainEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    drainEvents();
  }
  static QString en(const char* key) { return QString::fromStdString(t("en", key)); }
  template <typename T = QWidget>
  T* find(const char* key) const {
    return page->findChild<T*>(QString::fromLatin1(key));
  }
  bool shown(const char* key) const {
    QWidget* widget = find(key);
    return widget && widget->isVisibleTo(page.get());
  }
  QString labelText(const char* key) const {
    if (auto* elided = find<ElidedLabel>(key)) return elided->text();
    auto* label = find<QLabel>(key);
    return label ? label->text() : QString("<none>");
  }

  VirtualClock clock;
  HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  std::unique_ptr<PackagePage> page;
  std::vector<std::string> chosen;
  std::vector<std::string> redeemed;
  int refreshes = 0;
  int dismissals = 0;
};

TEST_F(PackagePageTest, SignedOutTheCardAsksForASignInAndThePlansStillShow) {
  show(props());
  EXPECT_EQ(labelText("current-plan-title"), en("Please sign in to view package"));
  EXPECT_FALSE(find("current-plan-status"));
  EXPECT_EQ(labelText("current-plan-remaining"), "--");
  EXPECT_EQ(labelText("current-plan-usage"), en("Not signed in"));
  EXPECT_FALSE(find("current-plan-available"));
  EXPECT_DOUBLE_EQ(page->currentPlan()->findChild<MonoProgressBar*>()->value(), 0.0);
  EXPECT_TRUE(shown("plan-card-2"));
  EXPECT_TRUE(shown("package-redeem-code-panel"));
}

// A plan that has run out says so with its end date (not "Expires in 0 days"), and its bar and
// percentage show nothing left, as its remaining amount does.
TEST_F(PackagePageTest, AnExpiredPlanSaysWhenItEndedAndHasNothingLeft) {
  PackagePageProps p = props();
  p.auth.signedIn = true;
  p.auth.user = planUser(clock.nowMs() - 3 * 86'400'000LL, "Pro");
  p.auth.user->subscription.kind = SubscriptionAccessKind::expired;
  show(p);
  EXPECT_EQ(find<MonoTag>("current-plan-status")->label(), en("Plan expired"));
  const std::string date = _subscriptionDate(p.auth.user->subscription.endAt);
  ASSERT_FALSE(date.empty());
  EXPECT_EQ(labelText("current-plan-expiry-text").toStdString(),
            t("en", "Plan expired detail", {{"date", date}}));
  EXPECT_EQ(labelText("current-plan-remaining"), "0 B");
  EXPECT_EQ(labelText("current-plan-available").toStdString(),
            t("en", "Traffic available percent", {{"percent", "0"}}));
  EXPECT_DOUBLE_EQ(page->currentPlan()->findChild<MonoProgressBar*>()->value(), 0.0);
}

TEST_F(PackagePageTest, ASignedInUserWithoutAPlanIsActiveWithNoPackage) {
  PackagePageProps p = props();
  p.auth.signedIn = true;
  p.auth.user = UserInfo{};
  p.auth.user->id = "42";
  show(p);
  EXPECT_EQ(labelText("current-plan-title"), en("No active package"));
  auto* tag = find<MonoTag>("current-plan-status");
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->label(), en("Plan active"));
  EXPECT_EQ(labelText("current-plan-expiry-text"), "--");
}

TEST_F(PackagePageTest, LoadingWinsOverAnEmptyPlanList) {
  PackagePageProps p = props();
  p.plans.clear();
  p.loadingPlans = true;
  show(p);
  EXPECT_TRUE(shown("package-plans-loading"));
  EXPECT_FALSE(find("package-plans-empty"));
  p.loadingPlans = false;
  update(p);
  EXPECT_TRUE(shown("package-plans-empty"));
  EXPECT_EQ(labelText("package-plans-empty"), en("No available plans"));
}

// Long names from the server end in an ellipsis and widen nothing, at 1,100 and 660 wide: a
// plan card's title and its badge's label, and the current plan's title, whose expiry then goes
// under it in the row they share with queued plans.
TEST_F(PackagePageTest, LongNamesEndInAnEllipsis) {
  PackagePageProps p = props();
  const std::string longName = "Business " + std::string(80, 'W') + " Unlimited";
  p.plans[0].name = longName;
  p.plans[0].isRecommended = true;
  p.plans[0].recommendationStyle = PlanRecommendationStyle::bestSeller;
  p.auth.signedIn = true;
  UserInfo user = planUser(clock.nowMs() + 20 * 86'400'000LL, longName);
  user.queuedPlanNames = {"Max"};
  user.queuedPlanIds = {7};
  user.subscription.queuedPlanName = "Max";
  p.auth.user = user;
  for (const int width : {1100, 660}) {
    SCOPED_TRACE(width);
    show(p, width);
    const auto cut = [](ElidedLabel* label) {
      return label && label->shownText().endsWith(QStringLiteral("…")) &&
             label->width() < label->sizeHint().width();
    };
    PlanChoiceCard* card = page->planChoices()->cards()[0];
    EXPECT_TRUE(cut(card->findChild<ElidedLabel*>("plan-card-title")));
    EXPECT_LE(card->width(), page->planChoices()->cards()[1]->width());
    // The badge stays whole inside the card's header; its label gives way when the card is narrow.
    auto* badge = card->findChild<QWidget*>("plan-recommendation");
    EXPECT_LE(badge->mapTo(card, QPoint(badge->width(), 0)).x(), card->width());
    auto* badgeLabel = badge->findChild<ElidedLabel*>("plan-recommendation-label");
    EXPECT_GT(badgeLabel->width(), 0);
    auto* title = find<ElidedLabel>("current-plan-title");
    EXPECT_TRUE(cut(title));
    QWidget* banner = find("current-plan-banner");
    EXPECT_LE(banner->width(), width);
    QWidget* expiry = find("current-plan-expiry-inline");
    EXPECT_GT(expiry->mapTo(banner, QPoint(0, 0)).y(), title->mapTo(banner, QPoint(0, 0)).y());
    EXPECT_TRUE(QRect(QPoint(0, 0), banner->size())
                    .contains(QRect(expiry->mapTo(banner, QPoint(0, 0)), expiry->size())));
  }
  // A short name is whole, the expiry beside it.
  p.auth.user->planName = "Pro";
  show(p, 1100);
  auto* title = find<ElidedLabel>("current-plan-title");
  EXPECT_EQ(title->shownText(), "Pro");
  QWidget* banner = find("current-plan-banner");
  EXPECT_EQ(find("current-plan-expiry-inline")->mapTo(banner, QPoint(0, 0)).y() <
                title->mapTo(banner, QPoint(0, title->height())).y(),
            true);
}

TEST_F(PackagePageTest, TheQueuedNoticeShowsForAnEndingPlanUntilDismissed) {
  PackagePageProps p = props();
  p.auth.signedIn = true;
  UserInfo user = planUser(clock.nowMs() + 2 * 86'400'000LL);
  user.queuedPlanNames = {"Max"};
  user.queuedPlanIds = {7};
  user.subscription.queuedPlanName = "Max";
  p.auth.user = user;
  show(p);
  EXPECT_TRUE(shown("current-plan-title-row"));
  EXPECT_TRUE(shown("queued-plans-disclosure"));
  EXPECT_TRUE(shown("current-plan-queued-warning"));
  p.queuedNoticeDismissed = true;
  update(p);
  EXPECT_FALSE(find("current-plan-queued-warning"));

  // Without a queued plan there is no notice however soon the plan ends.
  p.queuedNoticeDismissed = false;
  p.auth.user = planUser(clock.nowMs() + 3'600'000LL);
  update(p);
  EXPECT_FALSE(find("current-plan-queued-warning"));
  EXPECT_TRUE(shown("current-plan-expiry"));
  EXPECT_TRUE(page->currentPlan()->expiresSoon());
}

// Plan names, currency codes, benefits and the queued plans come from the backend: the cards,
// the current plan and the queued plans draw them as written, never as markup.
TEST_F(PackagePageTest, OutsideTextsAreDrawnAsWritten) {
  PackagePageProps p = props();
  PlanInfo plan = shopPlan("9", markupText("plan"), 2);
  plan.currency = markupText("currency");
  plan.benefits = {markupText("benefit")};
  p.plans = {plan};
  p.auth.signedIn = true;
  UserInfo user = planUser(clock.nowMs() + 2 * 86'400'000LL, markupText("current"));
  user.queuedPlanNames = {markupText("queued")};
  user.queuedPlanIds = {7};
  user.subscription.queuedPlanName = markupText("queued");
  p.auth.user = user;
  show(p);
  if (auto* disclosure = find<QAbstractButton>("queued-plans-disclosure")) disclosure->click();
  settle();
  // The currency code may be cut short on its card: no markup of it is obeyed all the same.
  expectDrawnAsWritten(page.get(), {"plan", "currency", "benefit", "current", "queued"},
                       {"plan", "benefit", "current", "queued"});
}

// The page scrolls under a pointer that stands still (the wheel): the card now under it takes
// the highlight, though Qt tells no card that the pointer came or went.
TEST_F(PackagePageTest, TheHighlightFollowsTheCardThatScrollsUnderAStillPointer) {
  const QPoint away = QCursor::pos();
  show(props(), 660);
  page->resize(660, 420);
  settle();
  PlanChoices* grid = page->planChoices();
  ASSERT_TRUE(grid);
  ASSERT_EQ(grid->columns(), 1);
  PlanChoiceCard* first = grid->cards()[0];
  PlanChoiceCard* second = grid->cards()[1];
  auto* scroller = grid->parentWidget();
  while (scroller && !qobject_cast<QScrollArea*>(scroller)) scroller = scroller->parentWidget();
  ASSERT_TRUE(scroller);
  QScrollBar* bar = static_cast<QScrollArea*>(scroller)->verticalScrollBar();
  bar->setValue(first->mapTo(static_cast<QScrollArea*>(scroller)->widget(), QPoint(0, 0)).y());
  settle();
  const QPoint pointer = first->mapToGlobal(QPoint(first->width() / 2, 20));
  QCursor::setPos(pointer);
  QEnterEvent enter(QPointF(first->width() / 2, 20), QPointF(pointer), QPointF(pointer));
  QApplication::sendEvent(first, &enter);
  settle();
  ASSERT_EQ(grid->highlightedIndex(), 0);

  bar->setValue(bar->value() + second->y() - first->y());
  settle();
  QWidget* under = QApplication::widgetAt(pointer);
  EXPECT_TRUE(under && (under == second || second->isAncestorOf(under))) << "did not scroll";
  EXPECT_EQ(grid->highlightedIndex(), 1);
  EXPECT_TRUE(second->highlighted());
  EXPECT_FALSE(first->highlighted());
  page.reset();
  QCursor::setPos(away);
  settle();
}

TEST_F(PackagePageTest, RefreshingDisablesTheRefreshButton) {
  PackagePageProps p = props();
  show(p);
  QPushButton* button = page->currentPlan()->refreshButton();
  EXPECT_EQ(button->text(), en("Refresh plan"));
  button->click();
  EXPECT_EQ(refreshes, 1);
  p.refreshingPlan = true;
  update(p);
  button = page->currentPlan()->refreshButton();
  EXPECT_EQ(button->text(), en("Refreshing..."));
  EXPECT_FALSE(button->isEnabled());
}

TEST_F(PackagePageTest, TheCurrentPlanCardGoesOnOneRowFrom980) {
  show(props());
  CurrentPlanBanner* card = page->currentPlan();
  card->resize(979, card->height());
  EXPECT_FALSE(card->wide());
  card->resize(980, card->height());
  EXPECT_TRUE(card->wide());
}

TEST_F(PackagePageTest, ThePlanGridHighlightsHoverThenFocusThenTheDefault) {
  PackagePageProps p = props();
  p.auth.signedIn = true;
  p.auth.user = planUser(clock.nowMs() + 20 * 86'400'000LL, "max ");
  show(p);
  PlanChoices* grid = page->planChoices();
  ASSERT_TRUE(grid);
  ASSERT_EQ(grid->cards().size(), 3u);
  EXPECT_EQ(grid->highlightedIndex(), 1);  // Pro by name
  // The user's own plan is stamped and bought again.
  EXPECT_TRUE(grid->cards()[2]->subscribed());
  EXPECT_TRUE(find("plan-subscribed-stamp"));
  EXPECT_EQ(find<QPushButton>("plan-purchase-3")->text(), en("Purchase again"));
  EXPECT_EQ(find<QPushButton>("plan-purchase-1")->text(), en("Choose package"));

  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(grid->cards()[2], &enter);
  EXPECT_EQ(grid->highlightedIndex(), 2);
  EXPECT_TRUE(grid->cards()[2]->highlighted());
  EXPECT_FALSE(grid->cards()[1]->highlighted());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(grid->cards()[2], &leave);
  EXPECT_EQ(grid->highlightedIndex(), 1);

  find<QPushButton>("plan-purchase-1")->setFocus();
  QApplication::processEvents();
  if (find<QPushButton>("plan-purchase-1")->hasFocus()) EXPECT_EQ(grid->highlightedIndex(), 0);

  find<QPushButton>("plan-purchase-3")->click();
  EXPECT_EQ(chosen, std::vector<std::string>{"Max"});
}

// After a purchase the plans are made again (the user's plan changed, the plans reloaded): the
// keyboard is back on the button that opened the checkout, or on the first plan's button when
// that plan is gone; never on the redeem field, which would take the next keys typed.
TEST_F(PackagePageTest, APurchaseLeavesTheKeyboardOnThePlansButtonNotTheRedeemField) {
  PackagePageProps p = props();
  p.auth.signedIn = true;
  p.auth.user = planUser(clock.nowMs() + 20 * 86'400'000LL, "Pro");
  show(p);
  page->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(page.get()));
  const auto focusedKey = [] {
    QWidget* focused = QApplication::focusWidget();
    return focused && focused->isVisible() ? focused->objectName().toStdString()
                                           : std::string("<none>");
  };
  // The checkout closed, the focus is back on the button that opened it.
  find<QPushButton>("plan-purchase-1")->setFocus(Qt::OtherFocusReason);
  ASSERT_EQ(focusedKey(), "plan-purchase-1");

  struct Step {
    const char* what;
    std::function<void(PackagePageProps&)> change;
    const char* focused;
  };
  const std::vector<Step> steps = {
      {"the plan bought is the user's now",
       [](PackagePageProps& next) { next.auth.user->planName = "Basic"; }, "plan-purchase-1"},
      {"the plans reload", [](PackagePageProps& next) { next.loadingPlans = true; },
       "package-page"},
      {"the plans are back", [](PackagePageProps& next) { next.loadingPlans = false; },
       "plan-purchase-1"},
      {"the plan is no longer sold",
       [](PackagePageProps& next) { next.plans.erase(next.plans.begin()); }, "plan-purchase-2"},
  };
  for (const Step& step : steps) {
    step.change(p);
    update(p);
    EXPECT_EQ(focusedKey(), step.focused) << step.what;
  }
  EXPECT_EQ(find<QPushButton>("plan-purchase-2")->text(), en("Choose package"));
}

TEST_F(PackagePageTest, TheSubscribedStampLeavesTheBadgeAndThePriceUncovered) {
  for (const char* language : {"en", "zh"}) {
    for (const PlanRecommendationStyle style :
         {PlanRecommendationStyle::mostPopular, PlanRecommendationStyle::bestSeller}) {
      PackagePageProps p = props();
      p.languageCode = language;
      p.plans[1].isRecommended = true;
      p.plans[1].recommendationStyle = style;
      p.plans[1].price = 129.99;
      p.auth.signedIn = true;
      p.auth.user = planUser(clock.nowMs() + 20 * 86'400'000LL, "Pro");
      // One column (a narrow window), two, and three (a wide one): the cards' narrowest widths.
      for (const int width : {560, 880, 1180}) {
        show(p, width + 60);
        PlanChoices* grid = page->planChoices();
        grid->resize(width, grid->height());
        settle();
        PlanChoiceCard* card = grid->cards()[1];
        auto* stamp = card->findChild<QWidget*>("plan-subscribed-stamp");
        ASSERT_TRUE(stamp) << language << width;
        const QRect area = stamp->geometry();
        EXPECT_TRUE(card->rect().contains(area)) << language << width;
        auto* badge = card->findChild<QWidget*>("plan-recommendation");
        ASSERT_TRUE(badge);
        const QRect badgeArea(badge->mapTo(card, QPoint(0, 0)), badge->size());
        EXPECT_FALSE(area.intersects(badgeArea)) << language << " " << width;
        // The price, its period and the traffic, each as wide as its text.
        for (const char* key : {"plan-card-price", "plan-card-period", "plan-card-traffic"}) {
          auto* label = card->findChild<QLabel*>(key);
          ASSERT_TRUE(label) << key;
          const QRect text(label->mapTo(card, QPoint(0, 0)), label->sizeHint());
          EXPECT_FALSE(area.intersects(text)) << language << " " << width << " " << key;
        }
      }
    }
  }
}

TEST_F(PackagePageTest, TheGridHasOneTwoOrThreeColumnsByWidth) {
  show(props());
  PlanChoices* grid = page->planChoices();
  const std::pair<int, int> widths[] = {{879, 1}, {880, 2}, {1179, 2}, {1180, 3}};
  for (const auto& [width, columns] : widths) {
    grid->resize(width, grid->height());
    EXPECT_EQ(grid->columns(), columns) << width;
  }
}

TEST_F(PackagePageTest, TheRedeemPanelSubmitsTheRawTextAndKeepsIt) {
  PackagePageProps p = props();
  show(p);
  QLineEdit* field = page->redeemPanel()->field();
  field->setText("  VAQ-1234 ");
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(redeemed, std::vector<std::string>{"  VAQ-1234 "});

  // Busy: the field and the button are off and read "Processing...".
  p.redeeming = true;
  update(p);
  EXPECT_FALSE(field->isEnabled());
  EXPECT_EQ(page->redeemPanel()->button()->text(), en("Processing..."));
  QTest::keyClick(field, Qt::Key_Return);
  page->redeemPanel()->button()->click();
  EXPECT_EQ(redeemed.size(), 1u);

  // The code stays through rebuilds of the page.
  p.redeeming = false;
  p.refreshingPlan = true;
  update(p);
  EXPECT_EQ(page->redeemPanel()->field(), field);
  EXPECT_EQ(field->text(), "  VAQ-1234 ");
}

TEST_F(PackagePageTest, ARedeemKeepsTheKeyboardAndTheScrollPositionInThePanel) {
  PackagePageProps p = props();
  show(p, 1100);
  page->resize(1100, 420);
  QApplication::setActiveWindow(page.get());
  settle();
  auto* scroll = page->findChild<QScrollArea*>();
  ASSERT_TRUE(scroll);
  QScrollBar* bar = scroll->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  bar->setValue(bar->maximum());
  const int bottom = bar->value();
  struct Case {
    const char* how;
    QWidget* (*control)(RedeemCodePanel*);
  };
  const std::vector<Case> cases = {
      {"Enter in the field", [](RedeemCodePanel* r) -> QWidget* { return r->field(); }},
      {"the Redeem button", [](RedeemCodePanel* r) -> QWidget* { return r->button(); }},
  };
  for (const Case& c : cases) {
    QWidget* control = c.control(page->redeemPanel());
    control->setFocus();
    settle();
    ASSERT_TRUE(control->hasFocus()) << c.how;
    p.redeeming = true;
    update(p);
    EXPECT_EQ(bar->value(), bottom) << c.how;
    QWidget* focused = QApplication::focusWidget();
    EXPECT_TRUE(focused &&
                (focused == page->redeemPanel() || page->redeemPanel()->isAncestorOf(focused)))
        << c.how;
    p.redeeming = false;
    update(p);
    EXPECT_TRUE(control->hasFocus()) << c.how;
    EXPECT_EQ(bar->value(), bottom) << c.how;
  }
}

TEST_F(PackagePageTest, TheRedeemFieldFitsAWholeCodeAndStacksBelow760) {
  show(props());
  RedeemCodePanel* panel = page->redeemPanel();
  const QString code = "VAQ-" + QString(32, 'F');
  QFontMetricsF metrics(panel->field()->font());
  EXPECT_GE(panel->fieldWidth(), metrics.horizontalAdvance(code) + 36);
  // and is tall enough for its text with the page's padding of fields.
  panel->field()->setText(code);
  EXPECT_GE(panel->field()->height(), panel->field()->sizeHint().height());
  panel->resize(700, panel->height());
  EXPECT_TRUE(panel->stacked());
  panel->resize(1100, panel->height());
  EXPECT_FALSE(panel->stacked());
}

// A code typed into the redeem field stays there through a language change and a theme change,
// which build the page anew.
TEST_F(PackagePageTest, TheTypedRedeemCodeSurvivesALanguageAndAThemeChange) {
  show(props());
  page->redeemPanel()->field()->setText("VAQ-HALF-TYPED");
  PackagePageProps chinese = props();
  chinese.languageCode = "zh";
  update(chinese);
  EXPECT_EQ(page->redeemPanel()->field()->text(), "VAQ-HALF-TYPED");
  page->setTheme(buildHalvynTheme(Brightness::dark, kDefaultAccent));
  settle();
  EXPECT_EQ(page->redeemPanel()->field()->text(), "VAQ-HALF-TYPED");
}

// A pending-payment banner with nothing to show (no unpaid order) takes no room: the current
// plan stands where it stands without one.
TEST_F(PackagePageTest, AHiddenPendingPaymentBannerTakesNoRoom) {
  show(props());
  const int top = page->currentPlan()->mapTo(page.get(), QPoint(0, 0)).y();
  PlanPaymentSession::Options options;
  options.isCurrent = [] { return true; };
  options.scope = "test|1";
  options.timers = &clock;
  auto session = PlanPaymentSession::create(std::move(options));
  PackagePageProps withBanner = props();
  withBanner.pendingPaymentBanner = PendingPlanPaymentBannerProps{session, "en", [] {}};
  update(withBanner);
  ASSERT_TRUE(page->pendingBanner());
  EXPECT_FALSE(page->pendingBanner()->shown());
  EXPECT_EQ(page->currentPlan()->mapTo(page.get(), QPoint(0, 0)).y(), top);
  session->dispose();
}

TEST_F(PackagePageTest, TheTimelineListsQueuedPlansWithMaskedOrders) {
  QueuedPlanTimelineProps p;
  p.planNames = {" ", "Pro", "Max"};
  p.orderNumbers = {"ORD20250101123456"};
  p.queueIds = {5, 0};
  QueuedPlanTimeline timeline(std::move(p), theme);
  timeline.show();
  EXPECT_EQ(timeline.stepCount(), 2);
  auto* steps = timeline.findChild<QWidget*>("queued-plans-timeline");
  ASSERT_TRUE(steps);
  EXPECT_FALSE(steps->isVisibleTo(&timeline));
  timeline.findChild<QPushButton*>("queued-plans-disclosure")->click();
  EXPECT_TRUE(steps->isVisibleTo(&timeline));
  auto* order = timeline.findChild<QPushButton*>("queued-plan-order-0");
  ASSERT_TRUE(order);
  EXPECT_EQ(order->text(), "ORD***3456");
  EXPECT_FALSE(timeline.findChild<QPushButton*>("queued-plan-order-1"));
  EXPECT_TRUE(timeline.findChild<QPushButton*>("queued-plan-activate-0"));
  // A queue id of 0 has no activate slot at all.
  EXPECT_FALSE(timeline.findChild<QPushButton*>("queued-plan-activate-1"));
}

// The label of a plan's button, highlighted or not, reads at 4.5:1 on the button in both themes:
// the plain one in the accent on the accent's tint read at 3.3:1 on the dark theme. Measured on
// the drawn button: its commonest colour is the fill, the pixel that stands out most the ink.
// Measured as the page draws them, translucent fills over the card or banner beneath.
TEST_F(PackagePageTest, LabelsOnTintedFillsReadInBothThemes) {
  PackagePageProps p = props();
  p.plans[0].isRecommended = true;
  p.plans[0].recommendationStyle = PlanRecommendationStyle::mostPopular;
  p.plans[2].isRecommended = true;
  p.plans[2].recommendationStyle = PlanRecommendationStyle::bestValue;
  // Active, running out (red expiry, red traffic), expired.
  for (const int daysLeft : {20, 2, -1}) {
    p.auth.signedIn = true;
    p.auth.user = planUser(clock.nowMs() + daysLeft * 86'400'000LL, "Pro");
    if (daysLeft == 2) p.auth.user->usedTrafficBytes = p.auth.user->totalTrafficBytes - kGiB;
    if (daysLeft == 2) p.auth.user->subscription.usedBytes = p.auth.user->usedTrafficBytes;
    if (daysLeft == 2) p.auth.user->subscription.remainingBytes = kGiB;
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
      SCOPED_TRACE(std::string(brightness == Brightness::dark ? "dark" : "light") + " " +
                   std::to_string(daysLeft) + " days left");
      theme = buildHalvynTheme(brightness, kDefaultAccent);
      show(p);
      const auto drawnArea = [&](QWidget* widget) {
        return page->grab(QRect(widget->mapTo(page.get(), QPoint(0, 0)), widget->size())).toImage();
      };
      std::vector<std::pair<std::string, QWidget*>> measured;
      // The grid highlights its default plan; the others are plain.
      for (const char* key : {"plan-purchase-1", "plan-purchase-2", "plan-purchase-3"}) {
        measured.emplace_back(key, find(key));
      }
      measured.emplace_back("status tag", find("current-plan-status"));
      measured.emplace_back("subscribed stamp", find("plan-subscribed-stamp"));
      for (const char* key :
           {"current-plan-expiry-text", "current-plan-remaining", "current-plan-available"}) {
        measured.emplace_back(key, find(key));
      }
      for (auto* badge : page->findChildren<QWidget*>("plan-recommendation")) {
        for (auto* label : badge->findChildren<ElidedLabel*>()) {
          if (label->text() == en("Most popular") || label->text() == en("Best value")) {
            measured.emplace_back(label->text().toStdString(), label);
          }
        }
      }
      ASSERT_EQ(measured.size(), 10u);
      for (const auto& [what, widget] : measured) {
        ASSERT_NE(widget, nullptr) << what;
        EXPECT_GE(inkContrast(drawnArea(widget)), 4.5) << what;
      }
    }
  }
}

}  // namespace
}  // namespace halvyn::test
