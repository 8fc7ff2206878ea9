#pragma once

// The protected-mode platform with real files in a test's folder and the ownership a test
// chooses: folders it made itself are someone else's (as a folder a standard user made under
// ProgramData), folders made through createProtectedFolder are protected, and a test may mark
// any folder either way. Links and files are the real ones.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "protected_runtime.h"
#include "runtime_state.h"

namespace halvyn::service::test {

class FakeProtectedPlatform : public ProtectedRuntimePlatform {
 public:
  FakeProtectedPlatform(std::string root, bool elevated = true)
      : _root(std::move(root)), _elevated(elevated) {}

  // What the platform did, in order: "create <path>", "aside <path>", "remove <path>".
  std::vector<std::string> operations() {
    std::lock_guard lock(_mutex);
    return _operations;
  }
  void markProtected(const std::string& path, bool value) {
    std::lock_guard lock(_mutex);
    _protected[path] = value;
  }
  // Folders this platform creates do not keep the protected access (a system that drops it).
  bool createsUnprotected = false;
  // Runs after each folder this platform creates: a test's chance to act in between.
  std::function<void(const std::string&)> afterCreate;

  bool isElevated() override { return _elevated; }
  // The folder that holds the protected folder's parent (ProgramData) always exists.
  std::string protectedRuntimeRoot() override {
    std::filesystem::create_directories(std::filesystem::path(_root).parent_path().parent_path());
    return _root;
  }
  PathKind inspectPath(const std::string& path) override { return _system->inspectPath(path); }
  std::vector<StagedFile> stagedFiles() override { return _system->stagedFiles(); }
  std::function<SignerRecord(const std::string&)> signatureVerifier() override { return {}; }

  FolderState folderState(const std::string& path) override {
    std::error_code error;
    auto status = std::filesystem::symlink_status(path, error);
    if (status.type() == std::filesystem::file_type::not_found) return FolderState::Missing;
    if (error) throw std::runtime_error("stat " + path + ": " + error.message());
    if (status.type() != std::filesystem::file_type::directory) return FolderState::NotAFolder;
    std::lock_guard lock(_mutex);
    auto found = _protected.find(path);
    return found != _protected.end() && found->second ? FolderState::Protected
                                                      : FolderState::Foreign;
  }

  void createProtectedFolder(const std::string& path) override {
    if (!std::filesystem::create_directory(path)) {
      throw std::runtime_error("mkdir " + path + ": exists");
    }
    {
      std::lock_guard lock(_mutex);
      _operations.push_back("create " + path);
      _protected[path] = !createsUnprotected;
    }
    if (afterCreate) afterCreate(path);
  }

  std::string moveAside(const std::string& path) override {
    std::string aside = path + ".untrusted-" + std::to_string(++_asides);
    std::filesystem::rename(path, aside);
    std::lock_guard lock(_mutex);
    _operations.push_back("aside " + path);
    _protected.erase(path);
    return aside;
  }

  std::vector<std::string> folderEntries(const std::string& path) override {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  void removeFile(const std::string& path) override {
    std::filesystem::remove(path);
    std::lock_guard lock(_mutex);
    _operations.push_back("remove " + path);
  }

 private:
  std::string _root;
  bool _elevated;
  std::unique_ptr<ProtectedRuntimePlatform> _system = makeProtectedRuntimePlatform();
  std::mutex _mutex;
  std::map<std::string, bool> _protected;
  std::vector<std::string> _operations;
  int _asides = 0;
};

}  // namespace halvyn::service::test
