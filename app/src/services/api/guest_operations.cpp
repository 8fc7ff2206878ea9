// Guest access operations of HALVYNApi: authorization, the cached grant and lifecycle events.
#include "services/api/guest_operations.h"

#include <QDateTime>
#include <memory>
#include <utility>

#include "services/api/api_error.h"
#include "services/api/api_request_deadline.h"
#include "services/api/halvyn_api.h"
#include "services/guest/guest_cache.h"

namespace halvyn {

namespace {

// The members point at string literals, so the views that nameOf, eventTypeOf and idempotencyKeyOf
// return stay valid after the temporary struct is gone.
struct EventTexts {
  const char* name;
  const char* type;
  const char* idempotencyKey;
};

// The three texts of an event are not derived from one another: proxyTraffic has the type
// "proxy_traffic" but the key "first-proxy-traffic". A new event needs its own row here.
EventTexts textsOf(GuestLifecycleEvent event) {
  switch (event) {
    case GuestLifecycleEvent::clientFirstLaunch:
      return {"clientFirstLaunch", "client_first_launch", "activation-first-launch"};
    case GuestLifecycleEvent::guestFirstConnection:
      return {"guestFirstConnection", "guest_first_connection", "guest-first-connection"};
    case GuestLifecycleEvent::proxyTraffic:
      return {"proxyTraffic", "proxy_traffic", "first-proxy-traffic"};
    case GuestLifecycleEvent::loginEntryView:
      return {"loginEntryView", "login_entry_view", "login-entry-view"};
    case GuestLifecycleEvent::registrationStarted:
      return {"registrationStarted", "registration_started", "registration-started"};
  }
  // Reached only by a value outside the enumerators, which is then treated as clientFirstLaunch.
  return {"clientFirstLaunch", "client_first_launch", "activation-first-launch"};
}

// Setting the timeout here keeps _requestOf from putting its own default for "/guest-access/"
// paths in place of what is left of the budget.
HALVYNApi::RequestOptions postWithin(Json body, Millis timeout) {
  HALVYNApi::RequestOptions options;
  options.method = "POST";
  options.body = std::move(body);
  options.timeout = timeout;
  return options;
}

// The device identity and the monitoring context a proof needs, each step within the budget.
QCoro::Task<std::pair<GuestAccessIdentity, GuestMonitoringContext>> proofSourcesWithin(
    std::shared_ptr<HALVYNApi> self, ApiRequestDeadline deadline) {
  auto loadingIdentity =
      deadline.wait<GuestAccessIdentity>([self] { return self->_guestIdentity(); });
  GuestAccessIdentity identity = co_await std::move(loadingIdentity);
  auto loadingContext =
      deadline.wait<GuestMonitoringContext>([self] { return self->_guestMonitoringContext(); });
  GuestMonitoringContext context = co_await std::move(loadingContext);
  co_return std::make_pair(std::move(identity), std::move(context));
}

// Gathers identity and context, signs the proof, posts it and verifies the grant, with one
// deadline object across all steps. The identity that signed the request is also the one handed to
// fromJson for the answer.
QCoro::Task<GuestAuthorization> authorizeGuestOf(std::shared_ptr<HALVYNApi> self,
                                                 std::int64_t localCacheVersion) {
  ApiRequestDeadline deadline(self->timers());
  auto loading = proofSourcesWithin(self, deadline);
  const auto [identity, context] = co_await std::move(loading);

  deadline.remaining();
  Json proof = identity.signedRequest(context, localCacheVersion, *self->timers());
  // Read again after signing, so that the time already spent comes off the request's limit: of
  // 3000 ms, with 700 ms for loading and 100 ms for signing, 2200 ms are left.
  auto options = postWithin(std::move(proof), deadline.remaining());
  auto sending = deadline.wait<Json>(
      [self, options] { return self->_request("/guest-access/authorize", options); });
  // This is already the "data" member of the answer; an error answer has been thrown by _request.
  const Json data = co_await std::move(sending);

  deadline.remaining();
  const GuestCapabilityVerifier verifier(self->timers(), self->guestCapabilityKey());
  co_return GuestAuthorization::fromJson(data, identity, verifier);
}

// Runs without a deadline, as nothing is sent. A missing secret store throws instead of returning
// nothing, so an empty result is not mixed up with a client that was set up without a store.
QCoro::Task<std::optional<GuestAuthorization>> loadCachedGuestOf(std::shared_ptr<HALVYNApi> self) {
  auto loadingIdentity = self->_guestIdentity();
  GuestAccessIdentity identity = co_await std::move(loadingIdentity);
  if (!self->guestSecrets()) throw ApiStateError("secret store is not available");
  const GuestCapabilityVerifier verifier(self->timers(), self->guestCapabilityKey());
  // The cache gets the verifier by pointer; both live in this coroutine's frame until the load has
  // finished.
  GuestAccessCache cache(self->guestSecrets(), &verifier);
  auto loading = cache.load(std::move(identity));
  std::optional<GuestAuthorization> cached = co_await std::move(loading);
  co_return cached;
}

// Follows the same steps as authorizeGuestOf, but the signed proof is wrapped in an event body and
// always states cache version 0.
QCoro::Task<void> reportGuestLifecycleOf(std::shared_ptr<HALVYNApi> self, GuestLifecycleEvent event,
                                         GuestEventMetadata metadata) {
  ApiRequestDeadline deadline(self->timers());
  auto loading = proofSourcesWithin(self, deadline);
  const auto [identity, context] = co_await std::move(loading);

  deadline.remaining();
  Json body = guestLifecycleBody(identity.signedRequest(context, 0, *self->timers()), context,
                                 event, self->timers()->nowMs(), metadata);
  auto options = postWithin(std::move(body), deadline.remaining());
  auto sending = deadline.wait<Json>(
      [self, options] { return self->_request("/guest-access/events", options); });
  const Json data = co_await std::move(sending);
  const Json accepted = HALVYNApi::_member(data, "accepted");
  // Only the JSON boolean true counts as accepted: a missing member, the number 1 or the text
  // "true" all throw, even though the request itself succeeded.
  if (!data.is_object() || !accepted.is_boolean() || !accepted.get<bool>()) {
    throw ApiStateError("invalid guest lifecycle response");
  }
}

}  // namespace

std::string_view nameOf(GuestLifecycleEvent event) { return textsOf(event).name; }
std::string_view eventTypeOf(GuestLifecycleEvent event) { return textsOf(event).type; }
std::string_view idempotencyKeyOf(GuestLifecycleEvent event) {
  return textsOf(event).idempotencyKey;
}
std::string toString(GuestLifecycleEvent event) {
  return "GuestLifecycleEvent." + std::string(nameOf(event));
}

// Builds the body without touching the client or the clock; the caller passes the time in. For
// nowMs 1500 the event_time is "1970-01-01T00:00:01.500Z".
Json guestLifecycleBody(Json guestProof, const GuestMonitoringContext& context,
                        GuestLifecycleEvent event, std::int64_t nowMs,
                        const GuestEventMetadata& metadata) {
  Json extra = Json::object();
  // Of two entries with the same key the later one wins. The entries go into their own object, so
  // they cannot overwrite a member of the body such as "event_type".
  for (const auto& [key, value] : metadata) extra[key] = value;
  Json body = Json::object();
  body["guest_proof"] = std::move(guestProof);
  body["installation_id"] = context.installationId;
  body["event_type"] = eventTypeOf(event);
  // Millisecond clock: always three fractional digits.
  body["event_time"] = QDateTime::fromMSecsSinceEpoch(nowMs, Qt::UTC)
                           .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"))
                           .toStdString();
  body["idempotency_key"] = idempotencyKeyOf(event);
  body["guest_session_id"] = context.guestSessionId;
  body["metadata"] = std::move(extra);
  return body;
}

// The three members here pass shared_from_this() to a free coroutine, which keeps the client alive
// until the operation ends even if the caller drops its own reference. The client must therefore
// be owned by a shared_ptr.
QCoro::Task<GuestAuthorization> HALVYNApi::authorizeGuest(std::int64_t localCacheVersion) {
  return authorizeGuestOf(shared_from_this(), localCacheVersion);
}

QCoro::Task<std::optional<GuestAuthorization>> HALVYNApi::loadCachedGuest() {
  return loadCachedGuestOf(shared_from_this());
}

QCoro::Task<void> HALVYNApi::reportGuestLifecycle(GuestLifecycleEvent event,
                                                  GuestEventMetadata metadata) {
  return reportGuestLifecycleOf(shared_from_this(), event, std::move(metadata));
}

}  // namespace halvyn
