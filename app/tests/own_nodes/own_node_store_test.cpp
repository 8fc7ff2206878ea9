/*
 * Tests how imported nodes are written to JSON, kept per user in a secret store, changed one
 * operation at a time and merged into a manifest. States built from share links go through
 * SecureOwnNodeStore, which keys and reads them, and through SerializedOwnNodeStore, which queues
 * changes over it and undoes those that fail. An in-memory secret store stands below both, so a
 * test can hold or fail writes and inspect the raw text. The last test needs no store: it checks
 * who may use own nodes and what the merge keeps.
 */
#include "services/own_nodes/own_node_store.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "services/own_nodes/own_node_content.h"
#include "services/own_nodes/own_node_merge.h"
#include "support/fake_stores.h"
#include "support/test_support.h"

namespace halvyn {
namespace {

using test::MemorySecretStore;
using test::runTask;
using test::taskError;

// Runs the links through the real parser, so ids and names are those of an import. updatedAt keeps
// its default unless a test sets it.
OwnNodeImportState stateWith(const std::string& links, std::string source = "https://s.test/a") {
  OwnNodeImportState state;
  state.sourceType = OwnNodeImportSourceType::subscription;
  state.source = std::move(source);
  state.name = "Sub";
  state.nodes = _parseContent(links, "");
  return state;
}

const std::string kOneLink = "trojan://pw@192.0.2.1:443#One";
const std::string kTwoLinks = "trojan://pw@192.0.2.1:443#One\nhy2://pw@192.0.2.2:443#Two";

TEST(OwnNodeStateTest, StoredFormAndItsReader) {
  // The zone has to be fixed before toJson: updated_at is written as local time without an offset,
  // so 00:00:00.123 UTC becomes 08:00:00.123 here and would differ on a machine in another zone.
  test::ScopedTimeZone zone("Asia/Shanghai");
  OwnNodeImportState state = stateWith(kOneLink);
  state.updatedAt = QDateTime::fromMSecsSinceEpoch(1'767'225'600'123);  // 2026-01-01T00:00:00.123Z
  const Json json = state.toJson();
  // The expected prefix stops inside the first node id: it pins the key order and the "own:"
  // start, and leaves the rest of the id open.
  const std::string head =
      R"({"source_type":"subscription","source":"https://s.test/a","name":"Sub",)"
      R"("updated_at":"2026-01-01T08:00:00.123","nodes":[{"id":"own:)";
  EXPECT_EQ(json.dump().substr(0, head.size()), head);
  const auto read = OwnNodeImportState::fromJson(json);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, state);

  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    bool readable;
  };
  // Each change is applied to a fresh copy of the valid JSON, so one case tests one defect. An
  // empty date is tolerated, while a node list from which nothing can be read rejects the whole
  // state.
  const std::vector<Case> cases = {
      {"no date", [](Json& j) { j["updated_at"] = ""; }, true},
      {"unknown type", [](Json& j) { j["source_type"] = "file"; }, false},
      {"blank source", [](Json& j) { j["source"] = "  "; }, false},
      {"no nodes", [](Json& j) { j["nodes"] = Json::array(); }, false},
      {"unreadable nodes", [](Json& j) { j["nodes"] = Json::parse(R"([{"name": "x"}, 3])"); },
       false},
      {"nodes not a list", [](Json& j) { j["nodes"] = "x"; }, false},
  };
  for (const auto& c : cases) {
    Json changed = json;
    c.change(changed);
    EXPECT_EQ(OwnNodeImportState::fromJson(changed).has_value(), c.readable) << c.what;
  }
  EXPECT_FALSE(OwnNodeImportState::fromJson(Json::array()));
}

// Both conditions must hold: the subscription type and an http or https address, with the scheme's
// case ignored. A configuration stays unrefreshable even with an https source.
TEST(OwnNodeStateTest, OnlyHttpSubscriptionsCanBeRefreshed) {
  struct Case {
    OwnNodeImportSourceType type;
    std::string source;
    bool canRefresh;
  };
  const std::vector<Case> cases = {
      {OwnNodeImportSourceType::subscription, "https://s.test/sub?token=1", true},
      {OwnNodeImportSourceType::subscription, "HTTP://s.test/", true},
      {OwnNodeImportSourceType::subscription, "ftp://s.test/sub", false},
      {OwnNodeImportSourceType::subscription, "not a url", false},
      {OwnNodeImportSourceType::configuration, "https://s.test/sub", false},
  };
  for (const auto& c : cases) {
    OwnNodeImportState state;
    state.sourceType = c.type;
    state.source = c.source;
    EXPECT_EQ(state.canRefresh(), c.canRefresh) << c.source;
  }
}

