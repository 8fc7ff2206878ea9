#pragma once

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>

namespace halvyn::test {

// A loopback port that is free now, for a program under test to listen on for a while, taken
// below the system's range of outgoing ports: a port the system hands out is free only until the
// next outgoing connection on the machine takes it (a latency run, or a test beside this one,
// makes thousands of those), while the program keeps the port chosen here for its whole life.
inline quint16 freeLoopbackPort() {
  static quint16 next = static_cast<quint16>(20000 + QCoreApplication::applicationPid() % 8000);
  for (int tries = 0; tries < 4000; ++tries) {
    next = next >= 31999 ? 20000 : next + 1;
    QTcpServer probe;
    if (probe.listen(QHostAddress::LocalHost, next)) return next;
  }
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

}  // namespace halvyn::test
