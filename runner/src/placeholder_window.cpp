/*
 * Ties the proxy cleanup to the window's life: outside smoke mode, opening and destroying the
 * window each restore the settings and stop a stale service.
 */
#include "placeholder_window.h"

#include <QCloseEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "single_instance.h"
#include "stale_service.h"
#include "system_proxy.h"

namespace halvyn::runner {

PlaceholderWindow::PlaceholderWindow(bool smokeTest, WatchdogLauncher launcher, QWidget* parent)
    : QWidget(parent), _smokeTest(smokeTest), _systemProxy(std::move(launcher)) {
  setWindowTitle(kMainWindowTitle);
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel(QStringLiteral("HALVYN"), this);
  label->setAlignment(Qt::AlignCenter);
  layout->addWidget(label);
}

PlaceholderWindow::~PlaceholderWindow() {
  // Comes first so that a queued request cannot change the proxy after the restore below.
  _systemProxy.cancelPending();
  if (!_smokeTest) {
    restoreSystemProxy();
    stopStaleServiceProcess();
  }
}

void PlaceholderWindow::open() {
  if (!_smokeTest) stopStaleServiceProcess();
  setGeometry(10, 10, 1280, 866);
  if (!_smokeTest) restoreSystemProxy();
  show();
}

void PlaceholderWindow::bringToFront() {
  // show() alone would leave a minimized window minimized.
  if (isMinimized()) {
    showNormal();
  } else {
    show();
  }
  raise();
  activateWindow();
}

void PlaceholderWindow::closeEvent(QCloseEvent* event) {
  // The object stays alive, so the destructor's cleanup does not run.
  if (_closeHides) {
    hide();
    event->ignore();
    return;
  }
  event->accept();
}

}  // namespace halvyn::runner
