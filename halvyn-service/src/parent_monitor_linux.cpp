// Parent monitoring on Linux: a pidfd becomes readable when the process ends.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "parent_monitor.h"

namespace halvyn::service {

namespace {

// A thread blocks on the pidfd and on a stop pipe, which the destructor uses to wake it. The
// destructor joins that thread, so onExit must not destroy the watch it runs for.
class LinuxParentWatch final : public ParentWatch {
 public:
  LinuxParentWatch(long pid, std::function<void()> onExit) {
    // A pidfd refers to the process itself, so later reuse of the pid cannot mislead the wait.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (pidfd < 0) {
      // Gone already, or never there: the service must not outlive a parent it cannot watch.
      _thread = std::thread(std::move(onExit));
      return;
    }
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) {
      ::close(pidfd);
      _thread = std::thread(std::move(onExit));
      return;
    }
    _stopRead = stop[0];
    _stopWrite = stop[1];
    _thread = std::thread([pidfd, stopRead = _stopRead, onExit = std::move(onExit)] {
      pollfd fds[2] = {{pidfd, POLLIN, 0}, {stopRead, POLLIN, 0}};
      int ready;
      do {
        ready = ::poll(fds, 2, -1);
      } while (ready < 0 && errno == EINTR);
      // The stop request wins when both descriptors are ready, so dropping the watch as the parent
      // ends does not call onExit.
      bool parentEnded = ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
                         (fds[1].revents & POLLIN) == 0;
      ::close(pidfd);
      if (parentEnded) onExit();
    });
  }

  ~LinuxParentWatch() override {
    if (_stopWrite >= 0) (void)!::write(_stopWrite, "x", 1);
    // The join comes before the closes because the thread may still be polling the read end.
    if (_thread.joinable()) _thread.join();
    if (_stopRead >= 0) ::close(_stopRead);
    if (_stopWrite >= 0) ::close(_stopWrite);
  }

 private:
  std::thread _thread;
  int _stopRead = -1;
  int _stopWrite = -1;
};

class NeverWatch final : public ParentWatch {};

}  // namespace

std::unique_ptr<ParentWatch> waitForParentExit(long pid, std::function<void()> onExit) {
  if (pid <= 0) return std::make_unique<NeverWatch>();
  return std::make_unique<LinuxParentWatch>(pid, std::move(onExit));
}

std::vector<int> interruptSignals() { return {SIGINT, SIGTERM}; }

// With SIGPIPE ignored, writing to a closed pipe fails with EPIPE and does not end the process.
void prepareProcessSignals() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace halvyn::service
