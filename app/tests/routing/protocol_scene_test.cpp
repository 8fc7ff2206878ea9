/*
 * Checks how a scene chosen for a node becomes a proxy group, how a switch between physical
 * proxies is recognised from their names, and how a scene change is carried out. The policy tests
 * compare plain return values. The transaction tests hand recording callbacks to the code and
 * compare the order of applying, storing and committing, including the way back after a failure.
 */
#include "models/protocol_scene.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace halvyn {
namespace {

using test::runTask;
using test::taskError;

TEST(ProtocolScenePolicyTest, PlansPerScene) {
  const ProtocolScenePhysicalProxies proxies{"N · VLESS", "N · Hysteria2"};
  const auto automatic = ProtocolScenePolicy::plan("N", proxies, ProtocolScene::automatic);
  // The automatic scene lists both proxies in a fallback group with VLESS first. The other two
  // scenes pin a select group to a single member.
  EXPECT_EQ(automatic, ProtocolScenePlan("HALVYN · N · 自动", ProtocolSceneGroupType::fallback,
                                         {"N · VLESS", "N · Hysteria2"}));
  EXPECT_EQ(ProtocolScenePolicy::plan("N", proxies, ProtocolScene::dedicated),
            ProtocolScenePlan("HALVYN · N · 专线", ProtocolSceneGroupType::select, {"N · VLESS"}));
  EXPECT_EQ(
      ProtocolScenePolicy::plan("N", proxies, ProtocolScene::game),
      ProtocolScenePlan("HALVYN · N · 游戏", ProtocolSceneGroupType::select, {"N · Hysteria2"}));
  // Equality and hash follow name, type and members in order.
  const ProtocolScenePlan swapped("HALVYN · N · 自动", ProtocolSceneGroupType::fallback,
                                  {"N · Hysteria2", "N · VLESS"});
  EXPECT_FALSE(automatic == swapped);
  // The second plan is built separately, so this shows that equal plans hash alike, as unordered
  // containers require.
  EXPECT_EQ(std::hash<ProtocolScenePlan>{}(automatic),
            std::hash<ProtocolScenePlan>{}(
                ProtocolScenePolicy::plan("N", proxies, ProtocolScene::automatic)));
}

TEST(ProtocolScenePolicyTest, Transitions) {
  using P = PhysicalProxyProtocol;
  EXPECT_EQ(ProtocolScenePolicy::transition("N · VLESS", "N · Hysteria2"),
            (ProtocolSceneTransition{P::vlessReality, P::hysteria2}));
  EXPECT_EQ(ProtocolScenePolicy::transition("N · Hysteria2", "N · VLESS"),
            (ProtocolSceneTransition{P::hysteria2, P::vlessReality}));
  // Staying on the same proxy is not a transition. An empty name or one without a recognisable
  // protocol gives none either.
  EXPECT_FALSE(ProtocolScenePolicy::transition("N · VLESS", "N · VLESS"));
  EXPECT_FALSE(ProtocolScenePolicy::transition("", "N · Hysteria2"));
  EXPECT_FALSE(ProtocolScenePolicy::transition("N · VLESS", "N"));
  // A node whose own name says hysteria2 classifies both proxies alike: no switch is reported.
  EXPECT_FALSE(
      ProtocolScenePolicy::transition("HYSTERIA2 node · VLESS", "HYSTERIA2 node · Hysteria2"));
}

TEST(ProtocolScenePolicyTest, MonitoringBaseline) {
  EXPECT_EQ(ProtocolScenePolicy::automaticMonitoringBaseline(" Tokyo ", ProtocolScene::automatic),
            "Tokyo · VLESS");
  // A blank node name gives an empty baseline, not a bare " · VLESS" suffix. The game scene also
  // has none, even for a valid name.
  EXPECT_EQ(ProtocolScenePolicy::automaticMonitoringBaseline("  ", ProtocolScene::automatic), "");
  EXPECT_EQ(ProtocolScenePolicy::automaticMonitoringBaseline("Tokyo", ProtocolScene::game), "");
}

TEST(NodeProtocolPhysicalProxiesTest, PrimaryPrefersVlessThenHysteriaThenFirst) {
  const ManifestProtocolVariant plain{.id = "t", .type = "trojan", .server = "s", .port = 1};
  const ManifestProtocolVariant hy{.id = "h", .type = "hysteria2", .server = "s", .port = 1};
  const ManifestProtocolVariant vless{.id = "v", .type = "vless", .server = "s", .port = 1};
  NodeProtocolPhysicalProxies entry{{}, {{"N", plain}, {"N · Hysteria2", hy}}};
  // The Hysteria2 entry is chosen although the trojan one stands first in the list.
  EXPECT_EQ(entry.primary()->name, "N · Hysteria2");
  EXPECT_TRUE(entry.hasProtocolScene());
  // Appended last and still preferred, so protocol outranks position. Position decides only when
  // neither protocol is present, as with the single trojan entry below.
  entry.proxies.push_back({"N · VLESS", vless});
  EXPECT_EQ(entry.primary()->name, "N · VLESS");
  entry.proxies = {{"N", plain}};
  EXPECT_EQ(entry.primary()->name, "N");
  EXPECT_FALSE(entry.hasProtocolScene());
  entry.proxies.clear();
  // An empty list gives a null pointer, so a caller must check before using the result.
  EXPECT_EQ(entry.primary(), nullptr);
}

// A scripted scene change: records every step and fails the ones the test names.
struct SceneChange {
  std::vector<std::string> steps;
  bool persistAccepts = true;
  int failApplyCall = -1;  // which apply-to-runtime call throws (0-based)
  int applyCalls = 0;

