#pragma once

// The runner's main window until the app library is hosted: a plain window titled "HALVYN" that
// carries the window-bound duties of the runner (the system proxy requests, the restore and the
// stale service stop at start and at the end).

#include <QWidget>

#include "proxy_watchdog.h"
#include "system_proxy_controller.h"

namespace halvyn::runner {

class PlaceholderWindow final : public QWidget {
  Q_OBJECT

 public:
  PlaceholderWindow(bool smokeTest, WatchdogLauncher launcher, QWidget* parent = nullptr);
  // The window's teardown: queued proxy requests are cancelled and, outside smoke mode, the
  // user's proxy settings restored and a stale service stopped.
  ~PlaceholderWindow() override;

  // While set, closing only hides the window.
  void setCloseHides(bool hides) { _closeHides = hides; }
  // Outside smoke mode, stops a service an earlier run left behind and restores the proxy
  // settings it may have left; then shows the window.
  void open();
  void bringToFront();

  SystemProxyController& systemProxy() { return _systemProxy; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  bool _smokeTest;
  bool _closeHides = true;
  SystemProxyController _systemProxy;
};

}  // namespace halvyn::runner
