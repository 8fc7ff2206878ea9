/*
 * Loads a client's guest identity and monitoring context and signs proofs from the two results.
 * Each public call goes through _start, which fills the shared slots in State, and then hands out
 * a task that waits on them. The static coroutines hold the State by shared_ptr, so a load or
 * signature still under way keeps its data after the GuestDeviceProofs object is gone.
 */
#include "services/api/guest_device_proofs.h"

#include <optional>

#include "services/api/api_error.h"
#include "services/telemetry/client_activation_reporter.h"

namespace halvyn {

struct GuestDeviceProofs::State {
  GuestProofSources sources;
  DeviceIdentityLoader deviceIdentity;
  const Clock* clock = nullptr;
  // An empty optional means that the load has not been started; _start tests nothing else.
  std::optional<Shared<GuestAccessIdentity>> identity;
  std::optional<Shared<GuestMonitoringContext>> context;
};

GuestDeviceProofs::GuestDeviceProofs(GuestProofSources sources, DeviceIdentityLoader deviceIdentity,
                                     const Clock* clock)
    : _state(std::make_shared<State>()) {
  _state->sources = sources;
  _state->deviceIdentity = std::move(deviceIdentity);
  _state->clock = clock;
}

void GuestDeviceProofs::_start(const std::shared_ptr<State>& state) {
  // Both are started together so that they load side by side.
  if (!state->identity) {
    // The slot is filled before the loader is called, so a call that arrives while the load is
    // suspended finds it and starts no second one.
    state->identity.emplace();
    completeShared(_loadIdentity(state), *state->identity);
  }
  if (!state->context) {
    state->context.emplace();
    completeShared(_loadGuestMonitoringContext(state), *state->context);
  }
}

QCoro::Task<GuestAccessIdentity> GuestDeviceProofs::identity() {
  _start(_state);
  return _state->identity->task();
}

QCoro::Task<GuestMonitoringContext> GuestDeviceProofs::monitoringContext() {
  _start(_state);
  return _state->context->task();
}

QCoro::Task<Json> GuestDeviceProofs::signedRequest(std::int64_t localCacheVersion) {
  // _sign dereferences both slots without a check, so _start has to come first.
  _start(_state);
  return _sign(_state, localCacheVersion);
}

QCoro::Task<GuestAccessIdentity> GuestDeviceProofs::_loadIdentity(std::shared_ptr<State> state) {
  const GuestProofSources& sources = state->sources;
  // Thrown inside the coroutine, so the error lands in the shared slot and reaches those who await
  // the identity, not the caller of _start.
  if (!sources.machineGuid || !sources.secrets) {
    throw ApiStateError("guest device identity is not available");
  }
  co_return co_await GuestAccessIdentity::load(sources.machineGuid, sources.secrets);
}

QCoro::Task<GuestMonitoringContext> GuestDeviceProofs::_loadGuestMonitoringContext(
    std::shared_ptr<State> state) {
  const GuestProofSources& sources = state->sources;
  if (!state->deviceIdentity || !sources.preferences) {
    throw ApiStateError("guest monitoring context is not available");
  }
  auto loadingDevice = state->deviceIdentity();
  const ClientDeviceIdentity device = co_await std::move(loadingDevice);
  auto loadingId = ClientActivationReporter::loadOrCreateInstallationId(sources.preferences);
  const std::string installationId = co_await std::move(loadingId);
  std::string locale;
  std::string timeZone;
  // The locale source is optional: without it, or when a name cannot be read, the context carries
  // empty strings instead of failing.
  if (sources.locale) {
    locale = sources.locale->localeName().value_or("");
    timeZone = sources.locale->timeZoneName().value_or("");
  }
  co_return GuestMonitoringContext::make(installationId, device.osVersion(),
                                         ClientActivationReporter::runtimeArch(), locale, timeZone);
}

QCoro::Task<Json> GuestDeviceProofs::_sign(std::shared_ptr<State> state,
                                           std::int64_t localCacheVersion) {
  // Waiting in turn costs no extra time because _start launched both loads: with 300 ms for the
  // identity and 200 ms for the context the wait is about 300 ms, not 500. When both fail, the
  // caller sees the identity's error.
  auto loadingIdentity = state->identity->task();
  const GuestAccessIdentity identity = co_await std::move(loadingIdentity);
  auto loadingContext = state->context->task();
  const GuestMonitoringContext context = co_await std::move(loadingContext);
  co_return identity.signedRequest(context, localCacheVersion, *state->clock);
}

}  // namespace halvyn
