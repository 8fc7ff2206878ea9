#include "services/local_stores/client_manifest_cache.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <iterator>
#include <map>

#include "base/async/off_thread.h"
#include "base/crypto/crypto.h"
#include "common/json_parse.h"
#include "models/json_readers.h"
#include "services/local_stores/iso_time.h"

namespace halvyn {

namespace {

// The camel-case key, or its snake-case alias when the first is missing or null.
const Json& aliased(const Json& object, const char* camel, const char* snake) {
  return firstPresent(object, {camel, snake});
}

std::string textOf(const Json& value) {
  return value.is_null() ? "" : trimText(jsonTextForm(value));
}

std::optional<QDateTime> timeOf(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return parseCacheTime(jsonTextForm(value));
}

std::optional<ClientManifestCacheEntry> decodeEntry(const std::string& text) {
  const std::optional<Json> decoded = parseJson(text);
  if (!decoded) return std::nullopt;
  try {
    return ClientManifestCacheEntry::fromJson(*decoded);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string compactText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Leaves out of `record` the members that read back the same when missing: those equal to what a
// record of no values writes (`blank`), and nested objects left empty by that. A record spelt out
// in full is mostly empty texts, zeros and the defaults of the protocols it does not use, three
// times the size of what the backend sent. `kept` names members whose absence reads otherwise.
void leaveOutDefaults(Json& record, const Json& blank, std::initializer_list<const char*> kept) {
  for (auto it = record.begin(); it != record.end();) {
    const auto same = blank.find(it.key());
    bool drop = false;
    if (same != blank.end() &&
        std::none_of(kept.begin(), kept.end(), [&](const char* key) { return it.key() == key; })) {
      if (it->is_object() && same->is_object()) leaveOutDefaults(*it, *same, {});
      drop = *it == *same || (it->is_object() && it->empty());
    }
    it = drop ? record.erase(it) : std::next(it);
  }
}

// A record's document as the cache keeps it.
Json storedForm(const NodeInfo& node) {
  static const Json blank = NodeInfo{}.toJson();
  Json json = node.toJson();
  // A node without an id reads as one named by its name.
  leaveOutDefaults(json, blank, {"id"});
  return json;
}

Json storedForm(const ManifestNode& node) {
  static const Json blank = ManifestNode{}.toJson();
  static const Json blankVariant = ManifestProtocolVariant{}.toJson();
  Json json = node.toJson();
  // A node without a variant list reads as its own single variant.
  leaveOutDefaults(json, blank, {"protocols"});
  if (const auto variants = json.find("protocols"); variants != json.end()) {
    for (Json& variant : *variants) leaveOutDefaults(variant, blankVariant, {});
  }
  return json;
}

// `[a,b,...]` with each element's own document made and let go in turn.
template <typename Record>
void appendArray(std::string& out, const std::vector<Record>& records) {
  out += '[';
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    out += compactText(storedForm(records[i]));
  }
  out += ']';
}

// `object` as `{"key":value,...}`; `writeMember` writes a member's value itself and answers true,
// or answers false to have it written as it stands.
template <typename WriteMember>
void appendObject(std::string& out, const Json& object, WriteMember writeMember) {
  out += '{';
  bool first = true;
  for (const auto& member : object.items()) {
    if (!first) out += ',';
    first = false;
    out += compactText(Json(member.key()));
    out += ':';
    if (!writeMember(out, member.key())) out += compactText(member.value());
  }
  out += '}';
}

// What of a stored entry a write keeps as it was written: the text of its manifest or of its node
// list, taken over without being read into records.
struct KeptText {
  std::optional<std::string_view> manifest;
  std::optional<std::string_view> nodes;
};

// The entry's document as compact text, `entry.toJson()` with the records in their stored form
// (which reads back as the same entry), written node by node: the whole document of a thousand
// nodes with their protocols takes ten times the text's size while it is built, and the heap
// keeps much of that after it is freed. What `kept` holds goes in as it stands.
std::string storedText(ClientManifestCacheEntry& entry, const KeptText& kept = {}) {
  // The outline without the node lists; they are written in their places.
  std::vector<ManifestNode> manifestNodes = std::move(entry.manifest.nodes);
  std::vector<NodeInfo> nodes = std::move(entry.nodes);
  entry.manifest.nodes.clear();
  entry.nodes.clear();
  const Json outline = entry.toJson();
  entry.manifest.nodes = std::move(manifestNodes);
  entry.nodes = std::move(nodes);

  std::string out;
  appendObject(out, outline, [&](std::string& text, const std::string& key) {
    if (key == "nodes") {
      if (kept.nodes) {
        text += *kept.nodes;
      } else {
        appendArray(text, entry.nodes);
      }
    } else if (key == "manifest" && kept.manifest) {
      text += *kept.manifest;
    } else if (key == "manifest" && outline[key].is_object()) {
      appendObject(text, outline[key], [&](std::string& inner, const std::string& innerKey) {
        if (innerKey != "nodes") return false;
        appendArray(inner, entry.manifest.nodes);
        return true;
      });
    } else {
      return false;
    }
    return true;
  });
  return out;
}

// The end of the JSON value that starts at `at` (after leading blanks), found without reading
// it; npos when the text ends first. Only brackets and strings are followed: whether the value is
// well formed is checked where that matters.
std::size_t skipValue(std::string_view text, std::size_t at) {
  int depth = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {
      for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\') ++at;
      }
      if (at >= text.size()) return std::string_view::npos;
      if (depth == 0) return at + 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return at;  // the end of the enclosing object: a scalar ended
      if (--depth == 0) return at + 1;
    } else if (depth == 0 && (c == ',')) {
      return at;
    }
  }
  return depth == 0 ? at : std::string_view::npos;
}

// The members of an object's text as the text of each value, found without reading the values:
// nothing when the text is not an object. Later members of a repeated name win, as in a read.
std::optional<std::map<std::string, std::string_view>> memberTexts(std::string_view text) {
  const auto blank = [&text](std::size_t at) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    return at;
  };
  std::map<std::string, std::string_view> members;
  std::size_t at = blank(0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  at = blank(at + 1);
  if (at < text.size() && text[at] == '}') return members;
  while (at < text.size()) {
    const std::size_t nameEnd = skipValue(text, at);
    if (text[at] != '"' || nameEnd == std::string_view::npos) return std::nullopt;
    const std::optional<Json> name = parseJson(text.substr(at, nameEnd - at));
    if (!name || !name->is_string()) return std::nullopt;
    at = blank(nameEnd);
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    const std::size_t valueStart = blank(at + 1);
    const std::size_t valueEnd = skipValue(text, valueStart);
    if (valueEnd == std::string_view::npos || valueEnd == valueStart) return std::nullopt;
    std::string_view value = text.substr(valueStart, valueEnd - valueStart);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) {
      value.remove_suffix(1);
    }
    members[name->get<std::string>()] = value;
    at = blank(valueEnd);
    if (at < text.size() && text[at] == ',') {
      at = blank(at + 1);
      continue;
    }
    if (at < text.size() && text[at] == '}' && blank(at + 1) == text.size()) return members;
    return std::nullopt;
  }
  return std::nullopt;
}

