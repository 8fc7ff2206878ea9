// Linux has no elevation prompt: the service starts with the runner's own rights.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "elevated_runtime.h"

extern char** environ;

namespace halvyn::runner {

namespace {

class LinuxProcess : public ElevatedProcess {
 public:
  explicit LinuxProcess(pid_t pid) : _pid(pid) {}

  ~LinuxProcess() override {
    // The exit was already collected, and the system may have given the pid to another process.
    if (_exitCode) return;
    // Released while it runs: reap it once it ends so that it leaves no zombie behind.
    std::thread([pid = _pid] {
      // The thread copies the pid because this object is gone by then; detaching keeps the
      // destructor from blocking.
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }

  std::uint32_t pid() const override { return std::uint32_t(_pid); }

  Status poll() override {
    // waitpid reports an exit only once, so later polls answer from the stored code.
    if (_exitCode) return {State::Exited, *_exitCode, 0};
    int status = 0;
    pid_t result;
    do {
      result = waitpid(_pid, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == 0) return {State::Running, 0, 0};
    if (result < 0) return {State::QueryFailed, 0, errno};
    // A normal exit keeps its own code even if terminate() was called. After terminate(7) a killed
    // process reports 7; one that died of signal 11 unasked reports 128 + 11 = 139.
    if (WIFEXITED(status)) {
      _exitCode = std::uint32_t(WEXITSTATUS(status));
    } else if (_terminatedWith) {
      // A signal cannot carry an exit code: report the one the termination asked for.
      _exitCode = *_terminatedWith;
    } else {
      _exitCode = 128u + std::uint32_t(WTERMSIG(status));
    }
    return {State::Exited, *_exitCode, 0};
  }

  bool terminate(std::uint32_t exitCode) override {
    // Once the exit is collected, the pid must not be signalled again.
    if (_exitCode) return false;
    if (kill(_pid, SIGKILL) != 0) return false;
    // The first accepted request decides the reported code; later ones don't replace it.
    if (!_terminatedWith) _terminatedWith = exitCode;
    return true;
  }

  void waitForExit(int milliseconds) override {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // Polls at least once, even with a zero timeout, and also stops when the query fails. An exit
    // seen here is stored for later polls.
    while (poll().state == State::Running && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  pid_t _pid;
  std::optional<std::uint32_t> _terminatedWith;
  std::optional<std::uint32_t> _exitCode;
};

class LinuxLauncher : public ElevatedLauncher {
 public:
  Result launch(const std::string& executable, const std::vector<std::string>& arguments) override {
    std::vector<std::string> texts;
    texts.push_back(executable);
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into `texts`, which must not change or go away before the spawn; the null ends
    // the list.
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv.data(), environ);
    // posix_spawn returns the error number itself, so errno is not read.
    if (error != 0) return {nullptr, error};
    return {std::make_unique<LinuxProcess>(pid), 0};
  }
};

}  // namespace

std::unique_ptr<ElevatedLauncher> makeElevatedLauncher() {
  return std::make_unique<LinuxLauncher>();
}

}  // namespace halvyn::runner
