/*
 * Runs the per-user cache of manifests and node lists against an in-memory secret store and a
 * clock that moves only when a test advances it. A save turns the user's entry into JSON text
 * under a key derived from the user id, and a load turns that text back into an optional entry.
 * Tests reach past the cache through the shared secret store to inspect or plant raw text, and to
 * hold or fail writes. A manifest has to be saved before a node list, since a list alone creates
 * no entry.
 */
#include "services/local_stores/client_manifest_cache.h"

#include <gtest/gtest.h>

#include <QThreadPool>

#include "base/crypto/crypto.h"
#include "support/fake_stores.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::taskError;

// Everything is derived from the id, so two calls with the same id compare equal and tests can
// rebuild the expected value instead of keeping it: "tokyo" gives the selected node "tokyo" at
// tokyo.example.net, port 443.
ClientManifest manifestWith(std::string nodeId) {
  ClientManifest manifest;
  manifest.selectedNodeId = nodeId;
  manifest.nodes.push_back(ManifestNode{
      .id = nodeId, .name = "Node " + nodeId, .server = nodeId + ".example.net", .port = 443});
  return manifest;
}

// Fields not set here keep their defaults, so a test that changes one of them knows it is the only
// difference. An empty id is allowed and gives the server ".example.net".
NodeInfo nodeInfo(std::string id) {
  NodeInfo node;
  node.id = id;
  node.name = "Node " + id;
  node.server = id + ".example.net";
  node.port = 443;
  return node;
}

class ClientManifestCacheTest : public ::testing::Test {
 protected:
  // The cache is given pointers to the clock and the secret store, so both are declared before it:
  // members are destroyed in reverse order, and the cache goes first.
  test::VirtualClock clock;
  test::MemorySecretStore secrets;
  SecureClientManifestCacheStore store{&secrets, &clock};

  std::optional<ClientManifestCacheEntry> load(std::string userId) {
    return runTask(store.load(std::move(userId)));
  }
};