// The stored entry's text for a write that replaces part of it: its member texts once it is
// seen to be the user's entry with its times, nothing otherwise (unreadable, another user's).
// The members are read under their current names only, which every stored version wrote.
struct StoredParts {
  std::map<std::string, std::string_view> members;
  QDateTime manifestFetchedAt;
  QDateTime manifestOfflineExpiresAt;
  std::optional<QDateTime> nodesFetchedAt;
};

std::optional<Json> smallValue(const std::map<std::string, std::string_view>& members,
                               const char* name) {
  const auto found = members.find(name);
  if (found == members.end()) return std::nullopt;
  return parseJson(found->second);
}

// A value's text is JSON (checked without building the value).
bool wellFormed(std::string_view text) { return jsonNestingWithin(text) && Json::accept(text); }

std::optional<StoredParts> storedParts(std::string_view text, const std::string& userId) {
  auto members = memberTexts(text);
  if (!members) return std::nullopt;
  StoredParts parts;
  const auto user = smallValue(*members, "userId");
  const auto fetchedAt = smallValue(*members, "manifestFetchedAt");
  const auto expiresAt = smallValue(*members, "manifestOfflineExpiresAt");
  const auto manifest = members->find("manifest");
  if (!user || textOf(*user) != userId || !fetchedAt || !expiresAt || manifest == members->end() ||
      !wellFormed(manifest->second)) {
    return std::nullopt;
  }
  const auto fetched = timeOf(*fetchedAt);
  const auto expires = timeOf(*expiresAt);
  if (!fetched || !expires) return std::nullopt;
  parts.manifestFetchedAt = *fetched;
  parts.manifestOfflineExpiresAt = *expires;
  if (const auto nodesAt = smallValue(*members, "nodesFetchedAt")) {
    parts.nodesFetchedAt = timeOf(*nodesAt);
  }
  parts.members = std::move(*members);
  return parts;
}

}  // namespace

