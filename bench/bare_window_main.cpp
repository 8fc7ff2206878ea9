// A bare Qt Widgets window of the runner's size: the yardstick for the runner's first frame and
// idle cost. It reports its first painted frame the way the runner does, on stderr.
// With --clock it also shows a connection time that moves every second while the window is shown
// and is counted every 5 s while it is hidden: the least an idle connected window has to do.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMetaObject>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>
#include <cstdio>
#include <memory>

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

// A label with the seconds since the start, "00:00:00", on whole-second ticks.
class Clock : public QObject {
 public:
  explicit Clock(QWidget* window) : _window(window), _label(new QLabel(window)) {
    auto* layout = new QVBoxLayout(window);
    layout->addWidget(_label, 0, Qt::AlignCenter);
    QFont font = _label->font();
    font.setPointSize(28);
    _label->setFont(font);
    _label->setText(QStringLiteral("00:00:00"));
    _timer.setTimerType(Qt::VeryCoarseTimer);
    connect(&_timer, &QTimer::timeout, this, [this] { tick(); });
    window->installEventFilter(this);
    _started.start();
    _timer.start(1000);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show || event->type() == QEvent::Hide) {
      _timer.start(event->type() == QEvent::Show ? 1000 : 5000);
      if (event->type() == QEvent::Show) tick();
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  void tick() {
    const int seconds = static_cast<int>((_started.elapsed() + 500) / 1000);
    if (!_window->isVisible()) return;
    _label->setText(QTime(0, 0).addSecs(seconds).toString(QStringLiteral("hh:mm:ss")));
  }

  QWidget* _window;
  QLabel* _label;
  QTimer _timer;
  QElapsedTimer _started;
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
  std::unique_ptr<Clock> clock;
  if (application.arguments().contains(QStringLiteral("--clock"))) {
    clock = std::make_unique<Clock>(&window);
  }
  window.show();
  return application.exec();
}
