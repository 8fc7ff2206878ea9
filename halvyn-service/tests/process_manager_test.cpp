/*
 * Starts a helper program in place of the core and checks it from outside, through the report file
 * it writes, its output and its process state. The usual path is to get a manager, start a core in
 * its group, poll until the report exists, then close the manager and read from wait() how the
 * core ended. Other tests take the start apart into its suspended, assigned and resumed steps,
 * make single steps fail, or check which descriptors the core inherits. The last test covers
 * Windows command-line quoting, which is plain string work and starts no process.
 */
#include "process_manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core_command.h"
#include "support/service_test_support.h"

namespace halvyn::service {
namespace {

using test::readText;
using test::reportValue;
using test::TempDirectory;
using test::waitUntil;

// Collects the core's output from the copying thread.
struct OutputCollector {
  // Guards text, which the copying thread appends to while the test thread polls it through get().
  std::mutex mutex;
  std::string text;
  // The sink holds a bare pointer to this collector, so the collector has to outlive the process
  // writing to it. The tests declare it before the core, which is therefore destroyed first.
  std::shared_ptr<CoreOutputSink> sink() {
    return std::make_shared<CoreOutputSink>([this](std::string_view chunk) {
      std::lock_guard lock(mutex);
      text += chunk;
    });
  }
  std::string get() {
    std::lock_guard lock(mutex);
    return text;
  }
};

// Uses the error_code overload, so a link that cannot be read gives an empty string instead of an
// exception.
std::string linkTarget(const std::string& path) {
  std::error_code error;
  return std::filesystem::read_symlink(path, error).string();
}

TEST(CoreProcess, RunsOnThePrivateControllerWithRewrittenArguments) {
  TempDirectory dir;
  std::string configPath = dir.file("halvynservice.yaml");
  test::writeText(configPath,
                  "mixed-port: 20260\nexternal-controller: 127.0.0.1:19090\nsecret: abc\n");
  std::string config = readText(configPath);
  ProxyConfigInfo info = parseProxyConfig(config);
  EXPECT_EQ(info.controllerAddress, "127.0.0.1:19090");
  std::string internal = reserveLoopbackAddress();
  std::string temporary = writeCoreConfig(config, internal, info.secret, dir.path());
  std::string report = dir.file("report");
  // The value after -f is replaced by the temporary copy and "elsewhere" after -d by the folder;
  // the report's config and home values confirm both. The remaining arguments pass through, or
  // there would be no report to read.
  std::vector<std::string> args = coreArguments(
      {"-f", configPath, "--report", report, "--print", "core up\n", "-d", "elsewhere"}, temporary,
      dir.path());

  OutputCollector output;
  auto manager = newCoreProcessManager();
  auto core = startCoreInGroup(*manager, {SERVICE_TEST_CORE, args, dir.path()}, output.sink());
  // The core runs on its own schedule, so its report is polled for before being read; ASSERT stops
  // here if it never comes.
  ASSERT_TRUE(waitUntil([&] { return test::fileExists(report); }));

  std::string seen = readText(report);
  EXPECT_EQ(reportValue(seen, "controller"), internal);
  EXPECT_NE(internal, info.controllerAddress);
  EXPECT_EQ(reportValue(seen, "config"), temporary);
  EXPECT_EQ(reportValue(seen, "home"), dir.path());
  EXPECT_EQ(reportValue(seen, "cwd"), dir.path());
  EXPECT_EQ(readText(temporary),
            "mixed-port: 20260\nexternal-controller: " + internal + "\nsecret: abc\n");
  ASSERT_TRUE(waitUntil([&] { return output.get() == "core up\n"; })) << output.get();

  manager->close();
  // Closing the manager kills the core, so wait() names the signal rather than an exit status.
  EXPECT_EQ(core->wait(), "signal: killed");
}

TEST(CoreProcess, ClosingTheGroupEndsTheCoreAndTheChildItStarted) {
  TempDirectory dir;
  test::writeText(dir.file("c.yaml"), "");
  std::string report = dir.file("report");
  auto manager = newCoreProcessManager();
  auto core = startCoreInGroup(
      *manager,
      {SERVICE_TEST_CORE, {"-f", dir.file("c.yaml"), "--report", report, "--spawn-child"}, {}},
      nullptr);
  ASSERT_TRUE(waitUntil([&] { return test::fileExists(report); }));
  // The core reports the pid of the child it spawned, since this process did not start that child
  // and has no handle for it.
  long child = std::stol(reportValue(readText(report), "child"));
  EXPECT_TRUE(test::processRunning(core->pid()));
  EXPECT_TRUE(test::processRunning(child));

  manager->close();
  EXPECT_EQ(core->wait(), "signal: killed");
  // wait() covers the core alone. The child belongs to the core, so its end is polled for by pid.
  EXPECT_TRUE(waitUntil([&] { return !test::processRunning(child); }));
  manager->close();  // a second close does nothing
}

TEST(CoreProcess, InheritsTheStandardStreamsOnly) {
  TempDirectory dir;
  test::writeText(dir.file("c.yaml"), "");
  std::string report = dir.file("report");
  // What the service holds when it starts the core: the core's own port, and descriptors that
  // a library opened without close-on-exec.
  LoopbackPortHold port(true);
  const int plainSocket = ::socket(AF_INET, SOCK_STREAM, 0);
  const int plainFile = ::open(dir.file("c.yaml").c_str(), O_RDONLY);
  ASSERT_GE(plainSocket, 0);
  ASSERT_GE(plainFile, 0);
  auto manager = newCoreProcessManager();
  auto core = startCoreInGroup(
      *manager, {SERVICE_TEST_CORE, {"-f", dir.file("c.yaml"), "--report", report}, {}}, nullptr);
  ASSERT_TRUE(waitUntil([&] { return test::fileExists(report); }));
  // A descriptor that survived the exec would show up as a further number, as in "0,1,2,7".
  EXPECT_EQ(reportValue(readText(report), "fds"), "0,1,2");
  manager->close();
  ::close(plainSocket);
  ::close(plainFile);
}

// Finds the held socket among this process's own descriptors by its bound address and reads its
// close-on-exec flag directly, with no core started.
TEST(CoreProcess, TheHeldPortIsNotInherited) {
  LoopbackPortHold port(true);
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat info {};
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // The tests run left to right: getsockname is asked about sockets alone, and the address is
    // read once that call has succeeded. This also skips the descriptor the directory iterator
    // itself has open. ntohs is needed because the port is in network order: 20260 is 0x4F24,
    // which a little-endian machine would otherwise read as 0x244F, or 9295.
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET ||
        "127.0.0.1:" + std::to_string(ntohs(address.sin_port)) != port.address()) {
      continue;
    }
    found = true;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  // Without this check the test would pass when no descriptor matched.
  EXPECT_TRUE(found);
}

TEST(CoreProcess, SuspendedStartRunsNothingBeforeItIsResumed) {
  TempDirectory dir;
  test::writeText(dir.file("c.yaml"), "");
  std::string report = dir.file("report");
  auto manager = newCoreProcessManager();
  auto core = manager->startSuspended(
      {SERVICE_TEST_CORE, {"-f", dir.file("c.yaml"), "--report", report, "--exit", "0"}, {}},
      nullptr);
  std::string procExe = "/proc/" + std::to_string(core->pid()) + "/exe";
  // Still the forked copy of this test program: the core has not been executed yet.
  EXPECT_EQ(linkTarget(procExe), linkTarget("/proc/self/exe"));
  EXPECT_FALSE(test::fileExists(report));
  // Assigned while still suspended, so the core belongs to the group before it can run or start
  // anything.
  manager->assign(*core);
  core->resume();
  // Exit status 0 is reported as an empty string; other endings give a text.
  EXPECT_EQ(core->wait(), "");
  EXPECT_TRUE(test::fileExists(report));
}

TEST(CoreProcess, ReportsHowItEnded) {
  TempDirectory dir;
  test::writeText(dir.file("c.yaml"), "");
  auto manager = newCoreProcessManager();
  OutputCollector output;
  auto core =
      startCoreInGroup(*manager,
                       {SERVICE_TEST_CORE,
                        {"-f", dir.file("c.yaml"), "--print-err", "bad config\n", "--exit", "3"},
                        {}},
                       output.sink());
  EXPECT_EQ(core->wait(), "exit status 3");
  // wait() can be called again and repeats the stored result, although the system lets a process
  // be reaped just once.
  EXPECT_EQ(core->wait(), "exit status 3");
  core.reset();  // the copying thread is done with everything the core wrote
  EXPECT_EQ(output.get(), "bad config\n");
}

// The real group, except that putting a process into it fails.
class RefusingManager : public ProcessManager {
 public:
  std::unique_ptr<CoreProcess> startSuspended(const CoreLaunch& launch,
                                              std::shared_ptr<CoreOutputSink> sink) override {
    auto process = _real->startSuspended(launch, std::move(sink));
    // Kept because startCoreInGroup throws and returns no process, which leaves the test no other
    // way to learn the pid.
    started = process->pid();
    return process;
  }
  void assign(CoreProcess&) override {
    // Thrown as a plain runtime_error; startCoreInGroup has to turn it into a CoreAttachError with
    // the same text for the test below to catch it.
    throw std::runtime_error("AssignProcessToJobObject failed: Access is denied");
  }
  void close() override { _real->close(); }
  long started = 0;

