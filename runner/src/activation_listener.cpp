#include "activation_listener.h"

#include <QLocalSocket>
#include <QPointer>

#include "single_instance.h"

namespace halvyn::runner {

ActivationListener::ActivationListener(QObject* parent) : QObject(parent) {
  connect(&_server, &QLocalServer::newConnection, this, &ActivationListener::accept);
}

bool ActivationListener::listen() {
  const QString name = QString::fromStdString(activationChannelName());
  // The lock is ours, so a socket file left there belongs to an instance that has ended (a
  // pipe on Windows goes with its last handle, so there is nothing to remove).
  QLocalServer::removeServer(name);
  // This user only: the socket file's mode, the pipe's access list.
  _server.setSocketOptions(QLocalServer::UserAccessOption);
  return _server.listen(name);
}

QString ActivationListener::failure() const {
  return QStringLiteral("%1: %2").arg(QString::fromStdString(activationChannelName()),
                                      _server.errorString());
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
