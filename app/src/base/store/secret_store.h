#pragma once

#include <QCoro/QCoroTask>
#include <optional>
#include <string>

#include "base/store/store_errors.h"

namespace halvyn {

// Tokens, manifests, own nodes, credentials and keys: string keys with string values, encrypted
// for the current user in one file of the application-support folder. Writes run one after
// another; a later one supersedes an earlier. A damaged file fails every call with
// StoreCorruptError: nothing of it is trusted.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual QCoro::Task<std::optional<std::string>> read(std::string key) = 0;
  virtual QCoro::Task<void> write(std::string key, std::string value) = 0;
  virtual QCoro::Task<void> remove(std::string key) = 0;
};

}  // namespace halvyn
