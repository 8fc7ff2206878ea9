// The runtime configuration is restricted before its secrets go in.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include "runtime_control/runtime_harness.h"
#include "services/runtime/runtime_config_writer.h"

namespace halvyn::test {
namespace {

// lstat looks at the entry itself, so a link would report its own mode rather than its target's.
// The 07777 mask keeps the setuid, setgid and sticky bits, so a comparison with 0600 also fails if
// one of those is set. A failed lstat records a test failure and yields 0, because the struct
// starts zeroed.
mode_t modeOf(const QString& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.toLocal8Bit().constData(), &info), 0) << path.toStdString();
  return info.st_mode & 07777;
}

// A file that cannot be opened reads the same as an empty one, so an empty result does not prove
// that the file exists.
QByteArray contents(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(RuntimeConfigWriter, OwnerOnlyFileInAnOwnerOnlyFolder) {
  TempDir dir;
  const QString folder = dir.file("HALVYN/HALVYNService");
  const QString path = folder + "/halvynservice.yaml";
  auto writer = createNativeRuntimeConfigWriter();
  runTask(writer->writeSecured(path.toStdString(), "secret: one\n"));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(contents(path), "secret: one\n");

  // A file left readable by others is closed again before the shorter text replaces the old.
  ::chmod(path.toLocal8Bit().constData(), 0644);
  ::chmod(folder.toLocal8Bit().constData(), 0755);
  // The new text has 5 bytes and the old one 12. Without truncation, "t: one" and its newline
  // would remain after the new line.
  runTask(writer->writeSecured(path.toStdString(), "s: 2\n"));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(contents(path), "s: 2\n");
}

TEST(RuntimeConfigWriter, RefusesALinkInPlaceOfTheFile) {
  TempDir dir;
  const QString target = dir.file("elsewhere.txt");
  // The temporary QFile creates an empty target and closes it at the end of the statement. The
  // link then resolves to a real file, so a writer that followed it would have somewhere to put
  // the secret.
  QFile(target).open(QIODevice::WriteOnly);
  const QString path = dir.file("halvynservice.yaml");
  ASSERT_EQ(::symlink(target.toLocal8Bit().constData(), path.toLocal8Bit().constData()), 0);
  auto writer = createNativeRuntimeConfigWriter();
  EXPECT_NE(taskError(writer->writeSecured(path.toStdString(), "secret: x\n"))
                .find("Unable to write runtime config"),
            std::string::npos);
  EXPECT_TRUE(contents(target).isEmpty());
}

TEST(RuntimeConfigWriter, WindowsToolsSecureTheEmptyFileFirst) {
  TempDir dir;
  const std::string path = dir.file("halvynservice.yaml").toStdString();
  ScriptedProcessRunner processes;
  // The marker differs from an empty string, so the later comparison also proves that icacls was
  // run.
  QByteArray seenByIcacls = "<not run>";
  // The file is read inside the answer, which captures its content while icacls is being run
  // rather than after the write has finished. The account name comes back with a line ending that
  // must be gone from the grant argument.
  processes.answer = [&](const RecordedProcess& run) {
    if (run.program.ends_with("whoami.exe")) return ProcessResult{0, false, "pc\\zoë\r\n", ""};
    seenByIcacls = contents(QString::fromStdString(path));
    return ProcessResult{0, false, "", ""};
  };
  // With no value for any variable, the tool paths must come from the writer's own default,
  // C:\Windows.
  const EnvironmentLookup noRoot = [](const std::string&) { return std::nullopt; };
  IcaclsRuntimeConfigWriter writer(&processes, noRoot);
  runTask(writer.writeSecured(path, "secret: abc\n"));
  ASSERT_EQ(processes.runs.size(), 2u);
  EXPECT_EQ(processes.runs[0].program, "C:\\Windows\\System32\\whoami.exe");
  EXPECT_TRUE(processes.runs[0].arguments.empty());
  EXPECT_EQ(processes.runs[1].program, "C:\\Windows\\System32\\icacls.exe");
  // Inherited entries are removed and existing grants replaced, so only these three accounts keep
  // access. LocalSystem and the Administrators group are given as SIDs because their display names
  // change with the Windows language.
  EXPECT_EQ(processes.runs[1].arguments,
            (std::vector<std::string>{path, "/inheritance:r", "/grant:r", "pc\\zoë:F",
                                      "*S-1-5-18:F", "*S-1-5-32-544:F"}));
  EXPECT_EQ(seenByIcacls, "");
  EXPECT_EQ(contents(QString::fromStdString(path)), "secret: abc\n");
}

TEST(RuntimeConfigWriter, WindowsToolFailuresLeaveNoSecretBehind) {
  const EnvironmentLookup noRoot = [](const std::string&) { return std::nullopt; };
  const std::pair<std::function<ProcessResult(const RecordedProcess&)>, const char*> cases[] = {
      {[](const RecordedProcess&) {
         return ProcessResult{1, false, "", ""};
       },
       "Unable to resolve runtime config owner"},
      {[](const RecordedProcess&) {
         // A successful exit is not enough: output that is blank once trimmed names no owner.
         return ProcessResult{0, false, "  \n", ""};
       },
       "Unable to resolve runtime config owner"},
      {[](const RecordedProcess& run) {
         // One answer serves both tools, so the exit code depends on the program: whoami succeeds
         // with an owner and only icacls fails, with 5.
         return ProcessResult{run.program.ends_with("icacls.exe") ? 5 : 0, false, "pc\\u", ""};
       },
       "Unable to secure runtime config"},
  };
  for (const auto& [answer, message] : cases) {
    TempDir dir;
    const std::string path = dir.file("halvynservice.yaml").toStdString();
    ScriptedProcessRunner processes;
    processes.answer = answer;
    IcaclsRuntimeConfigWriter writer(&processes, noRoot);
    const std::string error = taskError(writer.writeSecured(path, "secret: abc\n"));
    // A match at position 0 means the error begins with the expected message; the path may follow
    // anywhere.
    EXPECT_EQ(error.rfind(message, 0), 0u) << error;
    EXPECT_NE(error.find(path), std::string::npos);
    EXPECT_EQ(contents(QString::fromStdString(path)), "");
  }
}

}  // namespace
}  // namespace halvyn::test
