// A process told by the program it runs: real child processes, one running the program, one
// started through a link of the same name that runs another.

#include "common/service_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace halvyn {
namespace {

namespace fs = std::filesystem;

class ServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/halvyn-service-process-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    _dir = pattern;
    fs::copy_file("/bin/sleep", _dir / "HALVYNService");
    fs::copy_file("/bin/sleep", _dir / "sleep");
    fs::create_directory(_dir / "elsewhere");
    fs::create_symlink(_dir / "sleep", _dir / "elsewhere" / "HALVYNService");
  }

  void TearDown() override {
    for (pid_t pid : _pids) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(_dir);
  }

  // Starts `program` and waits until it goes by "HALVYNService" (the name it was started by).
  pid_t start(const fs::path& program) {
    const std::string path = program.string();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(path.c_str(), path.c_str(), "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    _pids.push_back(pid);
    for (int i = 0; i < 2000; ++i) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "HALVYNService") return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "not started: " << path;
    return pid;
  }

  bool ended(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; }

  fs::path _dir;
  std::vector<pid_t> _pids;
};

TEST_F(ServiceProcessTest, OnlyTheProgramOfThatNameIsEnded) {
  const pid_t service = start(_dir / "HALVYNService");
  const pid_t impostor = start(_dir / "elsewhere" / "HALVYNService");
  EXPECT_EQ(liveProcessImageName(service), "HALVYNService");
  EXPECT_EQ(liveProcessImageName(impostor), "sleep");

  EXPECT_EQ(stopProcessRunning(impostor, "HALVYNService", 100), ProcessStop::otherProgram);
  EXPECT_FALSE(ended(impostor));

  // Letter case aside; the call waits until the process has ended.
  EXPECT_EQ(stopProcessRunning(service, "halvynservice", 2000), ProcessStop::stopped);
  EXPECT_FALSE(liveProcessImageName(service)) << "ended, not yet reaped";
  EXPECT_EQ(stopProcessRunning(service, "HALVYNService", 0), ProcessStop::gone);
  int status = 0;
  ASSERT_EQ(::waitpid(service, &status, WNOHANG), service);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(ServiceProcessTest, NoSuchProcess) {
  for (std::int64_t pid :
       {std::int64_t{0}, std::int64_t{-1}, std::int64_t{0x7FFFFFF0}, std::int64_t{1} << 40}) {
    EXPECT_FALSE(liveProcessImageName(pid)) << pid;
    EXPECT_EQ(stopProcessRunning(pid, "HALVYNService", 0), ProcessStop::gone) << pid;
  }
}

}  // namespace
}  // namespace halvyn
