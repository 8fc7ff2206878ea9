#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/async/shared.h"
#include "base/store/preferences_store.h"
#include "base/store/secret_store.h"

namespace halvyn::test {

// Fault injection shared by the in-memory stores: fail the open, fail writes, or hold writes
// until the test releases them (to interleave a write with other work).
class StoreFaults {
 public:
  void failOpen(std::string message) { _openFailure = std::move(message); }
  void failWrites(std::string message, int count = 1'000'000) {
    _writeFailure = std::move(message);
    _failuresLeft = count;
  }
  void stopFailing() { _failuresLeft = 0; }
  void holdWrites() { _holding = true; }
  // Lets every held write go on, in the order the writes began.
  void releaseWrites();
  int heldWrites() const { return static_cast<int>(_held.size()); }

  // Every completed write as "set key", "remove key" (secret values are not recorded).
  std::vector<std::string> log;

 protected:
  QCoro::Task<void> beforeWrite();
  void checkOpen() const;

 private:
  std::optional<std::string> _openFailure;
  std::string _writeFailure;
  int _failuresLeft = 0;
  bool _holding = false;
  std::deque<Shared<void>> _held;
};

class MemoryPreferencesStore final : public PreferencesStore, public StoreFaults {
 public:
  QCoro::Task<void> open() override;
  bool isOpen() const override { return _open; }
  std::optional<Json> get(const std::string& key) const override;
  std::vector<std::string> keys() const override;
  QCoro::Task<void> set(std::string key, Json value) override;
  QCoro::Task<void> remove(std::string key) override;

  // Puts a value in place without a write (the state a previous run left).
  void seed(const std::string& key, Json value) { _values[key] = std::move(value); }

 private:
  bool _open = false;
  Json _values = Json::object();
};

class MemorySecretStore final : public SecretStore, public StoreFaults {
 public:
  QCoro::Task<std::optional<std::string>> read(std::string key) override;
  QCoro::Task<void> write(std::string key, std::string value) override;
  QCoro::Task<void> remove(std::string key) override;

  void seed(const std::string& key, std::string value) { _values[key] = std::move(value); }
  std::optional<std::string> peek(const std::string& key) const;
  const std::map<std::string, std::string>& values() const { return _values; }

 private:
  std::map<std::string, std::string> _values;
};

}  // namespace halvyn::test
