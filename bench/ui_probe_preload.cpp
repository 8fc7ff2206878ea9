// A probe in a Qt program's UI thread, loaded with LD_PRELOAD so that the program under test
// carries nothing for it. Every 5 ms on the thread that made the application object it
//  - notes when the first node row is on screen (a shown widget whose key begins with
//    "node-tile-" or "guest-locked-"): "list <time>";
//  - once the file named by HALVYN_UI_PROBE_CLICK exists, clicks the shown, enabled widgets whose
//    keys the file lists (separated by white space; the power button "mono-power-toggle" when it
//    lists none), one after the other as each comes up, with a mouse press and release at its
//    centre, as a pointer would; notes "click <time>" at the first, and when the last is clicked
//    removes the file, so that a new one asks for the next clicks.
// HALVYN_UI_PROBE_LIST=0 leaves out the node-row note (and its look at every widget).
// The notes go to the file named by HALVYN_UI_PROBE_FILE, in CLOCK_MONOTONIC nanoseconds.
//
// Only the first program started with it probes: it takes itself out of the environment its
// children inherit.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int gFile = -1;
const char* gClickTrigger = nullptr;  // owned, from strdup
bool gListSeen = false;
// The keys still to click of the current request, read when its file appears.
QStringList gPending;
bool gRequestRead = false;
int gClickCount = 0;  // of the current request

long long nowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

void note(const char* what) {
  char line[64];
  const int size = std::snprintf(line, sizeof line, "%s %lld\n", what, nowNs());
  if (size > 0) (void)!::write(gFile, line, static_cast<size_t>(size));
}

bool isNodeRow(const QString& key) {
  return key.startsWith(QLatin1String("node-tile-")) ||
         key.startsWith(QLatin1String("guest-locked-"));
}

void click(QWidget* widget) {
  const QPointF centre = QRectF(widget->rect()).center();
  const QPointF global = widget->mapToGlobal(centre);
  QMouseEvent press(QEvent::MouseButtonPress, centre, global, Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, centre, global, Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(widget, &press);
  QApplication::sendEvent(widget, &release);
}

// The keys the trigger file asks for, nothing while there is none.
bool readRequest() {
  if (gRequestRead) return true;
  if (!gClickTrigger || ::access(gClickTrigger, F_OK) != 0) return false;
  QFile request(QString::fromLocal8Bit(gClickTrigger));
  if (!request.open(QIODevice::ReadOnly)) return false;
  gPending =
      QString::fromUtf8(request.readAll()).split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
  if (gPending.isEmpty()) gPending = {QStringLiteral("mono-power-toggle")};
  gRequestRead = true;
  return true;
}

void probe() {
  const bool clickAsked = readRequest();
  if (gListSeen && !clickAsked) return;
  for (QWidget* widget : QApplication::allWidgets()) {
    if (!widget->isVisible()) continue;
    const QString key = widget->objectName();
    if (!gListSeen && isNodeRow(key)) {
      gListSeen = true;
      note("list");
    }
    if (clickAsked && key == gPending.front() && widget->isEnabled()) {
      if (gClickCount++ == 0) note("click");
      gPending.removeFirst();
      click(widget);
      if (gPending.isEmpty()) {
        ::unlink(gClickTrigger);
        gRequestRead = false;
        gClickCount = 0;
      }
      // The click may have made or removed widgets: look again on the next round.
      return;
    }
  }
}

// Runs when the application object is made.
void startProbe() {
  if (gFile < 0 || !qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  auto* timer = new QTimer(QCoreApplication::instance());
  timer->setTimerType(Qt::PreciseTimer);
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, probe);
  timer->start();
}

__attribute__((constructor)) void openProbeFile() {
  const char* path = std::getenv("HALVYN_UI_PROBE_FILE");
  if (path && *path) gFile = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (const char* trigger = std::getenv("HALVYN_UI_PROBE_CLICK")) gClickTrigger = ::strdup(trigger);
  if (const char* list = std::getenv("HALVYN_UI_PROBE_LIST"); list && std::strcmp(list, "0") == 0) {
    gListSeen = true;
  }
  ::unsetenv("HALVYN_UI_PROBE_FILE");
  ::unsetenv("HALVYN_UI_PROBE_CLICK");
  ::unsetenv("HALVYN_UI_PROBE_LIST");
  ::unsetenv("LD_PRELOAD");
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(startProbe)
