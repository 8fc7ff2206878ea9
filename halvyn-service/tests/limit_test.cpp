/*
 * Pins down how a Limit ends: through cancel, through its parent or by its deadline, and when its
 * hooks run. The first test never runs the io_context, so cancelling and late registration have to
 * call hooks directly. The second runs the context to let the timer end the limit.
 */
#include "limit.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <vector>

namespace halvyn::service {
namespace {

TEST(Limit, ChildrenEndWithTheirParentAndHooksRunOnce) {
  asio::io_context context;
  auto executor = context.get_executor();
  auto parent = Limit::withTimeout(executor, std::chrono::hours(1));
  auto child = Limit::withTimeout(executor, std::chrono::hours(2), parent);
  EXPECT_EQ(child->deadline(), parent->deadline());  // the earlier deadline rules

  std::vector<std::string> calls;
  child->onEnd([&] { calls.push_back("child:" + child->error()); });
  auto removed = child->onEnd([&] { calls.push_back("removed"); });
  child->removeHook(removed);
  parent->cancel();
  parent->cancel();
  // Exactly one entry: the removed hook stayed silent and the second cancel ran nothing again.
  EXPECT_EQ(calls, std::vector<std::string>{"child:canceled"});
  child->onEnd([&] { calls.push_back("late"); });  // runs at once
  EXPECT_EQ(calls.back(), "late");

  // A zero timeout has expired on return, and a limit created under it takes over its error.
  auto expired = Limit::withTimeout(executor, std::chrono::milliseconds(0));
  EXPECT_EQ(expired->error(), "deadline exceeded");
  auto orphan = Limit::create(executor, std::nullopt, expired);
  EXPECT_EQ(orphan->error(), "deadline exceeded");
}

TEST(Limit, DeadlineEndsTheLimitOnItsExecutor) {
  asio::io_context context;
  auto limit = Limit::withTimeout(context.get_executor(), std::chrono::milliseconds(20));
  bool ended = false;
  limit->onEnd([&] { ended = true; });
  EXPECT_FALSE(limit->ended());
  context.run();  // returns once the timer has fired
  EXPECT_TRUE(ended);
  EXPECT_EQ(limit->error(), "deadline exceeded");
}

}  // namespace
}  // namespace halvyn::service
