/*
 * Starts a child with posix_spawn and drains its two output pipes on two threads, so a talkative
 * child does not block on a full pipe. The readers append to strings guarded by _mutex. Either
 * wait() or running() may collect the exit status; the first to do so stores it and sets _reaped,
 * after which the pid is neither signalled nor waited for.
 */
#include "support/service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace halvyn::service::test {

namespace {

void readAll(int fd, std::mutex* mutex, std::string* into) {
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    std::lock_guard lock(*mutex);
    into->append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace

ServiceProcess::ServiceProcess(std::vector<std::string> args,
                               std::map<std::string, std::string> environment,
                               std::string program) {
  std::vector<std::string> envText;
  for (char** it = environ; *it != nullptr; ++it) {
    std::string entry = *it;
    std::string name = entry.substr(0, entry.find('='));
    // Inherited entries that environment overrides are left out, so no older duplicate remains:
    // with LANG given as C, LANG=de_DE is skipped and LANG=C added below.
    if (environment.count(name) == 0) envText.push_back(entry);
  }
  for (const auto& [name, value] : environment) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once envText is complete, as growing it could move the strings.
  for (std::string& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out[2];
  int err[2];
  // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies on 1 and 2 lack
  // the flag and survive.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  // Next the parent gives up its write ends; while it held them, the readers would never see end
  // of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(spawned));
  }
  _pid = pid;
  _outReader = std::thread(readAll, out[0], &_mutex, &_stdout);
  _errReader = std::thread(readAll, err[0], &_mutex, &_stderr);
}

ServiceProcess::~ServiceProcess() {
  if (!_reaped) {
    kill();
    wait();
  }
  if (_outReader.joinable()) _outReader.join();
  if (_errReader.joinable()) _errReader.join();
}

int ServiceProcess::wait() {
  if (!_reaped) {
    int status = 0;
    while (::waitpid(static_cast<pid_t>(_pid), &status, 0) < 0 && errno == EINTR) {
    }
    _status = status;
    _reaped = true;
  }
  return WIFEXITED(_status) ? WEXITSTATUS(_status) : -1;
}

bool ServiceProcess::running() {
  if (_reaped) return false;
  int status = 0;
  pid_t result = ::waitpid(static_cast<pid_t>(_pid), &status, WNOHANG);
  if (result == 0) return true;
  if (result == _pid) {
    _status = status;
    _reaped = true;
  }
  return false;
}

void ServiceProcess::kill() {
  // A reaped pid may already belong to another process.
  if (!_reaped) ::kill(static_cast<pid_t>(_pid), SIGKILL);
}

std::string ServiceProcess::standardError() {
  // After the exit the reader is joined to get the output in full; before it, this returns what
  // has arrived so far. The join comes before the lock because the reader needs _mutex to finish.
  if (_reaped && _errReader.joinable()) _errReader.join();
  std::lock_guard lock(_mutex);
  return _stderr;
}

std::string ServiceProcess::standardOutput() {
  if (_reaped && _outReader.joinable()) _outReader.join();
  std::lock_guard lock(_mutex);
  return _stdout;
}

}  // namespace halvyn::service::test
