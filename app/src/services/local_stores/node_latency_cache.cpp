#include "services/local_stores/node_latency_cache.h"

#include <QString>
#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_map>

#include "common/json_parse.h"
#include "models/json_readers.h"
#include "services/local_stores/iso_time.h"

namespace halvyn {

namespace {

constexpr std::int64_t kFreshForMs = 10'000;

std::string lowerCase(std::string_view text) {
  // Node names and hosts are nearly always ASCII; the whole Unicode mapping only when needed.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string lowered(text);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
  }
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
      .toLower()
      .toStdString();
}

std::string statusText(const Json& value) {
  return value.is_null() ? std::string() : jsonTextForm(value);
}

struct EntryKeys {
  std::string id;
  std::string endpoint;
  std::string name;
};

EntryKeys keysOf(const NodeLatencyCacheEntry& entry) {
  return {_latencyCacheTextKey(entry.nodeId), _latencyCacheEndpointKey(entry.server, entry.port),
          _latencyCacheTextKey(entry.nodeName)};
}

// _latencyCacheTextKey into `out`, reusing its room: ASCII text (nearly every id, name and host)
// is trimmed and lower-cased in place of building new strings.
void textKeyInto(std::string_view text, std::string* out) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
  if (!ascii) {
    *out = _latencyCacheTextKey(text);
    return;
  }
  const auto isSpace = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  out->assign(text);
  for (char& c : *out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// The first entry under each key, for looking up a whole node list at once.
class EntryIndex {
 public:
  explicit EntryIndex(const std::vector<NodeLatencyCacheEntry>& entries) {
    for (const auto& entry : entries) {
      const EntryKeys keys = keysOf(entry);
      if (!keys.id.empty()) _ids.emplace(keys.id, &entry);
      if (!keys.endpoint.empty()) _endpoints.emplace(keys.endpoint, &entry);
      if (!keys.name.empty()) _names.emplace(keys.name, &entry);
    }
  }

  // The keys are built in buffers the index keeps, so a lookup allocates nothing.
  const NodeLatencyCacheEntry* find(const NodeInfo& node) const {
    textKeyInto(node.id, &_key);
    if (auto* found = lookup(_ids, _key)) return found;
    textKeyInto(node.server, &_key);
    if (!_key.empty() && node.port > 0) {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, node.port).ptr;
      _key.push_back(':');
      _key.append(digits, end);
      if (auto* found = lookup(_endpoints, _key)) return found;
    }
    textKeyInto(node.name, &_key);
    return lookup(_names, _key);
  }

 private:
  using Map = std::unordered_map<std::string, const NodeLatencyCacheEntry*>;
  static const NodeLatencyCacheEntry* lookup(const Map& map, const std::string& key) {
    if (key.empty() || map.empty()) return nullptr;
    auto found = map.find(key);
    return found == map.end() ? nullptr : found->second;
  }
  Map _ids, _endpoints, _names;
  mutable std::string _key;
};

}  // namespace

std::string_view nameOf(NodeLatencyTestStatus status) {
  switch (status) {
    case NodeLatencyTestStatus::testing:
      return "testing";
    case NodeLatencyTestStatus::success:
      return "success";
    case NodeLatencyTestStatus::timeout:
      return "timeout";
    case NodeLatencyTestStatus::failed:
      return "failed";
    case NodeLatencyTestStatus::cancelled:
      return "cancelled";
  }
  return "success";
}

NodeLatencyTestStatus nodeLatencyStatusFromText(std::string_view text) {
  const std::string word = lowerCase(trimText(text));
  if (word == "timeout") return NodeLatencyTestStatus::timeout;
  if (word == "failed" || word == "failure" || word == "unavailable") {
    return NodeLatencyTestStatus::failed;
  }
  if (word == "cancelled" || word == "canceled") return NodeLatencyTestStatus::cancelled;
  if (word == "testing") return NodeLatencyTestStatus::testing;
  return NodeLatencyTestStatus::success;
}

