// Application discovery over a synthetic system: 5,000 desktop entries in
// nested folders and 2,000 running processes, many of them sharing executables,
// as on a busy desktop.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "app_discovery_linux.h"

namespace {

using halvyn::runner::LinuxDiscoveryRoots;

// Times application discovery on a made-up system in a temporary folder: executables, desktop
// entries and a process tree are written first, then the same tree is scanned on each pass. The
// roots point into that folder, which is removed when the benchmark ends.
void writeFile(const QString &path, const QByteArray &content, bool executable) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return;
  file.write(content);
  file.close();
  ::chmod(QFile::encodeName(path).constData(), executable ? 0755 : 0644);
}

void BM_LinuxDiscovery(benchmark::State &state) {
  QTemporaryDir dir;
  const QString bin = dir.filePath("bin");
  constexpr int kExecutables = 3000;
  for (int i = 0; i < kExecutables; ++i) {
    writeFile(QString("%1/tool%2").arg(bin).arg(i), "#!/bin/sh\n", true);
  }
  const QString apps = dir.filePath("share/applications");
  for (int i = 0; i < 5000; ++i) {
    // Odd entries give a bare command to be found through the search path, even ones a quoted full
    // path. Past 3,000 the tools repeat: entry 3001 runs tool1, as entry 1 does.
    const QByteArray exec =
        i % 2 ? QString("tool%1 %U").arg(i % kExecutables).toUtf8()
              : QString("\"%1/tool%2\" --new").arg(bin).arg(i % kExecutables).toUtf8();
    writeFile(QString("%1/group%2/app%3.desktop").arg(apps).arg(i % 50).arg(i),
              "[Desktop Entry]\nType=Application\nName=Application " + QByteArray::number(i) +
                  "\nComment=A synthetic entry\nExec=" + exec + "\nIcon=app\n",
              false);
  }
  // 7 and 3000 share no factor, so each process gets a different tool, one that a desktop entry
  // also names: pid 500 links to tool500.
  for (int pid = 1; pid <= 2000; ++pid) {
    const QString folder = dir.filePath(QString("proc/%1").arg(pid));
    QDir().mkpath(folder);
    QFile::link(QString("%1/tool%2").arg(bin).arg((pid * 7) % kExecutables), folder + "/exe");
  }
  LinuxDiscoveryRoots roots;
  roots.procRoot = dir.filePath("proc");
  roots.applicationFolders = {apps};
  roots.searchPath = {bin};
  // Stays false, so no scan is cut short.
  std::atomic<bool> cancelled{false};
  for (auto _ : state) {
    auto entries = halvyn::runner::enumerateLinuxApplications(roots, cancelled);
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_LinuxDiscovery)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
