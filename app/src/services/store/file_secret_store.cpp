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

void FileSecretStore::ensureLoaded() {
  if (_loaded) return;
  std::optional<std::string> bytes;
  try {
    bytes = _files->readFile(_path);
  } catch (const FileError& e) {
    throw StoreError(std::string("secret store cannot be read: ") + e.what());
  }
  std::map<std::string, std::string> entries;
  if (bytes) {
    if (bytes->compare(0, kMagicSize, kMagic) != 0) {
      throw StoreCorruptError("secret store file is damaged: " + _path);
    }
    std::string plain;
    try {
      plain = _protector->unprotect(bytes->substr(kMagicSize));
    } catch (const ProtectionError& e) {
      throw StoreCorruptError("secret store file is damaged: " + _path + " (" + e.what() + ")");
    }
    const auto json = parseJson<nlohmann::json>(plain);
    if (!json || !json->is_object()) {
      throw StoreCorruptError("secret store file is damaged: " + _path);
    }
    for (auto it = json->begin(); it != json->end(); ++it) {
      if (!it.value().is_string())
        throw StoreCorruptError("secret store file is damaged: " + _path);
      entries[it.key()] = it.value().get<std::string>();
    }
  }
  _entries = std::move(entries);
  _loaded = true;
}

void FileSecretStore::discardDamaged() {
  try {
    _files->renameFile(_path, _path + ".damaged");
  } catch (const FileError&) {
    _files->removeFile(_path);
  }
  _entries.clear();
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
  auto found = _entries.find(key);
  if (found == _entries.end()) co_return std::nullopt;
  // Copy: QCoro's co_return moves from any lvalue it is given.
  std::optional<std::string> value = found->second;
  co_return value;
}

QCoro::Task<void> FileSecretStore::write(std::string key, std::string value) {
  ensureLoaded();
  auto next = _entries;
  next[key] = std::move(value);
  save(next);
  _entries = std::move(next);
  co_return;
}

QCoro::Task<void> FileSecretStore::remove(std::string key) {
  ensureLoaded();
  if (!_entries.count(key)) co_return;
  auto next = _entries;
  next.erase(key);
  save(next);
  _entries = std::move(next);
}

}  // namespace halvyn
