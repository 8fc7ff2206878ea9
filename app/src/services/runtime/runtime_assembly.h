#pragma once

#include <QUrl>
#include <memory>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "channel_messenger.h"
#include "models/lan_sharing_credentials.h"
#include "services/http/http_client.h"
#include "services/network_test/network_diagnostics.h"
#include "services/platform/process_runner.h"
#include "services/platform/system_paths.h"
#include "services/runtime/proxy_runtime_controller.h"
#include "services/system/system_settings_controller.h"

namespace halvyn {

// What the app's root hands over to build the runtime control.
struct RuntimeAssemblyInputs {
  TimerService* timers = nullptr;
  ProcessRunner* processes = nullptr;
  Messenger* messenger = nullptr;  // the runner's channels
  LanSharingCredentials* lanCredentials = nullptr;
  std::shared_ptr<HttpClient> httpClient;  // the app's client
  std::string executableDirectory;         // the runner's folder
  std::string executablePath;              // the runner itself (start on boot)
  std::int64_t ownProcessId = 0;
  EnvironmentLookup environment = processEnvironment;
  // The local controller's address in place of the default one (developer switch).
  std::optional<QUrl> controllerBaseUrl;
  // Where the core configuration is rendered and written.
  QThreadPool* bulkWork = nullptr;
};

// This system's layers of the runtime control (platform code).
struct RuntimePlatformLayers {
  bool windows = false;
  std::shared_ptr<RuntimeReleaseWaiter> releaseWaiter;
  std::shared_ptr<RuntimeConfigWriter> configWriter;
  std::shared_ptr<StartOnBootRegistration> startOnBoot;
  std::shared_ptr<AdministratorCheck> administrator;
};
RuntimePlatformLayers createRuntimePlatformLayers(const RuntimeAssemblyInputs& inputs);

// The controller wired to the real supervisor, the runner's channels and this system's layers.
std::unique_ptr<HALVYNRuntimeController> createHALVYNRuntimeController(
    const RuntimeAssemblyInputs& inputs);
std::unique_ptr<SystemSettingsController> createSystemSettingsController(
    const RuntimeAssemblyInputs& inputs);
// The network diagnostics with this system's programs and the runner's route table.
std::shared_ptr<NetworkDiagnostics> createNetworkDiagnostics(const RuntimeAssemblyInputs& inputs);

}  // namespace halvyn
