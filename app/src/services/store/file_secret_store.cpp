#include "services/store/file_secret_store.h"

#include <nlohmann/json.hpp>

#include "common/json_parse.h"

namespace halvyn {

namespace {
constexpr char kMagic[] = "HVSECRET1\n";
constexpr std::size_t kMagicSize = sizeof(kMagic) - 1;
}  // namespace

FileSecretStore::FileSecretStore(FileSystem* files, DataProtector* protector, std::string path,
                                 BackgroundWriter* writer,
                                 std::optional<DamagedFileRecovery> recovery)
    : _files(files),
      _protector(protector),
      _path(std::move(path)),
      _writer(writer),
      _recovery(std::move(recovery)) {}

namespace {

[[noreturn]] void throwDamaged(const std::string& path, const std::string& detail = {}) {
  throw StoreCorruptError("secret store file is damaged: " + path +
                          (detail.empty() ? std::string() : " (" + detail + ")"));
}

}  // namespace

void FileSecretStore::damaged(const std::string& detail) const { throwDamaged(_path, detail); }

std::map<std::string, std::string> FileSecretStore::readEntries(FileSystem* files,
                                                                DataProtector* protector,
                                                                const std::string& path) {
  std::optional<std::string> bytes;
  try {
    bytes = files->readFile(path);
  } catch (const FileError& e) {
    throw StoreError(std::string("secret store cannot be read: ") + e.what());
  }
  std::map<std::string, std::string> entries;
  if (!bytes) return entries;
  if (bytes->compare(0, kMagicSize, kMagic) != 0) throwDamaged(path);
  std::string plain;
  try {
    plain = protector->unprotect(bytes->substr(kMagicSize));
  } catch (const ProtectionError& e) {
    throwDamaged(path, e.what());
  }
  bytes.reset();
  const auto json = parseJson<nlohmann::json>(plain);
  if (!json || !json->is_object()) throwDamaged(path);
  for (auto it = json->begin(); it != json->end(); ++it) {
    if (!it.value().is_string()) throwDamaged(path);
    entries[it.key()] = it.value().get<std::string>();
  }
  return entries;
}

std::map<std::string, std::string> FileSecretStore::readFileEntries() const {
  return readEntries(_files, _protector, _path);
}

QCoro::Task<std::map<std::string, std::string>> FileSecretStore::readFileEntriesOffThread() {
  if (!_writer) co_return readFileEntries();
  // Queued behind the writes already asked for, so it reads what they wrote.
  auto entries = std::make_shared<std::map<std::string, std::string>>();
  auto reading = _writer->run([files = _files, protector = _protector, path = _path, entries] {
    *entries = readEntries(files, protector, path);
  });
  co_await std::move(reading);
  co_return std::move(*entries);
}

// Only a file that was read and found damaged is set aside; one that could not be read at all
// (no access, a disk error) may be whole and stays where it is.
std::map<std::string, std::string> FileSecretStore::readEntriesOrSetAside(
    FileSystem* files, DataProtector* protector, const std::string& path, std::int64_t nowMs,
    std::optional<DamagedFileReport>& report) {
  try {
    return readEntries(files, protector, path);
  } catch (const StoreCorruptError& damaged) {
    report = DamagedFileReport{path, setDamagedFileAside(files, path, nowMs).value_or(""),
                               damaged.what()};
  }
  return {};
}

QCoro::Task<std::map<std::string, std::string>> FileSecretStore::readFirstEntries(
    std::shared_ptr<std::optional<DamagedFileReport>> report) {
  if (!_recovery) {
    auto reading = readFileEntriesOffThread();
    co_return co_await std::move(reading);
  }
  const std::int64_t nowMs = recoveryTimeMs(*_recovery);
  if (!_writer) co_return readEntriesOrSetAside(_files, _protector, _path, nowMs, *report);
  auto entries = std::make_shared<std::map<std::string, std::string>>();
  auto reading =
      _writer->run([files = _files, protector = _protector, path = _path, nowMs, entries, report] {
        *entries = readEntriesOrSetAside(files, protector, path, nowMs, *report);
      });
  co_await std::move(reading);
  co_return std::move(*entries);
}

QCoro::Task<void> FileSecretStore::ensureLoaded() {
  if (_loaded) co_return;
  auto report = std::make_shared<std::optional<DamagedFileReport>>();
  if (!_writer) {
    auto reading = readFirstEntries(report);
    keep(co_await std::move(reading));
    _loaded = true;
    if (*report) reportDamagedFile(*_recovery, **report);
    co_return;
  }
  // Every call that comes while the file is being read waits for the same read, and they go on
  // in the order they came, each with its outcome.
  if (_loading) {
    Shared<void> joined = *_loading;
    co_await joined;
    co_return;
  }
  Shared<void> loading;
  _loading = loading;
  try {
    auto reading = readFirstEntries(report);
    std::map<std::string, std::string> entries = co_await std::move(reading);
    if (!_loaded) {
      keep(std::move(entries));
      _loaded = true;
    }
    if (*report) reportDamagedFile(*_recovery, **report);
    loading.setValue();
  } catch (...) {
    loading.setError(std::current_exception());
  }
  _loading.reset();
  co_await loading;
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
  if (_unwritten) return *_unwritten;
  if (_fileOnly.empty()) return _entries;
  std::map<std::string, std::string> all = readFileEntries();
  // A file that lost what was written to it is as untrustworthy as a damaged one.
  for (const std::string& key : _fileOnly) {
    if (!all.count(key)) damaged("an entry is missing");
  }
  for (const auto& [key, value] : _entries) all[key] = value;
  return all;
}

std::optional<std::string> FileSecretStore::discardDamaged(std::int64_t nowMs) {
  std::optional<std::string> keptAs = setDamagedFileAside(_files, _path, nowMs);
  _entries.clear();
  _fileOnly.clear();
  _loaded = true;
  return keptAs;
}

void FileSecretStore::writeFile(FileSystem* files, DataProtector* protector,
                                const std::string& path,
                                const std::map<std::string, std::string>& entries) {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [key, value] : entries) json[key] = value;
  try {
    const std::string sealed = protector->protect(json.dump());
    files->replaceFile(path, std::string(kMagic) + sealed, /*ownerOnly=*/true);
  } catch (const std::exception& e) {
    throw StoreError(std::string("secret store cannot be written: ") + e.what());
  }
}

