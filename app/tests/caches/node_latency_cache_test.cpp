/*
 * Exercises a cache of measured node latencies from its JSON text up to the batching writer that
 * fills it. Entries are parsed and dumped, saved per scope as one JSON string in a preferences
 * store, merged on a shared id, endpoint or name, and looked up again when a node list is shown.
 * The writer tests join these steps: queued results wait on a virtual clock, and a batch then
 * loads the scope's list, merges into it and saves it. The tests share fixed times and in-memory
 * stores, so ages and write order are exact.
 */
#include "services/local_stores/node_latency_cache.h"

#include <gtest/gtest.h>

#include <QThreadPool>
#include <cctype>
#include <string>
#include <vector>

#include "services/local_stores/node_latency_cache_writer.h"
#include "support/fake_stores.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::taskError;

// Midnight UTC on 1 January 2026, in milliseconds. Ages are counted from this instant rather than
// from the real clock, so the ten-second limits can be tested to the millisecond.
const QDateTime kNow = QDateTime::fromMSecsSinceEpoch(1'767'225'600'000, Qt::UTC);

// Name, server and port follow from the id, so two results with one id share all three match keys:
// "a" gives "Node a" at a.example.net, port 443. A test that wants just one key to match must
// overwrite the other fields. An empty id still gets a name and a server, which leaves endpoint
// and name as the ways to find it.
NodeLatencyCacheEntry result(std::string id, std::int64_t latencyMs,
                             NodeLatencyTestStatus status = NodeLatencyTestStatus::success,
                             QDateTime testedAt = kNow) {
  NodeLatencyCacheEntry entry;
  entry.nodeId = id;
  entry.nodeName = id.empty() ? "Nameless" : "Node " + id;
  entry.server = id.empty() ? "nameless.example.net" : id + ".example.net";
  entry.port = 443;
  entry.latencyMs = latencyMs;
  entry.status = status;
  entry.testedAt = std::move(testedAt);
  return entry;
}

NodeInfo node(std::string id, std::string name, std::string server, std::int64_t port,
              std::int64_t latencyMs = 0) {
  NodeInfo info;
  info.id = std::move(id);
  info.name = std::move(name);
  info.server = std::move(server);
  info.port = port;
  info.latencyMs = latencyMs;
  return info;
}

// Flattens entries to "id=latency" in list order, so one comparison checks which entries survived,
// which result won and how they are sorted.
std::vector<std::string> idsOf(const std::vector<NodeLatencyCacheEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& entry : entries)
    ids.push_back(entry.nodeId + "=" + std::to_string(entry.latencyMs));
  return ids;
}

// Words are trimmed and compared without case, and several spellings share one status. Empty and
// unknown words read as success, so an entry that has no usable latency must be turned away by its
// latency, not by its status word.
TEST(NodeLatencyCacheEntryTest, StatusWords) {
  struct Case {
    const char* text;
    NodeLatencyTestStatus status;
  };
  for (const Case& c :
       {Case{"timeout", NodeLatencyTestStatus::timeout},
        Case{" Failed ", NodeLatencyTestStatus::failed},
        Case{"failure", NodeLatencyTestStatus::failed},
        Case{"UNAVAILABLE", NodeLatencyTestStatus::failed},
        Case{"canceled", NodeLatencyTestStatus::cancelled},
        Case{"cancelled", NodeLatencyTestStatus::cancelled},
        Case{"testing", NodeLatencyTestStatus::testing}, Case{"", NodeLatencyTestStatus::success},
        Case{"whatever", NodeLatencyTestStatus::success}}) {
    EXPECT_EQ(nodeLatencyStatusFromText(c.text), c.status) << c.text;
  }
}

