/*
 * Exercises the channel layer between the app side and the runner side, partly on a bare
 * ChannelMessenger and partly through FakeRunner, which scripts the runner's answers. A call is
 * queued by invoke or MethodChannel::call, reaches its handler when events run, and goes back
 * through a PendingReply. Because nothing arrives before the event loop turns, each test drains
 * events, spins until a condition holds, or runs a task to its end before it checks what arrived.
 * The tests pin down the order of delivery, the single answer per call, and what a caller sees
 * when a handler, a reply or the whole messenger is gone.
 */
#include "channel_messenger.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "method_channel.h"
#include "support/fake_runner.h"
#include "support/test_support.h"

namespace halvyn {
namespace {

using test::drainEvents;
using test::FakeRunner;
using test::runTask;

// What a call on the app side ended with, as text, for tables.
std::string outcome(QCoro::Task<ChannelValue> task) {
  try {
    // The value's text keeps integer types apart: an int64 of 4242 prints as 4242L, a plain 1 as
    // 1.
    return "value " + runTask(std::move(task)).debugText();
  } catch (const ChannelError& e) {
    // Code, message and details are joined in this order, so one string comparison checks all
    // three.
    return "error " + e.code() + " / " + e.what() + " / " + e.details().debugText();
  } catch (const ChannelNotImplemented& e) {
    return std::string("not implemented: ") + e.what();
  }
}

TEST(ChannelMessenger, CallsAndRepliesTravelThroughTheEventLoop) {
  ChannelMessenger messenger;
  std::vector<std::string> events;
  messenger.runnerSide().setCallHandler("halvyn/tray", [&](MethodCall call, PendingReply reply) {
    events.push_back("handler " + call.method);
    reply.success(call.argument);
    events.push_back("answered");
  });
  // Only queues the call. That is why "invoked" is expected ahead of the handler's events, and
  // "answered" ahead of the reply: neither direction calls straight through.
  messenger.appSide().invoke("halvyn/tray", {"setTrayState", 1}, [&](ChannelReply reply) {
    events.push_back("reply " + reply.value.debugText());
  });
  events.push_back("invoked");
  // A call counts as waiting from invoke until its reply is delivered, so the count is 1 here and
  // back to 0 after the drains.
  EXPECT_EQ(messenger.waitingCalls(), 1u);
  drainEvents();
  drainEvents();
  EXPECT_EQ(events,
            (std::vector<std::string>{"invoked", "handler setTrayState", "answered", "reply 1"}));
  EXPECT_EQ(messenger.waitingCalls(), 0u);
}

TEST(ChannelMessenger, CallsArriveInTheOrderSent) {
  ChannelMessenger messenger;
  std::vector<ChannelValue> seen;
  // The roles are swapped against the test above: the runner side sends and the app side handles.
  // The handler lets its PendingReply go unanswered, and the sender passes no reply callback, so
  // only arrival order matters.
  messenger.appSide().setCallHandler(
      "halvyn/tray", [&](MethodCall call, PendingReply) { seen.push_back(call.argument); });
  for (int i = 0; i < 5; ++i) messenger.runnerSide().invoke("halvyn/tray", {"setMode", i});
  // ASSERT rather than EXPECT, since comparing the list makes no sense before all five calls have
  // arrived.
  ASSERT_TRUE(test::spinUntil([&] { return seen.size() == 5; }));
  EXPECT_EQ(seen, (std::vector<ChannelValue>{0, 1, 2, 3, 4}));
}

TEST(MethodChannel, TellsValuesErrorsAndMissingHandlersApart) {
  FakeRunner runner;
  runner.answer(FakeRunner::kRuntime, "launchElevated", ChannelValue::int64(4242));
  runner.answer(FakeRunner::kTray, "setTrayState");
  runner.fail(FakeRunner::kRuntime, "queryElevatedExit", "runtime-query-failed",
              "Unable to inspect elevated runtime", 5);
  // Takes the whole channel out of service. This differs from a served channel that has no script
  // for a method, yet the caller sees the same kind of error for both.
  runner.unserve(FakeRunner::kApplications);
  MethodChannel runtime(runner.appMessenger(), FakeRunner::kRuntime);
  MethodChannel tray(runner.appMessenger(), FakeRunner::kTray);
  MethodChannel applications(runner.appMessenger(), FakeRunner::kApplications);
  MethodChannel unknown(runner.appMessenger(), "halvyn/unknown");

  EXPECT_EQ(outcome(runtime.call("launchElevated", ChannelMap{{"executable", "x"}})),
            "value 4242L");
  EXPECT_EQ(outcome(tray.call("setTrayState")), "value null");
  EXPECT_EQ(outcome(runtime.call("queryElevatedExit")),
            "error runtime-query-failed / Unable to inspect elevated runtime / 5");
  // The runtime channel is served but has no script for this method, so the call reaches the
  // runner and is recorded before it is refused.
  EXPECT_EQ(outcome(runtime.call("inspectNetworkRoutes")),
            "not implemented: No implementation found for method inspectNetworkRoutes on "
            "channel halvyn/runtime");
  EXPECT_EQ(outcome(applications.call("listApplications")),
            "not implemented: No implementation found for method listApplications on channel "
            "halvyn/applications");
  EXPECT_EQ(outcome(unknown.call("x")),
            "not implemented: No implementation found for method x on channel halvyn/unknown");

  // Six calls were made. The ones to the unserved applications channel and to the unknown channel
  // met no handler, so four are recorded, in the order made.
  ASSERT_EQ(runner.calls().size(), 4u);
  EXPECT_EQ(runner.calls()[0].argument, ChannelValue(ChannelMap{{"executable", "x"}}));
}

TEST(PendingReply, AnswersExactlyOnce) {
  FakeRunner runner;
  runner.respond(FakeRunner::kTray, "twice", [](const MethodCall&, PendingReply& reply) {
    // Only this first answer may reach the caller. The later success and error must be dropped
    // without replacing it or calling the callback again.
    reply.success(1);
    reply.success(2);
    reply.error("late", "late");
  });
  MethodChannel tray(runner.appMessenger(), FakeRunner::kTray);
  int replies = 0;
  runner.appMessenger().invoke(FakeRunner::kTray, {"twice", {}}, [&](ChannelReply reply) {
    ++replies;
    EXPECT_EQ(reply, ChannelReply::success(1));
  });
  // Drains more often than one call and its reply need, so that a wrongly delivered second answer
  // would have time to raise the count above 1.
  drainEvents();
  drainEvents();
  drainEvents();
  EXPECT_EQ(replies, 1);
}

// The channel warnings written while it lives.
class ChannelWarnings {
 public:
  ChannelWarnings() {
    // The list is shared by all instances, so it is emptied here to keep an earlier test's
    // messages out. Two instances alive at once would mix their lines.
    _lines().clear();
    // Qt takes a plain function pointer, so the lambda can't capture this object and writes to the
    // static list instead. Messages of every type are collected and none are passed on to the
    // previous handler.
    _previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
      _lines().push_back(m.toStdString());
    });
  }
  ~ChannelWarnings() { qInstallMessageHandler(_previous); }
  const std::vector<std::string>& lines() const { return _lines(); }

