/*
 * Keeps measured node latencies per scope in the preferences and puts them back on a node list.
 * load and save move whole lists as JSON text, and _mergeNodeLatencyCacheEntries joins new results
 * to stored ones. An entry belongs to a node by id, then by host and port, then by name, all
 * trimmed and lower-cased. cachedLatencyForNode scans the entries for one node, while EntryIndex
 * hashes them once for many; the two must keep the same order of keys. applyCachedNodeLatencies
 * uses a success at any age but a failure only while it is fresh.
 */
#include "services/local_stores/node_latency_cache.h"

#include <QString>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>

#include "base/async/off_thread.h"
#include "common/json_parse.h"
#include "models/json_readers.h"
#include "models/record_prefetch.h"
#include "services/local_stores/iso_time.h"

namespace halvyn {

namespace {

// How long a failed measurement still shows, with the last millisecond included.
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

// A null status reads as an empty text, which nodeLatencyStatusFromText takes as success.
std::string statusText(const Json& value) {
  return value.is_null() ? std::string() : jsonTextForm(value);
}

// The three keys an entry can be found by. An empty one means the entry lacks that key, and it
// must never match another empty one.
struct EntryKeys {
  std::string id;
  std::string endpoint;
  std::string name;
};

EntryKeys keysOf(const NodeLatencyCacheEntry& entry) {
  return {_latencyCacheTextKey(entry.nodeId), _latencyCacheEndpointKey(entry.server, entry.port),
          _latencyCacheTextKey(entry.nodeName)};
}

// Multiplying a byte value by this repeats it in all eight bytes of a word.
constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kTopBits = 0x8080808080808080ULL;

bool isAsciiText(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    // memcpy reads the word without needing the text to be aligned.
    std::memcpy(&word, text.data() + i, sizeof word);
    if (word & kTopBits) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) & 0x80) return false;
  }
  return true;
}

// Trimmed as trimText trims ASCII text.
std::string_view trimAsciiSpace(std::string_view text) {
  // The blank and the control characters from tab to carriage return.
  const auto isSpace = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Eight bytes with their ASCII capitals lower-cased; other bytes are kept.
std::uint64_t lowerCasedWord(std::uint64_t word) {
  // With the top bits cleared each byte is at most 0x7F, and the sums below reach at most 0xBE, so
  // no byte carries into its neighbour.
  const std::uint64_t low = word & ~kTopBits;
  const std::uint64_t aboveAt = low + kEveryByte * (0x80 - 'A');
  const std::uint64_t aboveZ = low + kEveryByte * (0x80 - 'Z' - 1);
  // A top bit stays set only for bytes from A to Z. For "A", 0x41 + 0x3F = 0x80 sets it in
  // aboveAt, while 0x41 + 0x25 = 0x66 leaves it clear in aboveZ. For "[", 0x5B + 0x25 = 0x80 sets
  // it in aboveZ, so the byte is left out.
  const std::uint64_t capitals = aboveAt & ~aboveZ & ~word & kTopBits;
  // Shifting 0x80 right by two gives 0x20, the bit between the cases: 0x41 becomes 0x61.
  return word | (capitals >> 2);
}

// A hash of `text` lower-cased in ASCII, eight bytes at a time.
std::uint64_t lowerCasedHash(std::string_view text, std::uint64_t hash) {
  constexpr std::uint64_t kMultiplier = 0xFF51AFD7ED558CCDULL;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    hash = (hash ^ lowerCasedWord(word)) * kMultiplier;
    // Multiplication carries differences only upwards, so the high half is folded back into the
    // low half.
    hash ^= hash >> 32;
  }
  // The last one to seven bytes go into a word padded with zeros.
  if (i < text.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, text.size() - i);
    hash = (hash ^ lowerCasedWord(word)) * kMultiplier;
    hash ^= hash >> 32;
  }
  // The length tells a short text from the same text followed by zero bytes, which the padding
  // alone would not.
  return hash ^ text.size();
}