TEST(NodeLatencyCacheEntryTest, ReadsAndWritesEntries) {
  NodeLatencyCacheEntry entry = result("jp-1", 87);
  entry.region = "JP";
  entry.testedAt = kNow.addMSecs(123);
  const Json json = entry.toJson();
  // The text is compared whole, so key order, the empty error message and the milliseconds of the
  // UTC time are all part of what is checked. Changing any of them changes what is written to the
  // store.
  EXPECT_EQ(json.dump(),
            R"({"nodeId":"jp-1","nodeName":"Node jp-1","server":"jp-1.example.net","port":443,)"
            R"("region":"JP","latencyMs":87,"status":"success","errorMessage":"",)"
            R"("testedAt":"2026-01-01T00:00:00.123Z"})");
  EXPECT_EQ(NodeLatencyCacheEntry::fromJson(json), entry);

  // Snake-case keys and numbers held as text are read too: "8443" becomes 8443 and "-1" becomes
  // -1. Ids and messages lose their outer spaces. The negative latency is accepted here because
  // the status is a failure.
  auto snake = NodeLatencyCacheEntry::fromJson({{"node_id", " jp-2 "},
                                                {"node_name", "Tokyo"},
                                                {"port", "8443"},
                                                {"latency_ms", "-1"},
                                                {"status", "unavailable"},
                                                {"error_message", " timed out "}});
  ASSERT_TRUE(snake);
  EXPECT_EQ(snake->nodeId, "jp-2");
  EXPECT_EQ(snake->port, 8443);
  EXPECT_EQ(snake->latencyMs, -1);
  EXPECT_EQ(snake->status, NodeLatencyTestStatus::failed);
  EXPECT_EQ(snake->errorMessage, "timed out");
  EXPECT_EQ(snake->testedAt.toMSecsSinceEpoch(), 0);  // no time reads as the epoch

  // A success needs a positive latency; a status-less entry counts as a success.
  EXPECT_FALSE(
      NodeLatencyCacheEntry::fromJson({{"nodeId", "a"}, {"status", "success"}, {"latencyMs", 0}}));
  EXPECT_FALSE(NodeLatencyCacheEntry::fromJson({{"nodeId", "a"}}));
  EXPECT_TRUE(NodeLatencyCacheEntry::fromJson({{"nodeId", "a"}, {"latencyMs", 5}}));
  EXPECT_FALSE(NodeLatencyCacheEntry::fromJson(Json::array()));
}

// Loading skips what it can't read instead of failing, and saving sorts by test time with the
// newest first.
TEST(NodeLatencyCacheStorageTest, LoadsWhatReadsAndSavesNewestFirst) {
  test::MemoryPreferencesStore preferences;
  NodeLatencyCacheStorage storage(&preferences);
  const std::string key = "halvyn.node_latency_cache.direct_icmp_v2.user-1";
  EXPECT_EQ(NodeLatencyCacheStorage::keyForScope("user-1"), key);

  const Json good = result("a", 10).toJson();
  // The "object" case holds four items and yields two: the number is not an entry, the status-only
  // object has no latency, and the two equal entries both stay. Loading therefore doesn't remove
  // duplicates; that is left to the merge.
  struct Case {
    const char* what;
    Json stored;
    std::size_t count;
  };
  for (const Case& c : {
           Case{"blank", "  ", 0},
           Case{"not json", "{items", 0},
           Case{"items not a list", R"({"items": {"a": 1}})", 0},
           Case{"object", Json(Json{{"items", {good, 7, {{"status", "success"}}, good}}}.dump()),
                2},
           Case{"bare list", Json(Json::array({good}).dump()), 1},
       }) {
    preferences.seed(key, c.stored);
    EXPECT_EQ(runTask(storage.load("user-1")).size(), c.count) << c.what;
  }

  // Saved out of order on purpose: the ages are 60, 0 and 30 seconds, so the list must come back
  // as new, mid, old.
  runTask(storage.save(
      "user-1",
      {result("old", 1, NodeLatencyTestStatus::success, kNow.addSecs(-60)), result("new", 2),
       result("mid", 3, NodeLatencyTestStatus::success, kNow.addSecs(-30))}));
  EXPECT_EQ(idsOf(runTask(storage.load("user-1"))),
            (std::vector<std::string>{"new=2", "mid=3", "old=1"}));
  // The list is stored as one JSON string, not as a JSON array or object, which is also the shape
  // the loading cases above seed.
  EXPECT_TRUE(preferences.get(key)->is_string());
  EXPECT_TRUE(runTask(storage.load("someone-else")).empty());
}