Json NodeLatencyCacheEntry::toJson() const {
  Json json = Json::object();
  json["nodeId"] = nodeId;
  json["nodeName"] = nodeName;
  json["server"] = server;
  json["port"] = port;
  json["region"] = region;
  json["latencyMs"] = latencyMs;
  json["status"] = std::string(nameOf(status));
  json["errorMessage"] = errorMessage;
  json["testedAt"] = formatCacheTime(testedAt);
  return json;
}

std::optional<NodeLatencyCacheEntry> NodeLatencyCacheEntry::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  NodeLatencyCacheEntry entry;
  entry.latencyMs = _toInt(firstPresent(value, {"latencyMs", "latency_ms"}), 0);
  const auto status = value.find("status");
  entry.status = nodeLatencyStatusFromText(status == value.end() ? "" : statusText(*status));
  if (entry.status == NodeLatencyTestStatus::success && entry.latencyMs <= 0) return std::nullopt;
  entry.nodeId = textField(value, {"nodeId", "node_id"});
  entry.nodeName = textField(value, {"nodeName", "node_name"});
  entry.server = textField(value, {"server"});
  entry.port = _toInt(firstPresent(value, {"port"}), 0);
  entry.region = textField(value, {"region"});
  entry.errorMessage = textField(value, {"errorMessage", "error_message"});
  const Json& testedAt = firstPresent(value, {"testedAt"});
  std::optional<QDateTime> time;
  if (!testedAt.is_null()) time = parseCacheTime(jsonTextForm(testedAt));
  entry.testedAt = time ? *time : QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
  return entry;
}

std::string NodeLatencyCacheStorage::keyForScope(std::string_view scope) {
  return kKeyPrefix + std::string(scope);
}

QCoro::Task<std::vector<NodeLatencyCacheEntry>> NodeLatencyCacheStorage::load(std::string scope) {
  std::vector<NodeLatencyCacheEntry> entries;
  try {
    co_await _preferences->open();
    const std::optional<Json> stored = _preferences->get(keyForScope(scope));
    if (!stored) co_return entries;
    Json decoded = *stored;
    if (decoded.is_string()) {
      const std::string text = decoded.get<std::string>();
      if (trimText(text).empty()) co_return entries;
      decoded = parseJson(text).value_or(Json());
    }
    if (decoded.is_object()) {
      const auto items = decoded.find("items");
      decoded = items == decoded.end() ? Json() : *items;
    }
    if (!decoded.is_array()) co_return entries;
    for (const auto& item : decoded) {
      if (auto entry = NodeLatencyCacheEntry::fromJson(item)) entries.push_back(std::move(*entry));
    }
  } catch (const std::exception&) {
    entries.clear();
  }
  co_return entries;
}

QCoro::Task<void> NodeLatencyCacheStorage::save(std::string scope,
                                                std::vector<NodeLatencyCacheEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.testedAt.toMSecsSinceEpoch() > b.testedAt.toMSecsSinceEpoch();
  });
  Json items = Json::array();
  for (const auto& entry : entries) items.push_back(entry.toJson());
  Json document = Json::object();
  document["items"] = std::move(items);
  std::string key = keyForScope(scope);
  Json text = document.dump(-1, ' ', false, Json::error_handler_t::replace);
  co_await _preferences->open();
  co_await _preferences->set(std::move(key), std::move(text));
}

std::string _latencyCacheEndpointKey(std::string_view server, std::int64_t port) {
  const std::string host = _latencyCacheTextKey(server);
  if (host.empty() || port <= 0) return {};
  return host + ":" + std::to_string(port);
}

std::string _latencyCacheTextKey(std::string_view text) { return lowerCase(trimText(text)); }