TEST_F(ClientManifestCacheTest, UsableUntilTheGracePeriodEnds) {
  const QDateTime savedAt = clock.nowUtc();
  runTask(store.saveManifest("user-1", manifestWith("tokyo")));

  auto entry = load("user-1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->manifest, manifestWith("tokyo"));
  EXPECT_EQ(entry->manifestFetchedAt, savedAt);
  // The grace period is 24 hours from the save: 86'400 seconds after midnight on 1 January is
  // midnight on 2 January.
  EXPECT_EQ(entry->manifestOfflineExpiresAt, savedAt.addSecs(86'400));
  EXPECT_TRUE(entry->isUsable(savedAt.addSecs(23 * 3600 + 59 * 60)));
  // The end is exclusive: the entry is usable at 86'399'999 ms and no longer at 86'400'000 ms.
  EXPECT_TRUE(entry->isUsable(savedAt.addMSecs(86'400'000 - 1)));
  EXPECT_FALSE(entry->isUsable(savedAt.addSecs(86'400)));
  // Only the manifest's age counts, in whatever zone the caller's time is.
  EXPECT_TRUE(entry->isUsable(savedAt.addSecs(3600).toOffsetFromUtc(8 * 3600)));
}

TEST_F(ClientManifestCacheTest, StoredFormUnderTheHashedUserId) {
  // The id is trimmed before it is hashed and before it is stored, so the key below is the hash of
  // "user-1" without the blanks.
  runTask(store.saveManifest("  user-1 ", manifestWith("tokyo")));

  const std::string key = "halvyn.client_manifest_cache." + crypto::sha256Hex("user-1");
  ASSERT_EQ(secrets.values().size(), 1u);
  EXPECT_EQ(secrets.values().begin()->first, key);
  const Json stored = Json::parse(secrets.values().begin()->second);
  std::vector<std::string> keys;
  // Order counts as well as the names: the keys are compared as a sequence, so moving a field in
  // the written form fails here. Sorted keys would start with "manifest", not "version".
  for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "userId", "manifestFetchedAt",
                                            "manifestOfflineExpiresAt", "nodesFetchedAt",
                                            "manifest", "nodes"}));
  EXPECT_EQ(stored["version"], 1);
  EXPECT_EQ(stored["userId"], "user-1");
  EXPECT_EQ(stored["manifestFetchedAt"], "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(stored["manifestOfflineExpiresAt"], "2026-01-02T00:00:00.000Z");
  // With no node list saved yet, the time is written as an empty string and the list as an empty
  // array, and the entry reads back without a nodes time.
  EXPECT_EQ(stored["nodesFetchedAt"], "");
  EXPECT_EQ(stored["nodes"], Json::array());
  // Blanks around the id reach the same entry.
  EXPECT_TRUE(load("user-1"));
  EXPECT_TRUE(load(" user-1\t"));
}

TEST_F(ClientManifestCacheTest, UsersNeverShareAnEntry) {
  runTask(store.saveManifest("user-1", manifestWith("tokyo")));
  runTask(store.saveManifest("user-2", manifestWith("paris")));
  EXPECT_EQ(load("user-1")->manifest, manifestWith("tokyo"));
  EXPECT_EQ(load("user-2")->manifest, manifestWith("paris"));
  EXPECT_FALSE(load("user-3"));
  // A blank id trims to nothing and loads as no entry rather than failing.
  EXPECT_FALSE(load("  "));

  // An entry found under another user's key is not handed out.
  secrets.seed(SecureClientManifestCacheStore::_key("user-2"),
               *secrets.peek(SecureClientManifestCacheStore::_key("user-1")));
  // The text now under the key of user-2 still names user-1 inside, and that inner id has to match
  // the one asked for.
  EXPECT_FALSE(load("user-2"));
}

TEST_F(ClientManifestCacheTest, NodeListIsKeptBesideTheManifest) {
  // There is no manifest to attach the list to, so the save succeeds but writes nothing.
  runTask(store.saveNodes("user-1", {nodeInfo("a")}));
  EXPECT_TRUE(secrets.values().empty());

  runTask(store.saveManifest("user-1", manifestWith("tokyo")));
  // Moving the clock keeps the two times apart: the manifest is from 00:00, the nodes from 01:00,
  // and the next manifest from 02:00.
  clock.advance(1h);
  const QDateTime nodesAt = clock.nowUtc();
  runTask(store.saveNodes("user-1", {nodeInfo("a"), nodeInfo("b")}));
  auto entry = load("user-1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->nodes, (std::vector<NodeInfo>{nodeInfo("a"), nodeInfo("b")}));
  EXPECT_EQ(entry->nodesFetchedAt, nodesAt);

  // A new manifest keeps the list and its time; a manifest without nodes changes nothing.
  clock.advance(1h);
  runTask(store.saveManifest("user-1", manifestWith("paris")));
  runTask(store.saveManifest("user-1", ClientManifest{}));
  entry = load("user-1");
  EXPECT_EQ(entry->manifest, manifestWith("paris"));
  EXPECT_EQ(entry->manifestFetchedAt, clock.nowUtc());
  EXPECT_EQ(entry->nodes.size(), 2u);
  EXPECT_EQ(entry->nodesFetchedAt, nodesAt);

  // An empty list is kept as such.
  runTask(store.saveNodes("user-1", {}));
  // Unlike a manifest without nodes, which is ignored, an empty list replaces the two nodes stored
  // before.
  EXPECT_TRUE(load("user-1")->nodes.empty());
}

// The stored text is written node by node and leaves out what reads back the same when missing;
// it must read back as the very entry, escapes, replaced bytes and nested protocols included,
// values that equal a default or differ from it alike. An entry written in full by an earlier
// version still loads.
TEST_F(ClientManifestCacheTest, StoredTextReadsBackAsTheEntry) {
  ClientManifest manifest = manifestWith("tokyo");
  manifest.mode = "global";
  ManifestProtocolVariant variant;
  variant.id = "tokyo-vless";
  variant.type = "vless";
  variant.server = "tokyo.example.net";
  variant.port = 8443;
  variant.alpn = {"h2", "http/1.1"};
  variant.pluginOptions = {{"mode", "websocket"}, {"host", "cdn.example"}};
  // The second variant starts as a copy, then switches flags off and empties its lists, so that
  // full and bare variants sit side by side in one node.
  ManifestProtocolVariant sparse = variant;
  sparse.type = "hysteria2";
  sparse.udp = false;
  sparse.sceneEligible = false;
  sparse.clientFingerprint = "firefox";
  sparse.alpn.clear();
  sparse.pluginOptions.clear();
  manifest.nodes[0].protocols = {variant, sparse};
  // No variant list: the node is its own variant, and must not come back with one.
  manifest.nodes.push_back(ManifestNode{
      .id = "nodes", .name = "Say \"nodes\"\t\xff!", .server = "b.example", .port = 1});
  // An empty id, a false and a zero are real values here and must not come back as something else
  // after a missing field is filled in.
  manifest.nodes.push_back(ManifestNode{.id = "",
                                        .name = "Locked",
                                        .type = "trojan",
                                        .server = "c.example",
                                        .port = 2,
                                        .udp = false,
                                        .network = "ws",
                                        .locked = true,
                                        .monthlyTrafficLimitBytes = 0});
  const QDateTime savedAt = clock.nowUtc();
  runTask(store.saveManifest("user-1", manifest));
  clock.advance(1min);
  // The id and the name repeat key names of the stored form, so a reader that looked for those
  // words in the raw text would be misled. The lone \xc3 is not valid UTF-8.
  NodeInfo odd = nodeInfo("manifest");
  odd.name = "{\"nodes\":[]} \xc3";
  odd.available = false;
  odd.loadPercent = 0;
  odd.latencyMs = -1;
  odd.monthlyTrafficLimitBytes = 0;
  NodeInfo unnamedId = nodeInfo("");
  runTask(store.saveNodes("user-1", {nodeInfo("tokyo"), odd, unnamedId}));

  ClientManifestCacheEntry expected;
  expected.userId = "user-1";
  expected.manifest = manifest;
  expected.manifestFetchedAt = savedAt;
  expected.manifestOfflineExpiresAt = savedAt.addSecs(86'400);
  expected.nodes = {nodeInfo("tokyo"), odd, unnamedId};
  expected.nodesFetchedAt = clock.nowUtc();
  // What was written, read back the way it was stored (bytes that are not UTF-8 replaced).
  const Json full =
      Json::parse(expected.toJson().dump(-1, ' ', false, Json::error_handler_t::replace));
  // The comparison is with this value and not with the entry built by hand: writing turns \xff and
  // \xc3 into replacement characters, so the original names can't come back.
  const auto written = ClientManifestCacheEntry::fromJson(full);
  ASSERT_TRUE(written);
  ASSERT_EQ(secrets.values().size(), 1u);
  const std::string stored = secrets.values().begin()->second;
  EXPECT_EQ(ClientManifestCacheEntry::fromJson(Json::parse(stored)), written);
  EXPECT_EQ(load("user-1"), written);
  // Guards the point of leaving defaults out: the stored text must be less than half the length of
  // the full form.
  EXPECT_LT(stored.size() * 2, full.dump().size());

  // An entry in the full form of earlier versions.
  runTask(secrets.write(SecureClientManifestCacheStore::_key("user-1"), full.dump()));
  EXPECT_EQ(load("user-1"), written);
}

TEST_F(ClientManifestCacheTest, WritesOfOneUserRunInCallOrderWithTheirOwnTimes) {
  secrets.holdWrites();
  const QDateTime calledAt = clock.nowUtc();
  auto first = store.saveManifest("user-1", manifestWith("tokyo"));
  // This save depends on the first one having landed. If it overtook it, it would find no entry
  // and drop its node list.
  auto second = store.saveNodes("user-1", {nodeInfo("a")});
  auto third = store.saveManifest("user-1", manifestWith("paris"));
  auto otherUser = store.saveManifest("user-2", manifestWith("oslo"));
  test::drainEvents();
  // The first write of each user has reached the store; the later ones of user-1 wait for it.
  EXPECT_EQ(secrets.heldWrites(), 2);
  // The clock moves while the writes are held, so an entry stamped when written would show 02:00.
  // The checks below expect the time of the call.
  clock.advance(2h);
  secrets.releaseWrites();
  runTask(std::move(first));
  runTask(std::move(second));
  runTask(std::move(third));
  runTask(std::move(otherUser));

  auto entry = load("user-1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->manifest, manifestWith("paris"));
  EXPECT_EQ(entry->nodes, std::vector<NodeInfo>{nodeInfo("a")});
  EXPECT_EQ(entry->nodesFetchedAt, calledAt);
  EXPECT_EQ(entry->manifestFetchedAt, calledAt);
  // Four saves give four logged writes: queued saves are not merged, and the load adds nothing to
  // the log.
  EXPECT_EQ(secrets.log.size(), 4u);
}

TEST_F(ClientManifestCacheTest, FailuresReachTheCallerAndTheChainGoesOn) {
  runTask(store.saveManifest("user-1", manifestWith("tokyo")));
  // The raw text is kept so that a failed save can be shown to leave the stored value unchanged.
  const auto before = secrets.peek(SecureClientManifestCacheStore::_key("user-1"));

  secrets.failWrites("disk full", 1);
  EXPECT_EQ(taskError(store.saveManifest("user-1", manifestWith("paris"))), "disk full");
  EXPECT_EQ(secrets.peek(SecureClientManifestCacheStore::_key("user-1")), before);

  secrets.failWrites("disk full", 1);
  auto failing = store.saveManifest("user-1", manifestWith("paris"));
  // Queued before the failure is seen. It builds on what is really stored, so the node list joins
  // "tokyo" and not the "paris" manifest that never landed.
  auto next = store.saveNodes("user-1", {nodeInfo("a")});
  EXPECT_EQ(taskError(std::move(failing)), "disk full");
  runTask(std::move(next));
  EXPECT_EQ(load("user-1")->manifest, manifestWith("tokyo"));
  EXPECT_EQ(load("user-1")->nodes.size(), 1u);

  // A store that can't be opened is reported as an error from loads and saves alike, whereas a
  // stored value that can't be read just loads as none.
  secrets.failOpen("store locked");
  EXPECT_EQ(taskError(store.load("user-1")), "store locked");
  EXPECT_EQ(taskError(store.saveNodes("user-1", {})), "store locked");
}

TEST(ClientManifestCacheEntryTest, ReadsStoredValues) {
  const Json manifest = manifestWith("tokyo").toJson();
  const Json node = nodeInfo("a").toJson();
  // The id has blanks to trim, and the list holds a string and an empty object, which are dropped
  // so that one node remains.
  Json camel = {{"version", 1},
                {"userId", " user-1 "},
                {"manifestFetchedAt", "2026-01-01T00:00:00.000Z"},
                {"manifestOfflineExpiresAt", "2026-01-02T00:00:00.000Z"},
                {"nodesFetchedAt", ""},
                {"manifest", manifest},
                {"nodes", Json::array({node, "not a node", Json::object()})}};
  // The other spelling of the keys, without a version. The null "userId" has to give way to
  // "user_id", and 08:00 at +08:00 is the same instant as midnight UTC.
  Json snake = {{"user_id", "user-1"},
                {"userId", nullptr},
                {"manifest_fetched_at", "2026-01-01T08:00:00+08:00"},
                {"manifest_offline_expires_at", "2026-01-02T00:00:00Z"},
                {"nodes_fetched_at", "2026-01-01T00:30:00.000Z"},
                {"manifest", manifest},
                {"nodes", Json::array({node})}};

  for (const Json& value : {camel, snake}) {
    auto entry = ClientManifestCacheEntry::fromJson(value);
    ASSERT_TRUE(entry) << value.dump();
    EXPECT_EQ(entry->userId, "user-1");
    EXPECT_EQ(entry->manifestFetchedAt.toMSecsSinceEpoch(), 1'767'225'600'000);
    // One day after the fetch time: 1'767'225'600'000 + 86'400'000 ms.
    EXPECT_EQ(entry->manifestOfflineExpiresAt.toMSecsSinceEpoch(), 1'767'312'000'000);
    EXPECT_EQ(entry->nodes, std::vector<NodeInfo>{nodeInfo("a")});
    EXPECT_EQ(ClientManifestCacheEntry::fromJson(entry->toJson()), entry);
  }
  EXPECT_FALSE(ClientManifestCacheEntry::fromJson(camel)->nodesFetchedAt);
  EXPECT_TRUE(ClientManifestCacheEntry::fromJson(snake)->nodesFetchedAt);

  struct Broken {
    const char* what;
    const char* key;
    Json value;
  };
  // Each case spoils one key of an otherwise valid entry, so a rejection can come only from that
  // key.
  for (const Broken& broken : {
           Broken{"blank user", "userId", "  "},
           Broken{"no expiry", "manifestOfflineExpiresAt", nullptr},
           Broken{"unreadable fetch time", "manifestFetchedAt", "yesterday"},
           Broken{"manifest without nodes", "manifest", ClientManifest{}.toJson()},
           Broken{"manifest not an object", "manifest", "text"},
       }) {
    Json value = camel;
    value[broken.key] = broken.value;
    EXPECT_FALSE(ClientManifestCacheEntry::fromJson(value)) << broken.what;
  }
  EXPECT_FALSE(ClientManifestCacheEntry::fromJson(Json::array()));
}

TEST_F(ClientManifestCacheTest, UnreadableStoredValuesLoadAsNone) {
  // The last text is valid JSON with the right user, but it lacks the times and the manifest and
  // so is no entry either.
  for (const std::string text : {"", "   ", "not json", "[1, 2]", "{\"userId\": \"user-1\"}"}) {
    secrets.seed(SecureClientManifestCacheStore::_key("user-1"), text);
    EXPECT_FALSE(load("user-1")) << text;
  }
}

// The app's end: the write under way lands, the writes queued behind it end without decoding or
// encoding anything, and what is stored stays the last whole entry.
TEST_F(ClientManifestCacheTest, AfterTheCloseQueuedWritesEndWithoutWorking) {
  // An entry has to exist first, or the node saves below would have nothing to write.
  runTask(store.saveManifest("user-1", manifestWith("tokyo")));
  secrets.holdWrites();
  auto underWay = store.saveNodes("user-1", {nodeInfo("a")});
  auto queuedNodes = store.saveNodes("user-1", {nodeInfo("b")});
  auto queuedManifest = store.saveManifest("user-1", manifestWith("paris"));
  // Lets the first node save reach the store and be held there before the close; the two behind it
  // are still waiting.
  test::drainEvents();
  ASSERT_EQ(secrets.heldWrites(), 1);
  // Taken while the write is held. A held write is logged only when it lands, hence the one extra
  // call expected later.
  const std::size_t calls = secrets.log.size();
  store.close();
  secrets.releaseWrites();
  runTask(std::move(underWay));
  // The queued saves complete without an error, so a caller waiting on them at shutdown is not
  // left hanging.
  runTask(std::move(queuedNodes));
  runTask(std::move(queuedManifest));
  EXPECT_EQ(secrets.log.size(), calls + 1) << "the write under way alone";
  // A save started after the close is skipped in the same way, while loading still works.
  runTask(store.saveNodes("user-1", {nodeInfo("c")}));
  EXPECT_EQ(secrets.log.size(), calls + 1);
  const auto entry = load("user-1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->manifest, manifestWith("tokyo"));
  EXPECT_EQ(entry->nodes, std::vector<NodeInfo>{nodeInfo("a")});
}

// On a pool the entries are encoded and decoded on its threads; the writes of one user still build
// on each other in call order, and the stored text is the one written within the calls.
TEST_F(ClientManifestCacheTest, OnAPoolWritesStillBuildOnEachOtherInCallOrder) {
  // Declared before the cache that uses it, so the pool is destroyed after it.
  QThreadPool pool;
  SecureClientManifestCacheStore pooled{&secrets, &clock, nullptr, &pool};
  auto first = pooled.saveManifest("user-1", manifestWith("tokyo"));
  auto second = pooled.saveNodes("user-1", {nodeInfo("a"), nodeInfo("b")});
  auto third = pooled.saveManifest("user-1", manifestWith("paris"));
  runTask(std::move(first));
  runTask(std::move(second));
  runTask(std::move(third));
  const auto entry = runTask(pooled.load("user-1"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->manifest, manifestWith("paris"));
  EXPECT_EQ(entry->nodes, (std::vector<NodeInfo>{nodeInfo("a"), nodeInfo("b")}));
  // The fixture's cache has no pool but shares the secret store, so it must read the same entry
  // from the text written through the pool.
  EXPECT_EQ(load("user-1"), entry);
  EXPECT_EQ(runTask(pooled.load("user-2")), std::nullopt);
}

}  // namespace
}  // namespace halvyn