// A new result pushes out any old entry that has its id, its endpoint or its name, even when the
// other two differ. Without that, a renamed or re-identified node would keep an outdated entry
// beside the new one.
TEST(NodeLatencyCacheMergeTest, NewResultsReplaceEveryEntryTheyShareAKeyWith) {
  // Id and name are changed, so only server and port can tie this result to "a". The next one
  // keeps only the name of "b", and the third shares everything with the old "c". Three old
  // entries thus give way for three different reasons.
  NodeLatencyCacheEntry sameEndpoint = result("other-id", 30);
  sameEndpoint.server = " A.EXAMPLE.NET ";  // the endpoint of "a" in another spelling
  sameEndpoint.nodeName = "Renamed";
  NodeLatencyCacheEntry sameName = result("x", 40);
  sameName.nodeName = " node B ";
  sameName.server = "elsewhere.example.net";

  const auto merged = _mergeNodeLatencyCacheEntries(
      {result("a", 1), result("b", 2), result("c", 3)}, {sameEndpoint, sameName, result("c", 5)});
  EXPECT_EQ(idsOf(merged), (std::vector<std::string>{"other-id=30", "x=40", "c=5"}));

  // Of two new results for one node, the later one wins.
  EXPECT_EQ(idsOf(_mergeNodeLatencyCacheEntries({}, {result("a", 1), result("A", 2)})),
            std::vector<std::string>{"A=2"});
}

// The three keys are tried in a fixed order and the first that matches decides. Port is part of
// the endpoint, so the same host on another port is a different node.
TEST(NodeLatencyCacheLookupTest, MatchesByIdThenEndpointThenName) {
  NodeLatencyCacheEntry byEndpoint = result("", 20);
  byEndpoint.server = "shared.example.net";
  byEndpoint.nodeName = "Endpoint";
  NodeLatencyCacheEntry byName = result("", 30);
  byName.server = "";
  byName.nodeName = "Only Name";
  const std::vector<NodeLatencyCacheEntry> entries = {result("id-1", 10), byEndpoint, byName};

  // The first node also sits on the shared endpoint whose entry says 20, yet it must get 10,
  // because its id matches "id-1". The last node is blank throughout while two entries have blank
  // ids and one a blank server: blank keys must not match each other, or unrelated nodes would
  // share a latency.
  struct Case {
    const char* what;
    NodeInfo node;
    std::optional<std::int64_t> latency;
  };
  for (const Case& c : {
           Case{"id, case-insensitive", node(" ID-1 ", "x", "shared.example.net", 443), 10},
           Case{"unknown id, same endpoint", node("id-9", "x", "SHARED.example.net", 443), 20},
           Case{"other port", node("id-9", "x", "shared.example.net", 8443), std::nullopt},
           Case{"no id, name", node("", " only name ", "", 0), 30},
           Case{"nothing in common", node("", "", "", 0), std::nullopt},
       }) {
    auto found = cachedLatencyForNode(c.node, entries);
    EXPECT_EQ(found ? std::optional(found->latencyMs) : std::nullopt, c.latency) << c.what;
  }
}

