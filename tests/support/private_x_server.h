#pragma once

// A private X server (Xvfb) for the tests that need a real display, and the environment of the
// programs a test starts on it.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include "support/test_support.h"

namespace halvyn::test {

class PrivateXServer {
 public:
  // Starts Xvfb on a display number of its own choosing; display() is empty when it did not.
  PrivateXServer() {
    const QString program = QStandardPaths::findExecutable("Xvfb");
    if (program.isEmpty()) return;
    _server.start(program, {"-displayfd", "1", "-screen", "0", "1920x1200x24", "-nolisten", "tcp"});
    if (!_server.waitForStarted()) return;
    spinUntil([&] { return _server.canReadLine() || _server.state() != QProcess::Running; });
    const QByteArray line = _server.readLine().trimmed();
    if (!line.isEmpty()) _display = ":" + QString::fromLatin1(line);
  }
  ~PrivateXServer() {
    _server.kill();
    _server.waitForFinished();
  }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  const QString& display() const { return _display; }

  // `base` with the X11 platform on this display. The X11 platform reaches the session bus
  // through libdbus, which keeps a buffer to the end: the leak checker is told to pass it.
  QProcessEnvironment clientEnvironment(QProcessEnvironment base) const {
    base.insert("QT_QPA_PLATFORM", "xcb");
    base.insert("DISPLAY", _display);
    if (_suppressions.isValid()) {
      const QString path = QDir(_suppressions.path()).filePath("lsan.supp");
      QFile file(path);
      if (!file.exists() && file.open(QIODevice::WriteOnly)) file.write("leak:libdbus-1.so\n");
      base.insert("LSAN_OPTIONS", "suppressions=" + path);
    }
    return base;
  }

 private:
  QProcess _server;
  QString _display;
  QTemporaryDir _suppressions;
};

}  // namespace halvyn::test
