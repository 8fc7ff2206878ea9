#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "common/service_process.h"

namespace halvyn {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A pidfd of the process, closed with this object; -1 when there is no such process.
class HeldProcess {
 public:
  explicit HeldProcess(std::int64_t pid) : _pid(pid) {
    if (pid > 0 && pid <= INT_MAX) {
      _fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    }
  }
  ~HeldProcess() {
    if (_fd >= 0) ::close(_fd);
  }
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;

  // Whether the process still runs: a pidfd reads as ready once the process has ended.
  bool live() const { return _fd >= 0 && !endedWithin(0); }

  bool endedWithin(int waitMs) const {
    pollfd ended{_fd, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&ended, 1, waitMs)) < 0 && errno == EINTR) {
    }
    return ready > 0;
  }

  // The file name of the program it runs; read while the process is held, so the id cannot
  // have passed to another process that the answer would then describe.
  std::optional<std::string> imageName() const {
    std::vector<char> path(PATH_MAX + 1);
    const std::string link = "/proc/" + std::to_string(_pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return std::nullopt;
    const std::string image(path.data(), static_cast<std::size_t>(n));
    // Read again after the link: if the process ended in between, the id may be another's.
    if (!live()) return std::nullopt;
    const auto slash = image.rfind('/');
    return slash == std::string::npos ? image : image.substr(slash + 1);
  }

  bool kill() const { return ::syscall(SYS_pidfd_send_signal, _fd, SIGKILL, nullptr, 0) == 0; }

 private:
  std::int64_t _pid;
  int _fd = -1;
};

}  // namespace

std::optional<std::string> liveProcessImageName(std::int64_t pid) {
  HeldProcess process(pid);
  if (!process.live()) return std::nullopt;
  return process.imageName();
}

ProcessStop stopProcessRunning(std::int64_t pid, std::string_view imageName, int waitMs) {
  HeldProcess process(pid);
  if (!process.live()) return ProcessStop::gone;
  const auto image = process.imageName();
  if (!image) return process.live() ? ProcessStop::failed : ProcessStop::gone;
  if (!sameNameIgnoringCase(*image, imageName)) return ProcessStop::otherProgram;
  if (!process.kill()) return errno == ESRCH ? ProcessStop::gone : ProcessStop::failed;
  if (waitMs <= 0 || process.endedWithin(waitMs)) return ProcessStop::stopped;
  return ProcessStop::stillRunning;
}

}  // namespace halvyn
