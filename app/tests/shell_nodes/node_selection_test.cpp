/*
 * These tests cover how a node is chosen, first as plain rules and then through the running shell.
 * The rule tests call functions on hand-made lists and manifests: resolving a stored choice,
 * turning manifest nodes into list entries, matching an entry to its manifest node and finding the
 * scene a node can serve. The shell tests share a fixture with a signed-in user and three listed
 * nodes, and select one of them while connected or not. They check that a refused or failed switch
 * leaves the earlier node selected, and that the recorded runtime calls come in the right order.
 */
#include "components/texts/subscription_texts.h"
#include "node_shell_fixture.h"
#include "shell/node_list_rules.h"

namespace halvyn::test {
namespace {

TEST(NodeSelectionRules, AStoredChoiceResolvesByIdNameOrPositionElseTheFastestElseTheFirst) {
  // The latencies are picked for the fallback: a has 0, which is not a measurement, c and d tie at
  // 40 so the earlier one wins, and the unavailable node has the lowest positive value but must be
  // passed over. Hence every unresolved choice ends at c.
  const std::vector<NodeInfo> nodes = {listed("a", 0), listed("b", 80), listed("c", 40),
                                       listed("d", 40), listed("off", 5, false)};
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> storedResolves;
    std::optional<std::string> selected;
  };
  // Surrounding spaces are trimmed before matching. For a position, 302 gives index 1, which is b;
  // 300 would be index -1 and 306 index 5, both outside the five entries; 305 is index 4, the
  // unavailable node. A blank text counts as no choice.
  const Case cases[] = {
      {"b", "b", "b"},
      {" name-a ", "a", "a"},
      // A number that is no id or name is a place in the list counted from 301.
      {"302", "b", "b"},
      {"300", std::nullopt, "c"},
      {"306", std::nullopt, "c"},
      {"305", std::nullopt, "c"},  // the place of an unavailable node
      {"off", std::nullopt, "c"},
      {"B", std::nullopt, "c"},  // ids compare with letter case
      {"  ", std::nullopt, "c"},
      {std::nullopt, std::nullopt, "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<none>"));
    EXPECT_EQ(_resolveStoredNodeId(nodes, c.stored), c.storedResolves);
    EXPECT_EQ(_resolveSelectedNodeId(nodes, c.stored), c.selected);
  }
  // Neither -1 nor -2 is a measurement, so there is no fastest node and the first available one,
  // y, is taken; x comes earlier but is unavailable.
  const std::vector<NodeInfo> untested = {listed("x", 0, false), listed("y", -1), listed("z", -2)};
  EXPECT_EQ(_resolveSelectedNodeId(untested, std::nullopt), "y");
  EXPECT_FALSE(fastestMeasuredAvailableNode(untested));
  // With no available node the result is empty, even though the stored id matches exactly.
  EXPECT_FALSE(_resolveSelectedNodeId({listed("x", 10, false)}, "x"));
}

TEST(NodeSelectionRules, ManifestNodesBecomeListEntriesWithTheirAvailability) {
  ClientManifest manifest;
  // Builds a complete, available node and then applies one change, so each entry's result can be
  // put down to that single field.
  auto make = [](std::string id, std::function<void(ManifestNode&)> change) {
    ManifestNode n;
    n.id = std::move(id);
    n.name = "N " + n.id;
    n.server = "s.example.net";
    n.port = 443;
    n.type = "vless";
    change(n);
    return n;
  };
  manifest.nodes = {
      make("plain", [](ManifestNode&) {}),
      make("logical", [](ManifestNode& n) { n.logicalId = "L-7"; }),
      make("locked", [](ManifestNode& n) { n.locked = true; }),
      make("maintenance", [](ManifestNode& n) { n.status = "maintenance"; }),
      make("online", [](ManifestNode& n) { n.status = "online"; }),
      make("future", [](ManifestNode& n) { n.expiresAt = "2026-06-01T00:00:00Z"; }),
      make("past", [](ManifestNode& n) { n.expiresAt = "2025-06-01T00:00:00Z"; }),
      make("unreadable", [](ManifestNode& n) { n.expiresAt = "next week"; }),
  };
  // This is 2026-01-01T00:00:00Z, which lies between the "past" expiry of June 2025 and the
  // "future" one of June 2026.
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'767'225'600'000, Qt::UTC);
  const auto nodes = _nodeInfosFromManifest(manifest, now);
  std::vector<std::string> seen;
  for (const auto& n : nodes) seen.push_back(n.id + (n.available ? "" : "(off)"));
  // A logical id takes the place of the node's id, so "logical" is listed as "L-7". An empty
  // status and "online" both leave a node available. An expiry that cannot be read makes the node
  // unavailable, just as a past one does, but neither is removed from the list.
  EXPECT_EQ(seen, (std::vector<std::string>{"plain", "L-7", "locked(off)", "maintenance(off)",
                                            "online", "future", "past(off)", "unreadable(off)"}));
  EXPECT_EQ(nodes[0].level, "vless");
  EXPECT_EQ(nodes[0].protocol, "vless");
  EXPECT_EQ(nodes[0].loadPercent, -1);

  // The state of the subscription overrides the nodes' own: the same manifest that just gave four
  // available nodes now gives none.
  manifest.subscription.kind = SubscriptionAccessKind::quotaExceeded;
  for (const auto& n : _nodeInfosFromManifest(manifest, now)) EXPECT_FALSE(n.available) << n.id;
}

