// The update helper on Linux: the POSIX shell script among the app's resources, a private job
// folder made by mkdtemp, and a helper started in a session of its own that the app's end does
// not take down.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <thread>

#include "services/platform/update_helper_platform.h"

extern char** environ;

namespace halvyn {

namespace {

std::string helperSystemError(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

void closeHelperPipe(int fd) {
  if (fd >= 0) ::close(fd);
}

// Runs on the helper's own thread: starts the program, forwards its output and reports its end.
void runUpdateHelper(UpdateHelperCommand command, std::shared_ptr<UpdateHelperSink> sink) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    const int error = errno;
    for (int fd : {out[0], out[1], err[0], err[1]}) closeHelperPipe(fd);
    sink->onStartFailed(helperSystemError("cannot create the helper's pipes", error));
    return;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A session of its own, so that a signal to the app's process group does not reach it, with
  // the default handling of every signal and nothing blocked.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(command.program.data());
  for (auto& argument : command.arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, command.program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  closeHelperPipe(out[1]);
  closeHelperPipe(err[1]);
  if (spawned != 0) {
    closeHelperPipe(out[0]);
    closeHelperPipe(err[0]);
    sink->onStartFailed(helperSystemError("cannot start " + command.program, spawned));
    return;
  }
  sink->onStarted();

  std::array<pollfd, 2> streams{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
  int open = 2;
  std::array<char, 4096> buffer{};
  while (open > 0) {
    if (::poll(streams.data(), streams.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t index = 0; index < streams.size(); ++index) {
      pollfd& stream = streams[index];
      if (stream.fd < 0 || stream.revents == 0) continue;
      const ssize_t read = ::read(stream.fd, buffer.data(), buffer.size());
      if (read < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (read > 0) {
        sink->onOutput(static_cast<int>(index) + 1,
                       std::string(buffer.data(), static_cast<std::size_t>(read)));
        continue;
      }
      ::close(stream.fd);
      stream.fd = -1;
      --open;
      sink->onStreamEnd(static_cast<int>(index) + 1);
    }
  }
  for (const pollfd& stream : streams) {
    if (stream.fd >= 0) {
      ::close(stream.fd);
      sink->onStreamEnd(static_cast<int>(&stream - streams.data()) + 1);
    }
  }

  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  std::optional<int> exitCode;
  if (waited == pid && WIFEXITED(status)) exitCode = WEXITSTATUS(status);
  sink->onExit(exitCode);
}

class LinuxUpdateHelperPlatform final : public UpdateHelperPlatform {
 public:
  std::string scriptAsset() const override { return ":/assets/update-linux.sh"; }
  std::string scriptFileName() const override { return "update-linux.sh"; }

  UpdateHelperCommand command(const std::string& scriptPath,
                              const std::string& planPath) const override {
    return linuxUpdateHelperCommand(scriptPath, planPath);
  }

  std::string createJobFolder(const std::string& parent) override {
    struct stat info {};
    if (::lstat(parent.c_str(), &info) != 0) {
      throw UpdateHelperPlatformError(
          helperSystemError("cannot open the updates folder " + parent, errno));
    }
    if (!S_ISDIR(info.st_mode)) {
      throw UpdateHelperPlatformError("the updates folder is not a plain folder: " + parent);
    }
    if (info.st_uid != ::geteuid()) {
      throw UpdateHelperPlatformError("the updates folder belongs to another user: " + parent);
    }
    // mkdtemp makes a new folder with mode 0700: nothing can be in its place already.
    std::string path = parent + "/handoff-XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) {
      throw UpdateHelperPlatformError(
          helperSystemError("cannot create the update job folder", errno));
    }
    return path;
  }

  void start(UpdateHelperCommand command, std::shared_ptr<UpdateHelperSink> sink) override {
    if (command.program.empty() || command.program.front() != '/') {
      throw UpdateHelperPlatformError("refusing a helper without an absolute path: " +
                                      command.program);
    }
    // The thread ends with the helper; it is not joined, because the helper outlives the app.
    std::thread(runUpdateHelper, std::move(command), std::move(sink)).detach();
  }

  std::string executablePath() const override {
    std::string path(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return {};
    path.resize(static_cast<std::size_t>(length));
    return path;
  }

  std::int64_t processId() const override { return ::getpid(); }
};

}  // namespace

std::unique_ptr<UpdateHelperPlatform> createNativeUpdateHelperPlatform() {
  return std::make_unique<LinuxUpdateHelperPlatform>();
}

}  // namespace halvyn
