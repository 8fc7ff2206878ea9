#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QThreadPool>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "base/store/secret_store.h"
#include "models/client_manifest.h"
#include "models/json.h"
#include "models/node_info.h"
#include "services/local_stores/keyed_write_chain.h"

namespace halvyn {

// The last manifest and node list fetched for one signed-in user, kept so that the app can still
// connect while the backend cannot be reached.
struct ClientManifestCacheEntry {
  static constexpr std::int64_t kOfflineGraceSeconds = 86'400;

  std::string userId;       // trimmed
  ClientManifest manifest;  // a stored entry always has at least one node
  QDateTime manifestFetchedAt;
  QDateTime manifestOfflineExpiresAt;  // manifestFetchedAt plus the grace period
  std::vector<NodeInfo> nodes;         // may be empty
  std::optional<QDateTime> nodesFetchedAt;

  // Within the offline grace period; the node list plays no part.
  bool isUsable(const QDateTime& now) const;

  Json toJson() const;
  // Nothing unless the value is an object with a user id, both manifest times and a manifest
  // with at least one node.
  static std::optional<ClientManifestCacheEntry> fromJson(const Json& value);

  bool operator==(const ClientManifestCacheEntry&) const = default;
};

class ClientManifestCacheStore {
 public:
  virtual ~ClientManifestCacheStore() = default;
  virtual QCoro::Task<std::optional<ClientManifestCacheEntry>> load(std::string userId) = 0;
  virtual QCoro::Task<void> saveManifest(std::string userId, ClientManifest manifest) = 0;
  virtual QCoro::Task<void> saveNodes(std::string userId, std::vector<NodeInfo> nodes) = 0;
};

// The cache in the secret store, one value per user under a key made from the hashed user id,
// so one user's entry is never read for another. The app root owns one instance; writes of one
// user run one after another in call order, each on top of what the previous one wrote.
class SecureClientManifestCacheStore final : public ClientManifestCacheStore {
 public:
  static constexpr const char* kKeyPrefix = "halvyn.client_manifest_cache.";

  // `earlier`: a store that may still hold a user's entry from before; it is removed there once
  // the entry is saved in `secrets`.
  // `bulkWork`: where entries are encoded and decoded (within the calls without one).
  SecureClientManifestCacheStore(SecretStore* secrets, const Clock* clock,
                                 SecretStore* earlier = nullptr, QThreadPool* bulkWork = nullptr)
      : _secrets(secrets), _clock(clock), _earlier(earlier), _bulkWork(bulkWork) {}

  // Nothing for a blank id, a missing or unreadable value, or an entry of another user. A failure
  // to read the secret store reaches the caller.
  QCoro::Task<std::optional<ClientManifestCacheEntry>> load(std::string userId) override;
  // Does nothing for a blank id or a manifest without nodes; keeps the stored node list.
  QCoro::Task<void> saveManifest(std::string userId, ClientManifest manifest) override;
  // Does nothing for a blank id, or while no manifest is stored for the user.
  QCoro::Task<void> saveNodes(std::string userId, std::vector<NodeInfo> nodes) override;

  // The app's end: a write not yet begun is dropped, and one under way stops before it starts
  // decoding or encoding the entry, so no long work outlives the exit. What is stored stays whole.
  void close() { _closed = true; }

  static std::string _key(std::string_view userId);

 private:
  QCoro::Task<void> _mutate(std::string userId, std::function<QCoro::Task<void>()> action);
  QCoro::Task<void> writeManifest(std::string userId, ClientManifest manifest, QDateTime now);
  QCoro::Task<void> writeNodes(std::string userId, std::vector<NodeInfo> nodes, QDateTime now);
  QCoro::Task<void> forgetEarlierCopy(std::string key);

  SecretStore* _secrets;
  const Clock* _clock;
  SecretStore* _earlier;
  QThreadPool* _bulkWork;
  KeyedWriteChain _mutations;
  bool _closed = false;
};

}  // namespace halvyn
