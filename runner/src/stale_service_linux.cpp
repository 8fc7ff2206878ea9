// Stale service stop on Linux: the process is held through a pidfd from before its image is
// checked, so the signal cannot reach a process that took over the id meanwhile.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "stale_service.h"

namespace halvyn::runner {

namespace {

int pidfdOpen(pid_t pid, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags));
}

}  // namespace

std::optional<std::string> processEnvironmentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void stopServiceProcess(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
  int pidfd = pidfdOpen(static_cast<pid_t>(pid), 0);
  if (pidfd < 0) return;
  std::vector<char> image(PATH_MAX + 1);
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(exe.c_str(), image.data(), image.size());
  if (n > 0 && static_cast<std::size_t>(n) < image.size() &&
      isServiceImagePath(std::string(image.data(), static_cast<std::size_t>(n))) &&
      ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) {
    pollfd exited{pidfd, POLLIN, 0};
    while (::poll(&exited, 1, 2000) < 0 && errno == EINTR) {
    }
  }
  ::close(pidfd);
}

}  // namespace halvyn::runner
