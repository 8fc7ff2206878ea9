// The recovery watchdog on Linux: pipes stand for the runner's process handle and the two
// events, and the instance lock's descriptor is shared with the child.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "proxy_watchdog.h"

namespace halvyn::runner {

namespace {

int pidfdOpen(pid_t pid, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags));
}

}  // namespace

namespace {

constexpr int kReadyTimeoutMs = 5000;
constexpr int kStopTimeoutMs = 5000;
constexpr int kKillTimeoutMs = 1000;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Waits until one of `fds` reports an event or `timeoutMs` passes (-1: no limit). Returns the
// index of the first descriptor with an event, -1 on time-out, -2 on failure.
int waitForAny(std::vector<pollfd> fds, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      wait = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    int ready = ::poll(fds.data(), fds.size(), wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -2;
    if (ready == 0) return -1;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) return static_cast<int>(i);
    }
  }
}

bool waitForExit(int pidfd, pid_t pid, int timeoutMs) {
  if (pidfd >= 0 && waitForAny({{pidfd, POLLIN, 0}}, timeoutMs) != 0) return false;
  return ::waitpid(pid, nullptr, pidfd >= 0 ? WNOHANG : 0) == pid;
}

std::string ownExecutable() {
  std::vector<char> buffer(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

bool descriptorFromHandle(std::uint64_t handle, int& fd) {
  if (handle > static_cast<std::uint64_t>(INT_MAX)) return false;
  fd = static_cast<int>(handle);
  return ::fcntl(fd, F_GETFD) >= 0;
}

}  // namespace

struct ProxyWatchdog::Child {
  pid_t pid = -1;
  int pidfd = -1;
  int stopWrite = -1;
  // The write end of the pipe whose read end the child watches: only this process holds it, so
  // it closes when this process ends, however it ends.
  int lifeWrite = -1;

  ~Child() {
    closeFd(pidfd);
    closeFd(stopWrite);
    closeFd(lifeWrite);
  }
};

ProxyWatchdog::ProxyWatchdog(std::string program) : _program(std::move(program)) {}

ProxyWatchdog::~ProxyWatchdog() { stop(); }

std::int64_t ProxyWatchdog::childProcessId() const {
  std::lock_guard<std::mutex> guard(_lock);
  return _child ? _child->pid : 0;
}

void ProxyWatchdog::stopChildLocked() {
  if (!_child) return;
  // Closing the stop pipe wakes the child with end of file. (Writing to it could raise SIGPIPE
  // here when the child has already gone.)
  closeFd(_child->stopWrite);
  waitForExit(_child->pidfd, _child->pid, kStopTimeoutMs);
  _child.reset();
}

void ProxyWatchdog::stop() {
  std::lock_guard<std::mutex> guard(_lock);
  _stopping = true;
  stopChildLocked();
}

bool ProxyWatchdog::ensureRunning(InstanceHandle instanceMutex) {
  std::lock_guard<std::mutex> guard(_lock);
  if (_stopping) return false;
  if (_child) {
    if (::waitpid(_child->pid, nullptr, WNOHANG) == 0) return true;
    // Ended (or gone in some other way): forget it and start a new one.
    stopChildLocked();
  }

  const std::string program = _program.empty() ? ownExecutable() : _program;
  if (program.empty()) return false;

  int life[2] = {-1, -1};
  int stopPipe[2] = {-1, -1};
  int readyPipe[2] = {-1, -1};
  int lockCopy = ::fcntl(static_cast<int>(instanceMutex), F_DUPFD_CLOEXEC, 3);
  bool prepared = lockCopy >= 0 && ::pipe2(life, O_CLOEXEC) == 0 &&
                  ::pipe2(stopPipe, O_CLOEXEC) == 0 && ::pipe2(readyPipe, O_CLOEXEC) == 0;
  auto closeAll = [&] {
    for (int* fd : {&life[0], &life[1], &stopPipe[0], &stopPipe[1], &readyPipe[0], &readyPipe[1],
                    &lockCopy}) {
      closeFd(*fd);
    }
  };
  if (!prepared) {
    closeAll();
    return false;
  }

  const int inherited[4] = {life[0], stopPipe[0], readyPipe[1], lockCopy};
  std::vector<std::string> arguments = {program, kProxyWatchdogSwitch};
  for (int fd : inherited) arguments.push_back(std::to_string(fd));
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int kept[4];
  std::copy(std::begin(inherited), std::end(inherited), kept);
  std::sort(std::begin(kept), std::end(kept));

  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec. The child leaves the runner's session so
    // that a signal to the runner's process group does not end it too.
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    for (int fd : kept) ::fcntl(fd, F_SETFD, 0);
    // Nothing of the runner's but the four reaches the child.
    unsigned from = 3;
    for (int fd : kept) {
      if (static_cast<unsigned>(fd) > from) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
      from = static_cast<unsigned>(fd) + 1;
    }
    ::close_range(from, ~0U, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // The child has its own copies of its four ends.
  closeFd(life[0]);
  closeFd(stopPipe[0]);
  closeFd(readyPipe[1]);
  closeFd(lockCopy);
  if (pid < 0) {
    closeAll();
    return false;
  }

  int pidfd = pidfdOpen(pid, 0);
  std::vector<pollfd> watch = {{readyPipe[0], POLLIN, 0}};
  if (pidfd >= 0) watch.push_back({pidfd, POLLIN, 0});
  char byte = 0;
  bool ready = waitForAny(watch, kReadyTimeoutMs) == 0 && ::read(readyPipe[0], &byte, 1) == 1;
  closeFd(readyPipe[0]);
  if (!ready) {
    ::kill(pid, SIGKILL);
    waitForExit(pidfd, pid, kKillTimeoutMs);
    if (pidfd >= 0) ::close(pidfd);
    closeAll();
    return false;
  }
  _child = std::make_unique<Child>();
  _child->pid = pid;
  _child->pidfd = pidfd;
  _child->stopWrite = stopPipe[1];
  _child->lifeWrite = life[1];
  return true;
}

int runProxyWatchdogChild(const WatchdogHandles& handles, const std::function<bool()>& restore) {
  // A runner gone before it read the ready byte must not end the child with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  int life = -1, stop = -1, ready = -1, lock = -1;
  bool valid = descriptorFromHandle(handles.process, life) &&
               descriptorFromHandle(handles.stopEvent, stop) &&
               descriptorFromHandle(handles.readyEvent, ready) &&
               descriptorFromHandle(handles.instanceMutex, lock);
  int code = 1;
  if (valid && ::write(ready, "r", 1) == 1) {
    // Both pipes report end of file: the life pipe when the runner has ended, the stop pipe when
    // the runner closes it (or has ended).
    if (waitForAny({{life, POLLIN, 0}, {stop, POLLIN, 0}}, -1) >= 0) {
      for (int attempt = 0; attempt < 10; ++attempt) {
        if (restore()) {
          code = 0;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
  for (std::uint64_t handle :
       {handles.process, handles.stopEvent, handles.readyEvent, handles.instanceMutex}) {
    if (handle <= static_cast<std::uint64_t>(INT_MAX)) ::close(static_cast<int>(handle));
  }
  return code;
}

}  // namespace halvyn::runner
