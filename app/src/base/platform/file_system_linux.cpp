/*
 * Implements the file operations with POSIX calls and, for folders, std::filesystem. Both replace
 * methods take one path: a temporary file beside the target is written, flushed and renamed over
 * it, and then the folder is flushed. Failures become FileError with the system's text, and a new
 * file whose writing failed is unlinked before the exception leaves.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/platform/file_system.h"

namespace halvyn {

namespace {

// Reads errno, so it has to run before close, unlink or another call that may change it.
std::string errnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

void writeAll(int fd, std::string_view bytes, const std::string& path) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    // write may take fewer bytes than offered; the loop goes on from where it stopped.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      // A signal came before anything was written, so the same piece is tried again.
      if (errno == EINTR) continue;
      throw FileError(errnoText("cannot write", path));
    }
    written += static_cast<std::size_t>(n);
  }
}

std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  // "/a/b" gives "/a", "/a" gives "/" and "a" gives ".".
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

class LinuxFileSystem final : public FileSystem {
 public:
  std::optional<std::string> readFile(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // ENOENT also covers a missing folder on the way to the file.
      if (errno == ENOENT) return std::nullopt;
      throw FileError(errnoText("cannot open", path));
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The text is built before close can overwrite errno.
        const auto message = errnoText("cannot read", path);
        ::close(fd);
        throw FileError(message);
      }
      if (n == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
  }

  void replaceFile(const std::string& path, const std::string& bytes, bool ownerOnly) override {
    replaceFileInPieces(path, ownerOnly, [&bytes](const ByteSink& sink) { sink(bytes); });
  }

  void replaceFileInPieces(const std::string& path, bool ownerOnly,
                           const std::function<void(const ByteSink&)>& produce) override {
    // mkstemp replaces the six X's in place, so temp then holds the real name. The file sits
    // beside the target because rename cannot cross file systems.
    std::string temp = path + ".tmp-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) throw FileError(errnoText("cannot create", temp));
    try {
      // mkstemp creates the file with access for the owner alone; fchmod sets the wanted mode
      // regardless of the umask.
      if (::fchmod(fd, ownerOnly ? 0600 : 0644) != 0)
        throw FileError(errnoText("cannot chmod", temp));
      // produce runs inside the try, so a throw from the caller's code also closes and removes the
      // temporary file.
      produce([fd, &temp](std::string_view piece) { writeAll(fd, piece, temp); });
      // Contents go to disk before the rename; otherwise a power loss could leave the new name on
      // an incomplete file.
      if (::fsync(fd) != 0) throw FileError(errnoText("cannot flush", temp));
    } catch (...) {
      ::close(fd);
      ::unlink(temp.c_str());
      throw;
    }
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      const auto message = errnoText("cannot replace", path);
      ::unlink(temp.c_str());
      throw FileError(message);
    }
    // Make the rename itself durable.
    const int dir = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place here, so a folder that cannot be opened is not reported as
    // a failure.
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }

  bool createFileExclusive(const std::string& path, const std::string& bytes,
                           bool ownerOnly) override {
    // O_EXCL joins the test and the creation in one step, so of two processes racing for the path
    // only one gets the file.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly ? 0600 : 0644);
    if (fd < 0) {
      if (errno == EEXIST) return false;
      throw FileError(errnoText("cannot create", path));
    }
    // From here on the file is one this call made, so removing it after a failure destroys nobody
    // else's data.
    try {
      writeAll(fd, bytes, path);
      if (::fsync(fd) != 0) throw FileError(errnoText("cannot flush", path));
    } catch (...) {
      ::close(fd);
      ::unlink(path.c_str());
      throw;
    }
    ::close(fd);
    return true;
  }

  void removeFile(const std::string& path) override {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      throw FileError(errnoText("cannot remove", path));
    }
  }

  void renameFile(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) throw FileError(errnoText("cannot rename", from));
  }

  void createDirectories(const std::string& path) override {
    std::error_code error;
    // With an error code the call reports failures without throwing its own exception type; a
    // folder that already exists is no error.
    std::filesystem::create_directories(path, error);
    if (error) throw FileError("cannot create folder " + path + ": " + error.message());
  }
};

}  // namespace

std::unique_ptr<FileSystem> createNativeFileSystem() { return std::make_unique<LinuxFileSystem>(); }

}  // namespace halvyn
