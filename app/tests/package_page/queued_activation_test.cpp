// Activating a queued plan asks first, in a sheet over the window: every way of saying no leaves
// the plan queued and the step as it was, and only "Activate now" hands the plan to the shell.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QTest>

#include "base/async/shared.h"
#include "components/busy_spinner.h"
#include "components/overlay_host.h"
#include "l10n/translations.h"
#include "pages/package/queued_plan_timeline.h"
#include "support/keyed_widgets.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"
#include "theme/halvyn_theme.h"

namespace halvyn::test {
namespace {

struct Activation {
  std::int64_t queueId;
  std::string plan;
};

class QueuedActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    applyHalvynTheme(&root, theme);
    window.resize(900, 700);
    root.resize(900, 700);
    overlay = new OverlayHost(&root, &clock, theme);
    QueuedPlanTimelineProps props;
    props.planNames = {"Pro", "Max"};
    props.queueIds = {5, 6};
    props.expanded = true;
    props.onActivate = [this](std::int64_t id, std::string plan) -> QCoro::Task<void> {
      activations.push_back({id, std::move(plan)});
      return finishedTask();
    };
    timeline = new QueuedPlanTimeline(std::move(props), theme, &root);
    timeline->setGeometry(20, 20, 520, 200);
    window.show();
    QApplication::setActiveWindow(&window);
    drainEvents();
  }

  static QCoro::Task<void> finishedTask() { co_return; }

  // Presses a step's "Activate now" and waits for the question.
  void ask(int step) {
    const QByteArray key = "queued-plan-activate-" + QByteArray::number(step);
    auto* button = keyed<QPushButton>(&root, key.constData());
    // The pointer comes over the step, which shows the button, and presses it.
    QWidget* row = button->parentWidget();
    QEnterEvent enter(QPointF(4, 4), row->mapTo(&root, QPointF(4, 4)),
                      row->mapToGlobal(QPointF(4, 4)));
    QCoreApplication::sendEvent(row, &enter);
    QTest::mouseClick(button, Qt::LeftButton);
    drainEvents();
    ASSERT_TRUE(keyShown(&root, "queued-plan-activate-dialog"));
  }

  // The question is gone and its deletion has run.
  void settle() {
    drainEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    drainEvents();
  }

  VirtualClock clock;
  HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  // The app's frame, which holds the overlays, inside the runner's window, as the runner has it.
  QWidget window;
  QWidget& root = *new QWidget(&window);
  OverlayHost* overlay = nullptr;
  QueuedPlanTimeline* timeline = nullptr;
  std::vector<Activation> activations;
};

TEST_F(QueuedActivationTest, EveryWayOfSayingNoLeavesThePlanQueued) {
  struct Case {
    const char* how;
    std::function<void(QWidget*)> answer;
  };
  const std::vector<Case> cases = {
      {"Cancel", [](QWidget* r) { clickKey(r, "queued-plan-activate-cancel"); }},
      {"Escape",
       [](QWidget* r) {
         QWidget* focused = r->window()->focusWidget();
         QTest::keyClick(focused ? focused : r, Qt::Key_Escape);
       }},
      {"a click beside the question",
       [](QWidget* r) {
         QTest::mouseClick(keyed(r, "modal-sheet"), Qt::LeftButton, {}, {5, 5});
       }},
  };
  const QString label = keyed<QPushButton>(&root, "queued-plan-activate-0")->text();
  for (const Case& c : cases) {
    for (int round = 0; round < 2; ++round) {
      ask(0);
      c.answer(&root);
      settle();
      EXPECT_FALSE(keyShown(&root, "queued-plan-activate-dialog")) << c.how;
      EXPECT_TRUE(activations.empty()) << c.how;
      auto* button = keyed<QPushButton>(&root, "queued-plan-activate-0");
      EXPECT_TRUE(button->isEnabled()) << c.how;
      EXPECT_EQ(button->text(), label) << c.how;
    }
  }
}

TEST_F(QueuedActivationTest, ActivateNowHandsTheStepsPlanToTheShell) {
  ask(1);
  clickKey(&root, "queued-plan-activate-confirm");
  settle();
  ASSERT_EQ(activations.size(), 1u);
  EXPECT_EQ(activations[0].queueId, 6);
  EXPECT_EQ(activations[0].plan, "Max");
  EXPECT_FALSE(keyShown(&root, "queued-plan-activate-dialog"));
  EXPECT_TRUE(keyed<QPushButton>(&root, "queued-plan-activate-1")->isEnabled());
}

