#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>

#include "base/async/shared.h"
#include "base/platform/data_protector.h"
#include "base/platform/file_system.h"
#include "base/store/background_writer.h"
#include "base/store/damaged_file.h"
#include "base/store/secret_store.h"

namespace halvyn {

// The secret store as one file: a short header and the protected JSON object of all entries.
// Small values are also kept in memory; larger ones (a cached grant, imported nodes) are read
// from the file whenever they are asked for, so the store does not hold a second copy of them.
class FileSecretStore final : public SecretStore {
 public:
  // Values longer than this are not kept in memory.
  static constexpr std::size_t kKeptValueBytes = 16 * 1024;

  // How the file is sealed. Either is read.
  enum class Layout {
    whole,   // the object at once
    pieces,  // the object's text piece by piece as it is written: a large store is never held
             // twice in memory while it is sealed
  };

  // With a `writer`, the file is sealed and written on its worker; a write completes once its
  // file is in place. Without one, writes happen in the call (tests, one-shot tools). With a
  // `recovery`, a file found damaged (or sealed with a key that is gone) at the first read is set
  // aside and the store starts empty.
  FileSecretStore(FileSystem* files, DataProtector* protector, std::string path,
                  BackgroundWriter* writer = nullptr,
                  std::optional<DamagedFileRecovery> recovery = std::nullopt,
                  Layout layout = Layout::whole);

  QCoro::Task<std::optional<std::string>> read(std::string key) override;
  QCoro::Task<void> write(std::string key, std::string value) override;
  QCoro::Task<void> remove(std::string key) override;

  // Moves a damaged file aside (see setDamagedFileAside) and starts an empty store in its place;
  // where the file went, or nothing when it stayed (the next write then replaces it).
  std::optional<std::string> discardDamaged(std::int64_t nowMs);

 private:
  // Reads the file (off the event loop's thread when there is a writer) the first time. When this
  // call makes that read, `found` gets the value of the entry `wanted` (nothing when it is absent).
  QCoro::Task<void> ensureLoaded(const std::string* wanted = nullptr,
                                 std::optional<std::optional<std::string>>* found = nullptr);
  // Every entry as the file holds it.
  std::map<std::string, std::string> readFileEntries() const;
  // The same, read, opened and decoded on the writer's worker when there is one.
  QCoro::Task<std::map<std::string, std::string>> readFileEntriesOffThread();
  // The first read: with a recovery a damaged file is set aside there (on the worker when there
  // is one) and reads as empty, `report` saying so.
  QCoro::Task<std::map<std::string, std::string>> readFirstEntries(
      std::shared_ptr<std::optional<DamagedFileReport>> report);
  static std::map<std::string, std::string> readEntriesOrSetAside(
      FileSystem* files, DataProtector* protector, const std::string& path, std::int64_t nowMs,
      std::optional<DamagedFileReport>& report);
  // Touches nothing of the store object, so it can run on the worker.
  static std::map<std::string, std::string> readEntries(FileSystem* files, DataProtector* protector,
                                                        const std::string& path);
  // The kept entries with the large values read back from the file.
  std::map<std::string, std::string> allEntries() const;
  void keep(const std::map<std::string, std::string>& entries);
  QCoro::Task<void> save(std::map<std::string, std::string> entries);
  // Runs on the writer's worker too: it touches nothing of the store object.
  static void writeFile(FileSystem* files, DataProtector* protector, const std::string& path,
                        const std::map<std::string, std::string>& entries, Layout layout);
  [[noreturn]] void damaged(const std::string& detail = {}) const;

  FileSystem* _files;
  DataProtector* _protector;
  std::string _path;
  std::map<std::string, std::string> _entries;  // the small values
  std::set<std::string> _fileOnly;              // keys of the large values
  bool _loaded = false;
  std::optional<Shared<void>> _loading;  // the first read of the file, while it runs
  BackgroundWriter* _writer = nullptr;
  Layout _layout = Layout::whole;
  // Every entry as last asked to be written, while that write is still on its way to the file:
  // until then the file does not hold the large values.
  std::shared_ptr<const std::map<std::string, std::string>> _unwritten;
  int _writesInFlight = 0;
  std::optional<DamagedFileRecovery> _recovery;
};

}  // namespace halvyn
