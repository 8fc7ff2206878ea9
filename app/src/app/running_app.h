#pragma once

#include <QPointer>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_main.h"
#include "app/dev_backend_switches.h"
#include "app/tray_channel.h"
#include "app/vaq_proxy_app.h"
#include "app_host.h"
#include "base/platform/data_protector.h"
#include "base/platform/file_system.h"
#include "base/store/background_writer.h"
#include "base/store/damaged_file.h"
#include "base/store/secret_store.h"
#include "services/guest/guest_authorization.h"
#include "services/guest/machine_guid.h"
#include "services/http/http_client.h"
#include "services/platform/browser_launcher.h"
#include "services/platform/locale_info.h"
#include "services/platform/process_runner.h"
#include "window/app_frame.h"

namespace halvyn {

class ApiEndpointResolver;
class IdleHeapRelease;
class AppLifecycleObserver;
class UpdateHandoff;

// Where the app keeps its preferences and secrets, and the environment it runs in. The entry
// point fills it from the platform; tests point it at their own folders.
struct RunningAppEnvironment {
  std::string supportDirectory;     // preferences and secret store
  std::string executableDirectory;  // the runner's folder (channel file, service lookup)
  // The backend's base address; empty for the built-in one.
  std::string apiBaseUrl;
  // How long the tear-down waits for work that the exit cut short; RunningApp::kSettleLimit when
  // unset (tests shorten it).
  std::optional<Millis> settleLimit;
  // Where backend hosts are sent and which extra roots their certificates may chain to; the
  // defaults are the system's resolver and the app's own trust.
  HostMap backendHosts;
  QList<QSslCertificate> extraBackendRoots;
  // Keys in place of the built-in endpoint-list table and guest-capability key.
  std::optional<EndpointKeyTable> endpointListKeys;
  std::optional<GuestCapabilityKey> guestCapabilityKey;
  // The port of the service's controller on 127.0.0.1 in place of the default one.
  std::optional<std::uint16_t> controllerPort;
  // The health check's address while none is saved; empty for the built-in one.
  std::string defaultHealthProbeUrl;
};

// The word to the user that saved data could not be read and was reset: one notice that names
// what each store set aside took with it, and stays until the user acknowledges it.
struct StoreResetNotice : std::enable_shared_from_this<StoreResetNotice> {
  QPointer<AppFrame> frame;
  QPointer<VaqProxyApp> root;
  void tell(const DamagedFileReport& report);
};

// Applies developer switches (non-release builds only, see app/dev_switch_gate.h) to an
// environment; the error lines of files that could not be read.
std::vector<std::string> applyDevBackendSwitches(const DevBackendSwitches& switches,
                                                 RunningAppEnvironment& environment);

// The running app inside the runner: the composition of the stores, services, root, shell and
// frame, built once from the arguments and the runner's host and torn down in reverse.
class RunningApp final : public AppInstance {
 public:
  static constexpr Millis kExitStopLimit{20000};
  // How long the tear-down waits for background work that the exit cut short (reports, endpoint
  // maintenance) to wind down.
  static constexpr Millis kSettleLimit{3000};
  // After it, the rounds of delivering the worker threads' results to what waits for them.
  static constexpr int kSettleRounds = 64;

  RunningApp(std::vector<std::string> arguments, AppHost* host, RunningAppEnvironment environment);
  // Stops the shell; a running proxy is stopped first, waiting at most kExitStopLimit.
  ~RunningApp() override;

  VaqProxyApp* root() const { return _root.get(); }
  AppFrame* frame() const { return _frame; }
  // The app's own work beside the root's (reports, the title bar's ticker).
  TaskTracker tasks() const { return _tasks; }

  // Development builds only: "--api-base-url=" followed by the address of a local backend.
  static constexpr const char* kApiBaseUrlSwitch = "--api-base-url=";

  // The platform's support folder and the runner's folder; in a development build the backend
  // may come from the arguments.
  static RunningAppEnvironment nativeEnvironment(const std::vector<std::string>& arguments);

 private:
  // Runs the event loop until the work of `trackers` has ended; see ~RunningApp.
  void _settle(const std::vector<TaskTracker>& trackers);

  AppLaunch _launch;
  Millis _settleLimit = kSettleLimit;
  QtTimerService _timers;
  std::unique_ptr<FileSystem> _files;
  std::unique_ptr<ProcessRunner> _processes;
  // The stores' file writes; the stores below hold it, and its end waits for their writes.
  std::unique_ptr<BackgroundWriter> _writer;
  std::shared_ptr<PreferencesStore> _preferences;
  std::unique_ptr<DataProtector> _protector;
  std::shared_ptr<SecretStore> _secrets;
  // The offline copy of the account's manifest and node list: encrypted as the secrets are, but
  // in a file of its own, so the secret store stays small however long the node list grows.
  std::shared_ptr<SecretStore> _nodeCache;
  std::shared_ptr<StoreResetNotice> _storeReset;
  std::shared_ptr<LanSharingCredentials> _lanCredentials;
  std::unique_ptr<MachineGuidSource> _machineGuid;
  std::unique_ptr<LocaleInfo> _locale;
  std::unique_ptr<AuthSecureStore> _authSecrets;
  std::unique_ptr<GuestCapabilityVerifier> _guestVerifier;
  std::unique_ptr<BrowserLauncher> _browser;
  std::unique_ptr<MessengerTrayChannel> _tray;
  QPointer<AppFrame> _frame;
  std::unique_ptr<VaqProxyApp> _root;
  TaskTracker _tasks;
  std::vector<std::shared_ptr<HttpClient>> _reportClients;
  std::shared_ptr<std::shared_ptr<HttpClient>> _adClient;  // the promotion banner's, once made
  std::shared_ptr<ApiEndpointResolver> _resolver;
  std::weak_ptr<UpdateHandoff> _updateHandoff;  // the release installer's, once made
  std::unique_ptr<IdleHeapRelease> _heapRelease;
  // Delivers the window's lifecycle to the shell.
  std::unique_ptr<AppLifecycleObserver> _lifecycle;
};

}  // namespace halvyn
