#pragma once

// A private configuration and runtime folder for the runner's stand-in registry and instance
// lock, set in this process's environment (child processes inherit it) for one test.

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <cstdlib>

#include "proxy_settings_store.h"
#include "single_instance.h"
#include "support/test_support.h"

namespace halvyn::runner::test {

class RunnerEnvironment {
 public:
  RunnerEnvironment() {
    QDir().mkpath(_dir.file("config"));
    QDir().mkpath(_dir.file("run"));
    ::chmod(_dir.file("run").toLocal8Bit().constData(), 0700);
    ::setenv("XDG_CONFIG_HOME", _dir.file("config").toLocal8Bit().constData(), 1);
    ::setenv("XDG_RUNTIME_DIR", _dir.file("run").toLocal8Bit().constData(), 1);
  }
  ~RunnerEnvironment() {
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  FileProxySettingsStore store() const {
    return FileProxySettingsStore(defaultProxySettingsRoot());
  }

  // Whether some process holds the instance lock `name`, seen from the system's lock table:
  // taking the lock to find out would make a runner starting at that moment a second instance.
  static bool lockHeld(const std::string& name) {
    struct stat info {};
    const std::string path = InstanceMutex::runtimeFolder() + "/" + name + ".lock";
    if (::stat(path.c_str(), &info) != 0) return false;
    QFile locks("/proc/locks");
    if (!locks.open(QIODevice::ReadOnly)) return false;
    const QByteArray inode = ":" + QByteArray::number(static_cast<qulonglong>(info.st_ino)) + " ";
    for (const QByteArray& line : locks.readAll().split('\n')) {
      if (line.contains(" FLOCK ") && line.contains(inode)) return true;
    }
    return false;
  }
  static bool instanceFree() { return !lockHeld(instanceMutexName(false, 0)); }

  QProcessEnvironment processEnvironment() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    return environment;
  }

  QString file(const QString& name) const { return _dir.file(name); }

 private:
  halvyn::test::TempDir _dir;
};

}  // namespace halvyn::runner::test
