/*
 * Assembles the signed-in user's record from a profile answer and a subscription answer, and sends
 * the requests that refresh a subscription, activate a queued one or redeem a code. Loading runs
 * its two requests one after the other, then copies the fields over, trying several key spellings
 * for many of them. The functions that await hold a shared pointer to the API object in their
 * coroutine frame, so the object outlives the suspension.
 */
#include "models/json_readers.h"
#include "models/subscription_access.h"
#include "services/api/halvyn_api.h"

namespace halvyn {

namespace {

constexpr const char* kInvalidSubscription = "invalid subscription response";

// The text form of the first key whose value is not null; "" when none.
std::string textOf(const Json& object, std::initializer_list<std::string_view> keys) {
  for (const auto key : keys) {
    const Json value = HALVYNApi::_member(object, key);
    // Only null is passed over: an empty string counts as a value and ends the search, so later
    // keys are not tried.
    if (!value.is_null()) return jsonTextForm(value);
  }
  return "";
}

// The candidates are evaluated before the search, so their order in the list alone decides. False
// and 0 count as values; the result is a null Json when nothing else is found.
Json firstNonNull(std::initializer_list<Json> values) {
  for (const auto& value : values) {
    if (!value.is_null()) return value;
  }
  return nullptr;
}

}  // namespace

// Not a coroutine itself: it passes a shared owner and the token by value to _fetchCurrentUser,
// whose frame then holds both. The object must already be owned by a shared_ptr, or
// shared_from_this throws std::bad_weak_ptr.
QCoro::Task<UserInfo> HALVYNApi::fetchCurrentUser(std::string accessToken) {
  return _fetchCurrentUser(shared_from_this(), std::move(accessToken));
}

QCoro::Task<UserInfo> HALVYNApi::_fetchCurrentUser(std::shared_ptr<HALVYNApi> self,
                                                   std::string accessToken) {
  RequestOptions options;
  options.token = accessToken;
  // The options are passed without a move because the subscription request uses them again. The
  // profile is checked before that request is made, so a bad profile ends the load early.
  auto fetchingProfile = _requestOf(self, "/me/profile", options);
  const Json p = co_await std::move(fetchingProfile);
  if (!p.is_object()) throw ApiStateError("invalid profile response");
  auto fetchingSubscription = _requestOf(self, "/me/subscription", options);
  const Json s = co_await std::move(fetchingSubscription);
  if (!s.is_object()) throw ApiStateError(kInvalidSubscription);

  UserInfo user;
  user.id = textOf(p, {"id"});
  user.email = textOf(p, {"email"});
  user.nickname = _firstText(p, {"nickname", "nickName", "displayName", "display_name", "name"});
  user.planId = textOf(s, {"planId", "plan_id"});

  // A non-null "queuedPlans" that is not a list is not replaced by "queued_plans".
  const Json queued = firstNonNull({_member(s, "queuedPlans"), _member(s, "queued_plans")});
  if (queued.is_array()) {
    for (const auto& item : queued) {
      if (!item.is_object()) continue;
      const std::string name = trimText(textOf(item, {"planName", "plan_name", "name"}));
      // Skipping happens before the first push, which keeps the three queued lists equally long:
      // index i means the same plan in each. A plan without an order number still gets an entry
      // there.
      if (name.empty()) continue;
      user.queuedPlanNames.push_back(name);
      user.queuedPlanOrderNumbers.push_back(trimText(textOf(item, {"orderNo", "order_no"})));
      user.queuedPlanIds.push_back(
          _toInt(firstNonNull({_member(item, "id"), _member(item, "queue_id")})));
    }
  }

  user.planLevel = _toInt(_member(s, "level"));
  user.allowImportOwnNodes = _toBool(
      firstNonNull({_member(s, "allowImportOwnNodes"), _member(s, "allow_import_own_nodes")}));
  user.allowCreatePrivateNodes = _toBool(firstNonNull(
      {_member(s, "allowCreatePrivateNodes"), _member(s, "allow_create_private_nodes")}));
  user.registeredAt = _firstText(p, {"registeredAt", "registered_at", "createdAt", "created_at"});
  user.planName = _firstText(s, {"planName", "plan_name"});
  user.expiredAt = _dateOnly(_firstText(s, {"endAt", "end_at", "expiresAt", "expires_at"}));
  // The remaining bytes are read first: theirs is the failure when both are bad.
  user.remainingTraffic = _formatBytes(_requiredInt64(
      {_member(s, "remainingBytes"), _member(s, "remaining_bytes")}, kInvalidSubscription));
  // The subscription's own link limit wins, then its device limit, then the profile's. With a null
  // "subscriptionLinkLimit", a subscription "deviceLimit" of 3 and a profile "deviceLimit" of 5,
  // the result is 3.
  user.subscriptionLinkLimit = _toInt(
      firstNonNull({_member(s, "subscriptionLinkLimit"), _member(s, "subscription_link_limit"),
                    _member(s, "deviceLimit"), _member(s, "device_limit"),
                    _member(p, "deviceLimit"), _member(p, "device_limit")}));
  user.usedTrafficBytes =
      _requiredInt64({_member(s, "usedBytes"), _member(s, "used_bytes")}, kInvalidSubscription);
  user.trafficQuota = TrafficQuota::fromJson(s);
  user.totalTrafficBytes = user.trafficQuota.trafficLimitBytes.value_or(0);
  // An absent limit was stored as 0 above, so this flag, taken from the mode, tells whether the
  // total means anything.
  user.hasTotalTrafficData = user.trafficQuota.mode != TrafficMode::unknown;
  // Without one of these keys remainingDays keeps its initial value. A key that is present but
  // null is enough to enter, and the value is then sought under all four: {"remainingDays": null,
  // "days_left": 5} gives 5.
  for (const char* key : {"remainingDays", "remaining_days", "daysLeft", "days_left"}) {
    if (s.contains(key)) {
      user.remainingDays =
          _toInt(firstNonNull({_member(s, "remainingDays"), _member(s, "remaining_days"),
                               _member(s, "daysLeft"), _member(s, "days_left")}));
      break;
    }
  }
  user.subscription = SubscriptionAccessState::fromJson(s);
  co_return user;
}

QCoro::Task<void> HALVYNApi::refreshSubscription(std::string accessToken) {
  RequestOptions options;
  options.method = "POST";
  options.token = std::move(accessToken);
  // This local lives in the coroutine frame and keeps the object alive until the request has
  // finished. The answer itself is not read.
  auto self = shared_from_this();
  auto requesting = _requestOf(self, "/client/subscription/refresh", std::move(options));
  co_await std::move(requesting);
}

QCoro::Task<void> HALVYNApi::activateQueuedSubscription(std::string accessToken,
                                                        std::int64_t queueId) {
  RequestOptions options;
  options.method = "POST";
  options.token = std::move(accessToken);
  options.body = Json{{"queue_id", queueId}};
  auto self = shared_from_this();
  auto requesting = _requestOf(self, "/me/subscription/activate-queued", std::move(options));
  co_await std::move(requesting);
}

QCoro::Task<std::string> HALVYNApi::redeemCode(std::string accessToken, std::string code) {
  return _redeemCode(shared_from_this(), std::move(accessToken), std::move(code));
}

QCoro::Task<std::string> HALVYNApi::_redeemCode(std::shared_ptr<HALVYNApi> self,
                                                std::string accessToken, std::string code) {
  RequestOptions options;
  options.method = "POST";
  options.token = std::move(accessToken);
  options.body = Json{{"code", trimText(code)}};
  auto requesting = _requestOf(self, "/me/redeem", std::move(options));
  const Json data = co_await std::move(requesting);
  // An answer that is not an object gives an empty name, not an error, unlike the checks made when
  // loading the user.
  if (!data.is_object()) co_return std::string();
  co_return _firstText(data, {"redeemedPlanName", "redeemed_plan_name", "planName", "plan_name"});
}

}  // namespace halvyn
