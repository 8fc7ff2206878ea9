// Connecting by itself after start-up, and resuming the connection saved before an update.
#include "steps_fixture.h"

namespace halvyn::test {
namespace {

// Tests prepare the state with ready(), call _maybeScheduleAutoConnect() themselves and move the
// clock; the attempt comes more than 2 s and at most 3 s later.
class AutoConnectTest : public StepsTest {
 protected:
  // The shell as the areas leave it once the settings, session and node list are known.
  void ready(bool autoConnect) {
    startQuiet();
    signIn();
    auto& s = edit();
    s._settingsRestored = true;
    s._settings.autoConnect = autoConnect;
  }
  // The record asks for global mode, the dedicated scene and the tunnel, so a resume that ignored
  // it would show. With `legacy` set, nodeId may hold a node's name.
  UpdateConnectionResume resume(std::string accountId, std::string nodeId, bool legacy = false) {
    UpdateConnectionResume record;
    record.accountId = std::move(accountId);
    record.nodeId = std::move(nodeId);
    record.mode = ProxyMode::global;
    record.scene = ProtocolScene::dedicated;
    record.tunEnabled = true;
    record.legacySelection = legacy;
    return record;
  }
};

TEST_F(AutoConnectTest, ArmingNeedsEveryCondition) {
  // `change` runs after ready() and breaks a single condition, so a case that stays unconnected
  // points to that condition.
  struct Case {
    std::string name;
    bool autoConnect;
    std::function<void(DesktopShellState&)> change;
    bool connects;
  };
  const Case cases[] = {
      {"auto-connect on", true, [](DesktopShellState&) {}, true},
      {"auto-connect off", false, [](DesktopShellState&) {}, false},
      {"settings not restored", true, [](DesktopShellState& s) { s._settingsRestored = false; },
       false},
      {"recovery armed", true, [](DesktopShellState& s) { s._recoveryWanted = true; }, false},
      {"node still to be chosen", true,
       [](DesktopShellState& s) { s._awaitingInitialNodeChoice = true; }, false},
      {"restored access unverified", true,
       [](DesktopShellState& s) { s._restoredAccessUnverified = true; }, false},
      {"guest", true, [](DesktopShellState& s) { s._authState = {}; }, false},
      {"no nodes", true, [](DesktopShellState& s) { s._nodes.clear(); }, false},
      {"required update", true,
       [](DesktopShellState& s) {
         ReleaseUpdateInfo release;
         release.hasUpdate = true;
         // A release blocks connecting here through its "required" level together with hasUpdate.
         release.updateLevel = "required";
         s._releaseUpdate = release;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ready(c.autoConnect);
    c.change(edit());
    shell->_maybeScheduleAutoConnect();
    advance(Millis(3'000));
    // The start count is checked beside the state, so an attempt that started and then failed
    // would be noticed too.
    EXPECT_EQ(runtime->starts.size(), c.connects ? 1u : 0u);
    EXPECT_EQ(state()._connected, c.connects);
    // Ends this round's shell so that ready() can start another; the new runtime makes the start
    // count begin at zero again. The framework calls TearDown() once more after the last round, so
    // it has to bear a repeated call.
    TearDown();
    runtime = std::make_shared<FakeRuntime>();
  }
}

TEST_F(AutoConnectTest, TheTimerTestsAgainWhenItFires) {
  ready(true);
  shell->_maybeScheduleAutoConnect();
  advance(Millis(2'000));
  edit()._nodes.clear();  // the node list went away meanwhile
  advance(Millis(1'000));
  EXPECT_TRUE(runtime->starts.empty());
  // The timer is cleared even when its second test refuses to connect.
  EXPECT_FALSE(state()._autoConnectTimer);
}

TEST_F(AutoConnectTest, ASavedConnectionIsResumedWithItsNodeModeAndScene) {
  // Auto-connect is off, yet the saved connection is resumed: the record alone is enough.
  ready(false);
  edit()._pendingUpdateResume = resume("42", "jp-1");
  shell->_maybeScheduleAutoConnect();
  advance(Millis(3'000));
  ASSERT_TRUE(state()._connected);
  ASSERT_EQ(runtime->starts.size(), 1u);
  EXPECT_EQ(runtime->starts[0].mode, ProxyMode::global);
  EXPECT_TRUE(runtime->starts[0].tunEnabled);
  EXPECT_EQ(state()._protocolScene, ProtocolScene::dedicated);
  EXPECT_FALSE(state()._pendingUpdateResume);
  EXPECT_FALSE(prefs->get(UpdateConnectionResume::kRecordKey));
}

TEST_F(AutoConnectTest, ASavedConnectionThatCannotBeResumedIsDropped) {
  struct Case {
    std::string name;
    UpdateConnectionResume record;
  };
  // The signed-in account is "42" and its node jp-1 is named "Tokyo 01". Without the legacy flag
  // that name is looked up as an id and not found.
  const Case cases[] = {
      {"another account", resume("7", "jp-1")},
      {"node gone", resume("42", "us-1")},
      {"name without the legacy flag", resume("42", "Tokyo 01")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ready(false);
    // Written to the store as well as to the state, because dropping the record has to clear both.
    runTask(prefs->set(UpdateConnectionResume::kRecordKey, Json(c.record.toJsonText())));
    edit()._pendingUpdateResume = c.record;
    shell->_maybeScheduleAutoConnect();
    advance(Millis(3'000));
    EXPECT_TRUE(runtime->starts.empty());
    EXPECT_FALSE(state()._pendingUpdateResume);
    EXPECT_FALSE(prefs->get(UpdateConnectionResume::kRecordKey));
    EXPECT_TRUE(hasLog("Warning The original update connection is no longer available"));
    TearDown();
  }
}

TEST_F(AutoConnectTest, ALegacyRecordFindsItsNodeByName) {
  ready(false);
  edit()._pendingUpdateResume = resume("42", "Tokyo 01", true);
  shell->_maybeScheduleAutoConnect();
  advance(Millis(3'000));
  EXPECT_TRUE(state()._connected);
  EXPECT_EQ(state()._selectedNodeId, "jp-1");
}

TEST_F(AutoConnectTest, AFailedResumeStaysPendingAndTheReconnectionRetriesIt) {
  ready(false);
  edit()._pendingUpdateResume = resume("42", "jp-1");
  // The failure comes from the verify step, not from the record, so the record remains usable and
  // is kept for another try.
  runtime->failures["verify"] = "unreachable";
  shell->_maybeScheduleAutoConnect();
  advance(Millis(3'000));
  EXPECT_FALSE(state()._connected);
  EXPECT_TRUE(state()._pendingUpdateResume);
  // This flag hands the retry to the reconnection, which needs no new call from the test.
  EXPECT_TRUE(state()._recoveryWanted);

  runtime->failures.clear();
  advance(Millis(3'000));  // the first reconnection delay
  EXPECT_TRUE(state()._connected);
  EXPECT_FALSE(state()._pendingUpdateResume);
}

}  // namespace
}  // namespace halvyn::test
