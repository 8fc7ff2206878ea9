#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "base/platform/file_system.h"
#include "base/store/background_writer.h"
#include "base/store/damaged_file.h"
#include "base/store/preferences_store.h"

namespace halvyn {

// The preferences store as one JSON object in a file, replaced whole on every write. Each value
// is held on its own and never changed in place, so a change copies only the list of keys, the
// file is written from that list on the writer's thread, and a large value (the latency cache of
// tens of thousands of nodes) is neither copied by a change to another key nor by getShared().
class FilePreferencesStore final : public PreferencesStore {
 public:
  // With a `writer`, the file is written on its worker and a change completes once its file is
  // in place (the change is seen at once); without one, in the call. With a `recovery`, a file
  // found damaged when the store opens is set aside and the store opens empty.
  FilePreferencesStore(FileSystem* files, std::string path, BackgroundWriter* writer = nullptr,
                       std::optional<DamagedFileRecovery> recovery = std::nullopt);

  QCoro::Task<void> open() override;
  bool isOpen() const override { return _open; }
  std::optional<Json> get(const std::string& key) const override;
  std::shared_ptr<const Json> getShared(const std::string& key) const override;
  std::vector<std::string> keys() const override;
  QCoro::Task<void> set(std::string key, Json value) override;
  QCoro::Task<void> remove(std::string key) override;

  // Moves a damaged file aside (see setDamagedFileAside) and opens an empty store in its place;
  // where the file went, or nothing when it stayed (the next change then replaces it).
  std::optional<std::string> discardDamaged(std::int64_t nowMs);

 private:
  // The keys in the file's order, each with its value.
  using Values = std::vector<std::pair<std::string, std::shared_ptr<const Json>>>;

  void load();
  QCoro::Task<void> save(std::shared_ptr<const Values> values);
  const std::shared_ptr<const Json>* find(const std::string& key) const;
  static void writeFile(FileSystem* files, const std::string& path, const Values& values);

  FileSystem* _files;
  std::string _path;
  std::shared_ptr<const Values> _values = std::make_shared<const Values>();
  bool _open = false;
  BackgroundWriter* _writer = nullptr;
  std::optional<DamagedFileRecovery> _recovery;
};

}  // namespace halvyn
