#include "base/store/file_preferences_store.h"

#include <algorithm>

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
  auto values = std::make_shared<Values>();
  if (bytes) {
    auto parsed = parseJson(*bytes);
    if (!parsed || !parsed->is_object()) {
      throw StoreCorruptError("preferences file is damaged: " + _path);
    }
    values->reserve(parsed->size());
    for (auto& [key, value] : parsed->items()) {
      values->emplace_back(key, std::make_shared<const Json>(std::move(value)));
    }
  }
  _values = std::move(values);
  _open = true;
}

std::optional<std::string> FilePreferencesStore::discardDamaged(std::int64_t nowMs) {
  std::optional<std::string> keptAs = setDamagedFileAside(_files, _path, nowMs);
  _values = std::make_shared<const Values>();
  _open = true;
  return keptAs;
}

const std::shared_ptr<const PreferencesStore::Json>* FilePreferencesStore::find(
    const std::string& key) const {
  for (const auto& [name, value] : *_values) {
    if (name == key) return &value;
  }
  return nullptr;
}

std::optional<PreferencesStore::Json> FilePreferencesStore::get(const std::string& key) const {
  const auto* found = find(key);
  if (!found) return std::nullopt;
  return **found;
}

std::shared_ptr<const PreferencesStore::Json> FilePreferencesStore::getShared(
    const std::string& key) const {
  const auto* found = find(key);
  return found ? *found : nullptr;
}

std::vector<std::string> FilePreferencesStore::keys() const {
  std::vector<std::string> out;
  out.reserve(_values->size());
  for (const auto& entry : *_values) out.push_back(entry.first);
  return out;
}

// The text of the object {key: value, ...} in the keys' order, as Json::dump() gives it.
void FilePreferencesStore::writeFile(FileSystem* files, const std::string& path,
                                     const Values& values) {
  std::string text = "{";
  for (const auto& [key, value] : values) {
    if (text.size() > 1) text += ',';
    text += Json(key).dump();
    text += ':';
    text += value->dump();
  }
  text += '}';
  try {
    files->replaceFile(path, text, /*ownerOnly=*/true);
  } catch (const FileError& e) {
    throw StoreError(std::string("preferences cannot be written: ") + e.what());
  }
}

// Without a writer a failed write leaves the values as they were; with one the values change at
// once (later changes build on them) and the write's failure reaches this change's caller.
QCoro::Task<void> FilePreferencesStore::save(std::shared_ptr<const Values> values) {
  if (!_open) throw StoreError("preferences store is not open");
  if (!_writer) {
    writeFile(_files, _path, *values);
    _values = std::move(values);
    co_return;
  }
  _values = values;
  // The writer reads the list it was given: no later change touches it.
  auto writing = _writer->run([files = _files, path = _path, snapshot = std::move(values)]() mutable {
    writeFile(files, path, *snapshot);
    snapshot.reset();
  });
  co_await std::move(writing);
}

QCoro::Task<void> FilePreferencesStore::set(std::string key, Json value) {
  auto next = std::make_shared<Values>(*_values);
  auto held = std::make_shared<const Json>(std::move(value));
  auto found = std::find_if(next->begin(), next->end(),
                            [&key](const auto& entry) { return entry.first == key; });
  if (found != next->end()) {
    found->second = std::move(held);
  } else {
    next->emplace_back(std::move(key), std::move(held));
  }
  auto saving = save(std::move(next));
  co_await std::move(saving);
}

QCoro::Task<void> FilePreferencesStore::remove(std::string key) {
  if (!find(key)) co_return;
  auto next = std::make_shared<Values>(*_values);
  next->erase(std::find_if(next->begin(), next->end(),
                           [&key](const auto& entry) { return entry.first == key; }));
  auto saving = save(std::move(next));
  co_await std::move(saving);
}

}  // namespace halvyn
