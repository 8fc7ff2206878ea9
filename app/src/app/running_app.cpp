#include "app/running_app.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QLayout>
#include <QStandardPaths>
#include <QThreadPool>

#include "app/app_lifecycle.h"
#include "app/idle_heap_release.h"
#include "app/runtime_port.h"
#include "app/system_settings_port.h"
#include "base/platform/data_protector.h"
#include "base/store/file_preferences_store.h"
#include "base/store/file_secret_store.h"
#include "l10n/runtime_error_text.h"
#include "l10n/translations.h"
#include "models/device_identity.h"
#include "pages/package/payment_web_view_loader.h"
#include "services/api/endpoint_resolver.h"
#include "services/api/halvyn_api.h"
#include "services/guest/machine_guid.h"
#include "services/http/http_client.h"
#include "services/http/tls_trust.h"
#include "services/latency/node_latency_probe.h"
#include "services/latency/served_latency_probe.h"
#include "services/network_test/ip_test_service.h"
#include "services/platform/heap_release.h"
#include "services/platform/locale_info.h"
#include "services/platform/motion_preference.h"
#include "services/platform/private_folder.h"
#include "services/platform/system_paths.h"
#include "services/platform/threaded_process_runner.h"
#include "services/platform/update_helper_platform.h"
#include "services/runtime/runtime_assembly.h"
#include "services/system/windows_application_service.h"
#include "services/update/release_download.h"
#include "services/update/update_handoff.h"
#include "window/store_reset_notice.h"

namespace halvyn {

namespace {

std::unique_ptr<MachineGuidSource> nativeMachineGuidSource(FileSystem* files,
                                                           ProcessRunner* processes) {
#ifdef Q_OS_WIN
  (void)files;
  return std::make_unique<RegistryMachineGuidSource>(processes,
                                                     windowsSystem32Executable("reg.exe"));
#else
  (void)processes;
  return std::make_unique<MachineIdFileSource>(files);
#endif
}

std::string joined(const std::string& directory, const char* name) {
  return QDir(QString::fromStdString(directory)).filePath(QString::fromLatin1(name)).toStdString();
}

// The hand-off together with the platform layer it works through, which must outlive it.
class NativeUpdateHandoff final : public UpdateHandoff {
 public:
  NativeUpdateHandoff(TimerService* timers, Messenger* runner)
      : _platform(createNativeUpdateHelperPlatform()),
        _handoff(
            UpdateHandoffConfig{.platform = _platform.get(), .timers = timers, .runner = runner}) {}

  QCoro::Task<void> handoff(std::string installerPath,
                            const ReleaseInstallRequest& request) override {
    return _handoff.handoff(std::move(installerPath), request);
  }

  DefaultUpdateHandoff& handoff() { return _handoff; }

 private:
  std::unique_ptr<UpdateHelperPlatform> _platform;
  DefaultUpdateHandoff _handoff;
};

}  // namespace

void StoreResetNotice::tell(const DamagedFileReport& report) {
  const LostDataSet lost = lostDataOfStoreFile(report.path);
  if (lost == 0) return;
  // Queued: a store may first be opened while the window is still being put together.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [self = weak_from_this(), lost] {
        auto notice = self.lock();
        if (!notice || !notice->frame || !notice->root) return;
        showStoreResetNotice(notice->frame, notice->root->languageCode(), notice->frame->theme(),
                             lost);
      },
      Qt::QueuedConnection);
}

std::vector<std::string> applyDevBackendSwitches(const DevBackendSwitches& switches,
                                                 RunningAppEnvironment& environment) {
  std::vector<std::string> errors;
  for (const auto& route : switches.hosts) {
    environment.backendHosts.add(route.host, route.port, route.address);
  }
  environment.extraBackendRoots.append(loadDevCaFiles(switches.extraCaFiles, &errors));
  if (!switches.endpointKeys.empty()) environment.endpointListKeys = switches.endpointKeys;
  if (switches.guestKey) {
    environment.guestCapabilityKey = GuestCapabilityKey::fromBase64Url(*switches.guestKey);
  }
  if (switches.dataDirectory) environment.supportDirectory = *switches.dataDirectory;
  if (switches.controllerPort) environment.controllerPort = switches.controllerPort;
  if (switches.healthProbeUrl) environment.defaultHealthProbeUrl = *switches.healthProbeUrl;
  return errors;
}

