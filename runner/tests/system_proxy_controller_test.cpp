// The "setSystemProxy" queue: enabling waits for the recovery watchdog, every request gets one
// answer, in arrival order.

#include "system_proxy_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "support/test_support.h"

namespace halvyn::runner {
namespace {

using halvyn::test::spinUntil;

// One answer as the test saw it. A true `succeeded` with a false `applied` is a valid pair: the
// request was carried out, but the apply function returned false.
struct Answer {
  bool succeeded = false;
  bool applied = false;
  std::string code;
  std::string message;
};

// Appends to a vector the fixture owns, so an index in it is the order of answering, and a request
// answered twice would show as an extra entry. The vector must outlive every reply.
class RecordingReply final : public SystemProxyReply {
 public:
  explicit RecordingReply(std::vector<Answer>& answers) : _answers(answers) {}
  void succeed(bool applied) override { _answers.push_back({true, applied, {}, {}}); }
  void fail(const std::string& code, const std::string& message) override {
    _answers.push_back({false, false, code, message});
  }

 private:
  std::vector<Answer>& _answers;
};

// A launcher the test releases by hand, as a watchdog start that takes its time. Its state is
// shared with the start thread, which may outlive the test's frame.
class GatedLauncher {
 public:
  WatchdogLauncher launcher() {
    // The lambda holds its own share of the state, so a start thread still waiting here keeps the
    // mutex and the condition alive after the GatedLauncher is gone.
    return [state = _state] {
      std::unique_lock<std::mutex> lock(state->mutex);
      // Counted before the wait, so `calls() == 1` tells a test that the launcher has been entered
      // even while the gate is closed.
      ++state->calls;
      // The wait gives up the mutex, which lets `calls()` and `release()` in. The check of `open`
      // also covers a release that came before the launcher ran.
      state->released.wait(lock, [&] { return state->open; });
      if (state->throws) throw std::runtime_error("launcher failed");
      return state->result;
    };
  }
  // The gate stays open after this: a later call of the launcher returns the same result, or
  // throws again, without waiting.
  void release(bool result, bool throws = false) {
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->result = result;
    _state->throws = throws;
    _state->open = true;
    _state->released.notify_all();
  }
  int calls() {
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->calls;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    bool result = false;
    bool throws = false;
    int calls = 0;
  };
  std::shared_ptr<State> _state = std::make_shared<State>();
};

// The vectors have no lock, so the tests count on applies and replies arriving on the test's own
// thread. The controllers are locals of the tests and go before these members do.
class SystemProxyControllerTest : public ::testing::Test {
 protected:
  SystemProxyController::ApplyFunction recordApplies() {
    return [this](bool enabled, std::uint16_t port) {
      _applied.push_back({enabled, port});
      // Read at the time of the call, so a test can change it after building its controller.
      return _applyResult;
    };
  }
  std::unique_ptr<SystemProxyReply> reply() { return std::make_unique<RecordingReply>(_answers); }

  std::vector<std::pair<bool, std::uint16_t>> _applied;
  std::vector<Answer> _answers;
  bool _applyResult = true;
};

TEST_F(SystemProxyControllerTest, DisableWithNothingQueuedRunsAtOnce) {
  int launches = 0;
  SystemProxyController controller([&] { return ++launches, true; }, recordApplies());
  _applyResult = false;
  controller.request(false, 7890, reply());
  // Checked without spinning: the answer has to be there when `request` returns.
  ASSERT_EQ(_answers.size(), 1u);
  EXPECT_TRUE(_answers[0].succeeded);
  EXPECT_FALSE(_answers[0].applied);
  EXPECT_EQ(_applied, (std::vector<std::pair<bool, std::uint16_t>>{{false, 7890}}));
  EXPECT_EQ(launches, 0);
}

TEST_F(SystemProxyControllerTest, OneStartServesTheWholeBatchInArrivalOrder) {
  GatedLauncher gate;
  SystemProxyController controller(gate.launcher(), recordApplies());
  controller.request(true, 7890, reply());
  controller.request(true, 1080, reply());
  // Unlike a disable on an empty queue, this one must wait its turn. Run at once, it would be
  // overtaken by the two enables and the proxy would end up on.
  controller.request(false, 0, reply());
  EXPECT_TRUE(_answers.empty());
  EXPECT_TRUE(_applied.empty()) << "nothing is written before the watchdog runs";
  gate.release(true);
  ASSERT_TRUE(spinUntil([&] { return _answers.size() == 3; }));
  EXPECT_EQ(gate.calls(), 1);
  EXPECT_EQ(_applied,
            (std::vector<std::pair<bool, std::uint16_t>>{{true, 7890}, {true, 1080}, {false, 0}}));
  for (const Answer& answer : _answers) EXPECT_TRUE(answer.succeeded && answer.applied);
  EXPECT_FALSE(controller.hasPending());
}

TEST_F(SystemProxyControllerTest, FailedStartFailsTheEnablesAndStillAppliesTheDisables) {
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "launcher throws" : "launcher returns false");
    _answers.clear();
    _applied.clear();
    GatedLauncher gate;
    SystemProxyController controller(gate.launcher(), recordApplies());
    controller.request(true, 7890, reply());
    controller.request(false, 0, reply());
    gate.release(false, throws);
    ASSERT_TRUE(spinUntil([&] { return _answers.size() == 2; }));
    EXPECT_FALSE(_answers[0].succeeded);
    EXPECT_EQ(_answers[0].code, "proxy-recovery-unavailable");
    EXPECT_EQ(_answers[0].message,
              "Unable to start system proxy recovery. Restart HALVYN directly from Windows.");
    EXPECT_TRUE(_answers[1].succeeded);
    // The enable for port 7890 never reached the apply function; only the disable did.
    EXPECT_EQ(_applied, (std::vector<std::pair<bool, std::uint16_t>>{{false, 0}}));
  }
}

