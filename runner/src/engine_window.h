#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>

#include "app_host.h"
#include "app_library.h"
#include "applications_channel.h"
#include "channel_messenger.h"
#include "elevated_runtime.h"
#include "native_applications.h"
#include "proxy_watchdog.h"
#include "route_inspection.h"
#include "runtime_channel.h"
#include "system_proxy_requests.h"
#include "system_settings_channel.h"
#include "tray_channel.h"
#include "tray_icon.h"

namespace halvyn::runner {

// The runner's one top-level window. It hosts the app library's view, opens the four channels,
// keeps the tray icon, reports its visibility to the app, and answers or releases everything
// bound to it (queued replies, the elevated service) when it goes away.
//
// It is created hidden and shows itself once the app reports its first frame. Closing it hides it
// to the tray icon; without a notification area (so no icon to bring it back from) it is
// minimised instead. When it is exiting (tray exit, "exitForUpdate") or close-hides is off
// (smoke-test mode) it is destroyed: the teardown runs and, with quit-on-destroy, the event loop
// ends.
class EngineWindow : public QWidget, private AppHost {
 public:
  struct Options {
    QString appLibraryPath;    // absolute
    QStringList appArguments;  // every argument after the program path
    bool smokeTest = false;
  };

  struct Services {
    std::unique_ptr<ElevatedLauncher> launcher;
    std::unique_ptr<RouteInspector> routes;
    std::unique_ptr<NativeApplications> applications;
    std::unique_ptr<SystemProxyRequests> systemProxy;
    // Ends a runtime service that an earlier run left behind.
    std::function<void()> stopStaleService;
    // Whether the desktop has a notification area now; none given: Qt's own answer.
    std::function<bool()> trayAvailable;
    QString runnerFolder;
    std::uint32_t runnerPid = 0;
  };

  // The platform's services for a runner in `runnerFolder`; system proxy changes wait for the
  // recovery watchdog that `watchdog` starts.
  static Services platformServices(const QString& runnerFolder, std::uint32_t runnerPid,
                                   WatchdogLauncher watchdog);

  EngineWindow(Options options, Services services);
  ~EngineWindow() override;

  // Creates the window (hidden, "HALVYN", at (10, 10), 1280 x 866), the tray icon, the app and
  // the channels. False when the app library cannot be loaded or does not start; `error` tells
  // why.
  bool create(QString* error = nullptr);

  void setQuitOnDestroy(bool quit) { _quitOnDestroy = quit; }
  void setCloseHides(bool hides) { _closeHides = hides; }
  bool isExiting() const { return _exiting; }
  bool isDestroyed() const { return _destroyed; }

  // Restores or shows the window above the others and focuses the app's view.
  void bringToFront();
  // Marks the window as exiting and asks it to close, which then destroys it.
  void requestExit();
  // A tray menu command (40001 to 40010).
  void runTrayCommand(int command);

  const TrayState& trayState() const { return _trayHandler.state(); }
  TrayIcon& tray() { return _tray; }
  ChannelMessenger& channels() { return _messenger; }
  bool hasApp() const { return bool(_app); }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // AppHost
  Messenger& messenger() override { return _messenger.appSide(); }
  QWidget* viewParent() override { return _content; }
  void firstFrameReady() override;

  bool onCreate(QString* error);
  void openChannels();
  void closeChannels();
  void tearDown();
  void destroyWindow();
  void notifyVisibility(bool visible);
  void sendToApp(const char* method, ChannelValue argument = {});

  Options _options;
  ChannelMessenger _messenger;
  Services _services;
  TrayChannelHandler _trayHandler;
  RuntimeChannelHandler _runtimeHandler;
  ApplicationsChannelHandler _applicationsHandler;
  SystemSettingsChannelHandler _systemSettingsHandler;
  TrayIcon _tray;
  QWidget* _content = nullptr;
  std::unique_ptr<AppLibrary> _library;
  std::unique_ptr<AppInstance> _app;

  bool _quitOnDestroy = false;
  bool _exiting = false;
  bool _closeHides = true;
  bool _destroyed = false;
  bool _channelsOpen = false;
  bool _frameRequested = false;
  bool _framePainted = false;
  bool _lastVisibility = true;
};

}  // namespace halvyn::runner