bool ClientManifestCacheEntry::isUsable(const QDateTime& now) const {
  return !userId.empty() && !manifest.nodes.empty() && manifestOfflineExpiresAt.isValid() &&
         now.toMSecsSinceEpoch() < manifestOfflineExpiresAt.toMSecsSinceEpoch();
}

Json ClientManifestCacheEntry::toJson() const {
  Json json = Json::object();
  json["version"] = 1;
  json["userId"] = userId;
  json["manifestFetchedAt"] = formatCacheTime(manifestFetchedAt);
  json["manifestOfflineExpiresAt"] = formatCacheTime(manifestOfflineExpiresAt);
  json["nodesFetchedAt"] = nodesFetchedAt ? formatCacheTime(*nodesFetchedAt) : std::string();
  json["manifest"] = manifest.toJson();
  Json list = Json::array();
  for (const auto& node : nodes) list.push_back(node.toJson());
  json["nodes"] = std::move(list);
  return json;
}

std::optional<ClientManifestCacheEntry> ClientManifestCacheEntry::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ClientManifestCacheEntry entry;
  entry.userId = textOf(aliased(value, "userId", "user_id"));
  const auto fetchedAt = timeOf(aliased(value, "manifestFetchedAt", "manifest_fetched_at"));
  const auto expiresAt =
      timeOf(aliased(value, "manifestOfflineExpiresAt", "manifest_offline_expires_at"));
  entry.nodesFetchedAt = timeOf(aliased(value, "nodesFetchedAt", "nodes_fetched_at"));
  const auto manifest = value.find("manifest");
  entry.manifest = ClientManifest::fromJson(manifest == value.end() ? Json() : *manifest);
  if (const auto nodes = value.find("nodes"); nodes != value.end() && nodes->is_array()) {
    for (const auto& item : *nodes) {
      if (auto node = NodeInfo::fromJson(item)) entry.nodes.push_back(std::move(*node));
    }
  }
  if (entry.userId.empty() || !fetchedAt || !expiresAt || entry.manifest.nodes.empty()) {
    return std::nullopt;
  }
  entry.manifestFetchedAt = *fetchedAt;
  entry.manifestOfflineExpiresAt = *expiresAt;
  return entry;
}

std::string SecureClientManifestCacheStore::_key(std::string_view userId) {
  return kKeyPrefix + crypto::sha256Hex(trimText(userId));
}

QCoro::Task<std::optional<ClientManifestCacheEntry>> SecureClientManifestCacheStore::load(
    std::string userId) {
  const std::string id = trimText(userId);
  if (id.empty()) co_return std::nullopt;
  std::string key = _key(id);
  std::optional<std::string> stored = co_await _secrets->read(std::move(key));
  if (!stored) co_return std::nullopt;
  // A list of many nodes takes long to decode: it is done off the event loop's thread.
  auto text = std::make_shared<const std::string>(std::move(*stored));
  auto decoding = runOffThread(
      _bulkWork, [text] { return trimText(*text).empty() ? std::nullopt : decodeEntry(*text); });
  std::optional<ClientManifestCacheEntry> entry = co_await std::move(decoding);
  if (!entry || entry->userId != id) co_return std::nullopt;
  co_return entry;
}

QCoro::Task<void> SecureClientManifestCacheStore::saveManifest(std::string userId,
                                                               ClientManifest manifest) {
  const std::string id = trimText(userId);
  if (id.empty() || manifest.nodes.empty()) co_return;
  const QDateTime now = _clock->nowUtc();
  // The write runs once: it takes the manifest rather than another copy of it.
  auto write = _mutate(id, [this, id, manifest = std::move(manifest), now]() mutable {
    return writeManifest(id, std::move(manifest), now);
  });
  co_await std::move(write);
}

