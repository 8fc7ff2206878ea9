#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPushButton>
#include <QTest>

#include "pages/nodes/nodes_page.h"
#include "services/latency/node_latency_probe.h"
#include "shell/shell_fixture.h"
#include "shell_nodes_page.h"
#include "support/keyed_widgets.h"

namespace halvyn::test {
namespace {

// Every server answers after 30 ms of virtual time.
class QuickProbe final : public NodeLatencyProbe {
 public:
  explicit QuickProbe(VirtualClock* clock) : _clock(clock) {}
  QCoro::Task<std::optional<std::int64_t>> measure(std::string host, std::int64_t,
                                                   Millis) override {
    measured.push_back(host);
    co_await _clock->sleep(Millis(30));
    co_return 30;
  }
  std::vector<std::string> measured;

 private:
  VirtualClock* _clock;
};

NodeInfo testable(const std::string& id) {
  NodeInfo node;
  node.id = id;
  node.name = "Node " + id;
  node.region = "Japan";
  node.countryCode = "JP";
  node.server = id + ".example.net";
  node.port = 443;
  node.available = true;
  return node;
}

// The nodes page offscreen, fed from a real shell and rebuilt after each of its changes on the
// next turn of the event loop, as the window does.
class LatencyButtonTest : public ShellTest {
 protected:
  void SetUp() override {
    DesktopShellConfig c = config();
    auto quick = std::make_shared<QuickProbe>(&clock);
    probe = quick.get();
    c.latencyProbe = quick;
    shell = std::make_unique<DesktopShell>(std::move(c));
    shell->initState();
    settle();
    auto& s = const_cast<DesktopShellState&>(state());
    UserInfo user;
    user.id = "u-1";
    user.subscription.kind = SubscriptionAccessKind::available;
    s._authState = AuthState{true, "", "refresh-1", user};
    s._nodes = {testable("a"), testable("b"), testable("c")};

    page = showNodesPageOf(*shell, prefs.get(), &ui, holder, Qt::QueuedConnection);
    drainEvents();
  }
  void TearDown() override {
    holder.reset();
    ShellTest::TearDown();
  }

  QPushButton* button() { return keyed<QPushButton>(page, "nodes-latency-test"); }
  // Lets virtual time run in small steps, with the event loop between them.
  void run(Millis span) {
    for (Millis moved{0}; moved < span; moved += Millis(50)) {
      clock.advance(Millis(50));
      drainEvents();
    }
  }

  QuickProbe* probe = nullptr;
  std::unique_ptr<QWidget> holder;
  NodesPage* page = nullptr;
};

// A second press within the ten seconds that a run's results stay fresh measures nothing again:
// the fresh results are taken as they are, and the press is answered as a completed test (the
// window shows that toast, or keeps the same one while it is still on screen), with the button
// ready at once.
TEST_F(LatencyButtonTest, APressWhileTheResultsAreFreshIsAnsweredAsCompleted) {
  const std::vector<ShownToast> completed = {
      {"Speed test completed", "Speed test completed", "success"}};
  for (const Millis after : {Millis(1'000), Millis(8'000)}) {
    SCOPED_TRACE(after.count());
    ui.toasts.clear();
    probe->measured.clear();
    QTest::mouseClick(button(), Qt::LeftButton);
    run(Millis(1'000));
    ASSERT_EQ(probe->measured.size(), 3u);
    EXPECT_EQ(ui.toasts, completed);

    run(after);
    ui.toasts.clear();
    QTest::mouseClick(button(), Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(probe->measured.size(), 3u) << "the fresh results are taken";
    EXPECT_EQ(ui.toasts, completed);
    EXPECT_TRUE(button()->isEnabled());
    EXPECT_EQ(button()->text().toStdString(), "ϟ Latency test");
    // Past the results' ten seconds the next press measures again.
    run(Millis(11'000));
  }
}

// Pressed from the keyboard, the test button hands the keyboard focus to the run's cancel button
// while the run goes, instead of letting it move on along the page to the next control, the
// cancel button shows it, and the test button takes it back when the run ends.
TEST_F(LatencyButtonTest, TheRunsControlsKeepTheKeyboardFocus) {
  QApplication::setActiveWindow(holder.get());
  QWidget* cancel = keyed(page, "nodes-cancel-test");
  holder->setAttribute(Qt::WA_KeyboardFocusChange);  // as after the Tab key
  button()->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(button()->hasFocus());
  QTest::keyClick(button(), Qt::Key_Space);
  drainEvents();
  ASSERT_FALSE(button()->isEnabled()) << "the run goes";
  EXPECT_EQ(QApplication::focusWidget(), cancel)
      << QApplication::focusWidget()->objectName().toStdString();
  const QImage focused = cancel->grab().toImage();
  page->setFocus(Qt::OtherFocusReason);
  EXPECT_NE(cancel->grab().toImage(), focused) << "the focus does not show";
  cancel->setFocus(Qt::TabFocusReason);

  run(Millis(1'000));
  ASSERT_EQ(probe->measured.size(), 3u);
  ASSERT_TRUE(button()->isEnabled());
  EXPECT_EQ(QApplication::focusWidget(), button())
      << QApplication::focusWidget()->objectName().toStdString();
}

// With the keyboard's focus on Refresh, a click on the test button starts the run without
// giving the focus to the cancel button or to any other control: the click takes it to the page,
// which shows no focus. A run that starts otherwise while Refresh has the keyboard's focus (Refresh
// goes for the run) does not pass it on along the page either: it waits on the toolbar's
// actions, where Tab goes on from.
TEST_F(LatencyButtonTest, AClickThatStartsTheRunLeavesNoFocusLook) {
  QApplication::setActiveWindow(holder.get());
  QWidget* refresh = keyed(page, "nodes-refresh");
  QWidget* cancel = keyed(page, "nodes-cancel-test");
  QWidget* actions = keyed(page, "nodes-toolbar-actions");
  const auto noControlFocused = [] {
    QWidget* focused = QApplication::focusWidget();
    return focused && (focused->focusPolicy() & Qt::TabFocus) != Qt::TabFocus;
  };
  holder->setAttribute(Qt::WA_KeyboardFocusChange);  // as after the Tab key
  refresh->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(refresh->hasFocus());
  QTest::mouseClick(button(), Qt::LeftButton);
  drainEvents();
  ASSERT_FALSE(button()->isEnabled()) << "the run goes";
  ASSERT_TRUE(cancel->isVisible());
  EXPECT_FALSE(cancel->hasFocus());
  EXPECT_TRUE(noControlFocused()) << QApplication::focusWidget()->objectName().toStdString();
  run(Millis(1'000));
  ASSERT_TRUE(button()->isEnabled());
  EXPECT_TRUE(noControlFocused()) << QApplication::focusWidget()->objectName().toStdString();

  run(Millis(11'000));  // past the results' freshness: the next run measures again
  refresh->setFocus(Qt::TabFocusReason);
  page->state()->runAllRetest();
  drainEvents();
  ASSERT_FALSE(refresh->isVisible()) << "the run goes";
  EXPECT_EQ(QApplication::focusWidget(), actions)
      << QApplication::focusWidget()->objectName().toStdString();
  QTest::keyClick(actions, Qt::Key_Tab);
  QWidget* next = QApplication::focusWidget();
  EXPECT_TRUE(next->isVisible() && actions->isAncestorOf(next)) << next->objectName().toStdString();
  // The run ends before the test does, so that nothing of it is left waiting.
  run(Millis(1'000));
  EXPECT_TRUE(button()->isEnabled());
}

}  // namespace
}  // namespace halvyn::test