// Keeps `entries` as the store's content and writes them. Without a writer a failed write leaves
// the store as it was; with one the content is taken at once (later calls build on it) and the
// write's failure reaches this call's caller.
QCoro::Task<void> FileSecretStore::save(std::map<std::string, std::string> entries) {
  if (!_writer) {
    writeFile(_files, _protector, _path, entries);
    keep(std::move(entries));
    co_return;
  }
  // The key is read here, on the event loop's thread, so the worker only ever uses it.
  if (_writesInFlight == 0) (void)_protector->protect(std::string());
  auto snapshot = std::make_shared<const std::map<std::string, std::string>>(std::move(entries));
  _unwritten = snapshot;
  ++_writesInFlight;
  keep(*snapshot);
  std::exception_ptr failure;
  try {
    auto writing =
        _writer->run([files = _files, protector = _protector, path = _path, snapshot]() mutable {
          writeFile(files, protector, path, *snapshot);
          snapshot.reset();
        });
    co_await std::move(writing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (--_writesInFlight == 0) _unwritten.reset();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<std::optional<std::string>> FileSecretStore::read(std::string key) {
  co_await ensureLoaded();
  std::optional<std::string> value;
  if (_fileOnly.count(key) && _unwritten) {
    auto found = _unwritten->find(key);
    if (found == _unwritten->end()) damaged("an entry is missing");
    value = found->second;
  } else if (_fileOnly.count(key)) {
    auto reading = readFileEntriesOffThread();
    auto entries = co_await std::move(reading);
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
  co_await ensureLoaded();
  // A value that replaces the only large one (a cache of one entry) needs no read of the file.
  const bool onlyThisLarge = _fileOnly.empty() || (_fileOnly.size() == 1 && _fileOnly.count(key));
  // Otherwise the large values are read back in the call, so that the write is asked for at once
  // (the app's end waits only for writes asked for).
  auto next = !_unwritten && onlyThisLarge ? _entries : allEntries();
  next[key] = std::move(value);
  auto saving = save(std::move(next));
  co_await std::move(saving);
}

QCoro::Task<void> FileSecretStore::remove(std::string key) {
  co_await ensureLoaded();
  if (!_entries.count(key) && !_fileOnly.count(key)) co_return;
  auto next = allEntries();
  next.erase(key);
  auto saving = save(std::move(next));
  co_await std::move(saving);
}

}  // namespace halvyn