TEST(SecureOwnNodeStoreTest, KeepsEachUsersImportUnderTheirHashedIdAndReadsDamageAsNone) {
  MemorySecretStore secrets;
  SecureOwnNodeStore store(&secrets);
  const std::string key = "halvyn.own_nodes." + crypto::sha256Hex("user-7");
  // The owner is trimmed before hashing, so " user-7", "user-7 " and "user-7" share one entry.
  EXPECT_EQ(SecureOwnNodeStore::_key(" user-7 "), key);

  const auto state = stateWith(kTwoLinks);
  runTask(store.save(" user-7", state));
  EXPECT_EQ(secrets.log, (std::vector<std::string>{"set " + key}));
  EXPECT_EQ(runTask(store.load("user-7 ")), state);
  EXPECT_EQ(runTask(store.load("user-8")), std::nullopt);

  // From empty text to valid JSON of the wrong shape, damage reads as no import instead of
  // throwing, so the caller can't tell it from a user who never imported.
  for (const std::string damaged : {"", "  ", "{not json", "[]", R"({"source_type":"x"})"}) {
    secrets.seed(key, damaged);
    EXPECT_EQ(runTask(store.load("user-7")), std::nullopt) << damaged;
  }
  runTask(store.clear("user-7"));
  EXPECT_FALSE(secrets.peek(key));

  // A blank owner reads nothing at all; a failing secret store reaches the caller otherwise.
  secrets.failOpen("locked");
  EXPECT_EQ(runTask(store.load("  ")), std::nullopt);
  EXPECT_EQ(taskError(store.load("user-7")), "locked");
}

// Member order matters: store points to inner and inner to secrets, so they are built in this
// order and destroyed in reverse.
class SerializedOwnNodeStoreTest : public ::testing::Test {
 protected:
  MemorySecretStore secrets;
  SecureOwnNodeStore inner{&secrets};
  SerializedOwnNodeStore store{&inner};
  const std::string key = SecureOwnNodeStore::_key("u");
  const OwnNodeImportState one = stateWith(kOneLink);
  const OwnNodeImportState two = stateWith(kTwoLinks);
};

TEST_F(SerializedOwnNodeStoreTest, OperationsOfOneOwnerRunInCallOrderAndSurviveAFailure) {
  secrets.holdWrites();
  std::vector<std::string> done;
  // State and tag are taken by value because the coroutine is still suspended after the call
  // returns and its temporaries are gone. Failures are caught inside and recorded as text, which
  // puts successes and errors in one ordered list.
  auto save = [](SerializedOwnNodeStore* s, OwnNodeImportState state, std::string tag,
                 std::vector<std::string>* out) -> QCoro::Task<void> {
    try {
      co_await s->save("u", std::move(state));
      out->push_back(tag);
    } catch (const std::exception& e) {
      out->push_back(tag + " failed: " + e.what());
    }
  };
  // QCoro tasks start running when called, so the three saves queue up in this order before the
  // event loop turns.
  auto first = save(&store, one, "first", &done);
  auto second = save(&store, two, "second", &done);
  auto other = save(&store, one, "other", &done);  // same owner, written last
  ASSERT_TRUE(test::spinUntil([&] { return secrets.heldWrites() == 1; }));
  // Gives the later saves a chance to reach the secret store; without it the count of 1 could just
  // mean they had not run yet.
  test::drainEvents();
  EXPECT_EQ(secrets.heldWrites(), 1);  // the later saves wait for the first
  // The failure is limited to one write and set before the release, so it hits the held first save
  // and leaves the other two to succeed.
  secrets.failWrites("disk full", 1);
  secrets.releaseWrites();
  ASSERT_TRUE(test::spinUntil([&] { return done.size() == 3; }));
  EXPECT_EQ(done, (std::vector<std::string>{"first failed: disk full", "second", "other"}));
  // The last save in call order wins: "other" stored one after "second" stored two.
  EXPECT_EQ(runTask(store.load("u")), one);
  EXPECT_FALSE(store.busy("u"));
}

