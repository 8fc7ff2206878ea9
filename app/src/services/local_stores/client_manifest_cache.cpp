#include "services/local_stores/client_manifest_cache.h"

#include "common/json_parse.h"
#include "models/json_readers.h"
#include "services/async/off_thread.h"
#include "services/crypto/crypto.h"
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

// `[a,b,...]` with each element's own document made and let go in turn.
template <typename Record>
void appendArray(std::string& out, const std::vector<Record>& records) {
  out += '[';
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    out += compactText(records[i].toJson());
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

// The entry's document as compact text, the same text as `entry.toJson()` gives, written node by
// node: the whole document of a thousand nodes with their protocols takes ten times the text's
// size while it is built, and the heap keeps much of that after it is freed.
std::string storedText(ClientManifestCacheEntry& entry) {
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
      appendArray(text, entry.nodes);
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

QCoro::Task<void> SecureClientManifestCacheStore::writeManifest(std::string userId,
                                                                ClientManifest manifest,
                                                                QDateTime now) {
  if (_closed) co_return;
  std::optional<ClientManifestCacheEntry> current = co_await load(userId);
  if (_closed) co_return;
  auto entry = std::make_shared<ClientManifestCacheEntry>();
  entry->userId = userId;
  entry->manifest = std::move(manifest);
  entry->manifestFetchedAt = now;
  entry->manifestOfflineExpiresAt = now.addSecs(ClientManifestCacheEntry::kOfflineGraceSeconds);
  if (current) {
    entry->nodes = std::move(current->nodes);
    entry->nodesFetchedAt = current->nodesFetchedAt;
  }
  std::string key = _key(userId);
  auto encoding = runOffThread(_bulkWork, [entry] { return storedText(*entry); });
  std::string text = co_await std::move(encoding);
  co_await _secrets->write(key, std::move(text));
  co_await forgetEarlierCopy(std::move(key));
}

QCoro::Task<void> SecureClientManifestCacheStore::writeNodes(std::string userId,
                                                             std::vector<NodeInfo> nodes,
                                                             QDateTime now) {
  if (_closed) co_return;
  std::optional<ClientManifestCacheEntry> stored = co_await load(userId);
  // A node list is only kept beside a manifest.
  if (!stored || _closed) co_return;
  auto entry = std::make_shared<ClientManifestCacheEntry>(std::move(*stored));
  entry->nodes = std::move(nodes);
  entry->nodesFetchedAt = now;
  std::string key = _key(userId);
  auto encoding = runOffThread(_bulkWork, [entry] { return storedText(*entry); });
  std::string text = co_await std::move(encoding);
  co_await _secrets->write(key, std::move(text));
  co_await forgetEarlierCopy(std::move(key));
}

}  // namespace halvyn
