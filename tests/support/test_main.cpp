#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>

// Every test binary runs inside a Qt application so that coroutines, timers and sockets have an
// event loop. Widgets render offscreen.
int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