// `text` with its ASCII capitals lower-cased, into `out`.
void lowerCasedInto(std::string_view text, std::string* out) {
  out->assign(text);
  for (char& c : *out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// The first entry under each key, for looking up a whole node list at once. A node's key is
// hashed from its text as it stands (trimmed and lower-cased on the way), so the many nodes of a
// large list without an entry are told so without building any key; a key is built only to
// confirm a matching hash.
class EntryIndex {
 public:
  // The index keeps pointers into entries, so the vector must outlive it and must not change
  // meanwhile.
  explicit EntryIndex(const std::vector<NodeLatencyCacheEntry>& entries) {
    // The size stays a power of two, as the masks in add and lookup need. Ten entries have up to
    // 30 keys, so 16 doubles to 64. The slots left empty are what ends each probe.
    std::size_t size = 16;
    while (size < entries.size() * 3 * 2) size *= 2;  // at most half full
    _slots.resize(size);
    _keys.reserve(entries.size() * 3);
    for (const auto& entry : entries) {
      add(KeyKind::id, _latencyCacheTextKey(entry.nodeId), 0, &entry);
      // Same rule as _latencyCacheEndpointKey: without a positive port there is no endpoint to
      // match.
      if (entry.port > 0) {
        add(KeyKind::endpoint, _latencyCacheTextKey(entry.server), entry.port, &entry);
      }
      add(KeyKind::name, _latencyCacheTextKey(entry.nodeName), 0, &entry);
    }
  }

  // The keys are built, when at all, in a buffer the index keeps, so a lookup allocates nothing.
  const NodeLatencyCacheEntry* find(const NodeInfo& node) const {
    // Spares the hashing when there are no entries or none has a usable key.
    if (_keys.empty()) return nullptr;
    // The id decides before the endpoint and the endpoint before the name, as in
    // cachedLatencyForNode. A name match is used only when the other two found nothing.
    if (auto* found = lookup(KeyKind::id, node.id, 0)) return found;
    if (node.port > 0) {
      if (auto* found = lookup(KeyKind::endpoint, node.server, node.port)) return found;
    }
    return lookup(KeyKind::name, node.name, 0);
  }

 private:
  // An endpoint key is its host's text key and its port: "host:port" names one pair.
  enum class KeyKind : std::uint8_t { id, endpoint, name };
  struct Key {
    std::string text;
    std::int64_t port = 0;
    KeyKind kind = KeyKind::id;
    const NodeLatencyCacheEntry* entry = nullptr;
  };
  // The table holds a part of each key's hash and where the key is, so that it stays small.
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t key = 0;  // 0: empty, else the key's place in _keys plus one
  };

  // add passes a finished key and lookup may pass raw trimmed ASCII text; both hash alike because
  // lowerCasedHash folds capitals itself. The kind seeds the hash, so equal texts used as id and
  // as name usually start at different slots. Ids and names pass port 0, which changes nothing.
  static std::uint64_t hashOf(KeyKind kind, std::string_view key, std::int64_t port) {
    std::uint64_t hash = lowerCasedHash(key, static_cast<std::uint64_t>(kind) + 1);
    hash ^= static_cast<std::uint64_t>(port) * 0xC2B2AE3D27D4EB4FULL;
    hash ^= hash >> 31;
    hash *= 0x9E3779B97F4A7C15ULL;
    return hash ^ (hash >> 29);
  }
  // The upper half of the hash, while the slot position comes from the lower bits, so keys that
  // crowd around one slot can still be told apart.
  static std::uint32_t tagOf(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

  void add(KeyKind kind, std::string key, std::int64_t port, const NodeLatencyCacheEntry* entry) {
    if (key.empty()) return;
    const std::uint64_t hash = hashOf(kind, key, port);
    const std::size_t mask = _slots.size() - 1;
    // Linear probing: step to the next slot, wrapping at the end, until an empty one or the same
    // key turns up.
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      Slot& slot = _slots[at];
      if (slot.key == 0) {
        // The key goes in first, so that the new size is its place plus one: the first key is
        // stored as 1, and 0 stays free to mean empty.
        _keys.push_back(Key{std::move(key), port, kind, entry});
        slot = Slot{tagOf(hash), static_cast<std::uint32_t>(_keys.size())};
        return;
      }
      const Key& held = _keys[slot.key - 1];
      if (slot.tag == tagOf(hash) && held.kind == kind && held.port == port && held.text == key) {
        return;  // the first entry under a key is the one found
      }
    }
  }

  const NodeLatencyCacheEntry* lookup(KeyKind kind, std::string_view text,
                                      std::int64_t port) const {
    // ASCII text (nearly every id, name and host) is hashed where it lies.
    std::string_view key;
    bool built = false;
    if (isAsciiText(text)) {
      key = trimAsciiSpace(text);
    } else {
      // Other text needs the full Unicode lower-casing that the stored keys went through, so the
      // key is built at once.
      _key = _latencyCacheTextKey(text);
      key = _key;
      built = true;
    }
    if (key.empty()) return nullptr;
    const std::uint64_t hash = hashOf(kind, key, port);
    const std::size_t mask = _slots.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const Slot slot = _slots[at];
      // Keys are never removed, so an empty slot proves that the key is not in the table.
      if (slot.key == 0) return nullptr;
      if (slot.tag != tagOf(hash)) continue;
      const Key& held = _keys[slot.key - 1];
      if (held.kind != kind || held.port != port) continue;
      // Equal tags do not prove equal texts, so the texts are compared. The lower-cased key is
      // built at the first candidate and reused for later ones in the same probe.
      if (!built) {
        lowerCasedInto(key, &_key);
        built = true;
      }
      if (held.text == _key) return held.entry;
    }
  }

  std::vector<Slot> _slots;
  std::vector<Key> _keys;
  // Buffer that find overwrites although it is const, so one index must not be searched from two
  // threads at once.
  mutable std::string _key;
};

}  // namespace

