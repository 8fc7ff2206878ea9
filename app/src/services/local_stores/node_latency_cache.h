#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QThreadPool>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/store/preferences_store.h"
#include "models/json.h"
#include "models/node_info.h"

namespace halvyn {

enum class NodeLatencyTestStatus { testing, success, timeout, failed, cancelled };

// "testing", "success", "timeout", "failed", "cancelled".
std::string_view nameOf(NodeLatencyTestStatus status);
// Lenient: unknown words and the empty text read as success.
NodeLatencyTestStatus nodeLatencyStatusFromText(std::string_view text);

// The result of the last latency test this device ran for one node.
struct NodeLatencyCacheEntry {
  std::string nodeId;  // may be empty
  std::string nodeName;
  std::string server;
  std::int64_t port = 0;
  std::string region;
  std::int64_t latencyMs = -1;  // above 0 for a success; -1 for every other outcome
  NodeLatencyTestStatus status = NodeLatencyTestStatus::failed;
  std::string errorMessage;
  QDateTime testedAt;  // UTC

  Json toJson() const;
  // Nothing for anything but an object, and for a success without a positive latency.
  static std::optional<NodeLatencyCacheEntry> fromJson(const Json& value);

  bool operator==(const NodeLatencyCacheEntry&) const = default;
};

// One list of results per scope (the signed-in user's id, or "device-local") in the preferences.
class NodeLatencyCacheStorage {
 public:
  static constexpr const char* kKeyPrefix = "halvyn.node_latency_cache.direct_icmp_v2.";

  // `bulkWork`: where the list is decoded and encoded (within the calls without one).
  explicit NodeLatencyCacheStorage(PreferencesStore* preferences, QThreadPool* bulkWork = nullptr)
      : _preferences(preferences), _bulkWork(bulkWork) {}

  QThreadPool* bulkWork() const { return _bulkWork; }

  static std::string keyForScope(std::string_view scope);

  // The scope's results, newest first; empty on any problem (unreadable parts are ignored).
  QCoro::Task<std::vector<NodeLatencyCacheEntry>> load(std::string scope);
  // Replaces the scope's list, sorted newest first. The store's failure passes on.
  QCoro::Task<void> save(std::string scope, std::vector<NodeLatencyCacheEntry> entries);

 private:
  PreferencesStore* _preferences;
  QThreadPool* _bulkWork;
};

// "server:port" with the server trimmed and lower-cased; empty without a server or a port.
std::string _latencyCacheEndpointKey(std::string_view server, std::int64_t port);
// Trimmed and lower-cased.
std::string _latencyCacheTextKey(std::string_view text);

// Stored results first, then the new ones; a result replaces every earlier one that shares its
// id, its endpoint or its name, and of new results sharing a key the later one wins.
std::vector<NodeLatencyCacheEntry> _mergeNodeLatencyCacheEntries(
    const std::vector<NodeLatencyCacheEntry>& stored,
    const std::vector<NodeLatencyCacheEntry>& added);

// The first entry matching the node by id, else by endpoint, else by name.
std::optional<NodeLatencyCacheEntry> cachedLatencyForNode(
    const NodeInfo& node, const std::vector<NodeLatencyCacheEntry>& entries);

// cachedLatencyForNode for many nodes over one set of entries: the entries are indexed once, so
// each look-up costs the same however many entries there are. The entries must outlive it.
class NodeLatencyCacheLookup {
 public:
  explicit NodeLatencyCacheLookup(const std::vector<NodeLatencyCacheEntry>& entries);
  ~NodeLatencyCacheLookup();
  NodeLatencyCacheLookup(const NodeLatencyCacheLookup&) = delete;
  NodeLatencyCacheLookup& operator=(const NodeLatencyCacheLookup&) = delete;

  // The first entry matching the node by id, else by endpoint, else by name; null for none.
  const NodeLatencyCacheEntry* find(const NodeInfo& node) const;

 private:
  class Index;
  std::unique_ptr<Index> _index;
};

// Whether a retest may skip the node: a success or a failure at most 10 s old.
bool nodeLatencyCacheIsFresh(const NodeLatencyCacheEntry& entry, const QDateTime& now);

// The nodes with the latencies this device measured: a stored success of any age, another
// result only while fresh; otherwise untested, except that a node's own failure mark stays.
std::vector<NodeInfo> applyCachedNodeLatencies(const std::vector<NodeInfo>& nodes,
                                               const std::vector<NodeLatencyCacheEntry>& entries,
                                               const QDateTime& now);
// The same, on the list handed over rather than on a copy of it.
std::vector<NodeInfo> applyCachedNodeLatencies(std::vector<NodeInfo>&& nodes,
                                               const std::vector<NodeLatencyCacheEntry>& entries,
                                               const QDateTime& now);

}  // namespace halvyn