 private:
  std::unique_ptr<ProcessManager> _real = newCoreProcessManager();
};

TEST(CoreProcess, StartAndAttachFailuresAreToldApart) {
  TempDirectory dir;
  auto manager = newCoreProcessManager();
  try {
    // Nothing was written at this path, so the exec fails and the caller gets the system's reason
    // in a CoreStartError.
    startCoreInGroup(*manager, {dir.file("HALVYNCore"), {}, {}}, nullptr);
    ADD_FAILURE() << "a missing core must not start";
  } catch (const CoreStartError& error) {
    EXPECT_EQ(std::string(error.what()),
              "fork/exec " + dir.file("HALVYNCore") + ": No such file or directory");
  }

  RefusingManager refusing;
  test::writeText(dir.file("c.yaml"), "");
  std::string report = dir.file("report");
  try {
    startCoreInGroup(
        refusing, {SERVICE_TEST_CORE, {"-f", dir.file("c.yaml"), "--report", report}, {}}, nullptr);
    ADD_FAILURE() << "the attach failure must reach the caller";
  } catch (const CoreAttachError& error) {
    EXPECT_STREQ(error.what(), "AssignProcessToJobObject failed: Access is denied");
  }
  ASSERT_GT(refusing.started, 0);
  EXPECT_FALSE(test::processRunning(refusing.started));  // killed and waited for
  EXPECT_FALSE(test::fileExists(report));                // and it never ran
}

TEST(WindowsCommandLine, QuotesEachArgumentForTheCRuntimeParser) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  // Backslashes are doubled just where a quote follows them. Two backslashes before an inner quote
  // become five, 2 * 2 plus one to escape the quote, and a trailing one is doubled ahead of the
  // closing quote. In C:\dir\file.yaml they stay single. An empty argument needs its pair of
  // quotes, or it would vanish from the command line.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"with space", "\"with space\""},
      {"C:\\Program Files\\HALVYN\\", "\"C:\\Program Files\\HALVYN\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"C:\\dir\\file.yaml", "C:\\dir\\file.yaml"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoteWindowsArgument(c.arg), c.quoted) << c.arg;
  EXPECT_EQ(windowsCommandLine("C:\\A B\\HALVYNCore.exe", {"-f", "x y", "-d"}),
            "\"C:\\A B\\HALVYNCore.exe\" -f \"x y\" -d");
}

}  // namespace
}  // namespace halvyn::service
