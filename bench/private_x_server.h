#pragma once

// A private X server for the benchmarks that time or measure windowed programs: Xvfb picks a free
// display itself, so benchmarks running side by side never share one.
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <cstdio>

class PrivateXServer {
 public:
  PrivateXServer() = default;
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;
  ~PrivateXServer() {
    if (_process.state() == QProcess::NotRunning) return;
    _process.kill();
    _process.waitForFinished();
  }

  // The display the server answers on (":N"), or "" when it could not start.
  QString start() {
    const QString server = QStandardPaths::findExecutable("Xvfb");
    if (server.isEmpty()) {
      std::fprintf(stderr, "Xvfb is needed (scripts/setup installs it)\n");
      return {};
    }
    // -noreset: by default the server resets when its last client leaves, and a program started
    // during the reset cannot connect.
    _process.start(server, {"-displayfd", "1", "-screen", "0", "1920x1200x24", "-nolisten", "tcp",
                            "-noreset"});
    if (!_process.waitForStarted() || !_process.waitForReadyRead(20000)) return {};
    return ":" + QString::fromLatin1(_process.readLine().trimmed());
  }

 private:
  QProcess _process;
};
