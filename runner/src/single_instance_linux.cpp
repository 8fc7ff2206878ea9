// The instance mutex on Linux: an exclusive lock on a file in the user's runtime folder (or, when
// the session has none, a folder under the user's home), which must be the user's own. The
// lock belongs to the open file, so the recovery child's inherited copy keeps it held until the
// child has restored the proxy settings, as the mutex handle does on Windows.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/user_folders.h"
#include "single_instance.h"

namespace halvyn::runner {

namespace {

std::string errnoText(int error) { return std::strerror(error); }

}  // namespace

std::string InstanceMutex::runtimeFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/HALVYN";
  // No runtime folder: one under the user's own home, which no other user can take first (a
  // shared folder such as /tmp can be).
  const std::string home = userHomeFolder();
  return (home.empty() || home == "/" ? std::string() : home) + "/.local/state/HALVYN/run";
}

InstanceMutex::Outcome InstanceMutex::create(const std::string& name,
                                             std::unique_ptr<InstanceMutex>& mutex,
                                             std::string* failure) {
  const auto fail = [failure](std::string reason) {
    if (failure != nullptr) *failure = std::move(reason);
    return Outcome::Failed;
  };
  const std::string folder = runtimeFolder();
  if (auto made = makeOwnerOnlyFolder(folder); !made) return fail(made.failure);
  const std::string path = folder + "/" + name + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("cannot open " + path + ": " + errnoText(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_uid != ::getuid() || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail(path + " is not a file of this user's");
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return Outcome::HeldElsewhere;
    return fail("cannot lock " + path + ": " + errnoText(error));
  }
  mutex.reset(new InstanceMutex(fd));
  return Outcome::Acquired;
}

// Closing without unlocking: a recovery child that still holds its copy keeps the lock until it
// has finished, as the mutex outlives the runner on Windows.
InstanceMutex::~InstanceMutex() { ::close(static_cast<int>(_handle)); }

std::shared_ptr<const InstanceHandle> InstanceMutex::duplicate() const {
  int copy = ::fcntl(static_cast<int>(_handle), F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return nullptr;
  return std::shared_ptr<const InstanceHandle>(new InstanceHandle(copy),
                                               [](const InstanceHandle* h) {
                                                 ::close(static_cast<int>(*h));
                                                 delete h;
                                               });
}

std::string activationChannelName() {
  return InstanceMutex::runtimeFolder() + "/" + instanceMutexName(false, 0) + ".socket";
}

bool activateRunningInstance(int waitMs) {
  const std::string path = activationChannelName();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  auto waitFor = [&](short events) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{fd, events, 0};
      int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      return ready > 0 && (pfd.revents & events) != 0;
    }
  };

  bool reached = false;
  int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (connected == 0 || (errno == EINPROGRESS && waitFor(POLLOUT))) {
    const std::string message = std::string(kShowMainWindowMessage) + "\n";
    if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(message.size()) &&
        waitFor(POLLIN)) {
      char answer = 0;
      reached = ::recv(fd, &answer, 1, 0) == 1 && answer == '1';
    }
  }
  ::close(fd);
  return reached;
}

}  // namespace halvyn::runner
