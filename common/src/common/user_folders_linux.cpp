/*
 * Creates and checks a folder that only the effective user may enter, and finds the user's home.
 * The folder is opened once and then judged and changed through that descriptor, so a path swapped
 * in the meantime can't redirect the check or the mode change.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/user_folders.h"

namespace halvyn {

namespace {

OwnerOnlyFolderResult failed(std::string failure, bool notPrivate = false) {
  return OwnerOnlyFolderResult{std::move(failure), notPrivate};
}

std::string withError(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

}  // namespace

OwnerOnlyFolderResult makeOwnerOnlyFolder(const std::string& given) {
  std::string path = given;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Starts after the leading slash: "/a/b/c" tries "/a", then "/a/b". Failures are ignored here
  // because a missing parent makes the final mkdir fail.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0700);  // parents: an existing one is fine
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return failed(withError("cannot create the folder " + path, errno));
  }
  // O_NOFOLLOW covers the last component only; links among the parents are still followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since building the message strings may change errno.
    const int error = errno;
    if (error == ELOOP || error == ENOTDIR) {
      return failed(path + " is not a folder (or is a link)", true);
    }
    return failed(withError("cannot open the folder " + path, error));
  }
  OwnerOnlyFolderResult result;
  // The checks below form one chain with a single exit, so the descriptor is closed on each path.
  // The mode comparison includes the setuid, setgid and sticky bits, and a narrower mode such as
  // 0500 is also set to 0700.
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    result = failed(withError("cannot read the folder " + path, errno));
  } else if (!S_ISDIR(info.st_mode)) {
    result = failed(path + " is not a folder (or is a link)", true);
  } else if (info.st_uid != ::geteuid()) {
    result = failed(
        "the folder " + path + " belongs to another user (" + std::to_string(info.st_uid) + ")",
        true);
  } else if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    result =
        failed(withError("cannot make the folder " + path + " private (mode 0700)", errno), true);
  }
  ::close(fd);
  return result;
}

std::string userHomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  // Holds the strings that the entry points to, so it must live until pw_dir has been copied into
  // the result.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

}  // namespace halvyn