// These words go into the stored JSON, and nodeLatencyStatusFromText has to read each of them back
// to the same status.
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
  // Reached only by a value outside the enumeration.
  return "success";
}

// Ignores case and surrounding blanks and accepts a few other spellings. An unknown or empty word
// counts as success, so fromJson must then check the latency.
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
  // A success needs a positive latency. An object with latency 0 and no status is dropped, while
  // latency 0 with "timeout" is kept.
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
  // An entry without a readable time is dated 1970. It sorts behind recent ones and a failure is
  // no longer fresh, but a success is still applied.
  entry.testedAt = time ? *time : QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
  return entry;
}

std::string NodeLatencyCacheStorage::keyForScope(std::string_view scope) {
  return kKeyPrefix + std::string(scope);
}

namespace {

// The stored value's entries; empty on any problem (unreadable parts are ignored).
std::vector<NodeLatencyCacheEntry> decodeStoredEntries(const Json& stored) {
  std::vector<NodeLatencyCacheEntry> entries;
  try {
    Json decoded;
    const Json* value = &stored;
    if (stored.is_string()) {
      const std::string& text = stored.get_ref<const std::string&>();
      if (trimText(text).empty()) return entries;
      // Text that does not parse becomes null, which fails the array check below and gives an
      // empty list.
      decoded = parseJson(text).value_or(Json());
      value = &decoded;
    }
    if (value->is_object()) {
      const auto items = value->find("items");
      if (items == value->end()) return entries;
      value = &*items;
    }
    if (!value->is_array()) return entries;
    for (const auto& item : *value) {
      if (auto entry = NodeLatencyCacheEntry::fromJson(item)) entries.push_back(std::move(*entry));
    }
  } catch (const std::exception&) {
    entries.clear();
  }
  return entries;
}

// The stored text of `entries`: newest first.
std::string encodeEntries(std::vector<NodeLatencyCacheEntry>& entries) {
  // Stable, so entries tested in the same millisecond keep their order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.testedAt.toMSecsSinceEpoch() > b.testedAt.toMSecsSinceEpoch();
  });
  Json items = Json::array();
  for (const auto& entry : entries) items.push_back(entry.toJson());
  Json document = Json::object();
  document["items"] = std::move(items);
  // Compact output. Invalid UTF-8 in a name is replaced instead of making dump throw, so one bad
  // name does not stop the whole save.
  return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// The list of every node of a large account takes long to decode and encode: both run off the
// event loop's thread.
QCoro::Task<std::vector<NodeLatencyCacheEntry>> NodeLatencyCacheStorage::load(std::string scope) {
  std::shared_ptr<const Json> stored;
  try {
    co_await _preferences->open();
    // Shared, not copied: for tens of thousands of nodes a copy held the window up.
    stored = _preferences->getShared(keyForScope(scope));
    if (!stored) co_return std::vector<NodeLatencyCacheEntry>();
  } catch (const std::exception&) {
    co_return std::vector<NodeLatencyCacheEntry>();
  }
  // The lambda holds its own share of the stored value, which stays alive until the decoding ends.
  auto decoding = runOffThread(_bulkWork, [stored] { return decodeStoredEntries(*stored); });
  co_return co_await std::move(decoding);
}

QCoro::Task<void> NodeLatencyCacheStorage::save(std::string scope,
                                                std::vector<NodeLatencyCacheEntry> entries) {
  // The list moves into shared ownership, so the encoding can sort it in place off the thread
  // while this coroutine waits.
  auto owned = std::make_shared<std::vector<NodeLatencyCacheEntry>>(std::move(entries));
  auto encoding = runOffThread(_bulkWork, [owned] { return encodeEntries(*owned); });
  Json text = co_await std::move(encoding);
  std::string key = keyForScope(scope);
  co_await _preferences->open();
  co_await _preferences->set(std::move(key), std::move(text));
}

// "Example.ORG " with port 443 gives "example.org:443". The result is empty without a host or a
// positive port, and callers treat empty as no key.
std::string _latencyCacheEndpointKey(std::string_view server, std::int64_t port) {
  const std::string host = _latencyCacheTextKey(server);
  if (host.empty() || port <= 0) return {};
  return host + ":" + std::to_string(port);
}