TEST_F(QueuedActivationTest, AnswerAfterTheTimelineWasRebuiltIsHarmless) {
  ask(0);
  delete timeline;
  timeline = nullptr;
  settle();
  clickKey(&root, "queued-plan-activate-cancel");
  settle();
  EXPECT_TRUE(activations.empty());
}

QCoro::Task<void> afterGate(Shared<void> gate) { co_await gate; }

// While a slow activation runs, its step shows the spinner and offers no "Activate now", also
// after the card was built anew meanwhile (the shell's refresh flag rebuilds it as the
// activation starts); when it ends the step offers the button again. A rebuild while the
// question is open (the plans reloading after a redeem) loses no answer.
TEST_F(QueuedActivationTest, TheStepSpinsThroughASlowActivationAndARebuild) {
  auto inFlight = std::make_shared<QueuedPlanActivations>();
  Shared<void> gate;
  const auto build = [&] {
    delete timeline;
    QueuedPlanTimelineProps props;
    props.planNames = {"Pro", "Max"};
    props.queueIds = {5, 6};
    props.expanded = true;
    props.activations = inFlight;
    props.onActivate = [this, gate](std::int64_t id, std::string plan) -> QCoro::Task<void> {
      activations.push_back({id, std::move(plan)});
      return afterGate(gate);
    };
    timeline = new QueuedPlanTimeline(std::move(props), theme, &root);
    timeline->setGeometry(20, 20, 520, 200);
    timeline->show();
    settle();
  };
  const auto step = [this] {
    auto* button = keyed<QPushButton>(&root, "queued-plan-activate-0");
    auto* spinner = button ? button->findChild<ButtonSpinner*>() : nullptr;
    struct Shown {
      bool enabled;
      bool spinning;
      bool visible;
      QString text;
    };
    return Shown{button && button->isEnabled(), spinner && spinner->spinning(),
                 button && button->property("shown").toBool(), button ? button->text() : ""};
  };
  build();
  ask(0);
  build();
  clickKey(&root, "queued-plan-activate-confirm");
  settle();
  ASSERT_EQ(activations.size(), 1u);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "as started" : "after a rebuild");
    EXPECT_FALSE(step().enabled);
    EXPECT_TRUE(step().spinning);
    EXPECT_TRUE(step().visible);  // without the pointer over it
    EXPECT_EQ(step().text, "");
    EXPECT_TRUE(inFlight->running(5));
    build();
  }
  // A second confirmation cannot be asked for while it runs.
  QTest::mouseClick(keyed<QPushButton>(&root, "queued-plan-activate-0"), Qt::LeftButton);
  settle();
  EXPECT_FALSE(keyShown(&root, "queued-plan-activate-dialog"));

  gate.setValue();
  runTask(inFlight->tasks().idle());
  settle();
  EXPECT_TRUE(step().enabled);
  EXPECT_FALSE(step().spinning);
  EXPECT_EQ(step().text, keyed<QPushButton>(&root, "queued-plan-activate-1")->text());
  EXPECT_EQ(activations.size(), 1u);
}

// The label stays inside its 92-wide slot in every language, cut with an ellipsis when it must.
TEST(QueuedActivationLabelTest, TheActivateLabelFitsItsSlot) {
  const HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  for (const char* language : {"en", "es", "pt", "id", "zh"}) {
    QWidget root;
    applyHalvynTheme(&root, theme);
    QueuedPlanTimelineProps props;
    props.languageCode = language;
    props.planNames = {"Pro"};
    props.queueIds = {5};
    props.expanded = true;
    auto* timeline = new QueuedPlanTimeline(std::move(props), theme, &root);
    timeline->setGeometry(0, 0, 420, 120);
    root.show();
    drainEvents();
    auto* button = keyed<QPushButton>(&root, "queued-plan-activate-0");
    button->ensurePolished();
    EXPECT_LE(button->sizeHint().width(), button->width())
        << language << " " << button->text().toStdString();
    const QString full = QString::fromStdString(t(language, "Activate now"));
    EXPECT_TRUE(button->text() == full || button->text().endsWith(QChar(0x2026))) << language;
    EXPECT_EQ(button->accessibleName(), full) << language;
  }
}

}  // namespace
}  // namespace halvyn::test
