#pragma once

// The first instance's side of the activation: a local socket next to the instance lock (Linux)
// or a named pipe (Windows), see single_instance.h. A later start sends "HALVYN.ShowMainWindow";
// the listener answers and asks for the window.

#include <QLocalServer>
#include <QObject>

namespace halvyn::runner {

class ActivationListener final : public QObject {
  Q_OBJECT

 public:
  explicit ActivationListener(QObject* parent = nullptr);

  // Listens under the instance's name; call it only while holding the instance mutex.
  bool listen();
  // Why listen() failed: the channel's name and the system's reason.
  QString failure() const;

 Q_SIGNALS:
  void showRequested();

 private:
  void accept();

  QLocalServer _server;
};

}  // namespace halvyn::runner
