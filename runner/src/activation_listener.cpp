#include "activation_listener.h"

#include <QLocalSocket>
#include <QPointer>

#include "single_instance.h"

namespace halvyn::runner {

ActivationListener::ActivationListener(QObject* parent) : QObject(parent) {
  connect(&_server, &QLocalServer::newConnection, this, &ActivationListener::accept);
}

bool ActivationListener::listen() {
  const QString path = QString::fromStdString(InstanceMutex::runtimeFolder() + "/" +
                                              instanceMutexName(false, 0) + ".socket");
  // The lock is ours, so a socket file left there belongs to an instance that has ended.
  QLocalServer::removeServer(path);
  _server.setSocketOptions(QLocalServer::UserAccessOption);
  return _server.listen(path);
}

void ActivationListener::accept() {
  while (QLocalSocket* socket = _server.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > 256) socket->abort();
        return;
      }
      const QByteArray line = socket->readLine().trimmed();
      if (line == kShowMainWindowMessage) {
        socket->write("1");
        socket->flush();
        Q_EMIT showRequested();
      }
      socket->disconnectFromServer();
    });
  }
}

}  // namespace halvyn::runner
