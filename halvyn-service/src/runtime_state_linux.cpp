// State-file layer on POSIX descriptors: mode 0600 files and 0700 directories, close-on-exec so
// that the core never inherits the log or a configuration. Files are opened without following a
// link and without waiting on a pipe, checked by their descriptor, and only then truncated.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "runtime_state.h"

namespace halvyn::service {

namespace {

// The error number is a parameter rather than read here, so a caller can save errno before a close
// or a string allocation overwrites it.
[[noreturn]] void throwErrno(const char* operation, const std::string& path, int error) {
  throw std::runtime_error(std::string(operation) + " " + path + ": " + std::strerror(error));
}

// No mode asks for O_TRUNC: the open itself must not empty anything, because the file is checked
// only afterwards. O_NONBLOCK makes opening a pipe that has no reader fail with ENXIO, which
// throwOpenError translates, instead of hanging the service.
int openFlags(StateFile::Mode mode) {
  int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  switch (mode) {
    case StateFile::Mode::CreateNew:
      flags |= O_CREAT | O_EXCL;
      break;
    // Differs from CreateNew by leaving out O_EXCL, so an existing file is accepted;
    // checkOpenedFile empties it later.
    case StateFile::Mode::CreateTruncate:
      flags |= O_CREAT;
      break;
    case StateFile::Mode::CreateTruncateAppend:
      flags |= O_CREAT | O_APPEND;
      break;
    case StateFile::Mode::Append:
      flags |= O_APPEND;
      break;
  }
  return flags;
}

// Refuses what a link or another name could have put under the file's name, then empties the
// file when the mode asks for it. Closes the descriptor on failure.
void checkOpenedFile(int fd, const std::string& path, bool linksRefused, bool truncate) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first, because close may set errno itself and the message would then name the wrong
    // failure.
    int error = errno;
    ::close(fd);
    throwErrno("stat", path, error);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    throw std::runtime_error(path + " is not a regular file");
  }
  // A file with one name has a link count of 1; a count of 2 means the same content is reachable
  // under another name, and truncating it here would empty that one too.
  if (linksRefused && info.st_nlink > 1) {
    ::close(fd);
    throw LinkedPathError(path + " is a link or reparse point");
  }
  // Comes last, so a file refused above keeps its content.
  if (truncate && ::ftruncate(fd, 0) != 0) {
    int error = errno;
    ::close(fd);
    throwErrno("truncate", path, error);
  }
}

[[noreturn]] void throwOpenError(const std::string& path, int error) {
  // O_NOFOLLOW reports a link in the last step as ELOOP.
  if (error == ELOOP) throw LinkedPathError(path + " is a link or reparse point");
  // A pipe without a reader, opened without waiting.
  if (error == ENXIO) throw std::runtime_error(path + " is not a regular file");
  throwErrno("open", path, error);
}

// `name` is resolved against the `directory` descriptor, while `path` serves the error texts only.
// The returned descriptor belongs to the caller; when a check fails it is already closed.
int openInDirectory(int directory, const std::string& name, const std::string& path,
                    StateFile::Mode mode) {
  // The 0600 applies only when this call creates the file; an existing file keeps its mode.
  int fd = ::openat(directory, name.c_str(), openFlags(mode), 0600);
  if (fd < 0) throwOpenError(path, errno);
  bool truncate =
      mode == StateFile::Mode::CreateTruncate || mode == StateFile::Mode::CreateTruncateAppend;
  checkOpenedFile(fd, path, true, truncate);
  return fd;
}