// The manifest is walked node by node, and each node is tested by id and name before the next.
// Looking through all ids first would give t1 for the first lookup. Both comparisons ignore letter
// case, and the name also ignores outer spaces, so " TOKYO " matches "tokyo". A stored choice, by
// contrast, compares ids with letter case.
TEST(NodeSelectionRules, AnEarlierNameMatchWinsOverALaterIdMatch) {
  ClientManifest manifest;
  ManifestNode byName;
  byName.id = "first";
  byName.name = " TOKYO ";
  ManifestNode byId;
  byId.id = "t1";
  byId.name = "Other";
  manifest.nodes = {byName, byId};
  NodeInfo entry;
  entry.id = "T1";
  entry.name = "tokyo";
  EXPECT_EQ(_manifestNodeForNode(entry, manifest)->id, "first");
  entry.name = "nowhere";
  EXPECT_EQ(_manifestNodeForNode(entry, manifest)->id, "t1");
  entry.id = "none";
  EXPECT_FALSE(_manifestNodeForNode(entry, manifest));
}

TEST(NodeSelectionRules, TheSceneANodeCanServe) {
  const auto variant = [](const char* protocol) {
    ManifestProtocolVariant v;
    v.type = protocol;
    v.sceneEligible = true;
    return v;
  };
  const auto make = [&](std::string type, std::vector<const char*> protocols) {
    ManifestNode n;
    n.type = std::move(type);
    for (const char* p : protocols) n.protocols.push_back(variant(p));
    return n;
  };
  using S = ProtocolScene;
  using Scenes = std::vector<std::optional<S>>;  // automatic, dedicated, game
  const std::optional<S> none;
  struct Case {
    const char* name;
    ManifestNode node;
    Scenes scenes;
  };
  // A vless variant serves the dedicated scene and a hysteria2 variant the game scene. Automatic
  // stays automatic when both are there, narrows to the one that is, and also stays when neither
  // is; a fixed scene without its protocol gives none. The type counts only when there are no
  // variants: "reality only" has type hysteria2, yet its vless variant decides. The type is
  // trimmed and compared without letter case.
  const Case cases[] = {
      {"both", make("vless", {"hysteria2", "vless"}), {S::automatic, S::dedicated, S::game}},
      {"reality only", make("hysteria2", {"vless"}), {S::dedicated, S::dedicated, none}},
      {"hysteria2 only", make("vless", {"hysteria2"}), {S::game, none, S::game}},
      {"type vless", make(" VLESS ", {}), {S::dedicated, S::dedicated, none}},
      {"type hysteria2", make("hysteria2", {}), {S::game, none, S::game}},
      {"neither", make("trojan", {}), {S::automatic, none, none}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((Scenes{effectiveProtocolSceneForNode(c.node, S::automatic),
                      effectiveProtocolSceneForNode(c.node, S::dedicated),
                      effectiveProtocolSceneForNode(c.node, S::game)}),
              c.scenes);
  }
}

// Gives each test a signed-in shell with "a" selected, a second available node "b" to switch to
// and an unavailable one at index 2. The list is written straight into the state, so the tests do
// not depend on a load. The shell must be started before the state can be changed.
class NodeSelectTest : public NodeShellTest {
 protected:
  void SetUp() override {
    startNodes();
    signIn(user());
    writable()._nodes = {listed("a", 50), listed("b", 30), listed("off", 0, false)};
    writable()._selectedNodeId = "a";
  }
  // Runs one selection to its end. The node is a copy of the listed entry, with its availability,
  // tags and import mark, since the refusals depend on them; an unknown id would give a bare node
  // holding only the id. The page object stands for the caller and outlives the task, because the
  // task is finished before this returns.
  void select(const std::string& id) {
    QObject page;
    NodeInfo node;
    node.id = id;
    for (const auto& n : state()._nodes) {
      if (n.id == id) node = n;
    }
    runTask(shell->_selectNode(CallerContext(&page), node));
  }
  // The names follow the "name-" pattern of the listed nodes, because the proxy runtime is
  // addressed by node name, as the recorded calls show.
  static ClientManifest manifestOf(std::vector<std::string> ids) {
    ClientManifest m;
    for (const auto& id : ids) m.nodes.push_back(manifestNode(id, "name-" + id, id + ".net"));
    return m;
  }
};

TEST_F(NodeSelectTest, WhileDisconnectedTheChoiceIsStoredAtOnceWithoutAManifest) {
  select("b");
  EXPECT_EQ(state()._selectedNodeId, "b");
  EXPECT_EQ(prefs->getString("halvyn.selected_node"), "b");
  ASSERT_FALSE(state()._recentNodeUsages.empty());
  EXPECT_EQ(state()._recentNodeUsages[0].nodeId, "b");
  EXPECT_EQ(logLines().front(), "Connection Selected node: name-b");
  // No manifest or node list is fetched for the choice (the start's account loads may run).
  for (const auto& request : backend.requests()) {
    EXPECT_EQ(request.path.find("/client/"), std::string::npos) << request.path;
  }
  // While disconnected there is no proxy to move, so the choice may not touch the runtime at all;
  // it is only remembered for later.
  EXPECT_TRUE(nodeRuntime->calls.empty());
}

TEST_F(NodeSelectTest, RefusalsLeaveTheChoiceAlone) {
  select("off");
  EXPECT_EQ(ui.toasts.back().message, "Node is unavailable");
  // Index 2 is the node "off". It is still unavailable, but the tag must win over the general
  // refusal: the text changes and the shell moves to the account page.
  writable()._nodes.edit()[2].tags = {"guest-locked"};
  select("off");
  EXPECT_EQ(ui.toasts.back().message, "Sign in to unlock all nodes");
  EXPECT_EQ(state()._page, MonoPageId::account);
  NodeInfo own = listed("own");
  own.isImported = true;
  writable()._nodes.push_back(own);
  select("own");
  EXPECT_EQ(ui.toasts.back().message, "Your current plan does not allow using imported nodes");
  // Checked once after all three refusals, as any one of them storing its node would show here.
  EXPECT_EQ(state()._selectedNodeId, "a");
  EXPECT_FALSE(prefs->get("halvyn.selected_node").has_value());
}

TEST_F(NodeSelectTest, AFixedSceneTheNodeCannotServeIsRefusedWithItsText) {
  // The game scene needs hysteria2, which the manifest node for "b" does not offer. The manifest
  // is set by hand so that the node's protocols are known even while disconnected.
  writable()._protocolScene = ProtocolScene::game;
  writable()._manifest = std::make_shared<const ClientManifest>(manifestOf({"a", "b"}));
  select("b");
  EXPECT_EQ(ui.toasts.back().message,
            t("en", "This node does not support the current fixed-scene protocol"));
  EXPECT_EQ(ui.toasts.back().tone, "error");
  EXPECT_EQ(state()._selectedNodeId, "a");
}

TEST_F(NodeSelectTest, WhileConnectedWithTheRunningManifestOnlyTheProxyGroupMoves) {
  // Both fields share one manifest, so the running configuration already contains "b". No "reload"
  // may appear among the calls, only the move of the group and the check of the new node.
  const auto manifest = std::make_shared<const ClientManifest>(manifestOf({"a", "b"}));
  writable()._connected = true;
  writable()._manifest = manifest;
  writable()._runtimeManifest = manifest;
  select("b");
  EXPECT_EQ(nodeRuntime->calls, (std::vector<std::string>{"select name-b", "verify name-b"}));
  EXPECT_EQ(state()._selectedNodeId, "b");
}

TEST_F(NodeSelectTest, AFailedCheckPutsThePreviousNodeBackWithTheEarlierConfiguration) {
  writable()._connected = true;
  // The running manifest knows only "a" while the newer one has both nodes, so switching to "b"
  // needs a reload first. The node counts in the calls tell the two configurations apart.
  writable()._runtimeManifest = std::make_shared<const ClientManifest>(manifestOf({"a"}));
  writable()._manifest = std::make_shared<const ClientManifest>(manifestOf({"a", "b"}));
  nodeRuntime->failVerifyOf = "name-b";
  select("b");
  // The first three calls are the attempt, which fails at the check. The last two undo it: the
  // reload carries one node, proving that the earlier configuration returns and not the newer one
  // with "a" selected. The restored node is not checked again.
  EXPECT_EQ(nodeRuntime->calls,
            (std::vector<std::string>{"reload name-b (2 nodes)", "select name-b", "verify name-b",
                                      "reload name-a (1 nodes)", "select name-a"}));
  EXPECT_EQ(state()._selectedNodeId, "a");
  EXPECT_FALSE(prefs->get("halvyn.selected_node").has_value());
  EXPECT_EQ(ui.toasts.back().message, "Node switch failed: Proxy probe failed");
  EXPECT_EQ(logLines().front(), "Error Node switch failed: Proxy probe failed");
}

TEST_F(NodeSelectTest, ANodeMissingFromTheManifestFailsTheSwitch) {
  writable()._connected = true;
  // "b" is in the shell's list but not in the manifest, so the switch fails before any runtime
  // call is made.
  writable()._manifest = std::make_shared<const ClientManifest>(manifestOf({"a"}));
  writable()._runtimeManifest = writable()._manifest;
  select("b");
  settle();
  EXPECT_EQ(ui.toasts.back().message, "Node failed, unable to connect");
  // The lines are searched instead of reading the front one, because the refresh that follows the
  // failure adds lines of its own.
  const auto lines = logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Error Node switch failed: Node failed, unable to connect"),
            lines.end());
  // A node that is gone from the manifest makes the list worth loading again.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Info Node failed; refreshing subscription and node list"),
            lines.end());
  EXPECT_TRUE(nodeRuntime->calls.empty());
}

