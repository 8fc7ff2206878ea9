#pragma once

#include <map>

#include "services/platform/data_protector.h"
#include "services/platform/file_system.h"
#include "services/store/secret_store.h"

namespace halvyn {

// The secret store as one file: a short header and the protected JSON object of all entries.
class FileSecretStore final : public SecretStore {
 public:
  FileSecretStore(FileSystem* files, DataProtector* protector, std::string path);

  QCoro::Task<std::optional<std::string>> read(std::string key) override;
  QCoro::Task<void> write(std::string key, std::string value) override;
  QCoro::Task<void> remove(std::string key) override;

  // Moves a damaged file aside (".damaged") and starts an empty store in its place.
  void discardDamaged();

 private:
  void ensureLoaded();
  void save(const std::map<std::string, std::string>& entries);

  FileSystem* _files;
  DataProtector* _protector;
  std::string _path;
  std::map<std::string, std::string> _entries;
  bool _loaded = false;
};

}  // namespace halvyn
