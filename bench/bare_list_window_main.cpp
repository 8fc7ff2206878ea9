// A bare Qt Widgets window of the runner's size holding a list of 1,000 rows (or as many as the
// first argument says): the yardstick for the runner's memory and stalls with that many nodes
// loaded. It reports its first painted frame on stderr.
#include <QApplication>
#include <QListWidget>
#include <QMetaObject>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const int rows = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  QWidget window;
  window.setWindowTitle("bare list");
  window.move(10, 10);
  window.resize(1280, 866);
  auto* layout = new QVBoxLayout(&window);
  auto* list = new QListWidget(&window);
  for (int i = 1; i <= rows; ++i) {
    list->addItem(
        QStringLiteral("Node %1  ·  Region %2  ·  %3 ms").arg(i).arg(i % 40).arg(i % 300));
  }
  layout->addWidget(list);
  window.show();
  QMetaObject::invokeMethod(
      &application, [] { std::fprintf(stderr, "First frame painted\n"); }, Qt::QueuedConnection);
  return application.exec();
}
