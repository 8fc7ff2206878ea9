#pragma once

// The first instance's side of the activation on Linux: a local socket next to the instance lock.
// A later start sends "HALVYN.ShowMainWindow"; the listener answers and asks for the window.

#include <QLocalServer>
#include <QObject>

namespace halvyn::runner {

class ActivationListener final : public QObject {
  Q_OBJECT

 public:
  explicit ActivationListener(QObject* parent = nullptr);

  // Listens under the instance's name; call it only while holding the instance mutex.
  bool listen();

 Q_SIGNALS:
  void showRequested();

 private:
  void accept();

  QLocalServer _server;
};

}  // namespace halvyn::runner
