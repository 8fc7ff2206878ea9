// Kill-on-close group on Linux: the core leads its own process group, dies with the service's
// main thread (PR_SET_PDEATHSIG, so start it from the thread that lives as long as the service),
// and closing the manager sends SIGKILL to the whole group.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "process_manager.h"

namespace halvyn::service {

namespace {

std::string errnoText(int error) { return std::strerror(error); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    std::string text = name != nullptr ? name : "signal " + std::to_string(WTERMSIG(status));
    if (!text.empty())
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "signal: " + text;
  }
  return "exit status unknown";
}

// The highest descriptor number this process may have open, plus one.
int descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > 1u << 20) {
    return 1 << 20;
  }
  return static_cast<int>(limit.rlim_cur);
}

// Closes every descriptor from `first` on; async-signal-safe, for the child between fork and exec.
void closeDescriptorsFrom(int first, int limit) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0u) == 0) return;
  for (int fd = first; fd < limit; ++fd) ::close(fd);
}

// Copies the core's output into the sink until the pipe ends or the process object goes away.
void copyOutput(int outRead, int wakeRead, std::shared_ptr<CoreOutputSink> sink) {
  char buffer[4096];
  bool stopping = false;
  while (true) {
    pollfd fds[2] = {{outRead, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    int ready = ::poll(fds, stopping ? 1 : 2, stopping ? 0 : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;  // nothing more waiting after the stop request
    if (!stopping && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      stopping = true;  // drain what is already there, then end
      continue;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    ssize_t n = ::read(outRead, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (sink && *sink) (*sink)(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

class LinuxCoreProcess final : public CoreProcess {
 public:
  LinuxCoreProcess(pid_t pid, int resumeWrite, int outRead, std::shared_ptr<CoreOutputSink> sink)
      : _pid(pid), _resumeWrite(resumeWrite), _outRead(outRead) {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) == 0) {
      _wakeRead = wake[0];
      _wakeWrite = wake[1];
    }
    _reader = std::thread(copyOutput, _outRead, _wakeRead, std::move(sink));
  }

  ~LinuxCoreProcess() override {
    {
      std::lock_guard lock(_mutex);
      if (!_reaped) {
        ::kill(_pid, SIGKILL);
      }
    }
    wait();
    closeFd(_resumeWrite);
    finishOutput();
    closeFd(_wakeWrite);
    closeFd(_wakeRead);
    closeFd(_outRead);
  }

  long pid() const override { return _pid; }

  void finishOutput() override {
    std::lock_guard lock(_outputMutex);
    if (!_reader.joinable()) return;
    // The reader drains what is already in the pipe, then ends (a child of the core may keep
    // the pipe open, so it does not wait for the pipe's end).
    if (_wakeWrite >= 0) (void)!::write(_wakeWrite, "x", 1);
    _reader.join();
  }

  void resume() override {
    std::lock_guard lock(_mutex);
    if (_resumeWrite < 0) return;
    (void)!::write(_resumeWrite, "r", 1);
    closeFd(_resumeWrite);
  }

  void kill() override {
    std::lock_guard lock(_mutex);
    if (!_reaped) ::kill(_pid, SIGKILL);
  }

  std::string wait() override {
    std::lock_guard waitLock(_waitMutex);
    {
      std::lock_guard lock(_mutex);
      if (_reaped) return _status;
    }
    int status = 0;
    pid_t result;
    do {
      result = ::waitpid(_pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    std::lock_guard lock(_mutex);
    _reaped = true;
    _status = result < 0 ? "wait: " + errnoText(errno) : describeStatus(status);
    return _status;
  }

 private:
  pid_t _pid;
  int _resumeWrite;
  int _outRead;
  int _wakeRead = -1;
  int _wakeWrite = -1;
  std::thread _reader;
  std::mutex _outputMutex;
  std::mutex _mutex;
  std::mutex _waitMutex;
  bool _reaped = false;
  std::string _status;
};

class LinuxProcessManager final : public ProcessManager {
 public:
  ~LinuxProcessManager() override { close(); }

  std::unique_ptr<CoreProcess> startSuspended(const CoreLaunch& launch,
                                              std::shared_ptr<CoreOutputSink> sink) override {
    if (::access(launch.executable.c_str(), X_OK) != 0) {
      throw std::runtime_error("fork/exec " + launch.executable + ": " + errnoText(errno));
    }
    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    std::vector<std::string> argvText;
    argvText.push_back(launch.executable);
    argvText.insert(argvText.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<char*> argv;
    for (std::string& arg : argvText) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const char* workDir =
        launch.workingDirectory.empty() ? nullptr : launch.workingDirectory.c_str();

    int resumePipe[2];
    int outPipe[2];
    if (::pipe2(resumePipe, O_CLOEXEC) != 0) {
      throw std::runtime_error("fork/exec " + launch.executable + ": " + errnoText(errno));
    }
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
      int error = errno;
      ::close(resumePipe[0]);
      ::close(resumePipe[1]);
      throw std::runtime_error("fork/exec " + launch.executable + ": " + errnoText(error));
    }
    const int maxDescriptor = descriptorLimit();
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
      int error = errno;
      for (int fd : {resumePipe[0], resumePipe[1], outPipe[0], outPipe[1]}) ::close(fd);
      throw std::runtime_error("fork/exec " + launch.executable + ": " + errnoText(error));
    }
    if (pid == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      sigset_t all;
      sigemptyset(&all);
      ::sigprocmask(SIG_SETMASK, &all, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      ::dup2(outPipe[1], STDOUT_FILENO);
      ::dup2(outPipe[1], STDERR_FILENO);
      char go = 0;
      ssize_t got;
      do {
        got = ::read(resumePipe[0], &go, 1);
      } while (got < 0 && errno == EINTR);
      if (got != 1) ::_exit(127);  // the service gave up on this start
      // The core inherits the standard streams only: whatever else the service holds (its
      // listeners, the port held for the core, a library's descriptors) stays the service's.
      closeDescriptorsFrom(3, maxDescriptor);
      if (workDir != nullptr && ::chdir(workDir) != 0) ::_exit(127);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::setpgid(pid, pid);  // also here, so that assign never races the child's own call
    ::close(resumePipe[0]);
    ::close(outPipe[1]);
    return std::make_unique<LinuxCoreProcess>(pid, resumePipe[1], outPipe[0], std::move(sink));
  }

  void assign(CoreProcess& process) override {
    std::lock_guard lock(_mutex);
    if (_closed) return;
    auto group = static_cast<pid_t>(process.pid());
    if (group <= 0) return;
    pid_t found = ::getpgid(group);
    if (found != group) {
      throw std::runtime_error("process group assignment failed: " +
                               (found < 0 ? errnoText(errno) : "not a group leader"));
    }
    _groups.push_back(group);
  }

  void close() override {
    std::lock_guard lock(_mutex);
    if (_closed) return;
    _closed = true;
    for (pid_t group : _groups) ::killpg(group, SIGKILL);
    _groups.clear();
  }

 private:
  std::mutex _mutex;
  bool _closed = false;
  std::vector<pid_t> _groups;
};

}  // namespace

std::unique_ptr<ProcessManager> newCoreProcessManager() {
  return std::make_unique<LinuxProcessManager>();
}

std::string executableName(std::string_view base) { return std::string(base); }

std::string ownExecutablePath() {
  char buffer[4096];
  ssize_t size = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (size < 0) throw std::runtime_error("readlink /proc/self/exe: " + errnoText(errno));
  return std::string(buffer, static_cast<std::size_t>(size));
}

long currentProcessId() { return static_cast<long>(::getpid()); }

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

int runInForeground(const std::string& executable, const std::vector<std::string>& arguments) {
  std::vector<std::string> argvText;
  argvText.push_back(executable);
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("fork/exec " + executable + ": " + errnoText(errno));
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int error = errno;
    ::close(errorPipe[0]);
    ::close(errorPipe[1]);
    throw std::runtime_error("fork/exec " + executable + ": " + errnoText(error));
  }
  if (pid == 0) {
    ::close(errorPipe[0]);
    ::execv(argv[0], argv.data());
    int error = errno;
    (void)!::write(errorPipe[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(errorPipe[1]);
  int execError = 0;
  ssize_t got;
  do {
    got = ::read(errorPipe[0], &execError, sizeof execError);
  } while (got < 0 && errno == EINTR);
  ::close(errorPipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof execError)) {
    throw std::runtime_error("fork/exec " + executable + ": " + errnoText(execError));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace halvyn::service