std::string _latencyCacheTextKey(std::string_view text) { return lowerCase(trimText(text)); }

// Joins the lists so that a later entry replaces each earlier one sharing any of its keys. With
// (id 1, name a) and (id 2, name b) stored, adding (id 1, name b) leaves only the added entry. The
// survivors keep their joined order.
std::vector<NodeLatencyCacheEntry> _mergeNodeLatencyCacheEntries(
    const std::vector<NodeLatencyCacheEntry>& stored,
    const std::vector<NodeLatencyCacheEntry>& added) {
  std::vector<const NodeLatencyCacheEntry*> joined;
  joined.reserve(stored.size() + added.size());
  for (const auto& entry : stored) joined.push_back(&entry);
  for (const auto& entry : added) joined.push_back(&entry);

  std::set<std::string> ids, endpoints, names;
  std::vector<bool> keep(joined.size(), false);
  // Runs from the back, so added entries claim their keys before stored ones. The counter drops
  // after the comparison, which lets the unsigned index reach 0 and stop.
  for (std::size_t i = joined.size(); i-- > 0;) {
    const EntryKeys keys = keysOf(*joined[i]);
    const bool taken = (!keys.id.empty() && ids.count(keys.id)) ||
                       (!keys.endpoint.empty() && endpoints.count(keys.endpoint)) ||
                       (!keys.name.empty() && names.count(keys.name));
    // A dropped entry claims none of its keys, so it cannot push out others. An entry with three
    // empty keys is never dropped.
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

// Tries one kind of key over all entries before the next, so an id match late in the list beats an
// earlier name match. It builds keys for every entry it passes; for a whole node list the index is
// cheaper.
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

// Gives the nested class its body here, where EntryIndex is visible.
class NodeLatencyCacheLookup::Index : public EntryIndex {
 public:
  using EntryIndex::EntryIndex;
};

// The entries are pointed to, not copied, so the caller keeps them alive and unchanged as long as
// the lookup is used.
NodeLatencyCacheLookup::NodeLatencyCacheLookup(const std::vector<NodeLatencyCacheEntry>& entries)
    : _index(std::make_unique<Index>(entries)) {}

// Defined after Index, because deleting the index needs the complete type.
NodeLatencyCacheLookup::~NodeLatencyCacheLookup() = default;

const NodeLatencyCacheEntry* NodeLatencyCacheLookup::find(const NodeInfo& node) const {
  return _index->find(node);
}

bool nodeLatencyCacheIsFresh(const NodeLatencyCacheEntry& entry, const QDateTime& now) {
  const bool measured = entry.status == NodeLatencyTestStatus::success && entry.latencyMs > 0;
  // A negative latency counts as a failure whatever the status says.
  const bool failure = entry.status == NodeLatencyTestStatus::failed ||
                       entry.status == NodeLatencyTestStatus::timeout || entry.latencyMs < 0;
  if (!measured && !failure) return false;
  const std::int64_t age = now.toMSecsSinceEpoch() - entry.testedAt.toMSecsSinceEpoch();
  // An entry dated in the future, as after the clock was set back, is not fresh. An age of 10000
  // ms still is, 10001 is not.
  return age >= 0 && age <= kFreshForMs;
}

std::vector<NodeInfo> applyCachedNodeLatencies(const std::vector<NodeInfo>& nodes,
                                               const std::vector<NodeLatencyCacheEntry>& entries,
                                               const QDateTime& now) {
  // The explicit copy is a temporary, so this picks the overload below; passing nodes itself would
  // call this one again.
  return applyCachedNodeLatencies(std::vector<NodeInfo>(nodes), entries, now);
}

std::vector<NodeInfo> applyCachedNodeLatencies(std::vector<NodeInfo>&& nodes,
                                               const std::vector<NodeLatencyCacheEntry>& entries,
                                               const QDateTime& now) {
  std::vector<NodeInfo> applied = std::move(nodes);
  // Built once for the whole list, so each node costs a few probes instead of a scan over all
  // entries.
  const EntryIndex index(entries);
  for (std::size_t i = 0; i < applied.size(); ++i) {
    NodeInfo& node = applied[i];
    prefetchTextsAhead(applied, i, &NodeInfo::id, &NodeInfo::server, &NodeInfo::name);
    // Only what this device measured counts: a latency that came with the list reads untested.
    std::int64_t latency = node.latencyMs < 0 ? node.latencyMs : 0;
    if (const NodeLatencyCacheEntry* entry = index.find(node)) {
      // A success counts at any age. A timeout stored with -1 four seconds ago gives -1, but after
      // eleven seconds it is ignored and the node falls back to its own negative value or 0.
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
