// Protected mode of the whole service, run in this process so that the protected folder can be a
// temporary one: staging, the core running from the staged copy, reloads only from the state
// folder, and the refusals before anything runs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "protected_runtime.h"
#include "service_run.h"
#include "support/fake_protected_platform.h"
#include "support/service_fixture.h"

namespace halvyn::service {
namespace {

using test::fileExists;
using test::ServiceFixture;
using Json = nlohmann::json;

class NoInterfaces : public InterfaceSource {
 public:
  std::vector<SystemInterface> list() override { return {}; }
};

// Runs the service on a thread of this process until it ends.
class InProcessService {
 public:
  InProcessService(std::vector<std::string> args, std::string protectedRoot, bool elevated) {
    ServiceEnvironment environment = systemServiceEnvironment();
    environment.ownExecutablePath = [] { return std::string(HALVYN_SERVICE_IN_TEST_BIN); };
    environment.protectedRuntime =
        std::make_shared<test::FakeProtectedPlatform>(std::move(protectedRoot), elevated);
    environment.latency = [] {
      DirectLatencyEnvironment latency;
      latency.interfaces = std::make_shared<NoInterfaces>();
      return latency;
    };
    environment.standardError = [this](std::string_view text) {
      std::lock_guard lock(_mutex);
      _errors += text;
    };
    _thread = std::thread([this, args, environment] { _code = run(args, environment); });
  }
  ~InProcessService() {
    if (_thread.joinable()) _thread.join();
  }
  int wait() {
    if (_thread.joinable()) _thread.join();
    return _code;
  }
  std::string errors() {
    std::lock_guard lock(_mutex);
    return _errors;
  }

 private:
  std::mutex _mutex;
  std::string _errors;
  int _code = -1;
  std::thread _thread;
};

TEST(ProtectedService, RunsTheStagedCoreAndReloadsOnlyFromTheStateFolder) {
  ServiceFixture fixture;
  std::string root = fixture.file("ProgramData/HALVYN/runtime");
  // A user made the folder first and left a library in it for the core to load.
  std::filesystem::create_directories(root);
  test::writeText(root + "/libversion.so", "planted");
  InProcessService service({"--halvyn-protected-runtime", "-f", fixture.configPath()}, root, true);
  ASSERT_TRUE(fixture.waitUntilReady()) << service.errors();
  EXPECT_FALSE(fileExists(root + "/libversion.so"));
  EXPECT_EQ(test::readText(fixture.file("ProgramData/HALVYN.untrusted-1/runtime/libversion.so")),
            "planted");

  Json record = fixture.coreRecord(root);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["cwd"], root);
  EXPECT_EQ(record["home"], root);
  EXPECT_EQ(std::filesystem::path(record["config"].get<std::string>()).parent_path(), root);
  EXPECT_TRUE(fileExists(root + "/HALVYNCore"));
  EXPECT_TRUE(fileExists(root + "/HALVYNService"));
  EXPECT_EQ(test::readText(root + "/halvynservice.yaml"), test::readText(fixture.configPath()));
  EXPECT_NE(fixture.startupLog().find("HALVYNService is an unsigned build"), std::string::npos);
  EXPECT_TRUE(fileExists(fixture.stateDirectory() + "/runtime.pid"));

  std::string text = test::readText(fixture.configPath());
  std::filesystem::create_directories(fixture.stateDirectory() + "/sub");
  test::writeText(fixture.stateDirectory() + "/next.yaml", text);
  test::writeText(fixture.stateDirectory() + "/sub/next.yaml", text);
  test::writeText(root + "/next.yaml", text);
  // A link in the state folder to a file elsewhere, and to a folder elsewhere.
  std::filesystem::create_symlink(root + "/next.yaml", fixture.stateDirectory() + "/linked.yaml");
  std::filesystem::create_directory_symlink(root, fixture.stateDirectory() + "/away");
  struct Case {
    std::string file;
    int status;
  };
  const std::vector<Case> cases = {
      {fixture.stateDirectory() + "/next.yaml", 204},
      {fixture.stateDirectory() + "/sub/next.yaml", 400},
      {fixture.stateDirectory() + "/sub/../../next.yaml", 400},
      {root + "/next.yaml", 400},
      {fixture.stateDirectory() + "/linked.yaml", 400},
      // Read as checked: "away/.." is the state folder itself, not the folder above "away".
      {fixture.stateDirectory() + "/away/../next.yaml", 204},
      {fixture.stateDirectory() + "/missing.yaml", 400},
  };
  for (const Case& c : cases) {
    test::HttpAnswer answer = fixture.call("PUT", "/configs", Json{{"path", c.file}}.dump());
    EXPECT_EQ(answer.status, c.status) << c.file;
    if (c.status == 400) {
      EXPECT_EQ(answer.body, c.file.find("missing") != std::string::npos
                                 ? "config reload file is unavailable\n"
                                 : "config reload file is outside the runtime state directory\n")
          << c.file;
    }
  }
  // The accepted reload's copy was written into the protected folder.
  Json reload = fixture.coreRecord(root)["reloads"].back();
  EXPECT_EQ(std::filesystem::path(reload["path"].get<std::string>()).parent_path(), root);