// The limit is inclusive: an age of exactly 10,000 ms is fresh and 10,001 ms is not. A test time
// even 1 ms ahead of now isn't fresh either, so a clock that was set back can't keep a result
// fresh for long.
TEST(NodeLatencyCacheFreshnessTest, SuccessesAndFailuresStayFreshForTenSeconds) {
  using S = NodeLatencyTestStatus;
  struct Case {
    const char* what;
    NodeLatencyCacheEntry entry;
    bool fresh;
  };
  // Age alone is not enough. A success needs a positive latency, a cancelled test counts only with
  // -1, and a running test never counts, while a timeout or failure is fresh whatever latency is
  // given here.
  for (const Case& c : {
           Case{"success now", result("a", 50), true},
           Case{"success at 10 s", result("a", 50, S::success, kNow.addSecs(-10)), true},
           Case{"success after 10 s", result("a", 50, S::success, kNow.addMSecs(-10'001)), false},
           Case{"from the future", result("a", 50, S::success, kNow.addMSecs(1)), false},
           Case{"timeout", result("a", -1, S::timeout), true},
           Case{"failed with 0", result("a", 0, S::failed), true},
           Case{"cancelled with -1", result("a", -1, S::cancelled), true},
           Case{"cancelled with 0", result("a", 0, S::cancelled), false},
           Case{"testing", result("a", 0, S::testing), false},
           Case{"success without latency", result("a", 0, S::success), false},
       }) {
    EXPECT_EQ(nodeLatencyCacheIsFresh(c.entry, kNow), c.fresh) << c.what;
  }
}

// Successes are shown here long after they stop being fresh, while failures are shown only while
// fresh. With nothing to show, a positive latency the node brought along becomes 0, but a negative
// one stays.
TEST(NodeLatencyCacheApplyTest, OnlyWhatThisDeviceMeasuredIsShown) {
  using S = NodeLatencyTestStatus;
  const std::vector<NodeLatencyCacheEntry> entries = {
      result("old-success", 80, S::success, kNow.addDays(-30)),
      result("fresh-failure", -1, S::failed, kNow.addSecs(-5)),
      result("old-failure", -1, S::failed, kNow.addSecs(-60)),
  };
  struct Case {
    const char* id;
    std::int64_t own;
    std::int64_t shown;
  };
  // Traced: the 30-day-old success still gives 80; the 5-second-old failure replaces 120 with -1;
  // the 60-second-old failure is ignored, so 120 falls to 0 and -2 stays -2. A node without an
  // entry is treated like the last two.
  for (const Case& c : {
           Case{"old-success", 0, 80},
           Case{"fresh-failure", 120, -1},
           Case{"old-failure", 120, 0},
           Case{"old-failure", -2, -2},
           Case{"unknown", 120, 0},
           Case{"unknown", -1, -1},
       }) {
    NodeInfo input = node(c.id, c.id, c.id + std::string(".example.net"), 443, c.own);
    input.region = "JP";
    const auto applied = applyCachedNodeLatencies({input}, entries, kNow);
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].latencyMs, c.shown) << c.id << " " << c.own;
    // Comparing the whole node shows that only the latency was changed; region, name and server
    // pass through.
    NodeInfo expected = input;
    expected.latencyMs = c.shown;
    EXPECT_EQ(applied[0], expected);
  }
}

// A whole list finds each node's entry as the single lookup does: by id, then endpoint, then
// name, each trimmed and compared without case (non-ASCII text included).
TEST(NodeLatencyCacheApplyTest, AListFindsTheEntriesTheSingleLookupFinds) {
  std::vector<NodeLatencyCacheEntry> entries = {result("a-node", 11), result("b", 12),
                                                result("c", 13)};
  entries[1].server = "Edge-B.Example.NET";
  entries[2].nodeName = "ÜBER Node";
  // In order: id, endpoint, wrong port, port 0, name with a leading no-break space, name in other
  // capitals, and nothing at all. The expected row below gives 0 to the two port mismatches and
  // the blank node.
  const std::vector<NodeInfo> nodes = {
      node(" A-NODE\t", "x", "x.example.net", 1),
      node("other", "x", " edge-b.example.net ", 443),
      node("other", "x", "edge-b.example.net", 8443),
      node("other", "x", "edge-b.example.net", 0),
      node("", "\u00a0über node ", "", 443),
      node("", "Node B", "", 0),
      node("", "", "", 0),
  };
  const auto applied = applyCachedNodeLatencies(nodes, entries, kNow);
  ASSERT_EQ(applied.size(), nodes.size());
  const std::vector<std::int64_t> expected = {11, 12, 0, 0, 13, 12, 0};
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto single = cachedLatencyForNode(nodes[i], entries);
    EXPECT_EQ(applied[i].latencyMs, single ? single->latencyMs : 0) << i;
    EXPECT_EQ(applied[i].latencyMs, expected[i]) << i;
  }
}

// The same over many entries: keys of every length up to and past a few words, capitals
// anywhere, repeated keys (the first entry counts), one host on several ports.
TEST(NodeLatencyCacheApplyTest, ALongListFindsTheEntriesTheSingleLookupFinds) {
  // Raises each third character, starting at a place set by the seed. Entries and nodes use
  // different seeds for ids and servers, so their capitals fall in different places: "n0" becomes
  // "N0" with seed 0 and stays "n0" with seed 1.
  const auto mixedCase = [](std::string text, std::size_t seed) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if ((i + seed) % 3 == 0) text[i] = static_cast<char>(std::toupper(text[i]));
    }
    return text;
  };
  std::vector<NodeLatencyCacheEntry> entries;
  std::vector<NodeInfo> nodes;
  // Each round adds one entry and five nodes, so node 5 * i + j is the j-th kind for entry i: id,
  // endpoint, wrong port, name, unknown name. Ids run from 2 characters ("n0") to 25 (22 letters
  // between "n" and "22").
  for (std::size_t i = 0; i < 40; ++i) {
    const std::size_t k = i % 30;  // the ids of 30..39 repeat those of 0..9
    const std::string id =
        "n" + std::string(k % 23, "abcdefghijklmnopqrstuvw"[k % 23]) + std::to_string(k);
    NodeLatencyCacheEntry entry = result(mixedCase(id, i), static_cast<std::int64_t>(100 + i));
    entry.server = mixedCase("host-" + std::to_string(i % 7) + ".example.net", i);
    // Ports are unique per entry, so each endpoint is too. The next port up belongs to entry i +
    // 1, whose host number differs, so the wrong-port node finds nothing.
    entry.port = static_cast<std::int64_t>(1000 + i);
    entry.nodeName = "Name " + std::to_string(i);
    entries.push_back(entry);
    nodes.push_back(node(" " + mixedCase(id, i + 1) + "\n", "x", "none.example.net", 1));
    nodes.push_back(node("unknown-" + id, "x", " " + mixedCase(entry.server, i + 2), entry.port));
    nodes.push_back(node("unknown-" + id, "x", entry.server, entry.port + 1));
    nodes.push_back(node("", mixedCase(entry.nodeName, i), "", 0));
    nodes.push_back(node("", "No " + entry.nodeName, "", 0));
  }
  const auto applied = applyCachedNodeLatencies(nodes, entries, kNow);
  ASSERT_EQ(applied.size(), nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto single = cachedLatencyForNode(nodes[i], entries);
    EXPECT_EQ(applied[i].latencyMs, single ? single->latencyMs : 0) << i;
  }
  EXPECT_EQ(applied[0].latencyMs, 100);          // by id
  EXPECT_EQ(applied[30 * 5].latencyMs, 100);     // a repeated id finds the first entry
  EXPECT_EQ(applied[1].latencyMs, 100);          // by endpoint
  EXPECT_EQ(applied[2].latencyMs, 0);            // another port of the host
  EXPECT_EQ(applied[5 * 5 + 3].latencyMs, 105);  // by name
  EXPECT_EQ(applied[5 * 5 + 4].latencyMs, 0);
}

