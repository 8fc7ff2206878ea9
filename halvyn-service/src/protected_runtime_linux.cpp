// Protected mode on Linux: root stands for elevation, the protected folder belongs to root with
// mode 0700 (a folder otherwise is moved aside and made anew), links are found with lstat. Linux
// builds verify no signatures: a release signer thumbprint is a Windows build setting, and tests
// supply their own verifier.

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "protected_runtime.h"
#include "runtime_state.h"

namespace halvyn::service {

namespace {

// A link to a folder comes back as Link, not Directory, because the entry itself is examined. A
// missing path throws here, whereas folderState reports it as Missing.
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

  FolderState folderState(const std::string& path) override {
    // O_PATH together with O_NOFOLLOW opens a symbolic link itself instead of failing, so a link
    // at the path reaches the S_ISDIR test below and is reported as NotAFolder.
    int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return FolderState::Missing;
      throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    }
    struct stat info {};
    int result = ::fstat(fd, &info);
    // Saved at once, since close may overwrite errno before the message is built.
    int error = errno;
    ::close(fd);
    if (result != 0) throw std::runtime_error("stat " + path + ": " + std::strerror(error));
    if (!S_ISDIR(info.st_mode)) return FolderState::NotAFolder;
    // The mask takes in the setuid, setgid and sticky bits, so 02700 counts as Foreign just as
    // 0755 does. The group is not compared.
    bool ours = info.st_uid == 0 && (info.st_mode & 07777) == 0700;
    return ours ? FolderState::Protected : FolderState::Foreign;
  }

  void createProtectedFolder(const std::string& path) override {
    // mkdir fails when anything already has the name, so an existing folder is not adopted here.
    // The parent must exist.
    if (::mkdir(path.c_str(), 0700) != 0) {
      throw std::runtime_error("mkdir " + path + ": " + std::strerror(errno));
    }
    // The mode the umask left, set again through the new folder itself.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A umask of 0277 would have left 0500, and a setgid parent passes its bit on; folderState
    // accepts neither, so the mode is set exactly.
    if (fd < 0 || ::fchown(fd, 0, 0) != 0 || ::fchmod(fd, 0700) != 0) {
      int error = errno;
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("failed to restrict " + path + ": " + std::strerror(error));
    }
    ::close(fd);
  }

  std::string moveAside(const std::string& path) override {
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string aside = path + ".untrusted-" + randomHexName(8);
      // RENAME_NOREPLACE keeps the rename from replacing an entry that already has the chosen
      // name. Such a collision gives EEXIST and a new random name; other errors end the attempts
      // at once.
      if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
        return aside;
      }
      if (errno != EEXIST) {
        throw std::runtime_error("rename " + path + ": " + std::strerror(errno));
      }
    }
    throw std::runtime_error("rename " + path + ": no free name beside it");
  }

  std::vector<std::string> folderEntries(const std::string& path) override {
    DIR* folder = ::opendir(path.c_str());
    if (folder == nullptr) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(folder)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(folder);
    return names;
  }

  void removeFile(const std::string& path) override {
    // A file already gone counts as removed. For a link, the link goes and its target stays; a
    // directory makes this throw.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      throw std::runtime_error("remove " + path + ": " + std::strerror(errno));
    }
  }

  std::vector<StagedFile> stagedFiles() override {
    return {{"HALVYNService", false}, {"HALVYNCore", false}};
  }

  // The returned function is empty, so a caller has to test it first: invoking it would throw
  // std::bad_function_call.
  std::function<SignerRecord(const std::string&)> signatureVerifier() override { return {}; }
};

}  // namespace

std::unique_ptr<ProtectedRuntimePlatform> makeProtectedRuntimePlatform() {
  return std::make_unique<LinuxProtectedRuntimePlatform>();
}

}  // namespace halvyn::service