RunningAppEnvironment RunningApp::nativeEnvironment(const std::vector<std::string>& arguments) {
  RunningAppEnvironment environment;
  environment.supportDirectory =
      QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
          .filePath(QStringLiteral("HALVYN"))
          .toStdString();
  environment.executableDirectory = QCoreApplication::applicationDirPath().toStdString();
#if defined(HALVYN_DEVELOPMENT_SWITCHES)
  // A shipped build always talks to the built-in backend.
  const std::string_view prefix = kApiBaseUrlSwitch;
  for (const std::string& argument : arguments) {
    if (argument.size() > prefix.size() && argument.compare(0, prefix.size(), prefix) == 0) {
      environment.apiBaseUrl = argument.substr(prefix.size());
    }
  }
#else
  (void)arguments;
#endif
  return environment;
}

RunningApp::RunningApp(std::vector<std::string> arguments, AppHost* host,
                       RunningAppEnvironment environment)
    : _launch(prepareAppLaunch(arguments)),
      _settleLimit(environment.settleLimit.value_or(kSettleLimit)) {
  mapLargeBlocksApart();
  freeSmallBlocksAtOnce();
  _files = createNativeFileSystem();
  _files->createDirectories(environment.supportDirectory);
  _processes = std::make_unique<ThreadedProcessRunner>(&_timers);
  _writer = std::make_unique<BackgroundWriter>();
  // A store that cannot be read is set aside when it is first opened and the app goes on as
  // after a first install; a notice names what was lost and stays until the user has seen it.
  // The offline node list is only a cache: it is set aside without a word.
  auto storeReset = std::make_shared<StoreResetNotice>();
  _storeReset = storeReset;
  const DamagedFileRecovery settingsRecovery{
      nullptr, [storeReset](const DamagedFileReport& report) { storeReset->tell(report); }};
  _preferences = std::make_shared<FilePreferencesStore>(
      _files.get(), joined(environment.supportDirectory, "preferences.json"), _writer.get(),
      settingsRecovery);
  _protector =
      createUserDataProtector(_files.get(), joined(environment.supportDirectory, "secrets.key"));
  _secrets = std::make_shared<FileSecretStore>(_files.get(), _protector.get(),
                                               joined(environment.supportDirectory, "secrets.bin"),
                                               _writer.get(), settingsRecovery);
  // Tens of megabytes for a large account: sealed piece by piece as it is written.
  _nodeCache = std::make_shared<FileSecretStore>(
      _files.get(), _protector.get(), joined(environment.supportDirectory, "node-cache.bin"),
      _writer.get(), DamagedFileRecovery{}, FileSecretStore::Layout::pieces);
  _lanCredentials = std::make_shared<LanSharingCredentials>(*_secrets);
  _machineGuid = nativeMachineGuidSource(_files.get(), _processes.get());
  _locale = createNativeLocaleInfo();
  _tray = std::make_unique<MessengerTrayChannel>(host->messenger());

  QWidget* parent = host->viewParent();
  _frame = new AppFrame(&_timers, parent);
  if (QLayout* layout = parent->layout()) layout->addWidget(_frame);
  // The payment page's web engine is loaded only when a payment dialog first opens; a developer
  // build trusts its extra CA files for the page too (a local demo's payment page).
  _frame->setPaymentWebViewFactory(pluginPaymentWebViewFactory(
      PaymentWebViewOptions{.extraRoots = environment.extraBackendRoots}));

  AppRootServices services;
  // Every client that talks to the backend shares its host routes and trust.
  const auto backendHttp = [this, environment] {
    HttpClientOptions http;
    http.timers = &_timers;
    http.hostMap = environment.backendHosts;
    if (!environment.extraBackendRoots.isEmpty()) {
      http.tls = securityContextWithRoots(environment.extraBackendRoots);
    }
    return http;
  };
  auto resolverOptions = ApiEndpointResolverOptions{};
  resolverOptions.timers = &_timers;
  resolverOptions.preferences = _preferences.get();
  resolverOptions.http = backendHttp();
  if (environment.endpointListKeys) {
    resolverOptions.keys = *environment.endpointListKeys;
    // The public mirrors carry the production list, which these keys do not verify.
    resolverOptions.mirrorUrls = {};
  }
  auto resolver = ApiEndpointResolver::create(std::move(resolverOptions));
  _resolver = resolver;
  services.makeApi = [this, resolver, environment,
                      backendHttp]() -> std::shared_ptr<HALVYNApiClient> {
    HALVYNApiOptions options;
    options.timers = &_timers;
    options.http = backendHttp();
    if (environment.guestCapabilityKey)
      options.guestCapabilityKey = *environment.guestCapabilityKey;
    if (!environment.apiBaseUrl.empty()) options.builtInBaseUrl = environment.apiBaseUrl;
    options.resolver = resolver;
    options.bulkWork = QThreadPool::globalInstance();
    auto preferences = _preferences;
    options.loadDeviceIdentity = [preferences] {
      // The version as the system reports it, dotted with its build: the product name has no
      // build in it, which left the device unnamed and without a version.
      return ClientDeviceIdentity::load(preferences.get(), currentOperatingSystemVersionText());
    };
    options.guest =
        GuestProofSources{_machineGuid.get(), _secrets.get(), _preferences.get(), _locale.get()};
    return HALVYNApi::create(std::move(options));
  };
  services.startEndpointMaintenance = [](HALVYNApiClient& api) {
    if (auto* client = dynamic_cast<HALVYNApi*>(&api)) client->startEndpointMaintenance();
  };
  RuntimeAssemblyInputs runtime;
  runtime.timers = &_timers;
  runtime.processes = _processes.get();
  runtime.messenger = &host->messenger();
  runtime.lanCredentials = _lanCredentials.get();
  runtime.bulkWork = QThreadPool::globalInstance();
  {
    // The controller is asked every second while connected: its plain loopback requests stay
    // on this thread instead of waking Qt's network thread for each piece of an answer.
    HttpClientOptions controller;
    controller.timers = &_timers;
    controller.loopbackOnThisThread = true;
    runtime.httpClient = std::make_shared<HttpClient>(std::move(controller));
  }
  runtime.executableDirectory = environment.executableDirectory;
  runtime.executablePath = QCoreApplication::applicationFilePath().toStdString();
  runtime.ownProcessId = QCoreApplication::applicationPid();
  if (environment.controllerPort) {
    runtime.controllerBaseUrl =
        QUrl(QStringLiteral("http://127.0.0.1:%1").arg(*environment.controllerPort));
  }
  services.makeRuntimeController = [runtime]() -> std::shared_ptr<ShellRuntimeControl> {
    return std::make_shared<RuntimeControllerPort>(createHALVYNRuntimeController(runtime));
  };
  // One release installer for the app's life: downloads go through the backend's trust and host
  // routes, the hand-off asks the runner to exit.
  services.makeReleaseInstaller = [this, resolver, backendHttp,
                                   messenger =
                                       &host->messenger()]() -> std::shared_ptr<ReleaseInstaller> {
    ReleaseInstallerOptions options;
    options.timers = &_timers;
    options.endpoints = ApiEndpoints(resolver);
    options.http = backendHttp();
    options.folders = std::shared_ptr<PrivateFolders>(createNativePrivateFolders());
    auto handoff = std::make_shared<NativeUpdateHandoff>(&_timers, messenger);
    _updateHandoff = handoff;
    options.handoff = std::move(handoff);
    options.bulkWork = QThreadPool::globalInstance();
    return std::make_shared<DefaultWindowsReleaseInstaller>(std::move(options));
  };
  services.systemSettings =
      std::make_shared<SystemSettingsPort>(createSystemSettingsController(runtime));
  services.networkDiagnostics = createNetworkDiagnostics(runtime);
  services.defaultHealthProbeUrl = environment.defaultHealthProbeUrl;
  {
    // The exit-IP providers share the backend's host routes and trust: a demo answers them
    // itself, a shipped build has neither and reaches the real providers.
    IpTestSettings ipTest;
    ipTest.timers = &_timers;
    ipTest.client = backendHttp();
    services.ipTestService = std::make_shared<DefaultIpTestService>(std::move(ipTest));
  }
  services.applicationRoutingRuleStore =
      std::make_shared<PreferencesApplicationRoutingRuleStore>(*_preferences);
  {
    // One service for the life of the app, made when the application picker first opens.
    Messenger* messenger = &host->messenger();
    auto applications = std::make_shared<std::shared_ptr<WindowsApplicationService>>();
    services.makeApplications = [messenger, applications] {
      if (!*applications) {
        *applications = std::make_shared<NativeWindowsApplicationService>(*messenger);
      }
      return *applications;
    };
  }
  services.secrets = _secrets;
  services.nodeCache = _nodeCache;
  {
    // The latency tool is the service program, looked up where a start would find it; one
    // serving process measures a whole run.
    ServiceSupervisorOptions lookup;
    lookup.timers = &_timers;
    lookup.executableDirectory = environment.executableDirectory;
    auto finder = std::make_shared<DefaultHALVYNServiceSupervisor>(lookup);
#ifdef Q_OS_WIN
    constexpr bool kPassNodePort = false;
#else
    constexpr bool kPassNodePort = true;
#endif
    services.latencyProbe = std::make_shared<ServedNodeLatencyProbe>(
        threadedLineChildStarter(),
        [finder](std::string fileName) { return finder->findServiceFile(std::move(fileName)); },
        &_timers, kPassNodePort);
  }
  // Own-node subscriptions: the system's trust and no proxy; a development build pointed at a
  // local backend also reaches its hosts with its roots (the demo serves a subscription).
  services.makeSubscriptionClient = [this, environment] {
    HttpClientOptions http;
    http.timers = &_timers;
    http.hostMap = environment.backendHosts;
    http.tls = environment.extraBackendRoots.isEmpty()
                   ? QSslConfiguration::defaultConfiguration()
                   : securityContextWithRoots(environment.extraBackendRoots);
    return std::make_shared<HttpClient>(std::move(http));
  };
  services.preferences = _preferences;
  services.lanSharingCredentials = _lanCredentials;
  services.timers = &_timers;
  services.bulkWork = QThreadPool::globalInstance();
  services.tray = _tray.get();
  services.ui = _frame;
  _authSecrets = std::make_unique<PlatformAuthSecureStore>(_secrets.get());
  services.authStorage =
      std::make_shared<PersistedAuthStorage>(_preferences.get(), _authSecrets.get(), &_timers);
  // The cache is only written and cleared through the shell; the backend client reads and
  // verifies it with its own key.
  _guestVerifier = std::make_unique<GuestCapabilityVerifier>(
      &_timers, environment.guestCapabilityKey.value_or(GuestCapabilityKey::builtIn()));
  services.guestCache = std::make_shared<GuestAccessCache>(_secrets.get(), _guestVerifier.get());
  _browser = createNativeBrowserLauncher();
  services.links = std::make_shared<HALVYNLinks>(ApiEndpoints(resolver), _browser.get());
  const std::shared_ptr<const HALVYNLinks> adLinks = services.links;
  services.usageOutbox = std::make_shared<UsageOutboxStore>(
      UsageOutboxFileStore(_files.get(), UsageOutboxFileStore::directoryFrom()));
  // The backend client fails over through the resolver only from its built-in base URL.
  if (environment.apiBaseUrl.empty()) {
    services.candidateApiHosts = [resolver] { return ApiEndpoints(resolver).candidateApiHosts(); };
  }
  const std::optional<Shared<void>> attribution = _launch.startupDownloadAttribution;
  services.makeActivationReporter = [this, resolver, attribution,
                                     backendHttp](HALVYNApiClient& api) {
    ClientActivationReporter::Options options;
    options.arch = ClientActivationReporter::runtimeArch();
    options.baseUrl = api.baseUrl();
    options.preferences = _preferences.get();
    options.client = std::make_shared<HttpClient>(backendHttp());
    _reportClients.push_back(options.client);
    options.timers = &_timers;
    options.startupAttribution = attribution;
    options.reportBaseUrl = ClientActivationReporter::resolverReportBaseUrl(resolver);
    return std::make_shared<ClientActivationReporter>(std::move(options));
  };

  VaqProxyAppConfig config;
  config.smokeTest = _launch.smokeTest;
  config.updateReadiness = _launch.updateReadiness;
  config.services = std::move(services);
  _root = std::make_unique<VaqProxyApp>(std::move(config));
  // The title bar's ticker asks the backend itself, without the API client's headers.
  auto tickerClient = std::make_shared<HttpClient>(backendHttp());
  _reportClients.push_back(tickerClient);
  {
    // The network test page's promotion banner talks to the backend on a client of its own,
    // made when a banner first loads.
    auto adClient = std::make_shared<std::shared_ptr<HttpClient>>();
    _adClient = adClient;
    TestAdServices ads;
    ads.timers = &_timers;
    ads.send = [adClient, backendHttp](HttpRequest request) {
      if (!*adClient) *adClient = std::make_shared<HttpClient>(backendHttp());
      return (*adClient)->send(std::move(request));
    };
    ads.openUrl = [links = adLinks](QUrl url) {
      if (links) links->openPaymentPage(url.toString(QUrl::FullyEncoded).toStdString());
    };
    // A browser that cannot be started is told as every other link of the app tells it.
    ads.openFailed = [frame = QPointer<AppFrame>(_frame),
                      root = QPointer<VaqProxyApp>(_root.get())](std::exception_ptr failure) {
      if (!frame || !root) return;
      const std::string key = "Unable to open HALVYN website: {error}";
      frame->showToast(t(root->languageCode(), key, {{"error", formatRuntimeError(failure)}}), key,
                       "error");
    };
    _frame->pages()->setTestAdServices(std::move(ads));
  }
  _frame->chrome()->setTickerServices(TickerServices{
      [tickerClient](HttpRequest request) { return tickerClient->send(std::move(request)); },
      std::make_shared<TickerStore>(_preferences), &_timers, _tasks, systemReducesMotion});
  storeReset->frame = _frame;
  storeReset->root = _root.get();
  _root->initState();
  _frame->attach(_root.get());
  _frame->show();
  // The memory of a replaced node list or a closed page goes back to the system once quiet.
  // Both run on a pool thread: each walks the whole heap or every mapping and, on a busy machine,
  // waits on the other processors for each page range it gives back.
  _heapRelease = std::make_unique<IdleHeapRelease>(
      &_timers, [] { QThreadPool::globalInstance()->start(releaseFreedHeapMemory); },
      [] { QThreadPool::globalInstance()->start(trimWorkingSet); });
  // Qt fills large shapes on the global pool's threads; idle ones end within the same quiet
  // period rather than keeping their stacks and heaps for Qt's 30 seconds.
  QThreadPool::globalInstance()->setExpiryTimeout(
      static_cast<int>(IdleHeapRelease::kQuietPeriod.count()));
  if (DesktopShell* shell = _root->shell()) {
    QObject::connect(shell, &DesktopShell::changed, _frame,
                     [this, shell] { _heapRelease->observe(shell->state()); });
    _heapRelease->observe(shell->state());
    // Minimising, restoring and the focus reach the shell: a return to the window validates the
    // session, syncs and reconnects a lost connection at once.
    _lifecycle = std::make_unique<AppLifecycleObserver>(
        parent->window(), [shell = QPointer<DesktopShell>(shell)](AppLifecycleState state) {
          if (shell) shell->didChangeAppLifecycleState(state);
        });
  }
  host->firstFrameReady();

  if (!_launch.smokeTest) {
    ClientActivationReporter::Options options;
    options.arch = ClientActivationReporter::runtimeArch();
    options.baseUrl = environment.apiBaseUrl.empty() ? builtInApiBaseUrl() : environment.apiBaseUrl;
    options.preferences = _preferences.get();
    options.client = std::make_shared<HttpClient>(backendHttp());
    _reportClients.push_back(options.client);
    options.timers = &_timers;
    rememberStartupDownloadAttribution(_launch, std::move(arguments),
                                       channelFilePath(environment.executableDirectory),
                                       std::move(options), _tasks);
  }
}

