#pragma once

#include <QCoro/QCoroTask>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/store/secret_store.h"
#include "services/local_stores/keyed_write_chain.h"
#include "services/own_nodes/own_node_import.h"

namespace halvyn {

// Where each user's last import is kept. Owners are user ids, compared trimmed.
class OwnNodeStore {
 public:
  virtual ~OwnNodeStore() = default;
  virtual QCoro::Task<std::optional<OwnNodeImportState>> load(std::string owner) = 0;
  virtual QCoro::Task<void> save(std::string owner, OwnNodeImportState state) = 0;
  virtual QCoro::Task<void> clear(std::string owner) = 0;
};

// The import in the secret store under "halvyn.own_nodes." and the hashed owner id.
class SecureOwnNodeStore final : public OwnNodeStore {
 public:
  static constexpr std::string_view kKeyPrefix = "halvyn.own_nodes.";

  explicit SecureOwnNodeStore(SecretStore* secrets) : _secrets(secrets) {}

  // Nothing for a blank owner (without reading) and for a value that does not read; a failure of
  // the secret store itself reaches the caller.
  QCoro::Task<std::optional<OwnNodeImportState>> load(std::string owner) override;
  QCoro::Task<void> save(std::string owner, OwnNodeImportState state) override;
  QCoro::Task<void> clear(std::string owner) override;

  static std::string _key(std::string_view owner);

 private:
  SecretStore* _secrets;
};

// Throws when a change must no longer take effect (the user signed out, another user signed in,
// the import was cancelled). Empty: always current.
using RequireCurrent = std::function<void()>;

// Runs the operations of one owner strictly one after another in call order; a failed one does
// not stop the next, and different owners do not wait for each other. A save or clear checks
// `requireCurrent` before reading the previous state, before writing and after writing; when the
// write or the last check fails, the previous state is put back and the failure reaches the
// caller.
class SerializedOwnNodeStore {
 public:
  explicit SerializedOwnNodeStore(OwnNodeStore* inner) : _inner(inner) {}

  QCoro::Task<std::optional<OwnNodeImportState>> load(std::string owner);
  QCoro::Task<void> save(std::string owner, OwnNodeImportState state,
                         RequireCurrent requireCurrent = {});
  QCoro::Task<void> clear(std::string owner, RequireCurrent requireCurrent = {});

  // Operations queued or running for `owner`.
  bool busy(const std::string& owner) const;

 private:
  OwnNodeStore* _inner;
  KeyedWriteChain _queue;
};

}  // namespace halvyn
