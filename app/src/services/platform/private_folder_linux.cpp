#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "services/platform/private_folder.h"

namespace halvyn {

namespace {

std::string errnoText(const std::string& what, const std::string& path, int error) {
  return what + " " + path + ": " + std::strerror(error);
}

// Creates every missing parent of `path` with the default mode; the folders above the private
// one are shared ones (the temporary folder) and keep what they have.
void createParents(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string parent = path.substr(0, slash);
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
      throw FileError(errnoText("cannot create folder", parent, errno));
    }
  }
}

class LinuxPrivateFolders final : public PrivateFolders {
 public:
  std::string temporaryFolder() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = tmp && *tmp ? tmp : "/tmp";
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
  }

  void ensurePrivateFolder(const std::string& given) override {
    std::string path = given;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    createParents(path);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      throw FileError(errnoText("cannot create folder", path, errno));
    }
    // Opened without following a link, the folder checked and narrowed through the same handle:
    // nothing can be swapped in between the check and the change.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == ELOOP || error == ENOTDIR) {
        throw PrivateFolderError("update folder is not a private folder: " + path);
      }
      throw FileError(errnoText("cannot open folder", path, error));
    }
    struct stat info {};
    const bool read = ::fstat(fd, &info) == 0;
    const int statError = errno;
    if (!read) {
      ::close(fd);
      throw FileError(errnoText("cannot read folder", path, statError));
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
      ::close(fd);
      throw PrivateFolderError("update folder is not a private folder: " + path);
    }
    if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
      const int error = errno;
      ::close(fd);
      throw PrivateFolderError(errnoText("cannot make folder private", path, error));
    }
    ::close(fd);
  }
};

}  // namespace

std::unique_ptr<PrivateFolders> createNativePrivateFolders() {
  return std::make_unique<LinuxPrivateFolders>();
}

}  // namespace halvyn
