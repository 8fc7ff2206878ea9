/*
 * Starts one child with posix_spawn and gathers its output on the calling thread until it ends.
 * runToEnd makes a pipe per output, spawns the child, lets collect fill the result and then reaps
 * the child for its exit status. A stop arrives through a third pipe that the same poll watches.
 * That pipe lives as long as the run object and its byte is not read, so a run started after a
 * stop has its child killed too.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "services/platform/child_process.h"

extern char** environ;

namespace halvyn {

namespace {

class Pipe {
 public:
  Pipe() {
    // Close-on-exec keeps these descriptors out of the child; the copies dup2 makes at 1 and 2 do
    // not carry the flag and survive the exec.
    if (::pipe2(_ends, O_CLOEXEC) != 0) throw ProcessError("cannot make a pipe: " + errnoText());
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int readEnd() const { return _ends[0]; }
  int writeEnd() const { return _ends[1]; }
  void closeRead() { closeEnd(0); }
  void closeWrite() { closeEnd(1); }

  static std::string errnoText() { return std::strerror(errno); }

 private:
  void closeEnd(int which) {
    if (_ends[which] >= 0) ::close(_ends[which]);
    // -1 marks an end as closed, so the destructor does not close it again after closeWrite, when
    // the number may already belong to another descriptor.
    _ends[which] = -1;
  }
  int _ends[2] = {-1, -1};
};

// The stop signal is a pipe the waiting thread polls beside the child's outputs.
class PipeStopSignal final : public ChildStopSignal {
 public:
  void stop() override {
    if (_stopped.exchange(true)) return;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(_pipe.writeEnd(), &byte, 1);
  }
  int waitHandle() const { return _pipe.readEnd(); }

 private:
  Pipe _pipe;
  std::atomic<bool> _stopped{false};
};

class SpawnedChildRun final : public ChildProcessRun {
 public:
  ChildStopSignal& stopSignal() override { return _stop; }

  ProcessResult runToEnd(const std::string& program,
                         const std::vector<std::string>& arguments) override {
    Pipe out;
    Pipe err;
    const pid_t pid = spawn(program, arguments, out, err);
    // The parent's copies must go before reading: while one is open, a read never reports end of
    // file, even after the child has closed its side.
    out.closeWrite();
    err.closeWrite();

    ProcessResult result;
    collect(pid, out, err, result);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
      result.exitCode = WEXITSTATUS(status);
    } else {
      result.crashed = true;
      result.exitCode = -1;
    }
    return result;
  }

 private:
  pid_t spawn(const std::string& program, const std::vector<std::string>& arguments, Pipe& out,
              Pipe& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.writeEnd(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.writeEnd(), STDERR_FILENO);

    // The child starts with every signal at its default and none blocked, whatever this
    // process ignores or blocks on its threads.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int failed =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
      throw ProcessError("cannot start " + program + ": " + std::strerror(failed));
    }
    return pid;
  }

  // Reads both outputs until the child has ended and they are drained (or closed); a stop kills
  // the child. A grandchild holding an output open does not keep the run waiting.
  void collect(pid_t pid, Pipe& out, Pipe& err, ProcessResult& result) {
    // This descriptor becomes readable when the child ends, so one poll waits for exit, output and
    // stop together. With -1, poll skips the entry and leaves its revents 0.
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // -1: EOF decides
    for (const int fd : {out.readEnd(), err.readEnd()}) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    pollfd watched[4] = {{out.readEnd(), POLLIN, 0},
                         {err.readEnd(), POLLIN, 0},
                         {_stop.waitHandle(), POLLIN, 0},
                         {ended, POLLIN, 0}};
    std::string* into[2] = {&result.standardOutput, &result.standardError};
    int open = 2;
    bool exited = false;
    while (open > 0 && !exited) {
      if (::poll(watched, 4, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The child is reaped only after collect returns, so pid cannot have passed to another
      // process yet.
      if (watched[2].revents & POLLIN) {
        ::kill(pid, SIGKILL);
        // The unread byte keeps the pipe readable; still watched, it would make each poll return
        // at once and the loop spin.
        watched[2].fd = -1;
      }
      exited = watched[3].revents != 0;
      for (int i = 0; i < 2; ++i) {
        // Once the child has ended, an output still open is drained a last time even if poll
        // reported nothing for it, as bytes may have arrived since.
        if (watched[i].fd >= 0 && (watched[i].revents != 0 || exited) &&
            !drain(watched[i].fd, *into[i])) {
          watched[i].fd = -1;
          --open;
        }
      }
    }
    if (ended >= 0) ::close(ended);
  }

  // Reads what `fd` holds now; false once it is closed or failed.
  static bool drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
      // The descriptor is non-blocking: with 5000 bytes waiting, the reads give 4096 and 904, then
      // EAGAIN (true, still open) or 0 (false, every writer has closed).
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        into.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  PipeStopSignal _stop;
};

}  // namespace

std::unique_ptr<ChildProcessRun> createChildProcessRun() {
  return std::make_unique<SpawnedChildRun>();
}

}  // namespace halvyn
