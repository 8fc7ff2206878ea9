// Protected mode on Linux: root stands for elevation, the protected folder belongs to root with
// mode 0700, links are found with lstat. Linux builds verify no signatures: a release signer
// thumbprint is a Windows build setting, and tests supply their own verifier.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "protected_runtime.h"

namespace halvyn::service {

namespace {

PathKind inspect(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    throw std::runtime_error("lstat " + path + ": " + std::strerror(errno));
  }
  if (S_ISLNK(info.st_mode)) return PathKind::Link;
  if (S_ISDIR(info.st_mode)) return PathKind::Directory;
  if (S_ISREG(info.st_mode)) return PathKind::File;
  return PathKind::Other;  // devices, pipes, sockets
}

class LinuxProtectedRuntimePlatform final : public ProtectedRuntimePlatform {
 public:
  bool isElevated() override { return ::geteuid() == 0; }

  std::string protectedRuntimeRoot() override { return "/var/lib/HALVYN/runtime"; }

  PathKind inspectPath(const std::string& path) override { return inspect(path); }

  void ensureProtectedDirectory(const std::string& directory) override {
    std::filesystem::path target(directory);
    for (const std::filesystem::path& path : {target.parent_path(), target}) {
      if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("mkdir " + path.string() + ": " + std::strerror(errno));
      }
      rejectLinkedPath(inspect, path.string(), true);
      if (::chown(path.c_str(), 0, 0) != 0 || ::chmod(path.c_str(), 0700) != 0) {
        throw std::runtime_error("failed to restrict " + path.string() + ": " +
                                 std::strerror(errno));
      }
    }
  }

  std::vector<StagedFile> stagedFiles() override {
    return {{"HALVYNService", false}, {"HALVYNCore", false}};
  }

  std::function<SignerRecord(const std::string&)> signatureVerifier() override { return {}; }
};

}  // namespace

std::unique_ptr<ProtectedRuntimePlatform> makeProtectedRuntimePlatform() {
  return std::make_unique<LinuxProtectedRuntimePlatform>();
}

}  // namespace halvyn::service
