#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/async/clock.h"
#include "base/async/shared.h"
#include "base/store/preferences_store.h"
#include "base/store/secret_store.h"
#include "models/device_identity.h"
#include "models/json.h"
#include "services/guest/guest_identity.h"
#include "services/guest/machine_guid.h"
#include "services/platform/locale_info.h"

namespace halvyn {

// What an API client needs to prove the device: where the machine id, the key pair, the
// installation id and the platform's names come from. All are owned by the app root.
struct GuestProofSources {
  MachineGuidSource* machineGuid = nullptr;
  SecretStore* secrets = nullptr;           // the device key pair
  PreferencesStore* preferences = nullptr;  // the installation id
  const LocaleInfo* locale = nullptr;
};

// The guest identity and monitoring context of one API client. Each is loaded at its first use
// and kept for the client's life, a failed load included, so concurrent first callers share one
// load and the key pair is never created twice.
class GuestDeviceProofs {
 public:
  using DeviceIdentityLoader = std::function<QCoro::Task<ClientDeviceIdentity>()>;

  GuestDeviceProofs(GuestProofSources sources, DeviceIdentityLoader deviceIdentity,
                    const Clock* clock);

  QCoro::Task<GuestAccessIdentity> identity();
  QCoro::Task<GuestMonitoringContext> monitoringContext();
  // A freshly signed proof over the kept identity and context.
  QCoro::Task<Json> signedRequest(std::int64_t localCacheVersion = 0);

 private:
  struct State;
  static void _start(const std::shared_ptr<State>& state);
  static QCoro::Task<GuestAccessIdentity> _loadIdentity(std::shared_ptr<State> state);
  static QCoro::Task<GuestMonitoringContext> _loadGuestMonitoringContext(
      std::shared_ptr<State> state);
  static QCoro::Task<Json> _sign(std::shared_ptr<State> state, std::int64_t localCacheVersion);

  std::shared_ptr<State> _state;
};

}  // namespace halvyn