QCoro::Task<void> SecureClientManifestCacheStore::saveNodes(std::string userId,
                                                            std::vector<NodeInfo> nodes) {
  const std::string id = trimText(userId);
  if (id.empty()) co_return;
  const QDateTime now = _clock->nowUtc();
  auto write = _mutate(id, [this, id, nodes = std::move(nodes), now]() mutable {
    return writeNodes(id, std::move(nodes), now);
  });
  co_await std::move(write);
}

QCoro::Task<void> SecureClientManifestCacheStore::_mutate(
    std::string userId, std::function<QCoro::Task<void>()> action) {
  return _mutations.run(_key(userId), std::move(action));
}

QCoro::Task<void> SecureClientManifestCacheStore::forgetEarlierCopy(std::string key) {
  if (!_earlier || _earlier == _secrets) co_return;
  co_await _earlier->remove(std::move(key));
}

// A write reads what is stored as text and takes over the part it keeps without reading it into
// records: a list of tens of thousands of nodes would take many times its size while read.
QCoro::Task<void> SecureClientManifestCacheStore::writeManifest(std::string userId,
                                                                ClientManifest manifest,
                                                                QDateTime now) {
  if (_closed) co_return;
  std::string key = _key(userId);
  std::optional<std::string> stored = co_await _secrets->read(key);
  if (_closed) co_return;
  auto entry = std::make_shared<ClientManifestCacheEntry>();
  entry->userId = userId;
  entry->manifest = std::move(manifest);
  entry->manifestFetchedAt = now;
  entry->manifestOfflineExpiresAt = now.addSecs(ClientManifestCacheEntry::kOfflineGraceSeconds);
  auto text = std::make_shared<const std::string>(stored ? std::move(*stored) : std::string());
  stored.reset();
  auto encoding = runOffThread(_bulkWork, [entry, text, userId] {
    KeptText kept;
    if (auto parts = storedParts(*text, userId)) {
      const auto nodes = parts->members.find("nodes");
      if (nodes != parts->members.end() && !nodes->second.empty() && nodes->second.front() == '[' &&
          wellFormed(nodes->second)) {
        kept.nodes = nodes->second;
        entry->nodesFetchedAt = parts->nodesFetchedAt;
      }
    }
    return storedText(*entry, kept);
  });
  std::string written = co_await std::move(encoding);
  // A manifest of tens of thousands of nodes takes long to free as well.
  releaseOffThread(_bulkWork, std::move(entry), std::move(text));
  co_await _secrets->write(key, std::move(written));
  co_await forgetEarlierCopy(std::move(key));
}

QCoro::Task<void> SecureClientManifestCacheStore::writeNodes(std::string userId,
                                                             std::vector<NodeInfo> nodes,
                                                             QDateTime now) {
  if (_closed) co_return;
  std::string key = _key(userId);
  std::optional<std::string> stored = co_await _secrets->read(key);
  // A node list is only kept beside a manifest.
  if (!stored || _closed) co_return;
  auto text = std::make_shared<const std::string>(std::move(*stored));
  stored.reset();
  auto entry = std::make_shared<ClientManifestCacheEntry>();
  entry->userId = userId;
  entry->nodes = std::move(nodes);
  entry->nodesFetchedAt = now;
  auto encoding = runOffThread(_bulkWork, [entry, text, userId]() -> std::optional<std::string> {
    const auto parts = storedParts(*text, userId);
    if (!parts) return std::nullopt;
    entry->manifestFetchedAt = parts->manifestFetchedAt;
    entry->manifestOfflineExpiresAt = parts->manifestOfflineExpiresAt;
    return storedText(*entry, KeptText{.manifest = parts->members.at("manifest")});
  });
  std::optional<std::string> written = co_await std::move(encoding);
  releaseOffThread(_bulkWork, std::move(entry), std::move(text));
  if (!written || _closed) co_return;
  co_await _secrets->write(key, std::move(*written));
  co_await forgetEarlierCopy(std::move(key));
}

}  // namespace halvyn
