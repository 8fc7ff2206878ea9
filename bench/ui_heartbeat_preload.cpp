// A heartbeat in a Qt program's UI thread, loaded with LD_PRELOAD so that the program under test
// carries nothing for it: a precise 5 ms timer on the thread that made the application object.
// Every gap between two beats longer than a frame is appended to the file named by
// HALVYN_UI_HEARTBEAT_FILE as "<end> <gap>" (CLOCK_MONOTONIC nanoseconds), and the first beat as
// "<time> 0", so a benchmark can take the longest gap within any stretch of the run. A gap is the
// time the thread did not get round to its timers: what a user feels as a frozen window.
//
// Only the first program started with it beats: it takes itself out of the environment its
// children inherit.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr long long kReportedGapNs = 16'000'000;
int gFile = -1;
long long gLast = 0;

long long nowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

void report(long long end, long long gap) {
  char line[64];
  const int size = std::snprintf(line, sizeof line, "%lld %lld\n", end, gap);
  if (size > 0) (void)!::write(gFile, line, static_cast<size_t>(size));
}

void beat() {
  const long long now = nowNs();
  if (gLast == 0) {
    report(now, 0);
  } else if (now - gLast > kReportedGapNs) {
    report(now, now - gLast);
  }
  gLast = now;
}

// Runs when the application object is made (again for each one a program makes).
void startHeartbeat() {
  if (gFile < 0) return;
  auto* timer = new QTimer(QCoreApplication::instance());
  timer->setTimerType(Qt::PreciseTimer);
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, beat);
  timer->start();
  gLast = 0;
}

__attribute__((constructor)) void openHeartbeatFile() {
  const char* path = std::getenv("HALVYN_UI_HEARTBEAT_FILE");
  if (path && *path) gFile = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ::unsetenv("HALVYN_UI_HEARTBEAT_FILE");
  ::unsetenv("LD_PRELOAD");
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(startHeartbeat)
