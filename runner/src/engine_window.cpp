#include "engine_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWindow>

#include "application_discovery.h"
#include "native_channels.h"
#include "routes_inspector.h"
#include "stale_service.h"
#include "title_bar_theme.h"

namespace halvyn::runner {

Q_LOGGING_CATEGORY(lcHost, "halvyn.host")

EngineWindow::Services EngineWindow::platformServices(const QString& runnerFolder,
                                                      std::uint32_t runnerPid,
                                                      WatchdogLauncher watchdog) {
  Services services;
  services.launcher = makeElevatedLauncher();
  services.routes = std::make_unique<SystemRouteInspector>();
  services.applications = std::make_unique<SystemApplications>(std::make_shared<QtTimerService>());
  services.systemProxy = std::make_unique<WatchdogSystemProxy>(std::move(watchdog));
  services.stopStaleService = [] { stopStaleServiceProcess(); };
  services.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  services.runnerFolder = runnerFolder;
  services.runnerPid = runnerPid;
  return services;
}

EngineWindow::EngineWindow(Options options, Services services)
    : _options(std::move(options)),
      _services(std::move(services)),
      _trayHandler(
          {[this](bool connected) { _tray.setConnected(connected); }, [this] { requestExit(); }}),
      _runtimeHandler({_options.smokeTest, _services.runnerFolder, _services.runnerPid},
                      *_services.launcher, *_services.routes),
      _applicationsHandler(*_services.applications, [this] { return static_cast<QWidget*>(this); }),
      _systemSettingsHandler(_options.smokeTest, *_services.systemProxy),
      _tray([this] { return _trayHandler.state(); },
            [this](int command) { runTrayCommand(command); }, [this] { bringToFront(); },
            _services.trayAvailable) {
  _closeHides = !_options.smokeTest;
  setWindowTitle("HALVYN");
  setWindowIcon(applicationIcon());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  _content = new QWidget(this);
  _content->setObjectName("appViewHost");
  auto* contentLayout = new QVBoxLayout(_content);
  contentLayout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(_content);
}

EngineWindow::~EngineWindow() {
  // A runner whose event loop ended without the window going away (the session ending, say)
  // still gives back the proxy settings and ends its services.
  if (!_destroyed) {
    _quitOnDestroy = false;
    destroyWindow();
  }
}

bool EngineWindow::create(QString* error) {
  // A window left from an earlier creation goes first. Before the first creation this only stops
  // a service that an earlier run left behind.
  tearDown();
  _destroyed = false;
  _exiting = false;
  // The window hides to the tray; only a destroyed window ends the runner.
  QApplication::setQuitOnLastWindowClosed(false);
  move(10, 10);
  resize(1280, 866);
  applyTitleBarTheme(std::uintptr_t(winId()));
  QString reason;
  const bool created = onCreate(&reason);
  if (!created) qCWarning(lcHost).noquote() << "The app could not be started:" << reason;
  if (error) *error = reason;
  return created;
}

bool EngineWindow::onCreate(QString* error) {
  _tray.add();
  // Proxy settings left by a run that ended without restoring them come back before the app
  // starts.
  if (!_options.smokeTest) _services.systemProxy->restore();
  _library = std::make_unique<AppLibrary>(_options.appLibraryPath);
  if (!_library->load(error)) return false;
  openChannels();
  _app = _library->start(_options.appArguments, *this);
  if (!_app) {
    *error = "The app did not start";
    return false;
  }
  return true;
}

void EngineWindow::openChannels() {
  Messenger& runner = _messenger.runnerSide();
  runner.setCallHandler(kTrayChannel, [this](MethodCall call, PendingReply reply) {
    _trayHandler.handle(std::move(call), std::move(reply));
  });
  runner.setCallHandler(kRuntimeChannel, [this](MethodCall call, PendingReply reply) {
    _runtimeHandler.handle(std::move(call), std::move(reply));
  });
  runner.setCallHandler(kApplicationsChannel, [this](MethodCall call, PendingReply reply) {
    _applicationsHandler.handle(std::move(call), std::move(reply));
  });
  runner.setCallHandler(kSystemSettingsChannel, [this](MethodCall call, PendingReply reply) {
    _systemSettingsHandler.handle(std::move(call), std::move(reply));
  });
  _channelsOpen = true;
}

void EngineWindow::closeChannels() {
  Messenger& runner = _messenger.runnerSide();
  for (const char* channel :
       {kRuntimeChannel, kApplicationsChannel, kSystemSettingsChannel, kTrayChannel}) {
    runner.setCallHandler(channel, {});
  }
  _channelsOpen = false;
}

void EngineWindow::tearDown() {
  _services.systemProxy->cancelQueued();
  _applicationsHandler.cancel();
  if (!_options.smokeTest && _app) _services.systemProxy->restore();
  // The app goes while its channels are still open: the stop it runs on its way out (the
  // runtime, then the system proxy) reaches the handlers instead of finding them gone.
  _app.reset();
  if (!_options.smokeTest && _services.stopStaleService) _services.stopStaleService();
  _runtimeHandler.endHeldProcess();
  closeChannels();
  _tray.remove();
}

void EngineWindow::destroyWindow() {
  if (_destroyed) return;
  _destroyed = true;
  _tray.remove();
  hide();
  tearDown();
  if (_quitOnDestroy) QCoreApplication::exit(0);
}

void EngineWindow::firstFrameReady() {
  if (_frameRequested) return;
  _frameRequested = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (_destroyed) return;
        // Unless the app chose a control, the focus rests on the view: the window's activation
        // would otherwise hand it to the first control, whose focus ring then shows beside the
        // current page as a second one. Tab still starts from the top.
        if (!focusWidget()) _content->setFocus(Qt::OtherFocusReason);
        show();
      },
      Qt::QueuedConnection);
}

