// State-file layer on POSIX descriptors: mode 0600 files and 0700 directories, close-on-exec so
// that the core never inherits the log or a configuration.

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

[[noreturn]] void throwErrno(const char* operation, const std::string& path, int error) {
  throw std::runtime_error(std::string(operation) + " " + path + ": " + std::strerror(error));
}

}  // namespace

StateFile::~StateFile() {
  if (_handle != kInvalid) ::close(static_cast<int>(_handle));
}

StateFile::StateFile(StateFile&& other) noexcept
    : _handle(other._handle), _path(std::move(other._path)) {
  other._handle = kInvalid;
}

StateFile& StateFile::operator=(StateFile&& other) noexcept {
  if (this != &other) {
    if (_handle != kInvalid) ::close(static_cast<int>(_handle));
    _handle = other._handle;
    _path = std::move(other._path);
    other._handle = kInvalid;
  }
  return *this;
}

StateFile StateFile::open(const std::string& path, Mode mode) {
  int flags = O_WRONLY | O_CLOEXEC;
  switch (mode) {
    case Mode::CreateNew:
      flags |= O_CREAT | O_EXCL;
      break;
    case Mode::CreateTruncate:
      flags |= O_CREAT | O_TRUNC;
      break;
    case Mode::CreateTruncateAppend:
      flags |= O_CREAT | O_TRUNC | O_APPEND;
      break;
    case Mode::Append:
      flags |= O_APPEND;
      break;
  }
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) throwErrno("open", path, errno);
  return StateFile(fd, path);
}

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
  _handle = kInvalid;
  if (::close(fd) != 0) throwErrno("close", _path, errno);
}

void createPrivateDirectories(const std::string& path) {
  std::filesystem::path target = std::filesystem::absolute(path).lexically_normal();
  std::filesystem::path current;
  for (const auto& part : target) {
    current /= part;
    if (part.empty() || current == current.root_path()) continue;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    int error = errno;
    struct stat info {};
    if (error == EEXIST && ::stat(current.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    throwErrno("mkdir", current.string(), error == EEXIST ? ENOTDIR : error);
  }
}

}  // namespace halvyn::service