 private:
  static std::vector<std::string>& _lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  QtMessageHandler _previous = nullptr;
};

TEST(PendingReply, AOneWayCallIsAnsweredOnceWithoutAWord) {
  ChannelMessenger messenger;
  int handled = 0;
  messenger.appSide().setCallHandler("halvyn/tray", [&](MethodCall, PendingReply reply) {
    ++handled;
    reply.success();
    // A one-way call's reply still becomes answered, although nobody waits for the result.
    EXPECT_TRUE(reply.isAnswered());
  });
  ChannelWarnings warnings;
  // The runner tells the app of its window without waiting for an answer.
  messenger.runnerSide().invoke("halvyn/tray", {"windowVisibilityChanged", false});
  messenger.runnerSide().invoke("halvyn/tray", {"windowVisibilityChanged", true});
  // Both calls must have been handled before the empty warning list proves anything.
  ASSERT_TRUE(test::spinUntil([&] { return handled == 2; }));
  drainEvents();
  EXPECT_EQ(warnings.lines(), std::vector<std::string>{});

  // A second answer to such a call is still a fault of its handler.
  PendingReply oneWay;
  // A default-made PendingReply has no caller behind it. Its first answer is silent, and the
  // second one writes the single warning expected below.
  oneWay.success();
  oneWay.success();
  ASSERT_EQ(warnings.lines().size(), 1u);
  EXPECT_NE(warnings.lines()[0].find("answered twice"), std::string::npos);
}

TEST(PendingReply, ADroppedReplyAnswersApplicationClosed) {
  FakeRunner runner;
  runner.hold(FakeRunner::kSystemSettings, "setSystemProxy");
  MethodChannel settings(runner.appMessenger(), FakeRunner::kSystemSettings);
  // Calls start when made, not when awaited, so all three can be held by the runner before any of
  // the tasks is run.
  auto dropped = settings.call("setSystemProxy", 1);
  auto overwritten = settings.call("setSystemProxy", 2);
  auto kept = settings.call("setSystemProxy", 3);
  ASSERT_TRUE(test::spinUntil([&] { return runner.heldCount() == 3; }));

  { PendingReply reply = runner.takeHeld(); }
  PendingReply target = runner.takeHeld();
  PendingReply source = runner.takeHeld();
  // Replies are taken in call order, so target holds call 2 and source call 3. The move assignment
  // first has to answer call 2 as closed, then takes over call 3. The moved-from source counts as
  // answered, so its destructor sends nothing.
  target = std::move(source);
  EXPECT_TRUE(source.isAnswered());
  target.success(true);

  const std::string closed = "error application-closed / Channel call was cancelled / null";
  EXPECT_EQ(outcome(std::move(dropped)), closed);
  EXPECT_EQ(outcome(std::move(overwritten)), closed);
  EXPECT_EQ(outcome(std::move(kept)), "value true");
}

