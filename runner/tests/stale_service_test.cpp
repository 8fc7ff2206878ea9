// Stale service stop: the pid file's reading, and real processes that are or are not the service.

#include "stale_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <fstream>
#include <map>

#include "support/test_support.h"

namespace halvyn::runner {
namespace {

EnvironmentLookup environment(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// The file the service writes beside the configuration that the app puts in its state folder.
TEST(RuntimePidPath, IsInTheStateFolderOfTheAppAndTheService) {
  const auto home = environment({{"HOME", "/home/u"}});
  const auto config = environment({{"XDG_CONFIG_HOME", "/home/u/.cfg"}, {"HOME", "/home/u"}});
  EXPECT_EQ(runtimePidPath(home), "/home/u/.config/HALVYN/HALVYNService/runtime.pid");
  EXPECT_EQ(runtimePidPath(config), "/home/u/.cfg/HALVYN/HALVYNService/runtime.pid");
  EXPECT_EQ(runtimePidPath(home), halvyn::runtimeStateDirectory(home) + "/runtime.pid");
  EXPECT_EQ(runtimePidPath(config), halvyn::runtimeStateDirectory(config) + "/runtime.pid");
  EXPECT_EQ(runtimePidPath(environment({{"APPDATA", "/home/u/.appdata"}, {"HOME", "/home/u"}})),
            "/home/u/.appdata/HALVYN/HALVYNService/runtime.pid");
}

TEST(RuntimePid, FirstNumberAfterWhiteSpace) {
  halvyn::test::TempDir dir;
  struct Case {
    const char* content;
    std::uint32_t pid;
  };
  const Case cases[] = {
      {"1234\n", 1234},
      {"  \t\n77 extra", 77},
      {"4294967295", 4294967295u},
      {"4294967296", 0},
      {"", 0},
      {"abc12", 0},
      {"-5", 0},
      {"0\n", 0},
      {"12abc", 12},
  };
  const std::string path = dir.file("runtime.pid").toStdString();
  for (const Case& c : cases) {
    std::ofstream(path, std::ios::trunc) << c.content;
    EXPECT_EQ(readRuntimePid(path), c.pid) << c.content;
  }
  EXPECT_EQ(readRuntimePid(dir.file("missing.pid").toStdString()), 0u);
  EXPECT_EQ(readRuntimePid(""), 0u);
}

TEST(ServiceImage, NameComparedWithoutLetterCaseWhereverItRuns) {
  EXPECT_TRUE(isServiceImagePath("/opt/halvyn/HALVYNService"));
  EXPECT_TRUE(isServiceImagePath("/elsewhere/halvynservice"));
  EXPECT_TRUE(isServiceImagePath("HALVYNSERVICE"));
  EXPECT_FALSE(isServiceImagePath("/opt/halvyn/HALVYNService.old"));
  EXPECT_FALSE(isServiceImagePath("/opt/HALVYNService/sleep"));
  EXPECT_FALSE(isServiceImagePath("/opt/halvyn/HALVYNService (deleted)"));
}

class StaleServiceStopTest : public ::testing::Test {
 protected:
  // Starts `program` (a copy of sleep under the given name) and writes its id as the service's.
  pid_t startAs(const QString& name) {
    const QString copy = _dir.file(name);
    EXPECT_TRUE(QFile::copy("/bin/sleep", copy));
    QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner);
    pid_t pid = ::fork();
    if (pid == 0) {
      const std::string path = copy.toStdString();
      ::execl(path.c_str(), path.c_str(), "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    _pids.push_back(pid);
    // The image is the copy once exec has happened.
    EXPECT_TRUE(halvyn::test::spinUntil([&] {
      char buffer[4096];
      ssize_t n =
          ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof buffer);
      return n > 0 && std::string(buffer, static_cast<std::size_t>(n)) == copy.toStdString();
    }));
    return pid;
  }

  // The layout of a Linux session: no APPDATA; the app's state folder for the service, where
  // the service writes its pid beside the configuration, is under XDG_CONFIG_HOME.
  void SetUp() override {
    ::unsetenv("APPDATA");
    ::setenv("XDG_CONFIG_HOME", _dir.file("config").toStdString().c_str(), 1);
  }

  // Starts `path` (a link to a copy of sleep); its image is the link's target.
  pid_t startLinked(const QString& path) {
    pid_t pid = ::fork();
    if (pid == 0) {
      const std::string program = path.toStdString();
      ::execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    _pids.push_back(pid);
    EXPECT_TRUE(halvyn::test::spinUntil([&] {
      QFile comm(QString("/proc/%1/comm").arg(pid));
      return comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "HALVYNService";
    }));
    return pid;
  }

  void writePidFile(const std::string& content) {
    QDir().mkpath(_dir.file("config/HALVYN/HALVYNService"));
    std::ofstream(pidFile().toStdString()) << content;
  }
  QString pidFile() const { return _dir.file("config/HALVYN/HALVYNService/runtime.pid"); }

  // Whether the process ended (reaped here), without waiting.
  bool ended(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; }

  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    for (pid_t pid : _pids) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  halvyn::test::TempDir _dir;
  std::vector<pid_t> _pids;
};

TEST_F(StaleServiceStopTest, EndsTheServiceNamedInThePidFile) {
  pid_t service = startAs("halvynservice");
  writePidFile(std::to_string(service) + "\n");
  stopStaleServiceProcess();
  int status = 0;
  ASSERT_EQ(::waitpid(service, &status, WNOHANG), service) << "ended within the call";
  _pids.clear();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(QFile::exists(pidFile()));
}

TEST_F(StaleServiceStopTest, LeavesAnotherProgramAlone) {
  pid_t other = startAs("sleep");
  writePidFile(std::to_string(other) + "\n");
  stopStaleServiceProcess();
  EXPECT_FALSE(ended(other));
  // Named like the service, running another program (its comm is "HALVYNService").
  const QString link = _dir.file("HALVYNService-link");
  QDir().mkpath(link);
  ASSERT_TRUE(QFile::link(_dir.file("sleep"), link + "/HALVYNService"));
  pid_t impostor = startLinked(link + "/HALVYNService");
  writePidFile(std::to_string(impostor) + "\n");
  stopStaleServiceProcess();
  EXPECT_FALSE(ended(impostor));
}

TEST_F(StaleServiceStopTest, NothingWithoutAUsablePidFile) {
  pid_t service = startAs("HALVYNService");
  for (const char* content : {"", "letters", "0"}) {
    writePidFile(content);
    stopStaleServiceProcess();
  }
  QFile::remove(pidFile());
  stopStaleServiceProcess();
  EXPECT_FALSE(ended(service));
  // An id that no process has.
  stopServiceProcess(0x7FFFFFF0u);
}

}  // namespace
}  // namespace halvyn::runner
