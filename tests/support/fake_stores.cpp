/*
 * Keeps preferences and secrets in memory, with each set, write and remove passing through
 * beforeWrite, which can park it or fail it before anything changes. The log line follows the
 * change, so a failed write leaves neither. Preferences need open() before a write; the secret
 * store checks the open failure on its reads and writes instead.
 */
#include "support/fake_stores.h"

namespace halvyn::test {

// Holding ends and the queue is emptied before any write wakes, so work set off by a woken write
// can start or hold others without disturbing this loop.
void StoreFaults::releaseWrites() {
  _holding = false;
  auto held = std::move(_held);
  _held.clear();
  for (auto& write : held) write.setValue();
}

// The failure count is read after the gate, so a held write meets the setting in force when it
// resumes: with two held and failWrites("x", 1), the first throws and the second goes through.
QCoro::Task<void> StoreFaults::beforeWrite() {
  if (_holding) {
    Shared<void> gate;
    _held.push_back(gate);
    co_await gate;
  }
  if (_failuresLeft > 0) {
    --_failuresLeft;
    throw StoreError(_writeFailure);
  }
}

void StoreFaults::checkOpen() const {
  if (_openFailure) throw StoreError(*_openFailure);
}

QCoro::Task<void> MemoryPreferencesStore::open() {
  checkOpen();
  _open = true;
  co_return;
}

std::optional<PreferencesStore::Json> MemoryPreferencesStore::get(const std::string& key) const {
  auto found = _values.find(key);
  if (found == _values.end()) return std::nullopt;
  return *found;
}

std::vector<std::string> MemoryPreferencesStore::keys() const {
  std::vector<std::string> out;
  for (auto it = _values.begin(); it != _values.end(); ++it) out.push_back(it.key());
  return out;
}

QCoro::Task<void> MemoryPreferencesStore::set(std::string key, Json value) {
  if (!_open) throw StoreError("preferences store is not open");
  co_await beforeWrite();
  _values[key] = std::move(value);
  log.push_back("set " + key);
}

QCoro::Task<void> MemoryPreferencesStore::remove(std::string key) {
  if (!_open) throw StoreError("preferences store is not open");
  co_await beforeWrite();
  _values.erase(key);
  log.push_back("remove " + key);
}

QCoro::Task<std::optional<std::string>> MemorySecretStore::read(std::string key) {
  checkOpen();
  auto found = _values.find(key);
  if (found == _values.end()) co_return std::nullopt;
  // Copy: QCoro's co_return moves from any lvalue it is given.
  std::optional<std::string> value = found->second;
  co_return value;
}

QCoro::Task<void> MemorySecretStore::write(std::string key, std::string value) {
  checkOpen();
  co_await beforeWrite();
  _values[key] = std::move(value);
  log.push_back("set " + key);
}

QCoro::Task<void> MemorySecretStore::remove(std::string key) {
  checkOpen();
  co_await beforeWrite();
  _values.erase(key);
  log.push_back("remove " + key);
}

// Skips checkOpen, so a test can look at the values even after failOpen.
std::optional<std::string> MemorySecretStore::peek(const std::string& key) const {
  auto found = _values.find(key);
  if (found == _values.end()) return std::nullopt;
  return found->second;
}

}  // namespace halvyn::test