namespace {

// Runs the event loop until `done` holds or `limit` has passed.
void runEventsUntil(TimerService& timers, Millis limit, const std::function<bool()>& done) {
  if (done()) return;
  bool timedOut = false;
  auto timer = timers.start(limit, [&timedOut] { timedOut = true; });
  while (!done() && !timedOut) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

}  // namespace

void RunningApp::_settle(const std::vector<TaskTracker>& trackers) {
  const auto settled = [&trackers] {
    for (const auto& tracker : trackers) {
      if (tracker.running() > 0) return false;
    }
    return true;
  };
  runEventsUntil(_timers, _settleLimit, settled);
  // Work on a worker thread (decoding or encoding the offline node list, a file read or write)
  // cannot be cut short and ends by itself; what waits for it must still run to its end before
  // the shell and the stores go, or it stays suspended for ever. Each round lets the workers
  // finish and delivers their results, and what those wake goes one step further.
  for (int round = 0; round < kSettleRounds && !settled(); ++round) {
    QThreadPool::globalInstance()->waitForDone();
    _writer->waitForIdle();
    QCoreApplication::processEvents();
  }
}

RunningApp::~RunningApp() {
  _lifecycle.reset();
  DesktopShell* shell = _root->shell();
  if (shell) shell->didChangeAppLifecycleState(AppLifecycleState::detached);
  _root->dispose();
  // A proxy still running is stopped before the window goes, for a bounded time.
  if (shell) {
    Shared<void> stopped;
    _tasks.start(completeShared(shell->exitStop(), stopped), "exit stop");
    runEventsUntil(_timers, kExitStopLimit, [&stopped] { return stopped.isDone(); });
  }
  // Work cut short by the exit ends now instead of waiting for its own time-outs.
  if (_launch.startupDownloadAttribution) _launch.startupDownloadAttribution->setValue();
  for (auto& client : _reportClients) client->close();
  if (_adClient && *_adClient) (*_adClient)->close();
  std::vector<TaskTracker> trackers = {_tasks, _root->tasks()};
  if (shell) trackers.push_back(shell->tasks());
  if (auto* api = dynamic_cast<HALVYNApi*>(_root->api().get()))
    trackers.push_back(api->background());
  // The close of the core's event stream runs on after the shell cancelled its capture.
  if (auto* port = dynamic_cast<RuntimeControllerPort*>(_root->runtimeController().get()))
    trackers.push_back(port->background());
  // Host probes the resolver started on its own.
  trackers.push_back(_resolver->background());
  // An update helper outlives the app (it waits for this exit); its monitor stops listening.
  if (auto handoff = std::dynamic_pointer_cast<NativeUpdateHandoff>(_updateHandoff.lock())) {
    handoff->handoff().stopWatchingHelpers();
    trackers.push_back(handoff->handoff().monitors());
  }
  _settle(trackers);
  delete _frame.data();
  _root.reset();
  // The last writes land before the stores' files and key go.
  _writer->waitForIdle();
}

}  // namespace halvyn