  // Passes this object's methods as the callbacks of the transaction. They capture `this`, so the
  // object must live until the returned task has finished.
  QCoro::Task<void> run(bool running, ProtocolScene target, ProtocolScene previous) {
    return ProtocolSceneSelectionTransaction::apply(
        [this](ProtocolScene s) { steps.push_back("commit " + std::string(nameOf(s))); }, running,
        target, [this](ProtocolScene s) { return persist(s); }, previous,
        // A node without Hysteria2 serves the game scene as dedicated.
        [](ProtocolScene s) { return s == ProtocolScene::game ? ProtocolScene::dedicated : s; },
        [this](ProtocolScene s) { return applyToRuntime(s); });
  }
  // A refused write is reported as false, not thrown. The step is logged first, so an attempt that
  // was refused still shows up.
  QCoro::Task<bool> persist(ProtocolScene scene) {
    steps.push_back("persist " + std::string(nameOf(scene)));
    co_return persistAccepts;
  }
  QCoro::Task<void> applyToRuntime(ProtocolScene scene) {
    steps.push_back("apply " + std::string(nameOf(scene)));
    // Compares the index of this call and then advances it. With failApplyCall at 1 the first
    // apply succeeds and the second, the rollback, throws; the default -1 matches no call.
    if (applyCalls++ == failApplyCall) throw std::runtime_error("core refused");
    co_return;
  }
};

TEST(ProtocolSceneSelectionTransactionTest, AppliesStoresThenCommits) {
  SceneChange change;
  runTask(change.run(true, ProtocolScene::game, ProtocolScene::automatic));
  // The runtime receives the substituted dedicated scene, while the user's own choice, game, is
  // what gets stored and committed.
  EXPECT_EQ(change.steps,
            (std::vector<std::string>{"apply dedicated", "persist game", "commit game"}));

  SceneChange same;
  runTask(same.run(true, ProtocolScene::game, ProtocolScene::game));
  // Choosing the scene already in effect touches neither the runtime nor the store.
  EXPECT_TRUE(same.steps.empty());
}

TEST(ProtocolSceneSelectionTransactionTest, FailuresRollBackARunningRuntime) {
  // With nothing running, the runtime is left out entirely: a refused write ends the change with
  // no rollback and no commit.
  SceneChange offline;
  offline.persistAccepts = false;
  EXPECT_EQ(taskError(offline.run(false, ProtocolScene::dedicated, ProtocolScene::automatic)),
            "protocol scene preference write was rejected");
  EXPECT_EQ(offline.steps, (std::vector<std::string>{"persist dedicated"}));

  SceneChange online;
  online.persistAccepts = false;
  EXPECT_EQ(taskError(online.run(true, ProtocolScene::dedicated, ProtocolScene::automatic)),
            "protocol scene preference write was rejected");
  // The new scene is already live when the write is refused, so the previous one is applied again
  // and nothing is committed.
  EXPECT_EQ(online.steps,
            (std::vector<std::string>{"apply dedicated", "persist dedicated", "apply automatic"}));

  SceneChange applyFails;
  applyFails.failApplyCall = 0;
  EXPECT_EQ(taskError(applyFails.run(true, ProtocolScene::dedicated, ProtocolScene::automatic)),
            "core refused");
  // Even a failed apply is followed by applying the previous scene, and the write is not
  // attempted.
  EXPECT_EQ(applyFails.steps, (std::vector<std::string>{"apply dedicated", "apply automatic"}));

  SceneChange rollbackFails;
  rollbackFails.persistAccepts = false;
  // Call 0 applies the new scene and call 1 is the rollback. When both the write and the rollback
  // fail, the message carries both causes, the original one first.
  rollbackFails.failApplyCall = 1;
  EXPECT_EQ(taskError(rollbackFails.run(true, ProtocolScene::dedicated, ProtocolScene::automatic)),
            "Protocol scene change failed: protocol scene preference write was rejected; "
            "rollback failed: core refused");
}

}  // namespace
}  // namespace halvyn
