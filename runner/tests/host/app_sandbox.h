#pragma once

// What the shipped app needs to run inside a test without touching the user's data or the
// outside network: a home, data, configuration and cache folder of its own (set in this
// process's environment for the life of the object), and a loopback backend that takes every
// connection and closes it at once.

#include <QDir>
#include <QHostAddress>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace halvyn::runner::test {

class AppSandbox {
 public:
  AppSandbox() {
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      _previous.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      const QString folder = _dir.file(QString::fromLatin1(name).toLower());
      QDir().mkpath(folder);
      ::setenv(name, folder.toLocal8Bit().constData(), 1);
    }
    _backend.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&_backend, &QTcpServer::newConnection, &_backend, [this] {
      while (QTcpSocket* socket = _backend.nextPendingConnection()) {
        ++_connections;
        socket->abort();
        socket->deleteLater();
      }
    });
  }
  ~AppSandbox() {
    for (const auto& [name, value] : _previous) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

  // The app's arguments that send its backend traffic to the loopback backend.
  QStringList arguments() const {
    return {QStringLiteral("--api-base-url=http://127.0.0.1:%1/api/v1").arg(_backend.serverPort())};
  }
  // Where the app keeps its preferences and secrets here.
  QString dataFolder() const { return _dir.file("xdg_data_home/HALVYN"); }
  int backendConnections() const { return _connections; }

 private:
  static constexpr const char* kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                               "XDG_CACHE_HOME", "XDG_STATE_HOME"};

  halvyn::test::TempDir _dir;
  std::vector<std::pair<const char*, std::optional<std::string>>> _previous;
  QTcpServer _backend;
  int _connections = 0;
};

}  // namespace halvyn::runner::test