TEST(PendingReply, HeldRepliesAnswerLater) {
  FakeRunner runner;
  runner.hold(FakeRunner::kApplications, "listApplications");
  MethodChannel applications(runner.appMessenger(), FakeRunner::kApplications);
  bool finished = false;
  // Channel and flag are passed as parameters, which are copied into the coroutine frame. Captures
  // would live in the temporary lambda, which is gone before the coroutine resumes.
  auto task = [](MethodChannel* channel, bool* done) -> QCoro::Task<ChannelValue> {
    ChannelValue value = co_await channel->call("listApplications");
    *done = true;
    co_return value;
  }(&applications, &finished);
  ASSERT_TRUE(test::spinUntil([&] { return runner.heldCount() == 1; }));
  // Gives a premature answer the chance to show up before finished is checked.
  drainEvents();
  EXPECT_FALSE(finished);
  runner.takeHeld().success(ChannelList{"a"});
  EXPECT_EQ(outcome(std::move(task)), "value [\"a\"]");
}

TEST(ChannelMessenger, TeardownAnswersWaitingCallsApplicationClosed) {
  auto runner = std::make_unique<FakeRunner>();
  runner->hold(FakeRunner::kRuntime, "launchElevated");
  MethodChannel runtime(runner->appMessenger(), FakeRunner::kRuntime);
  auto held = runtime.call("launchElevated");
  ASSERT_TRUE(test::spinUntil([&] { return runner->heldCount() == 1; }));
  // This one is still queued inside the messenger when it goes away.
  auto neverDelivered = runtime.call("launchElevated");
  // Moved out of the runner first, so that this reply survives the teardown and can be answered
  // after it.
  PendingReply outliving = runner->takeHeld();
  // Ends both calls, the one already handed to a handler and the one still queued. No event ran
  // since the second call was made, which is what keeps it undelivered.
  runner.reset();
  outliving.success(1);  // goes nowhere now
  EXPECT_EQ(outcome(std::move(held)),
            "error application-closed / Channel call was cancelled / null");
  EXPECT_EQ(outcome(std::move(neverDelivered)),
            "error application-closed / Channel call was cancelled / null");
}

TEST(MethodChannel, HandlesCallsFromTheOtherSideUntilDestroyed) {
  FakeRunner runner;
  // Declared outside the inner block because the handler writes to it by reference and it is
  // checked after the channel is gone.
  std::vector<ChannelValue> modes;
  {
    MethodChannel tray(runner.appMessenger(), FakeRunner::kTray);
    tray.setCallHandler([&](MethodCall call, PendingReply reply) {
      if (call.method != "setMode") return reply.notImplemented();
      modes.push_back(call.argument);
      reply.success();
    });
    runner.send(FakeRunner::kTray, "setMode", "global");
    // Sent after the one-way "global" call. Waiting for this reply also ensures that the earlier
    // call has been handled.
    EXPECT_EQ(runTask(runner.callApp(FakeRunner::kTray, "setMode", "tunnel")),
              ChannelReply::success());
    // Here the handler itself refuses the method. After the block the same result comes back
    // because no handler is left.
    EXPECT_EQ(runTask(runner.callApp(FakeRunner::kTray, "refreshData")),
              ChannelReply::notImplemented());
    EXPECT_EQ(runner.messenger().waitingCalls(), 0u);
  }
  EXPECT_EQ(modes, (std::vector<ChannelValue>{"global", "tunnel"}));
  // Destroying the MethodChannel removed its handler, so "rule" is refused and never reaches the
  // modes list.
  EXPECT_EQ(runTask(runner.callApp(FakeRunner::kTray, "setMode", "rule")),
            ChannelReply::notImplemented());
}

TEST(FakeRunner, UsesScriptedAnswersInOrderAndKeepsTheLast) {
  FakeRunner runner;
  runner.answer(FakeRunner::kRuntime, "queryElevatedExit");
  // A second answer for the same method queues behind the first instead of replacing it. The calls
  // below get null, then 1L, then 1L again, since the last answer is not used up.
  runner.answer(FakeRunner::kRuntime, "queryElevatedExit", ChannelValue::int64(1));
  MethodChannel runtime(runner.appMessenger(), FakeRunner::kRuntime);
  EXPECT_EQ(outcome(runtime.call("queryElevatedExit")), "value null");
  EXPECT_EQ(outcome(runtime.call("queryElevatedExit")), "value 1L");
  EXPECT_EQ(outcome(runtime.call("queryElevatedExit")), "value 1L");
  EXPECT_EQ(runner.callsTo("queryElevatedExit").size(), 3u);
}

}  // namespace
}  // namespace halvyn
