#pragma once

#include <QCoro/QCoroTask>
#include <optional>
#include <string>

#include "base/store/secret_store.h"

namespace halvyn {

// Where the session tokens live: read, write and delete by key.
class AuthSecureStore {
 public:
  virtual ~AuthSecureStore() = default;
  virtual QCoro::Task<std::optional<std::string>> read(std::string key) = 0;
  virtual QCoro::Task<void> write(std::string key, std::string value) = 0;
  virtual QCoro::Task<void> remove(std::string key) = 0;
};

// The tokens in the per-user secret store.
class PlatformAuthSecureStore final : public AuthSecureStore {
 public:
  explicit PlatformAuthSecureStore(SecretStore* secrets) : _secrets(secrets) {}

  QCoro::Task<std::optional<std::string>> read(std::string key) override {
    return _secrets->read(std::move(key));
  }
  QCoro::Task<void> write(std::string key, std::string value) override {
    return _secrets->write(std::move(key), std::move(value));
  }
  QCoro::Task<void> remove(std::string key) override { return _secrets->remove(std::move(key)); }

 private:
  SecretStore* _secrets;
};

}  // namespace halvyn