TEST_F(SerializedOwnNodeStoreTest, AChangeOvertakenByItsCheckPutsThePreviousStateBack) {
  runTask(store.save("u", one));
  const std::string stored = *secrets.peek(key);

  // The check fails after the write: the write is undone.
  int calls = 0;
  // The first two checks pass and the third throws. The counter must go back to 0 before each use:
  // left at 3, the next call would make it 4 and the check would never fail.
  auto failThird = [&calls] {
    if (++calls == 3) throw std::runtime_error("signed out");
  };
  EXPECT_EQ(taskError(store.save("u", two, failThird)), "signed out");
  EXPECT_EQ(secrets.peek(key), stored);
  calls = 0;
  EXPECT_EQ(taskError(store.clear("u", failThird)), "signed out");
  EXPECT_EQ(secrets.peek(key), stored);

  // The write itself fails: the previous state is written again.
  secrets.failWrites("disk full", 1);
  EXPECT_EQ(taskError(store.save("u", two)), "disk full");
  EXPECT_EQ(secrets.peek(key), stored);

  // A save over nothing that is overtaken leaves nothing.
  calls = 0;
  // Owner "v" had no entry, so undoing the save means removing it.
  EXPECT_EQ(taskError(store.save("v", two, failThird)), "signed out");
  EXPECT_FALSE(secrets.peek(SecureOwnNodeStore::_key("v")));

  // Failing before the write touches nothing.
  secrets.log.clear();
  EXPECT_EQ(taskError(store.save("u", two, [] { throw std::runtime_error("stale"); })), "stale");
  EXPECT_TRUE(secrets.log.empty());
}

TEST(OwnNodeMergeTest, EntitlementMergeAndNodeListEntries) {
  UserInfo user;
  user.allowImportOwnNodes = true;
  const std::vector<std::pair<SubscriptionAccessKind, bool>> kinds = {
      {SubscriptionAccessKind::unknown, true},
      {SubscriptionAccessKind::available, true},
      {SubscriptionAccessKind::quotaExceeded, false},
      {SubscriptionAccessKind::expired, false},
      {SubscriptionAccessKind::inactive, false},
      {SubscriptionAccessKind::serverBlocked, false},
  };
  for (const auto& [kind, allowed] : kinds) {
    UserInfo u = user;
    u.subscription.kind = kind;
    EXPECT_EQ(canUseOwnNodes(&u), allowed) << nameOf(kind);
  }
  UserInfo notAllowed;
  EXPECT_FALSE(canUseOwnNodes(&notAllowed));
  EXPECT_FALSE(canUseOwnNodes(nullptr));

  // The fourth link has no name after "#", so its node is named from protocol and address.
  const auto state = stateWith(
      "trojan://pw@192.0.2.1:443#Same id\ntrojan://pw@192.0.2.2:443#Tokyo\n"
      "trojan://pw@192.0.2.3:443#Mine\nhy2://pw@192.0.2.4:443");
  ClientManifest manifest;
  manifest.selectedNodeId = "jp";
  // One manifest node shares an id with the import under another name; the other shares the name
  // "Own · Tokyo" except for case, under another id. Either match drops the imported node: 2 + 4 -
  // 2 = 4, with the manifest's nodes first.
  ManifestNode sameId = state.nodes[0];
  sameId.name = "Service node";
  ManifestNode sameName;
  sameName.id = "jp";
  sameName.name = "OWN · TOKYO";
  manifest.nodes = {sameId, sameName};
  const auto merged = mergeOwnNodesIntoManifest(manifest, state, &user);
  ASSERT_EQ(merged.nodes.size(), 4u);
  EXPECT_EQ(merged.nodes[2].name, "Own · Mine");
  EXPECT_EQ(merged.nodes[3].name, "Own · HYSTERIA2 192.0.2.4");
  EXPECT_EQ(merged.selectedNodeId, "jp");
  EXPECT_EQ(mergeOwnNodesIntoManifest(manifest, state, &notAllowed), manifest);

  // The list is built from the import alone, so all four nodes appear, including the two the merge
  // dropped.
  const auto infos = ownNodeInfos(state);
  ASSERT_EQ(infos.size(), 4u);
  const NodeInfo& info = infos[3];
  EXPECT_EQ(info.id, state.nodes[3].id);
  EXPECT_EQ(info.region, "My nodes");
  EXPECT_EQ(info.level, "Ultra");
  EXPECT_EQ(info.protocol, "hysteria2");
  EXPECT_EQ(info.tags, (std::vector<std::string>{"HYSTERIA2"}));
  EXPECT_EQ(info.routeCategory, "own");
  EXPECT_EQ(info.loadPercent, -1);
  EXPECT_EQ(info.port, 443);
  EXPECT_TRUE(info.isImported);
  EXPECT_TRUE(info.available);
}

}  // namespace
}  // namespace halvyn
