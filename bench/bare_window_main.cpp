// A bare Qt Widgets window of the runner's size: the yardstick for the runner's first frame and
// idle cost. It reports its first painted frame the way the runner does, on stderr.
#include <QApplication>
#include <QMetaObject>
#include <QWidget>
#include <QWindow>
#include <cstdio>

namespace {

class BareWindow : public QWidget {
 protected:
  bool event(QEvent* event) override {
    if (event->type() == QEvent::Show && windowHandle() && !_watching) {
      _watching = true;
      windowHandle()->installEventFilter(this);
    }
    return QWidget::event(event);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!_reported && event->type() == QEvent::Expose && windowHandle()->isExposed()) {
      _reported = true;
      QMetaObject::invokeMethod(
          this, [] { std::fprintf(stderr, "First frame painted\n"); }, Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
  }

 private:
  bool _watching = false;
  bool _reported = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  // Closed, it stays running hidden, as the runner does with a notification area.
  if (application.arguments().contains(QStringLiteral("--stay-when-closed"))) {
    application.setQuitOnLastWindowClosed(false);
  }
  BareWindow window;
  window.setWindowTitle("bare");
  window.move(10, 10);
  window.resize(1280, 866);
  window.show();
  return application.exec();
}