TEST_F(NodeSelectTest, BlockedAccessRefusesTheChoiceAndToldOnlyWhatAPurchaseLifts) {
  struct Case {
    SubscriptionAccessKind kind;
    bool unverified;
    bool toast;
  };
  // Expired and used-up subscriptions are refused with a toast. An inactive one is refused
  // silently, and so is an available one whose restored access has not been verified: that flag
  // alone is enough to block the choice.
  const Case cases[] = {{SubscriptionAccessKind::expired, false, true},
                        {SubscriptionAccessKind::quotaExceeded, false, true},
                        {SubscriptionAccessKind::inactive, false, false},
                        {SubscriptionAccessKind::available, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(nameOf(c.kind));
    // Without this, toasts from the earlier cases would be counted and the exact size check below
    // would fail.
    ui.toasts.clear();
    writable()._authState.user->subscription.kind = c.kind;
    writable()._restoredAccessUnverified = c.unverified;
    select("b");
    EXPECT_EQ(state()._selectedNodeId, "a");
    ASSERT_EQ(ui.toasts.size(), c.toast ? 1u : 0u);
    if (!c.toast) continue;
    // The expected text is built from the shell's own current access state, so the toast is
    // compared with what the text function gives for that state and not with a fixed sentence.
    const SubscriptionAccessState access = shell->_subscriptionAccess();
    EXPECT_EQ(ui.toasts[0].message, subscriptionAccessMessage("en", access));
    EXPECT_EQ(ui.toasts[0].key, "subscription-access-" + std::string(nameOf(c.kind)) + "::");
    EXPECT_EQ(ui.toasts[0].tone, "warning");
  }
}

}  // namespace
}  // namespace halvyn::test