// Members are built in this order and destroyed in reverse, so the clock, store and storage the
// writer points to exist before it and outlive it.
class NodeLatencyCacheWriterTest : public ::testing::Test {
 protected:
  test::VirtualClock clock;
  test::MemoryPreferencesStore preferences;
  NodeLatencyCacheStorage storage{&preferences};
  std::vector<std::string> errors;
  NodeLatencyCacheWriter writer{&storage, &clock, [this](std::exception_ptr error) {
                                  try {
                                    std::rethrow_exception(error);
                                  } catch (const std::exception& e) {
                                    errors.push_back(e.what());
                                  }
                                }};
  bool current = true;
  // Reads the flag when called, not when queued, so a test can make results already in the queue
  // stale by changing the flag.
  std::function<bool()> isCurrent = [this] { return current; };

  std::vector<std::string> stored(const std::string& scope) {
    return idsOf(runTask(storage.load(scope)));
  }
};

// The wait runs from the first result and isn't restarted by later ones: the adds at 100 ms leave
// the write at 250 ms, so nothing is logged at 249. Each scope gets one write, in the order the
// scopes were first queued.
TEST_F(NodeLatencyCacheWriterTest, ABurstIsWrittenOnceAfter250Ms) {
  writer.add("user-1", result("a", 10), isCurrent);
  clock.advance(100ms);
  writer.add("user-1", result("b", 20), isCurrent);
  writer.add("device-local", result("c", 30), isCurrent);
  writer.add("user-1", result("a", 11), isCurrent);  // replaces the queued result of "a"
  clock.advance(149ms);
  EXPECT_TRUE(preferences.log.empty());

  clock.advance(1ms);
  EXPECT_EQ(preferences.log, (std::vector<std::string>{
                                 "set halvyn.node_latency_cache.direct_icmp_v2.user-1",
                                 "set halvyn.node_latency_cache.direct_icmp_v2.device-local"}));
  EXPECT_EQ(stored("user-1"), (std::vector<std::string>{"a=11", "b=20"}));
  EXPECT_EQ(stored("device-local"), std::vector<std::string>{"c=30"});
  EXPECT_FALSE(writer.hasPending());
  EXPECT_EQ(clock.activeTimers(), 0);

  // A later batch merges into what the first one wrote.
  writer.add("user-1", result("b", 25), isCurrent);
  clock.advance(250ms);
  EXPECT_EQ(stored("user-1"), (std::vector<std::string>{"a=11", "b=25"}));
}

