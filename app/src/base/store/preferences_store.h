#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/store/store_errors.h"

namespace halvyn {

// User settings and small records: string keys with JSON values, kept in one JSON file of the
// application-support folder. Writes run one after another; a later one supersedes an earlier.
class PreferencesStore {
 public:
  using Json = nlohmann::ordered_json;

  virtual ~PreferencesStore() = default;

  // Loads the store; throws StoreError when it cannot be read and StoreCorruptError when the file
  // is damaged. Calling it again after success does nothing.
  virtual QCoro::Task<void> open() = 0;
  virtual bool isOpen() const = 0;

  virtual std::optional<Json> get(const std::string& key) const = 0;
  // The value as the store holds it, shared and never changed (a later set replaces it): for
  // large values, which get() would copy whole. Null when the key is missing.
  virtual std::shared_ptr<const Json> getShared(const std::string& key) const;
  virtual std::vector<std::string> keys() const = 0;
  // Throw StoreError when the store is not open or the write fails; the value held in memory
  // is then unchanged.
  virtual QCoro::Task<void> set(std::string key, Json value) = 0;
  virtual QCoro::Task<void> remove(std::string key) = 0;

  // Typed reads: nothing when the key is missing or holds another type.
  std::optional<std::string> getString(const std::string& key) const;
  std::optional<bool> getBool(const std::string& key) const;
  std::optional<std::int64_t> getInt(const std::string& key) const;
};

}  // namespace halvyn
