/*
 * Lets plain test code wait for asynchronous work by pumping the Qt event loop on the calling
 * thread, and sets up the temporary folders and time zone tests run with. runTask wraps its task
 * in a driver coroutine that raises a flag, and spinUntil pumps until that flag is up.
 */
#include "support/test_support.h"

#include <QElapsedTimer>
#include <QThread>
#include <QTimeZone>
#include <ctime>

namespace halvyn::test {

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // processEvents leaves deferred deletions alone, so without this line objects given to
    // deleteLater would outlive the wait.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

void drainEvents() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void runTask(QCoro::Task<void> task) {
  std::exception_ptr error;
  bool finished = false;
  auto driver = [](QCoro::Task<void> t, std::exception_ptr* err, bool* fin) -> QCoro::Task<void> {
    try {
      co_await t;
    } catch (...) {
      *err = std::current_exception();
    }
    *fin = true;
  };
  auto running = driver(std::move(task), &error, &finished);
  if (!spinUntil([&] { return finished; }, kTaskHangLimit)) {
    throw std::runtime_error("task did not finish");
  }
  if (error) std::rethrow_exception(error);
}

static QString tempRoot() {
  const QByteArray configured = qgetenv("HALVYN_TEST_TMP");
  QString root = configured.isEmpty() ? QDir::tempPath() : QString::fromLocal8Bit(configured);
  QDir().mkpath(root);
  return root;
}

TempDir::TempDir() : _dir(QDir(tempRoot()).filePath(QStringLiteral("halvyn-XXXXXX"))) {}

// An unset TZ and an empty one both read as empty bytes; the flag tells them apart for the
// destructor.
ScopedTimeZone::ScopedTimeZone(const char* tz)
    : _previous(qgetenv("TZ")), _hadPrevious(qEnvironmentVariableIsSet("TZ")) {
  qputenv("TZ", tz);
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (_hadPrevious) {
    qputenv("TZ", _previous);
  } else {
    qunsetenv("TZ");
  }
  tzset();
}

}  // namespace halvyn::test
