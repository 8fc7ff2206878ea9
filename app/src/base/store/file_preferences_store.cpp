#include "base/store/file_preferences_store.h"

#include "common/json_parse.h"

namespace halvyn {

FilePreferencesStore::FilePreferencesStore(FileSystem* files, std::string path,
                                           BackgroundWriter* writer,
                                           std::optional<DamagedFileRecovery> recovery)
    : _files(files), _path(std::move(path)), _writer(writer), _recovery(std::move(recovery)) {}

QCoro::Task<void> FilePreferencesStore::open() {
  if (_open) co_return;
  if (!_recovery) {
    load();
    co_return;
  }
  try {
    load();
  } catch (const StoreCorruptError& damaged) {
    // Only a file that was read and found damaged is set aside; one that could not be read at
    // all (no access, a disk error) may be whole and stays where it is.
    const std::optional<std::string> keptAs = discardDamaged(recoveryTimeMs(*_recovery));
    reportDamagedFile(*_recovery, DamagedFileReport{_path, keptAs.value_or(""), damaged.what()});
  }
}

void FilePreferencesStore::load() {
  std::optional<std::string> bytes;
  try {
    bytes = _files->readFile(_path);
  } catch (const FileError& e) {
    throw StoreError(std::string("preferences cannot be read: ") + e.what());
  }
  Json values = Json::object();
  if (bytes) {
    auto parsed = parseJson(*bytes);
    if (!parsed || !parsed->is_object()) {
      throw StoreCorruptError("preferences file is damaged: " + _path);
    }
    values = std::move(*parsed);
  }
  _values = std::move(values);
  _open = true;
}

std::optional<std::string> FilePreferencesStore::discardDamaged(std::int64_t nowMs) {
  std::optional<std::string> keptAs = setDamagedFileAside(_files, _path, nowMs);
  _values = Json::object();
  _open = true;
  return keptAs;
}

std::optional<PreferencesStore::Json> FilePreferencesStore::get(const std::string& key) const {
  auto found = _values.find(key);
  if (found == _values.end()) return std::nullopt;
  return *found;
}

std::vector<std::string> FilePreferencesStore::keys() const {
  std::vector<std::string> out;
  for (auto it = _values.begin(); it != _values.end(); ++it) out.push_back(it.key());
  return out;
}

void FilePreferencesStore::writeFile(FileSystem* files, const std::string& path,
                                     const Json& values) {
  try {
    files->replaceFile(path, values.dump(), /*ownerOnly=*/true);
  } catch (const FileError& e) {
    throw StoreError(std::string("preferences cannot be written: ") + e.what());
  }
}

// Without a writer a failed write leaves the values as they were; with one the values change at
// once (later changes build on them) and the write's failure reaches this change's caller.
QCoro::Task<void> FilePreferencesStore::save(Json values) {
  if (!_open) throw StoreError("preferences store is not open");
  if (!_writer) {
    writeFile(_files, _path, values);
    _values = std::move(values);
    co_return;
  }
  _values = std::move(values);
  auto snapshot = std::make_shared<const Json>(_values);
  auto writing = _writer->run([files = _files, path = _path, snapshot]() mutable {
    writeFile(files, path, *snapshot);
    snapshot.reset();
  });
  co_await std::move(writing);
}

QCoro::Task<void> FilePreferencesStore::set(std::string key, Json value) {
  Json next = _values;
  next[key] = std::move(value);
  auto saving = save(std::move(next));
  co_await std::move(saving);
}

QCoro::Task<void> FilePreferencesStore::remove(std::string key) {
  if (!_values.contains(key)) co_return;
  Json next = _values;
  next.erase(key);
  auto saving = save(std::move(next));
  co_await std::move(saving);
}

}  // namespace halvyn