// Takes over the descriptor: the normal return and the failure branches close it, so callers must
// not. The limit is tested on the bytes actually read, not on the size fstat reports, so a file
// that grows during the read is still bounded. With a limit of 10, a file of 10 bytes is returned
// and one of 11 throws.
std::string readDescriptor(int fd, const std::string& path, std::int64_t limit) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int error = errno;
    ::close(fd);
    throwErrno("stat", path, error);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    throw std::runtime_error(path + " is not a regular file");
  }
  std::string text;
  char buffer[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal arrived before any byte was read, so repeating the call loses nothing.
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      throwErrno("read", path, error);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // One byte past the limit is enough to know the file is too large.
    if (static_cast<std::int64_t>(text.size()) > limit) {
      ::close(fd);
      throw std::runtime_error(path + " exceeds " + std::to_string(limit) + " bytes");
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

StateFile::~StateFile() {
  if (_handle != kInvalid) ::close(static_cast<int>(_handle));
}

StateFile::StateFile(StateFile&& other) noexcept
    : _handle(other._handle), _path(std::move(other._path)) {
  // Without this both objects would close the same number, which by then may belong to another
  // open file.
  other._handle = kInvalid;
}

StateFile& StateFile::operator=(StateFile&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed quietly here; call close() first when its error matters.
    if (_handle != kInvalid) ::close(static_cast<int>(_handle));
    _handle = other._handle;
    _path = std::move(other._path);
    other._handle = kInvalid;
  }
  return *this;
}

StateFile StateFile::open(const std::string& path, Mode mode) {
  return StateFile(openInDirectory(AT_FDCWD, path, path, mode), path);
}

// Loops until the system has taken everything: if 6 of 10 bytes go through, the next call offers
// the other 4. The result is short only when a call takes 0 bytes. An error part-way throws, and
// the bytes already written stay in the file.
std::size_t StateFile::write(std::string_view bytes) {
  if (_handle == kInvalid) throw std::runtime_error("write " + _path + ": file already closed");
  std::size_t total = 0;
  while (total < bytes.size()) {
    ssize_t n = ::write(static_cast<int>(_handle), bytes.data() + total, bytes.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("write", _path, errno);
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  return total;
}

void StateFile::sync() {
  if (_handle == kInvalid) return;
  if (::fsync(static_cast<int>(_handle)) != 0) throwErrno("sync", _path, errno);
}

void StateFile::close() {
  if (_handle == kInvalid) return;
  int fd = static_cast<int>(_handle);
  // Cleared before the close, so that the destructor does not close the number a second time when
  // this close reports an error.
  _handle = kInvalid;
  if (::close(fd) != 0) throwErrno("close", _path, errno);
}

// Builds the path part by part, so "/a/b" tries "/a" and then "/a/b". It calls mkdir first and
// looks afterwards, so a folder made by another process in between is accepted.
void createPrivateDirectories(const std::string& path) {
  std::filesystem::path target = std::filesystem::absolute(path).lexically_normal();
  std::filesystem::path current;
  for (const auto& part : target) {
    current /= part;
    // The root cannot be created, and a trailing slash yields an empty last part.
    if (part.empty() || current == current.root_path()) continue;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    int error = errno;
    struct stat info {};
    if (error == EEXIST && ::stat(current.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    // EEXIST for something that is no folder would read as if all were well, so it is reported as
    // ENOTDIR.
    throwErrno("mkdir", current.string(), error == EEXIST ? ENOTDIR : error);
  }
}

std::shared_ptr<StateDirectory> StateDirectory::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    struct stat info {};
    // Runs only after the open has failed, to choose the clearer message; it never turns the
    // failure into a success.
    if (::lstat(path.c_str(), &info) == 0) {
      if (S_ISLNK(info.st_mode)) throw LinkedPathError(path + " is a link or reparse point");
      if (!S_ISDIR(info.st_mode)) throw std::runtime_error(path + " is not a directory");
    }
    throwErrno("open", path, error);
  }
  return std::shared_ptr<StateDirectory>(new StateDirectory(fd, path));
}

std::string StateDirectory::filePath(const std::string& name) const {
  // Avoids a doubled slash: "/run" gives "/run/startup.log" and "/" gives "/startup.log".
  return !_path.empty() && _path.back() == '/' ? _path + name : _path + "/" + name;
}

StateDirectory::~StateDirectory() { ::close(static_cast<int>(_handle)); }

StateFile StateDirectory::openFile(const std::string& name, StateFile::Mode mode) {
  std::string path = filePath(name);
  return StateFile(openInDirectory(static_cast<int>(_handle), name, path, mode), path);
}

std::string StateDirectory::readFile(const std::string& name, std::int64_t limit) {
  std::string path = filePath(name);
  int fd = ::openat(static_cast<int>(_handle), name.c_str(),
                    O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) throwOpenError(path, errno);
  return readDescriptor(fd, path, limit);
}

void StateDirectory::remove(const std::string& name) {
  // ENOENT counts as success, since the file is gone either way.
  if (::unlinkat(static_cast<int>(_handle), name.c_str(), 0) != 0 && errno != ENOENT) {
    throwErrno("remove", filePath(name), errno);
  }
}

void StateDirectory::rename(const std::string& from, const std::string& to) {
  int directory = static_cast<int>(_handle);
  // Both names are resolved through the same held descriptor. An existing target is replaced in
  // one step, which lets a rotation overwrite the previous backup.
  if (::renameat(directory, from.c_str(), directory, to.c_str()) != 0) {
    throwErrno("rename", filePath(from) + " " + filePath(to), errno);
  }
}

std::string readRegularFile(const std::string& path, std::int64_t limit, bool followLinks) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ENXIO) throwOpenError(path, errno);
    // With links followed, ELOOP means too many links in the chain, so it falls through to the
    // plain system error instead of being reported as a refused link.
    if (!followLinks && errno == ELOOP) throwOpenError(path, errno);
    throwErrno("open", path, errno);
  }
  return readDescriptor(fd, path, limit);
}

}  // namespace halvyn::service