void EngineWindow::bringToFront() {
  if (_destroyed) return;
  // A minimised window comes back as it was before (a maximised one maximised), not as a
  // normal window.
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
  if (QWidget* view = _content->focusProxy() ? _content->focusProxy() : _content) {
    view->setFocus(Qt::ActiveWindowFocusReason);
  }
}

void EngineWindow::requestExit() {
  _exiting = true;
  QMetaObject::invokeMethod(
      this, [this] { close(); }, Qt::QueuedConnection);
}

void EngineWindow::runTrayCommand(int command) {
  switch (command) {
    case kTrayShowWindow:
      bringToFront();
      break;
    case kTrayToggleConnection:
      sendToApp("toggleConnection");
      break;
    case kTrayExit:
      _exiting = true;
      _tray.remove();
      destroyWindow();
      break;
    case kTrayModeRule:
      sendToApp("setMode", "rule");
      break;
    case kTrayModeGlobal:
      sendToApp("setMode", "global");
      break;
    case kTrayModeTun:
      sendToApp("setMode", "tunnel");
      break;
    case kTrayStartOnBoot:
      sendToApp("toggleStartOnBoot");
      break;
    case kTrayRefresh:
      sendToApp("refreshData");
      break;
    default:
      break;
  }
}

void EngineWindow::sendToApp(const char* method, ChannelValue argument) {
  if (!_channelsOpen) return;
  _messenger.runnerSide().invoke(kTrayChannel, MethodCall{method, std::move(argument)});
}

void EngineWindow::notifyVisibility(bool visible) {
  if (_destroyed || visible == _lastVisibility) return;
  _lastVisibility = visible;
  sendToApp("windowVisibilityChanged", visible);
}

void EngineWindow::closeEvent(QCloseEvent* event) {
  if (_destroyed) {
    event->accept();
  } else if (_exiting || !_closeHides) {
    event->accept();
    destroyWindow();
  } else {
    event->ignore();
    // A notification area that appeared since the last look gets the icon now.
    _tray.add();
    const bool trayShown =
        _tray.isAdded() && (!_services.trayAvailable || _services.trayAvailable());
    if (trayShown) {
      hide();
    } else {
      // Hidden without a tray icon, the window could not be brought back: it goes to the
      // taskbar instead, and the icon comes once a notification area does.
      showMinimized();
    }
  }
}

void EngineWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ThemeChange) applyTitleBarTheme(std::uintptr_t(winId()));
  if (event->type() != QEvent::WindowStateChange) return;
  if (isMinimized()) {
    notifyVisibility(false);
  } else {
    notifyVisibility(isVisible());
  }
}

void EngineWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!_framePainted && windowHandle()) windowHandle()->installEventFilter(this);
  notifyVisibility(!isMinimized());
}

void EngineWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  notifyVisibility(false);
}

bool EngineWindow::eventFilter(QObject* watched, QEvent* event) {
  if (!_framePainted && event->type() == QEvent::Expose && watched == windowHandle() &&
      windowHandle()->isExposed()) {
    _framePainted = true;
    windowHandle()->removeEventFilter(this);
    // The expose handling paints and flushes the window before this runs.
    QMetaObject::invokeMethod(
        this, [] { qCInfo(lcHost) << "First frame painted"; }, Qt::QueuedConnection);
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace halvyn::runner