std::vector<NodeLatencyCacheEntry> _mergeNodeLatencyCacheEntries(
    const std::vector<NodeLatencyCacheEntry>& stored,
    const std::vector<NodeLatencyCacheEntry>& added) {
  std::vector<const NodeLatencyCacheEntry*> joined;
  joined.reserve(stored.size() + added.size());
  for (const auto& entry : stored) joined.push_back(&entry);
  for (const auto& entry : added) joined.push_back(&entry);

  std::set<std::string> ids, endpoints, names;
  std::vector<bool> keep(joined.size(), false);
  for (std::size_t i = joined.size(); i-- > 0;) {
    const EntryKeys keys = keysOf(*joined[i]);
    const bool taken = (!keys.id.empty() && ids.count(keys.id)) ||
                       (!keys.endpoint.empty() && endpoints.count(keys.endpoint)) ||
                       (!keys.name.empty() && names.count(keys.name));
    if (taken) continue;
    keep[i] = true;
    if (!keys.id.empty()) ids.insert(keys.id);
    if (!keys.endpoint.empty()) endpoints.insert(keys.endpoint);
    if (!keys.name.empty()) names.insert(keys.name);
  }
  std::vector<NodeLatencyCacheEntry> merged;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    if (keep[i]) merged.push_back(*joined[i]);
  }
  return merged;
}

std::optional<NodeLatencyCacheEntry> cachedLatencyForNode(
    const NodeInfo& node, const std::vector<NodeLatencyCacheEntry>& entries) {
  const std::string id = _latencyCacheTextKey(node.id);
  if (!id.empty()) {
    for (const auto& entry : entries) {
      if (_latencyCacheTextKey(entry.nodeId) == id) return entry;
    }
  }
  const std::string endpoint = _latencyCacheEndpointKey(node.server, node.port);
  if (!endpoint.empty()) {
    for (const auto& entry : entries) {
      if (_latencyCacheEndpointKey(entry.server, entry.port) == endpoint) return entry;
    }
  }
  const std::string name = _latencyCacheTextKey(node.name);
  if (!name.empty()) {
    for (const auto& entry : entries) {
      if (_latencyCacheTextKey(entry.nodeName) == name) return entry;
    }
  }
  return std::nullopt;
}

bool nodeLatencyCacheIsFresh(const NodeLatencyCacheEntry& entry, const QDateTime& now) {
  const bool measured = entry.status == NodeLatencyTestStatus::success && entry.latencyMs > 0;
  const bool failure = entry.status == NodeLatencyTestStatus::failed ||
                       entry.status == NodeLatencyTestStatus::timeout || entry.latencyMs < 0;
  if (!measured && !failure) return false;
  const std::int64_t age = now.toMSecsSinceEpoch() - entry.testedAt.toMSecsSinceEpoch();
  return age >= 0 && age <= kFreshForMs;
}

std::vector<NodeInfo> applyCachedNodeLatencies(const std::vector<NodeInfo>& nodes,
                                               const std::vector<NodeLatencyCacheEntry>& entries,
                                               const QDateTime& now) {
  return applyCachedNodeLatencies(std::vector<NodeInfo>(nodes), entries, now);
}

std::vector<NodeInfo> applyCachedNodeLatencies(std::vector<NodeInfo>&& nodes,
                                               const std::vector<NodeLatencyCacheEntry>& entries,
                                               const QDateTime& now) {
  std::vector<NodeInfo> applied = std::move(nodes);
  const EntryIndex index(entries);
  for (auto& node : applied) {
    // Only what this device measured counts: a latency that came with the list reads untested.
    std::int64_t latency = node.latencyMs < 0 ? node.latencyMs : 0;
    if (const NodeLatencyCacheEntry* entry = index.find(node)) {
      if (entry->status == NodeLatencyTestStatus::success && entry->latencyMs > 0) {
        latency = entry->latencyMs;
      } else if (nodeLatencyCacheIsFresh(*entry, now)) {
        latency = entry->latencyMs;
      }
    }
    node.latencyMs = latency;
  }
  return applied;
}

}  // namespace halvyn
