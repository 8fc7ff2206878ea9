// What the platform layer gives the update script: its command line on both platforms, the
// Windows script's checks, and a private job folder that nobody else can have prepared.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <map>

#include "handoff_fixture.h"
#include "services/update/update_handoff_files.h"

namespace halvyn::test {
namespace {

// The map is copied into the returned lookup, so it can be used after the argument is gone. A name
// that is not in the map gives nullopt, which is how a case leaves a variable unset.
EnvironmentLookup environmentOf(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(UpdateHelperCommand, WindowsRunsTheSystemPowerShellByAbsolutePath) {
  // The environment decides only the program, so one argument list serves all the cases. Its order
  // matters: PowerShell takes whatever follows -File as the script and the script's own
  // parameters, so -PlanPath has to come after the script path.
  const std::vector<std::string> arguments{"-NoProfile",
                                           "-NonInteractive",
                                           "-ExecutionPolicy",
                                           "Bypass",
                                           "-WindowStyle",
                                           "Hidden",
                                           "-File",
                                           "C:\\T\\handoff-1\\update-windows.ps1",
                                           "-PlanPath",
                                           "C:\\T\\handoff-1\\plan.json"};
  // The root is joined to the rest with "/", and a separator at its end is dropped first:
  // "E:\Windows\" gives "E:\Windows/System32/...", with no doubled separator.
  const struct {
    std::map<std::string, std::string> environment;
    std::string program;
  } cases[] = {
      {{{"SystemRoot", "D:\\WINNT"}}, "D:\\WINNT/System32/WindowsPowerShell/v1.0/powershell.exe"},
      {{}, "C:\\Windows/System32/WindowsPowerShell/v1.0/powershell.exe"},
      // A blank root would point at the current drive: the default is taken instead.
      {{{"SystemRoot", "  "}}, "C:\\Windows/System32/WindowsPowerShell/v1.0/powershell.exe"},
      {{{"SystemRoot", "E:\\Windows\\"}},
       "E:\\Windows/System32/WindowsPowerShell/v1.0/powershell.exe"},
  };
  for (const auto& c : cases) {
    const UpdateHelperCommand command =
        windowsUpdateHelperCommand("C:\\T\\handoff-1\\update-windows.ps1",
                                   "C:\\T\\handoff-1\\plan.json", environmentOf(c.environment));
    EXPECT_EQ(command.program, c.program);
    EXPECT_EQ(command.arguments, arguments);
  }
}

TEST(UpdateHelperCommand, LinuxRunsTheScriptWithTheSystemShell) {
  const UpdateHelperCommand command = linuxUpdateHelperCommand("/t/h/update-linux.sh", "/t/h/p");
  EXPECT_EQ(command.program, "/bin/sh");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(command.arguments, (std::vector<std::string>{"/t/h/update-linux.sh", "/t/h/p"}));
  auto native = createNativeUpdateHelperPlatform();
  EXPECT_EQ(native->scriptAsset(), ":/assets/update-linux.sh");
  EXPECT_EQ(native->scriptFileName(), "update-linux.sh");
  // The shipped script is the one compiled in.
  EXPECT_EQ(readText(QString::fromStdString(native->scriptAsset())),
            readText(HALVYN_APP_ASSETS "/update-linux.sh"));
}

TEST(UpdateHelperCommand, WindowsScriptChecksTheCopyItRunsAndRelaunchesWithReadiness) {
  // The PowerShell script is read as text and not run here, so rewording or respacing one of these
  // lines in the script fails the test even when the script still behaves the same.
  const std::string script = readText(HALVYN_APP_ASSETS "/update-windows.ps1");
  for (const char* needle : {
           "[Parameter(Mandatory = $true)][string]$PlanPath",
           "Get-FileHash -Algorithm SHA256 -LiteralPath $Copy",
           "if ($Actual -ne $Expected)",
           "Get-AuthenticodeSignature -LiteralPath $Copy",
           "$Signature.Status -ne 'Valid'",
           "Start-Process -FilePath $Copy -Wait -PassThru",
           "Write-Status @{ state = 'waiting' }",
           "Join-Path $Job 'ready'",
           "Join-Path $Job 'cancel'",
           "'--halvyn-update-readiness='",
           "application-ready-$Nonce.json",
           "Write-Status @{ state = 'complete' }",
       }) {
    EXPECT_NE(script.find(needle), std::string::npos) << needle;
  }
  // The checks come after the copy and right before the run.
  const auto copy = script.find("Copy-Item -LiteralPath $Plan.installerPath -Destination $Copy");
  const auto hash = script.find("Get-FileHash");
  const auto signature = script.find("Get-AuthenticodeSignature -LiteralPath $Copy");
  const auto run = script.find("Start-Process -FilePath $Copy");
  // A text that is not found gives npos, the largest value. The loop above already requires the
  // hash, signature and run texts, and a missing copy step fails this first comparison.
  EXPECT_LT(copy, hash);
  EXPECT_LT(hash, signature);
  EXPECT_LT(signature, run);
}

// Uses lstat, so a link is measured itself and not what it points to. The mask drops the file type
// and keeps the permission, setuid, setgid and sticky bits; a path that cannot be read gives 0,
// which never equals the 0700 expected below.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(UpdateJobFolder, IsNewAndPrivateAndRefusesAForeignOrLinkedUpdatesFolder) {
  TempDir dir;
  auto platform = createNativeUpdateHelperPlatform();
  const std::string updates = dir.file("updates").toStdString();
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(updates)));
  ::chmod(updates.c_str(), 0755);
  const std::string first = platform->createJobFolder(updates);
  const std::string second = platform->createJobFolder(updates);
  EXPECT_NE(first, second);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(first.rfind(updates + "/handoff-", 0), 0u) << first;
  // The updates folder was set to 0755, so 0700 cannot have been taken over from the parent: it
  // has to be given to the job folder itself.
  EXPECT_EQ(modeOf(first), 0700u);