  EXPECT_EQ(fixture.call("POST", "/runtime/shutdown").status, 204);
  EXPECT_EQ(service.wait(), 0) << service.errors();
  EXPECT_FALSE(fileExists(fixture.stateDirectory() + "/runtime.pid"));
}

// After start, the user replaces the state folder by a link to a folder of their choosing. The
// elevated service goes on writing its log, removing its pid file and reading reloads in the
// folder it opened, and never touches the decoy.
TEST(ProtectedService, StateFolderReplacedByALinkAfterStartLeadsNowhere) {
  ::setenv("HALVYN_FAKE_CORE_PRINT_REQUESTS", "1", 1);
  ServiceFixture fixture;
  std::string root = fixture.file("ProgramData/HALVYN/runtime");
  // A user made the folder first and left a library in it for the core to load.
  std::filesystem::create_directories(root);
  test::writeText(root + "/libversion.so", "planted");
  InProcessService service({"--halvyn-protected-runtime", "-f", fixture.configPath()}, root, true);
  ASSERT_TRUE(fixture.waitUntilReady()) << service.errors();
  EXPECT_FALSE(fileExists(root + "/libversion.so"));
  EXPECT_EQ(test::readText(fixture.file("ProgramData/HALVYN.untrusted-1/runtime/libversion.so")),
            "planted");
  std::size_t reloads = fixture.coreRecord(root)["reloads"].size();

  std::string state = fixture.stateDirectory();
  std::string moved = fixture.file("moved");
  std::string decoy = fixture.file("decoy");
  std::filesystem::create_directories(decoy);
  for (const char* name : {"startup.log", "startup.log.1"})
    test::writeText(decoy + "/" + name, "decoy");
  test::writeText(decoy + "/runtime.pid", std::to_string(::getpid()) + "\n");
  test::writeText(decoy + "/next.yaml", test::readText(fixture.configPath()));
  std::filesystem::rename(state, moved);
  std::filesystem::create_directory_symlink(decoy, state);

  // The reload names a file by the folder's name: only the held folder is looked in.
  test::HttpAnswer reload =
      fixture.call("PUT", "/configs", Json{{"path", state + "/next.yaml"}}.dump());
  EXPECT_EQ(reload.status, 400);
  EXPECT_EQ(reload.body, "config reload file is unavailable\n");
  EXPECT_EQ(fixture.coreRecord(root)["reloads"].size(), reloads);

  // One long line of the core's output rotates the log.
  fixture.call("PATCH", "/configs", std::string(300000, 'x'));
  EXPECT_TRUE(test::waitUntil([&] { return fileExists(moved + "/startup.log.1"); }));

  EXPECT_EQ(fixture.call("POST", "/runtime/shutdown").status, 204);
  EXPECT_EQ(service.wait(), 0);
  ::unsetenv("HALVYN_FAKE_CORE_PRINT_REQUESTS");
  EXPECT_EQ(test::readText(decoy + "/startup.log"), "decoy");
  EXPECT_EQ(test::readText(decoy + "/startup.log.1"), "decoy");
  EXPECT_EQ(test::readText(decoy + "/runtime.pid"), std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(fileExists(moved + "/runtime.pid"));
}

TEST(ProtectedService, RefusesToStartUnsafely) {
  struct Case {
    std::string name;
    bool elevated;
    std::function<void(const ServiceFixture&)> prepare;
    std::string line;    // the start of the one line written
    std::string config;  // the configuration's path under the test folder, when not the usual
  };
  const std::vector<Case> cases = {
      {"NotElevated", false, [](const ServiceFixture&) {},
       "failed to prepare protected HALVYN runtime: protected runtime requires an elevated "
       "process\n"},
      {"LinkedStartupLog", true,
       [](const ServiceFixture& f) {
         std::filesystem::create_symlink(f.file("elsewhere.log"),
                                         f.stateDirectory() + "/startup.log");
       },
       "unsafe HALVYNService state directory: "},
      {"MissingStateFolder", true,
       [](const ServiceFixture& f) { std::filesystem::remove_all(f.stateDirectory()); },
       "unsafe HALVYNService state directory: lstat "},
      // Named through "linked/./": the check must see the link, not the folder behind it.
      {"LinkedStateFolder", true,
       [](const ServiceFixture& f) {
         std::filesystem::create_directory_symlink(f.stateDirectory(), f.file("linked"));
         test::writeText(f.configPath(), "mode: rule\n");  // would fail later, if it got there
       },
       "unsafe HALVYNService state directory: ", "linked/./halvynservice.yaml"},
  };
  for (const Case& c : cases) {
    ServiceFixture fixture;
    c.prepare(fixture);
    std::string config = c.config.empty() ? fixture.configPath() : fixture.file(c.config);
    InProcessService service({"--halvyn-protected-runtime", "-f", config},
                             fixture.file("ProgramData/HALVYN/runtime"), c.elevated);
    EXPECT_EQ(service.wait(), 1) << c.name;
    std::string errors = service.errors();
    EXPECT_EQ(errors.rfind(c.line, 0), 0u) << c.name << ": " << errors;
    if (!c.config.empty()) {
      EXPECT_NE(errors.find(fixture.file("linked") + " is a link or reparse point"),
                std::string::npos)
          << errors;
    }
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << c.name << ": " << errors;
    EXPECT_FALSE(fileExists(fixture.file("ProgramData/HALVYN/runtime/HALVYNCore"))) << c.name;
    EXPECT_FALSE(fileExists(fixture.stateDirectory() + "/runtime.pid")) << c.name;
  }
}

}  // namespace
}  // namespace halvyn::service
