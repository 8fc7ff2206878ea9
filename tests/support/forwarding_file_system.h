#pragma once

#include "base/platform/file_system.h"

namespace halvyn::test {

// A file system that passes every call to another one; tests override the calls whose faults
// they script.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem* real) : _real(real) {}

  std::optional<std::string> readFile(const std::string& path) override {
    return _real->readFile(path);
  }
  void replaceFile(const std::string& path, const std::string& bytes, bool ownerOnly) override {
    _real->replaceFile(path, bytes, ownerOnly);
  }
  bool createFileExclusive(const std::string& path, const std::string& bytes,
                           bool ownerOnly) override {
    return _real->createFileExclusive(path, bytes, ownerOnly);
  }
  void removeFile(const std::string& path) override { _real->removeFile(path); }
  void renameFile(const std::string& from, const std::string& to) override {
    _real->renameFile(from, to);
  }
  void createDirectories(const std::string& path) override { _real->createDirectories(path); }

 protected:
  FileSystem* _real;
};

}  // namespace halvyn::test