  const std::string linked = dir.file("linked").toStdString();
  // The link leads to the folder that was accepted just above, so only the link itself can be the
  // reason for the refusal.
  ASSERT_EQ(::symlink(updates.c_str(), linked.c_str()), 0);
  EXPECT_THROW(platform->createJobFolder(linked), UpdateHelperPlatformError);
  // Giving a folder to another user needs root, so this part runs only then. It comes after the
  // successful calls because the updates folder is refused from here on.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(updates.c_str(), 65534, 65534), 0);
    EXPECT_THROW(platform->createJobFolder(updates), UpdateHelperPlatformError);
  }
  // A missing updates folder is not created on the way; the caller has to make it first.
  EXPECT_THROW(platform->createJobFolder(dir.file("missing").toStdString()),
               UpdateHelperPlatformError);
}

// A start can fail in two ways: a relative program path is refused by an exception from start
// itself, while an absolute path that does not run is reported through the sink's onStartFailed.
TEST(UpdateHelperStart, AProgramThatCannotBeStartedFailsTheStart) {
  TempDir dir;
  auto platform = createNativeUpdateHelperPlatform();
  auto failed = std::make_shared<std::string>();
  auto sink = std::make_shared<UpdateHelperSink>();
  // Guards the failure text, so the test does not depend on which thread the platform calls back
  // on.
  std::mutex lock;
  sink->onStartFailed = [&](std::string failure) {
    std::lock_guard guard(lock);
    *failed = failure;
  };
  sink->onStarted = [] {};
  platform->start({dir.file("absent").toStdString(), {}}, sink);
  // The report may come after start has returned, so the test waits for the text to be filled in.
  EXPECT_TRUE(spinUntil([&] {
    std::lock_guard guard(lock);
    return !failed->empty();
  }));
  EXPECT_NE(failed->find("cannot start"), std::string::npos) << *failed;
  EXPECT_THROW(platform->start({"relative/program", {}}, sink), UpdateHelperPlatformError);
}

}  // namespace
}  // namespace halvyn::test