TEST_F(SystemProxyControllerTest, TheNextEnableStartsANewAttempt) {
  std::atomic<int> launches = 0;
  // The first call gives 1 > 1, a failed start, and the second 2 > 1, a good one.
  SystemProxyController controller([&] { return ++launches > 1; }, recordApplies());
  controller.request(true, 7890, reply());
  ASSERT_TRUE(spinUntil([&] { return _answers.size() == 1; }));
  EXPECT_EQ(_answers[0].code, "proxy-recovery-unavailable");
  controller.request(true, 7890, reply());
  ASSERT_TRUE(spinUntil([&] { return _answers.size() == 2; }));
  EXPECT_TRUE(_answers[1].succeeded);
  EXPECT_EQ(launches, 2);
}

TEST_F(SystemProxyControllerTest, ClosingWhileAStartRunsCancelsTheQueuedRequests) {
  GatedLauncher gate;
  auto controller = std::make_unique<SystemProxyController>(gate.launcher(), recordApplies());
  controller->request(true, 7890, reply());
  controller->request(false, 0, reply());
  // Makes sure the start is really under way, held at the gate, before the controller goes.
  ASSERT_TRUE(spinUntil([&] { return gate.calls() == 1; }));
  controller.reset();
  // Destruction itself answers both, the disable included, which is cancelled and not applied.
  ASSERT_EQ(_answers.size(), 2u);
  for (const Answer& answer : _answers) {
    EXPECT_EQ(answer.code, "application-closed");
    EXPECT_EQ(answer.message, "Proxy settings were cancelled");
  }
  // The start finishes on its thread and reports to no one.
  gate.release(true);
  halvyn::test::drainEvents();
  EXPECT_EQ(_answers.size(), 2u);
  EXPECT_TRUE(_applied.empty());
}

TEST(ProxyWatchdogStartup, ResultIsTakenOnceAndACancelledStartReportsNothing) {
  ProxyWatchdogStartup startup;
  EXPECT_FALSE(startup.takeResult().done);
  std::atomic<int> notified = 0;
  ASSERT_TRUE(startup.begin([&] { ++notified; }, [] { return true; }));
  ASSERT_TRUE(spinUntil([&] { return notified == 1; }));
  ProxyWatchdogStartup::Result result = startup.takeResult();
  EXPECT_TRUE(result.done && result.started);
  // Taking the result cleared it, and the same object can then begin again.
  EXPECT_FALSE(startup.takeResult().done);

  ASSERT_TRUE(startup.begin([&] { ++notified; }, WatchdogLauncher{}));
  ASSERT_TRUE(spinUntil([&] { return notified == 2; }));
  result = startup.takeResult();
  EXPECT_TRUE(result.done);
  EXPECT_FALSE(result.started) << "an empty launcher counts as a failed start";

  GatedLauncher gate;
  ASSERT_TRUE(startup.begin([&] { ++notified; }, gate.launcher()));
  ASSERT_TRUE(spinUntil([&] { return gate.calls() == 1; }));
  // Cancelled while the launcher is held at the gate, so its later true must neither raise
  // `notified` above 2 nor leave a result.
  startup.cancel();
  gate.release(true);
  halvyn::test::drainEvents();
  EXPECT_FALSE(startup.takeResult().done);
  EXPECT_EQ(notified, 2);
}

}  // namespace
}  // namespace halvyn::runner
