#include "services/store/file_secret_store.h"

#include <nlohmann/json.hpp>

#include "common/json_parse.h"

namespace halvyn {

namespace {
constexpr char kMagic[] = "HVSECRET1\n";
constexpr std::size_t kMagicSize = sizeof(kMagic) - 1;
}  // namespace

FileSecretStore::FileSecretStore(FileSystem* files, DataProtector* protector, std::string path)
    : _files(files), _protector(protector), _path(std::move(path)) {}

void FileSecretStore::damaged(const std::string& detail) const {
  throw StoreCorruptError("secret store file is damaged: " + _path +
                          (detail.empty() ? std::string() : " (" + detail + ")"));
}

std::map<std::string, std::string> FileSecretStore::readFileEntries() const {
  std::optional<std::string> bytes;
  try {
    bytes = _files->readFile(_path);
  } catch (const FileError& e) {
    throw StoreError(std::string("secret store cannot be read: ") + e.what());
  }
  std::map<std::string, std::string> entries;
  if (!bytes) return entries;
  if (bytes->compare(0, kMagicSize, kMagic) != 0) damaged();
  std::string plain;
  try {
    plain = _protector->unprotect(bytes->substr(kMagicSize));
  } catch (const ProtectionError& e) {
    damaged(e.what());
  }
  bytes.reset();
  const auto json = parseJson<nlohmann::json>(plain);
  if (!json || !json->is_object()) damaged();
  for (auto it = json->begin(); it != json->end(); ++it) {
    if (!it.value().is_string()) damaged();
    entries[it.key()] = it.value().get<std::string>();
  }
  return entries;
}

void FileSecretStore::ensureLoaded() {
  if (_loaded) return;
  keep(readFileEntries());
  _loaded = true;
}

void FileSecretStore::keep(std::map<std::string, std::string> entries) {
  _fileOnly.clear();
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->second.size() > kKeptValueBytes) {
      _fileOnly.insert(it->first);
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
  _entries = std::move(entries);
}

std::map<std::string, std::string> FileSecretStore::allEntries() const {
  if (_fileOnly.empty()) return _entries;
  std::map<std::string, std::string> all = readFileEntries();
  // A file that lost what was written to it is as untrustworthy as a damaged one.
  for (const std::string& key : _fileOnly) {
    if (!all.count(key)) damaged("an entry is missing");
  }
  for (const auto& [key, value] : _entries) all[key] = value;
  return all;
}

void FileSecretStore::discardDamaged() {
  try {
    _files->renameFile(_path, _path + ".damaged");
  } catch (const FileError&) {
    _files->removeFile(_path);
  }
  _entries.clear();
  _fileOnly.clear();
  _loaded = true;
}

void FileSecretStore::save(const std::map<std::string, std::string>& entries) {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [key, value] : entries) json[key] = value;
  try {
    const std::string sealed = _protector->protect(json.dump());
    _files->replaceFile(_path, std::string(kMagic) + sealed, /*ownerOnly=*/true);
  } catch (const std::exception& e) {
    throw StoreError(std::string("secret store cannot be written: ") + e.what());
  }
}

QCoro::Task<std::optional<std::string>> FileSecretStore::read(std::string key) {
  ensureLoaded();
  std::optional<std::string> value;
  if (_fileOnly.count(key)) {
    auto entries = readFileEntries();
    auto found = entries.find(key);
    if (found == entries.end()) damaged("an entry is missing");
    value = std::move(found->second);
  } else if (auto found = _entries.find(key); found != _entries.end()) {
    // Copy: QCoro's co_return moves from any lvalue it is given.
    value = found->second;
  }
  co_return value;
}

QCoro::Task<void> FileSecretStore::write(std::string key, std::string value) {
  ensureLoaded();
  auto next = allEntries();
  next[key] = std::move(value);
  save(next);
  keep(std::move(next));
  co_return;
}

QCoro::Task<void> FileSecretStore::remove(std::string key) {
  ensureLoaded();
  if (!_entries.count(key) && !_fileOnly.count(key)) co_return;
  auto next = allEntries();
  next.erase(key);
  save(next);
  keep(std::move(next));
}

}  // namespace halvyn
