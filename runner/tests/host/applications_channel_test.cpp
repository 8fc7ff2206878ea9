/*
 * Drives the applications channel handler through a harness, with a fake in place of discovery,
 * icons and the file picker. A test starts a call, waits until the handler holds it, finishes the
 * fake's work by hand and compares the answer as text. List calls that overlap share one discovery
 * and picker calls share one dialog. Cancelling answers what is still open, and results that
 * arrive afterwards are ignored.
 */
#include "applications_channel.h"

#include <gtest/gtest.h>

#include <QWidget>

#include "host/host_fakes.h"

namespace halvyn::runner {
namespace {

using test::ChannelHarness;
using test::FakeApplications;
using test::outcome;

// The order of the members matters: the handler is built from the fake and the owner, and the
// channel from the handler, so each needs the ones above it and is destroyed before them.
struct ApplicationsFixture : ::testing::Test {
  QWidget owner;
  FakeApplications applications;
  ApplicationsChannelHandler handler{applications, [this] { return &owner; }};
  ChannelHarness channel{"halvyn/applications", handler};
};

const ChannelMap kEntry{{"displayName", "Browser"},
                        {"executablePath", "C:\\Apps\\browser.exe"},
                        {"processName", "browser.exe"},
                        {"running", true}};

TEST_F(ApplicationsFixture, CallsWaitTogetherForOneDiscovery) {
  auto first = channel.start("listApplications", ChannelMap{{"refresh", true}});
  auto second = channel.start("listApplications");
  // Both calls must be waiting before the run is finished; a call that came later would start a
  // run of its own.
  ASSERT_TRUE(halvyn::test::spinUntil([&] { return handler.waitingCount() == 2; }));
  // One run for two calls, with the refresh flag of the call that started it.
  EXPECT_EQ(applications.runs, (std::vector<bool>{true}));
  applications.finish(ChannelList{kEntry});
  const std::string listed = "value [" + ChannelValue(kEntry).debugText() + "]";
  EXPECT_EQ(outcome(std::move(first)), listed);
  EXPECT_EQ(outcome(std::move(second)), listed);

  // The finished run left nobody waiting, so this call starts a new one. Its failure text becomes
  // the message of the error.
  auto failed = channel.start("listApplications");
  ASSERT_TRUE(halvyn::test::spinUntil([&] { return handler.waitingCount() == 1; }));
  applications.finish(std::nullopt, "Access is denied");
  EXPECT_EQ(outcome(std::move(failed)), "error discovery-failed | Access is denied | null");
}

TEST_F(ApplicationsFixture, RefreshOnlyForTheBoolTrue) {
  // Only the first is a map whose "refresh" is the bool true. The number 1, the text "true", an
  // empty map, a bare true and null must all count as no refresh, not as an error.
  const ChannelValue arguments[] = {ChannelMap{{"refresh", true}},
                                    ChannelMap{{"refresh", 1}},
                                    ChannelMap{{"refresh", "true"}},
                                    ChannelMap{},
                                    ChannelValue(true),
                                    ChannelValue()};
  for (const auto& argument : arguments) {
    auto call = channel.start("listApplications", argument);
    // Each call is finished before the next starts, so none joins an earlier run and the fake
    // records six runs, one for each argument.
    ASSERT_TRUE(halvyn::test::spinUntil([&] { return handler.waitingCount() == 1; }));
    applications.finish(ChannelList{});
    EXPECT_EQ(outcome(std::move(call)), "value []");
  }
  EXPECT_EQ(applications.runs, (std::vector<bool>{true, false, false, false, false, false}));
}

TEST_F(ApplicationsFixture, CancelAnswersWaitingCallsAndDropsTheRun) {
  auto waiting = channel.start("listApplications");
  ASSERT_TRUE(halvyn::test::spinUntil([&] { return handler.waitingCount() == 1; }));
  // A copy, so that the callback can still be called whatever the cancel does with the fake's own.
  auto lateDone = applications.pending;  // a worker that finishes after the window went away
  handler.cancel();
  EXPECT_EQ(applications.cancels, 1);
  lateDone(ChannelList{kEntry}, {});
  EXPECT_EQ(outcome(std::move(waiting)),
            "error application-closed | Application discovery was cancelled | null");
}

TEST_F(ApplicationsFixture, IconsAndThePicker) {
  // An argument that is not text gets null without a lookup: the paths recorded below hold no
  // entry for it.
  EXPECT_EQ(channel.call("getApplicationIcon", 5), "value null");
  EXPECT_EQ(channel.call("getApplicationIcon", "C:\\Apps\\none.exe"), "value null");
  // This byte is not valid UTF-8. The lookup still takes place, with an empty path, which is the
  // second entry below.
  EXPECT_EQ(channel.call("getApplicationIcon", std::string("\xff")), "value null");
  applications.iconPixels = ChannelBytes(4096, 0x7F);
  EXPECT_EQ(channel.call("getApplicationIcon", "C:\\Apps\\browser.exe"), "value bytes[4096]");
  EXPECT_EQ(applications.iconPaths,
            (std::vector<QString>{"C:\\Apps\\none.exe", "", "C:\\Apps\\browser.exe"}));

  // With nothing picked the answer is null, as for a dialog closed without a choice.
  EXPECT_EQ(channel.call("pickExecutable"), "value null");
  applications.picked = kEntry;
  EXPECT_EQ(channel.call("pickExecutable", "ignored"), "value " + ChannelValue(kEntry).debugText());
  EXPECT_EQ(applications.pickOwners, (std::vector<QWidget*>{&owner, &owner}));
  // One letter short of a real method name: names must match in full.
  EXPECT_EQ(channel.call("listApplication"), "not implemented");
}

TEST_F(ApplicationsFixture, CallsWhileTheDialogIsOpenShareItsChoice) {
  // Keeps the fake's dialog open until finishPick, so that a second call can arrive meanwhile.
  applications.holdPicks = true;
  auto first = channel.start("pickExecutable");
  ASSERT_TRUE(halvyn::test::spinUntil([&] { return bool(applications.pendingPick); }));
  auto second = channel.start("pickExecutable");
  // The list is served while the dialog is open.
  auto listed = channel.start("listApplications");
  ASSERT_TRUE(halvyn::test::spinUntil([&] { return handler.waitingCount() == 1; }));
  applications.finish(ChannelList{});
  EXPECT_EQ(outcome(std::move(listed)), "value []");
  // One owner for two calls: the second opened no dialog and waits for the choice of the first.
  EXPECT_EQ(applications.pickOwners.size(), 1u);
  applications.finishPick(kEntry);
  const std::string picked = "value " + ChannelValue(kEntry).debugText();
  EXPECT_EQ(outcome(std::move(first)), picked);
  EXPECT_EQ(outcome(std::move(second)), picked);
}

TEST_F(ApplicationsFixture, CancelAnswersAnOpenPickerWithNull) {
  applications.holdPicks = true;
  auto open = channel.start("pickExecutable");
  ASSERT_TRUE(halvyn::test::spinUntil([&] { return bool(applications.pendingPick); }));
  auto lateDone = applications.pendingPick;
  // Unlike a cancelled list call, which gets an error, an open pick is answered with null.
  handler.cancel();
  lateDone(kEntry);  // a dialog that reports after the window went away is not heard
  EXPECT_EQ(outcome(std::move(open)), "value null");
}

}  // namespace
}  // namespace halvyn::runner