// Whether a result is still current is asked twice, when it is added and again when its batch
// runs. Dropping the second check would save results measured under an account that has since been
// left. Discarding empties the queue; after disposal new results are ignored and a flush ends
// without writing.
TEST_F(NodeLatencyCacheWriterTest, StaleResultsAreNeverWritten) {
  current = false;
  writer.add("user-1", result("a", 10), isCurrent);
  EXPECT_FALSE(writer.hasPending());

  current = true;
  writer.add("user-1", result("a", 10), isCurrent);
  current = false;  // the account changed before the batch ran
  clock.advance(250ms);
  EXPECT_TRUE(preferences.log.empty());

  current = true;
  writer.add("user-1", result("a", 10), isCurrent);
  writer.discardPending();
  clock.advance(1s);
  EXPECT_TRUE(preferences.log.empty());

  writer.dispose();
  writer.add("user-1", result("a", 10), isCurrent);
  EXPECT_FALSE(writer.hasPending());
  runTask(writer.flush());
  EXPECT_TRUE(preferences.log.empty());
}

// A batch reads the list, merges and writes it back. If the second started while the first was
// still writing, it would merge into the old list and its own write would erase "a".
TEST_F(NodeLatencyCacheWriterTest, BatchesRunOneAfterAnother) {
  preferences.holdWrites();
  writer.add("user-1", result("a", 10), isCurrent);
  auto first = writer.flush();
  test::drainEvents();
  writer.add("user-1", result("b", 20), isCurrent);
  auto second = writer.flush();
  test::drainEvents();
  EXPECT_EQ(preferences.heldWrites(), 1);  // the second batch waits for the first
  preferences.releaseWrites();
  runTask(std::move(first));
  runTask(std::move(second));
  EXPECT_EQ(stored("user-1"), (std::vector<std::string>{"a=10", "b=20"}));
}

// An explicit flush hands the failure to its caller and leaves the callback silent. A batch
// started by the timer has no caller, so its failure goes to the callback instead. Results of a
// failed batch aren't queued again, which is why only "c" is stored at the end.
TEST_F(NodeLatencyCacheWriterTest, FailuresGoToTheFlushCallerOrTheErrorCallback) {
  preferences.failWrites("disk full", 1);
  writer.add("user-1", result("a", 10), isCurrent);
  EXPECT_EQ(taskError(writer.flush()), "disk full");
  EXPECT_TRUE(errors.empty());

  preferences.failWrites("disk full", 1);
  writer.add("user-1", result("b", 20), isCurrent);
  clock.advance(250ms);
  EXPECT_EQ(errors, std::vector<std::string>{"disk full"});

  // The lost batches leave the next one working.
  writer.add("user-1", result("c", 30), isCurrent);
  runTask(writer.flush());
  EXPECT_EQ(stored("user-1"), std::vector<std::string>{"c=30"});
}

// The write already under way for "user-1" finishes, but "user-2" is never started. The pending
// flush still completes, so a caller waiting on it isn't left hanging.
TEST_F(NodeLatencyCacheWriterTest, DisposingStopsARunningBatch) {
  preferences.holdWrites();
  writer.add("user-1", result("a", 10), isCurrent);
  writer.add("user-2", result("b", 20), isCurrent);
  auto flushing = writer.flush();
  test::drainEvents();
  writer.dispose();
  preferences.releaseWrites();
  runTask(std::move(flushing));
  EXPECT_EQ(preferences.log,
            std::vector<std::string>{"set halvyn.node_latency_cache.direct_icmp_v2.user-1"});
}

// On a pool the list is decoded, merged and encoded on its threads: batches still merge into what
// the one before wrote, and the stored text reads back the same within the calls.
TEST(NodeLatencyCacheOnAPoolTest, BatchesStillMergeIntoWhatTheLastOneWrote) {
  // Declared first so that it outlives the storage that uses its threads.
  QThreadPool pool;
  test::VirtualClock clock;
  test::MemoryPreferencesStore preferences;
  NodeLatencyCacheStorage storage(&preferences, &pool);
  NodeLatencyCacheWriter writer(&storage, &clock, [](std::exception_ptr) {});
  const auto always = [] { return true; };
  writer.add("user-1", result("a", 10), always);
  writer.add("user-1", result("b", 20), always);
  runTask(writer.flush());
  writer.add("user-1", result("b", 25), always);
  writer.add("user-1", result("c", -1, NodeLatencyTestStatus::failed), always);
  runTask(writer.flush());
  const std::vector<std::string> expected{"a=10", "b=25", "c=-1"};
  EXPECT_EQ(idsOf(runTask(storage.load("user-1"))), expected);
  // A storage without a pool reads the same list, so the stored text doesn't depend on where it
  // was encoded.
  EXPECT_EQ(idsOf(runTask(NodeLatencyCacheStorage(&preferences).load("user-1"))), expected);
  EXPECT_TRUE(runTask(storage.load("user-2")).empty());
}

}  // namespace
}  // namespace halvyn
