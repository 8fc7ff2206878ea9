// System proxy, start on boot, the administrator test and the application list, through the
// runner's channels and the system tools.

#include <gtest/gtest.h>

#include <QFile>

#include "runtime_control/runtime_harness.h"
#include "services/runtime/runner_runtime_channel.h"
#include "services/system/system_settings_controller.h"
#include "services/system/windows_application_service.h"
#include "support/fake_runner.h"

namespace halvyn::test {
namespace {

// With no variable set, the tools must fall back to C:\Windows, which the expected program paths
// below rely on.
const EnvironmentLookup kNoEnvironment = [](const std::string&) { return std::nullopt; };

// Fills the constructor's place for start on boot in a test that is about the proxy and never asks
// for it.
class NoBoot final : public StartOnBootRegistration {
 public:
  QCoro::Task<bool> setStartOnBoot(bool) override { co_return false; }
};

TEST(SystemProxy, ThroughTheRunner) {
  FakeRunner runner;
  SystemSettingsController settings(runner.appMessenger(), std::make_shared<NoBoot>(),
                                    std::make_shared<EffectiveUserAdministratorCheck>());
  // The port must lie in 1 to 65535 even when the proxy is being turned off. Both requests end
  // before the channel: the runner has seen no call.
  EXPECT_FALSE(runTask(settings.setSystemProxy({false, 0})));
  EXPECT_FALSE(runTask(settings.setSystemProxy({true, 65536})));
  EXPECT_TRUE(runner.calls().empty());

  // Answers in call order: true, none, the runner's refusal.
  runner.answer(FakeRunner::kSystemSettings, "setSystemProxy", true);
  runner.answer(FakeRunner::kSystemSettings, "setSystemProxy", ChannelValue());
  runner.fail(FakeRunner::kSystemSettings, "setSystemProxy", "proxy-recovery-unavailable", "no");
  EXPECT_TRUE(runTask(settings.setSystemProxy({true, 7890})));
  // Must stop the test if it fails, as the next line reads the first call. The port travels as a
  // 32-bit integer, and the comparison covers that type as well.
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls()[0].argument,
            ChannelValue(ChannelMap{{"enabled", true}, {"port", ChannelValue::int32(7890)}}));
  // No answer counts as failure just like a refusal with an error code; neither reaches the caller
  // as an exception.
  EXPECT_FALSE(runTask(settings.setSystemProxy({false, 7890})));
  EXPECT_FALSE(runTask(settings.setSystemProxy({true, 7890})));
  // From here on nothing answers on the channel at all, and that too must come out as false.
  runner.unserve(FakeRunner::kSystemSettings);
  EXPECT_FALSE(runTask(settings.setSystemProxy({true, 7890})));
  EXPECT_EQ(SystemProxyRequest({true, 20260}).toString(),
            "SystemProxyRequest(enabled: true, port: 20260)");
}

TEST(SystemTools, RegAndNetBySystemPath) {
  struct Case {
    bool enabled;
    std::vector<std::string> arguments;
  };
  // Holds a space, so the Run value must carry quotes of its own; without them Windows could cut
  // the command at "C:\Program".
  const std::string program = "C:\\Program Files\\HALVYN\\halvyn.exe";
  // /f makes reg.exe overwrite or delete without asking, which matters because nobody can answer a
  // prompt here. The delete names the single value HALVYN, so the other entries under the Run key
  // stay.
  const Case cases[] = {
      {true,
       {"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "HALVYN", "/t",
        "REG_SZ", "/d", "\"C:\\Program Files\\HALVYN\\halvyn.exe\"", "/f"}},
      {false,
       {"delete", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "HALVYN", "/f"}},
  };
  for (const auto& c : cases) {
    ScriptedProcessRunner processes;
    RegistryStartOnBoot boot(&processes, kNoEnvironment, program);
    EXPECT_TRUE(runTask(boot.setStartOnBoot(c.enabled)));
    ASSERT_EQ(processes.runs.size(), 1u);
    EXPECT_EQ(processes.runs[0].program, "C:\\Windows\\System32\\reg.exe");
    EXPECT_EQ(processes.runs[0].arguments, c.arguments);
    // A tool that ran and reported failure and one that could not start at all both give false,
    // for turning on as well as for turning off.
    processes.answer = [](const RecordedProcess&) { return ProcessResult{1, false, "", ""}; };
    EXPECT_FALSE(runTask(boot.setStartOnBoot(c.enabled)));
    processes.answer = [](const RecordedProcess&) -> ProcessResult { throw ProcessError("x"); };
    EXPECT_FALSE(runTask(boot.setStartOnBoot(c.enabled)));
  }

  ScriptedProcessRunner processes;
  NetSessionAdministratorCheck administrator(&processes, kNoEnvironment);
  // "net session" is refused to a user without administrator rights, so its exit code serves as
  // the test. No answer is set here, which leaves the runner's default to count as success.
  EXPECT_TRUE(runTask(administrator.isAdministrator()));
  EXPECT_EQ(processes.runs[0].program, "C:\\Windows\\System32\\net.exe");
  EXPECT_EQ(processes.runs[0].arguments, std::vector<std::string>{"session"});
  processes.answer = [](const RecordedProcess&) { return ProcessResult{2, false, "", ""}; };
  EXPECT_FALSE(runTask(administrator.isAdministrator()));

  // Compares with the effective user id itself, so the test holds whether or not it runs as root.
  EXPECT_EQ(runTask(EffectiveUserAdministratorCheck().isAdministrator()), ::geteuid() == 0);
}

TEST(SystemTools, XdgAutostartEntry) {
  TempDir home;
  std::shared_ptr<FileSystem> files = createNativeFileSystem();
  // The lookup knows HOME alone, so the folder must come from the default place below it,
  // .config/autostart.
  const std::string folder =
      xdgAutostartFolder([&](const std::string& name) -> std::optional<std::string> {
        if (name == "HOME") return home.path().toStdString();
        return std::nullopt;
      });
  EXPECT_EQ(folder, home.path().toStdString() + "/.config/autostart");
  XdgAutostartStartOnBoot boot(files, folder, "/opt/HAL VYN/halvyn");
  EXPECT_FALSE(runTask(boot.setStartOnBoot(false)));  // nothing to remove
  EXPECT_TRUE(runTask(boot.setStartOnBoot(true)));
  // Opened after the entry was written, since reading needs the file to be there. The path comes
  // from the object under test, so the file name is not fixed by this test.
  QFile entry(QString::fromStdString(boot.entryPath()));
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  EXPECT_EQ(entry.readAll().toStdString(),
            "[Desktop Entry]\nType=Application\nName=HALVYN\nExec=\"/opt/HAL VYN/halvyn\"\n"
            "X-GNOME-Autostart-enabled=true\n");
  // Removing an entry that is there answers true, while the same call answered false above when
  // there was none.
  EXPECT_TRUE(runTask(boot.setStartOnBoot(false)));
  EXPECT_FALSE(entry.exists());

  // A path the entry cannot hold is refused with its reason, and no entry is written.
  XdgAutostartStartOnBoot broken(files, folder, "/opt/a\n/usr/bin/evil\n");
  // Written as it stands, the line break would end the Exec line and let the rest of the path
  // become a line of its own in the entry. This refusal is a thrown StartOnBootError, not a plain
  // false, so that the reason can reach the caller.
  try {
    runTask(broken.setStartOnBoot(true));
    ADD_FAILURE() << "a path with a line break was taken";
  } catch (const StartOnBootError& e) {
    EXPECT_EQ(std::string(e.what()), XdgAutostartStartOnBoot::kStartOnBootPathRefused);
  }
  EXPECT_FALSE(entry.exists());
}

// The Exec line by the desktop-entry rules: the path quoted, ", `, $ and \ escaped inside the
// quotes, % doubled, and the value's own backslash escape on top; a path that one line of UTF-8
// text cannot hold has no entry.
TEST(SystemTools, XdgAutostartExecLine) {
  struct Case {
    std::string path;
    // The text after "Exec=", outer quotes included. Without a value the path must be refused.
    std::optional<std::string> exec;
  };
  // Escaping happens twice. In /a"b$c`d the quote first becomes \" and then, as the value's own
  // backslash is doubled, \\" in the file. A single backslash grows to two and then to four. Each
  // % is doubled, so %f%%u becomes %%f%%%%u. Characters such as ; or * need nothing inside the
  // quotes. The \x7f case is split into two literals because the b would otherwise be read as a
  // further hex digit.
  const std::vector<Case> cases = {
      {"/opt/HAL VYN/halvyn", R"("/opt/HAL VYN/halvyn")"},
      {"/opt/100%/halvyn", R"("/opt/100%%/halvyn")"},
      {"/opt/%f%%u/halvyn", R"("/opt/%%f%%%%u/halvyn")"},
      {"/a\"b$c`d", R"("/a\\"b\\$c\\`d")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/opt/'x';y&|<>*?#()~/halvyn", R"("/opt/'x';y&|<>*?#()~/halvyn")"},
      {"/opt/\xe4\xb8\xad\xe6\x96\x87/halvyn", "\"/opt/\xe4\xb8\xad\xe6\x96\x87/halvyn\""},
      {"/opt/a\nb", std::nullopt},
      {"/opt/a\rb", std::nullopt},
      {"/opt/a\tb", std::nullopt},
      {"/opt/a\x7f"
       "b",
       std::nullopt},
      {"/opt/\xff/halvyn", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<std::string> entry = XdgAutostartStartOnBoot::desktopEntry(c.path);
    if (!c.exec) {
      EXPECT_EQ(entry, std::nullopt);
      // Goes on before the expected text is built, because that reads the value which is empty for
      // a refused path.
      continue;
    }
    EXPECT_EQ(entry, "[Desktop Entry]\nType=Application\nName=HALVYN\nExec=" + *c.exec +
                         "\nX-GNOME-Autostart-enabled=true\n");
  }
}

// Turns a list of fields into the map value with which the runner describes one application.
ChannelValue app(std::initializer_list<ChannelMap::Entry> fields) {
  return ChannelValue(ChannelMap(fields));
}

TEST(ApplicationList, ReadMergedAndOrdered) {
  FakeRunner runner;
  NativeWindowsApplicationService service(runner.appMessenger(), ExecutableNaming::windows);
  // Nine entries go in and three come out. The two Steam programs share a process name apart from
  // case, and the running one is kept; of the two running alphas the first stays. Dropped are the
  // empty path, the .bat file, HALVYN's own service and the value that is no map. The replies
  // queued after this one serve the later calls in order.
  runner.answer(FakeRunner::kApplications, "listApplications",
                ChannelList{
                    app({{"displayName", "Zed"},
                         {"executablePath", "C:/z/Zed.exe"},
                         {"processName", "Zed.exe"}}),
                    app({{"display_name", "Steam"}, {"executable_path", "C:\\s\\steam.exe"}}),
                    app({{"displayName", "Steam 2"},
                         {"executablePath", "D:\\steam.exe"},
                         {"processName", "STEAM.EXE"},
                         {"running", true}}),
                    app({{"executablePath", "C:\\a\\alpha.exe"}, {"running", true}}),
                    app({{"executablePath", "C:\\a\\Alpha.exe"}, {"running", true}}),
                    app({{"executablePath", ""}, {"processName", "x.exe"}}),
                    app({{"executablePath", "C:\\tool.bat"}}),
                    app({{"executablePath", "C:\\HALVYN\\HALVYNService.exe"}}),
                    ChannelValue("not a map"),
                });
  runner.answer(FakeRunner::kApplications, "listApplications", ChannelValue());
  runner.answer(FakeRunner::kApplications, "listApplications", ChannelMap{});
  runner.fail(FakeRunner::kApplications, "listApplications", "discovery-failed", "No list");
  const auto list = runTask(service.listApplications());
  ASSERT_EQ(list.size(), 3u);
  // With no display name given, it is the file name without ".exe". It comes before "Steam 2", so
  // the order ignores case: compared by bytes, the capital S would go first.
  EXPECT_EQ(list[0], (WindowsApplicationInfo{"alpha", "C:\\a\\alpha.exe", "alpha.exe", true}));
  EXPECT_EQ(list[1], (WindowsApplicationInfo{"Steam 2", "D:\\steam.exe", "STEAM.EXE", true}));
  // The runner gave this path with forward slashes, and it is stored with backslashes.
  EXPECT_EQ(list[2], (WindowsApplicationInfo{"Zed", "C:\\z\\Zed.exe", "Zed.exe", false}));

  EXPECT_TRUE(runTask(service.listApplications()).empty());  // none
  EXPECT_TRUE(runTask(service.listApplications()).empty());  // a map
  // A refusal is an error carrying the runner's message, unlike the two calls above, where an
  // answer that is no list simply gives an empty one.
  EXPECT_EQ(taskError(service.listApplications()), "No list");

  // No answer means that nothing was picked and gives no application. A picked .lnk file is an
  // error instead, because the user did choose something and should learn why it was not taken.
  runner.answer(FakeRunner::kApplications, "pickExecutable", ChannelValue());
  runner.answer(FakeRunner::kApplications, "pickExecutable",
                app({{"executablePath", "C:\\Games\\game.exe"}}));
  runner.answer(FakeRunner::kApplications, "pickExecutable",
                app({{"executablePath", "C:\\Games\\game.lnk"}}));
  EXPECT_EQ(runTask(service.pickExecutable()), std::nullopt);
  EXPECT_EQ(runTask(service.pickExecutable()),
            (WindowsApplicationInfo{"game", "C:\\Games\\game.exe", "game.exe", false}));
  EXPECT_EQ(taskError(service.pickExecutable()), "invalid Windows application");
}

// Each platform's runner reports its own program names: ".exe" names with Windows paths, plain
// names with POSIX paths. A reader of either naming keeps its own platform's programs only.
TEST(ApplicationList, EachPlatformKeepsItsOwnProgramNames) {
  // The last field is the application expected from the entry, or nothing where the reader must
  // drop it.
  struct Case {
    ExecutableNaming naming;
    ChannelValue entry;
    std::optional<WindowsApplicationInfo> read;
  } cases[] = {
      {ExecutableNaming::posix,
       app({{"displayName", "Firefox"}, {"executablePath", "/usr/bin/firefox"}}),
       WindowsApplicationInfo{"Firefox", "/usr/bin/firefox", "firefox", false}},
      {ExecutableNaming::posix,
       app({{"executablePath", " /opt/My App/tool.sh "}, {"running", true}}),
       WindowsApplicationInfo{"tool.sh", "/opt/My App/tool.sh", "tool.sh", true}},
      {ExecutableNaming::posix, app({{"executablePath", "/opt/halvyn/HALVYNCore"}}), std::nullopt},
      {ExecutableNaming::posix, app({{"executablePath", "/opt/a,b"}}), std::nullopt},
      {ExecutableNaming::posix, app({{"executablePath", "/usr/bin/x"}, {"processName", "a\\b"}}),
       std::nullopt},
      {ExecutableNaming::windows, app({{"executablePath", "C:/Apps/Game.EXE"}}),
       WindowsApplicationInfo{"Game", "C:\\Apps\\Game.EXE", "Game.EXE", false}},
      {ExecutableNaming::windows, app({{"executablePath", "/usr/bin/firefox"}}), std::nullopt},
      {ExecutableNaming::windows, app({{"executablePath", "C:\\HALVYN\\halvyn.exe"}}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.debugText());
    // A fresh runner and service per case keep the queued answer of one case from reaching
    // another.
    FakeRunner runner;
    NativeWindowsApplicationService service(runner.appMessenger(), c.naming);
    runner.answer(FakeRunner::kApplications, "listApplications", ChannelList{c.entry});
    const auto list = runTask(service.listApplications());
    if (c.read) {
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0], *c.read);
      // What the list lets through must also pass the check of process names under the same
      // naming. The table's POSIX names show what that allows: "tool.sh" keeps its ending there,
      // while on Windows "Game.EXE" is fine in any case.
      EXPECT_TRUE(isValidProcessName(c.read->processName, c.naming));
    } else {
      EXPECT_TRUE(list.empty());
    }
  }
  // This build reads what its own runner reports.
  EXPECT_TRUE(isValidProcessName(kHostExecutableNaming == ExecutableNaming::windows ? "firefox.exe"
                                                                                    : "firefox"));
}

// The icon is whatever bytes the runner gives; a runner that cannot tell gives none.
TEST(ApplicationList, IconPixelsFromTheRunner) {
  FakeRunner runner;
  NativeWindowsApplicationService service(runner.appMessenger());
  runner.answer(FakeRunner::kApplications, "getApplicationIcon",
                ChannelValue(ChannelBytes(4096, 7)));
  runner.answer(FakeRunner::kApplications, "getApplicationIcon", ChannelValue());
  runner.fail(FakeRunner::kApplications, "getApplicationIcon", "icon-failed", "No icon");
  const auto pixels = runTask(service.applicationIcon("/usr/bin/firefox"));
  // Guards the dereference on the next line, as the result may hold no pixels.
  ASSERT_TRUE(pixels);
  EXPECT_EQ(pixels->size(), 4096u);
  // A missing answer and an outright failure look the same to the caller: no icon. The application
  // list treats a failure differently and raises it.
  EXPECT_EQ(runTask(service.applicationIcon("/usr/bin/firefox")), std::nullopt);
  EXPECT_EQ(runTask(service.applicationIcon("/usr/bin/firefox")), std::nullopt);
}

TEST(ElevatedRunnerChannel, CallsAndAnswers) {
  FakeRunner runner;
  RunnerElevatedServiceChannel channel(runner.appMessenger());
  // Replies are taken in call order: a 64-bit pid, the same number as text, then a refusal.
  runner.answer(FakeRunner::kRuntime, "launchElevated", ChannelValue::int64(4242));
  runner.answer(FakeRunner::kRuntime, "launchElevated", "4242");
  runner.fail(FakeRunner::kRuntime, "launchElevated", "elevation-cancelled", "Cancelled");
  runner.answer(FakeRunner::kRuntime, "queryElevatedExit", ChannelValue());
  runner.answer(FakeRunner::kRuntime, "queryElevatedExit", 1);
  EXPECT_EQ(runTask(channel.launchElevated("C:\\H\\HALVYNService.exe", "C:\\c.yaml", true)), 4242);
  EXPECT_EQ(runner.calls()[0].argument,
            ChannelValue(ChannelMap{{"executable", "C:\\H\\HALVYNService.exe"},
                                    {"config", "C:\\c.yaml"},
                                    {"monitorParent", true}}));
  // The pid came as text here and is not converted, so the launch counts as having returned no
  // pid.
  EXPECT_EQ(runTask(channel.launchElevated("e", "c", false)), std::nullopt);
  // A refusal by the runner becomes an error with its message, so a cancelled start can be told
  // from one without a pid.
  EXPECT_EQ(taskError(channel.launchElevated("e", "c", true)), "Cancelled");

  // No answer means that no exit code is known yet; the 1 of the next call is an exit code,
  // although it was queued as a plain integer.
  EXPECT_EQ(runTask(channel.queryElevatedExit(4242)), std::nullopt);
  EXPECT_EQ(runTask(channel.queryElevatedExit(4242)), 1);
  // Looks at the latest query, whose pid must go out as a 64-bit integer just as the launch
  // delivered it.
  EXPECT_EQ(runner.callsTo("queryElevatedExit").back().argument,
            ChannelValue(ChannelMap{{"pid", ChannelValue::int64(4242)}}));
}

}  // namespace
}  // namespace halvyn::test
