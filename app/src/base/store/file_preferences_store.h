#pragma once

#include "base/platform/file_system.h"
#include "base/store/background_writer.h"
#include "base/store/damaged_file.h"
#include "base/store/preferences_store.h"

namespace halvyn {

// The preferences store as one JSON object in a file, replaced whole on every write.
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
  std::vector<std::string> keys() const override;
  QCoro::Task<void> set(std::string key, Json value) override;
  QCoro::Task<void> remove(std::string key) override;

  // Moves a damaged file aside (see setDamagedFileAside) and opens an empty store in its place;
  // where the file went, or nothing when it stayed (the next change then replaces it).
  std::optional<std::string> discardDamaged(std::int64_t nowMs);

 private:
  void load();
  QCoro::Task<void> save(Json values);
  static void writeFile(FileSystem* files, const std::string& path, const Json& values);

  FileSystem* _files;
  std::string _path;
  Json _values = Json::object();
  bool _open = false;
  BackgroundWriter* _writer = nullptr;
  std::optional<DamagedFileRecovery> _recovery;
};

}  // namespace halvyn
