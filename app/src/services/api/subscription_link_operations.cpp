/*
 * Implements the share link calls of HALVYNApi: it builds the request path and JSON body, sends
 * them through _request and turns the answer into SubscriptionLinkInfo values. The public methods
 * are plain functions that prepare everything from their arguments and return the task of one of
 * three coroutines, fetchLinksOf, linkCall or deleteCall. Those coroutines take their arguments by
 * value and hold a shared_ptr to the api, so nothing they use depends on the caller's variables
 * while a request is pending. Answers from the list and the single-link calls pass through
 * _subscriptionLinkFromJson, which decides what counts as a link.
 */
#include "services/api/subscription_link_operations.h"

#include <chrono>

#include "models/json_readers.h"
#include "models/record_fields.h"
#include "models/routing_rules.h"
#include "services/api/halvyn_api.h"
#include "services/api/request_options.h"

namespace halvyn {

namespace {

// Listing and creating use this path as it is; the operations on an existing link append its id
// through linkPath, so id 7 gives "/me/subscription/links/7".
constexpr const char* kLinksPath = "/me/subscription/links";
constexpr const char* kInvalidLinks = "invalid subscription links response";
constexpr const char* kInvalidLink = "invalid share link response";

using Api = HALVYNApi;

std::string linkPath(std::int64_t id) { return std::string(kLinksPath) + "/" + std::to_string(id); }

Json actionBody(const char* action) {
  Json body = Json::object();
  body["action"] = action;
  return body;
}

QCoro::Task<std::vector<SubscriptionLinkInfo>> fetchLinksOf(std::shared_ptr<Api> api,
                                                            std::string token) {
  auto requesting = api->_request(kLinksPath, requestOptions("GET", std::move(token)));
  const Json data = co_await std::move(requesting);
  if (!data.is_object()) throw ApiStateError(kInvalidLinks);
  const Json& items = fields::member(data, "items");
  if (!items.is_array()) throw ApiStateError(kInvalidLinks);
  std::vector<SubscriptionLinkInfo> links;
  // The list is all or nothing: one entry that can't be read fails the whole fetch, so a caller
  // never takes a shortened list for the complete one. An empty array is valid and gives an empty
  // vector.
  for (const auto& item : items) {
    std::optional<SubscriptionLinkInfo> link;
    // An ApiStateError raised while reading an entry leaves here with the list's own message,
    // whatever text it carried. Other exception types pass through unchanged.
    try {
      link = Api::_subscriptionLinkFromJson(item, /*requireTrafficTotals=*/true);
    } catch (const ApiStateError&) {
      throw ApiStateError(kInvalidLinks);
    }
    if (!link) throw ApiStateError(kInvalidLinks);
    links.push_back(std::move(*link));
  }
  co_return links;
}

// The answer must itself be the link object, not a wrapper around it. Errors thrown by _request
// reach the caller as they are; only an answer without a usable link becomes kInvalidLink.
QCoro::Task<SubscriptionLinkInfo> linkCall(std::shared_ptr<Api> api, std::string path,
                                           Api::RequestOptions options) {
  auto requesting = api->_request(std::move(path), std::move(options));
  const Json data = co_await std::move(requesting);
  auto link = Api::_subscriptionLinkFromJson(data);
  if (!link) throw ApiStateError(kInvalidLink);
  co_return std::move(*link);
}

// The content of the answer is dropped, so a deletion counts as done when _request finishes
// without throwing.
QCoro::Task<void> deleteCall(std::shared_ptr<Api> api, std::string path,
                             Api::RequestOptions options) {
  auto requesting = api->_request(std::move(path), std::move(options));
  co_await std::move(requesting);
}

}  // namespace

// Only a value that is not an object, a non-positive id or an empty url makes the result nullopt.
// Other members are optional, apart from the traffic totals when requireTrafficTotals is set. Most
// members are looked up in both camelCase and snake_case, with camelCase listed first.
std::optional<SubscriptionLinkInfo> HALVYNApi::_subscriptionLinkFromJson(
    const Json& value, bool requireTrafficTotals) {
  if (!value.is_object()) return std::nullopt;
  SubscriptionLinkInfo link;
  link.id = _toInt(_member(value, "id"));
  link.url = _firstText(value, {"url"});
  if (link.id <= 0 || link.url.empty()) return std::nullopt;
  link.name = _firstText(
      value, {"displayName", "display_name", "deviceFriendlyName", "device_friendly_name", "name"});
  // "remark" is a fallback source here, while link.remark below takes that member alone. An answer
  // with only "remark" therefore fills both fields.
  link.shareAlias = _firstText(value, {"shareAlias", "share_alias", "remark"});
  link.createdAt = _dateOnly(_firstText(value, {"createdAt", "created_at"}));
  const Json& status = fields::member(value, "status");
  // Trimming and lower-casing come before the comparisons below, so " Revoked " is stored as
  // "revoked" and matches.
  link.status = status.is_null() ? "" : fields::lowerCased(trimText(jsonTextForm(status)));
  const Json& active = fields::member(value, "active");
  // A real boolean wins over the status text: active true with status "disabled" stays active. Any
  // other type, such as the number 1, is ignored and the status decides.
  if (active.is_boolean()) {
    link.active = active.get<bool>();
  } else {
    // Only these four words mean inactive, so an unfamiliar status such as "paused" counts as
    // active, while a missing or blank status counts as inactive.
    link.active = !link.status.empty() && link.status != "revoked" && link.status != "disabled" &&
                  link.status != "inactive" && link.status != "invalid";
  }
  link.remark = _firstText(value, {"remark"});
  link.displayName = _firstText(value, {"displayName", "display_name"});
  link.deviceFriendlyName = _firstText(value, {"deviceFriendlyName", "device_friendly_name"});
  link.startAt = _firstText(value, {"startAt", "start_at"});
  link.endAt = _firstText(value, {"endAt", "end_at"});
  const std::vector<Json> limit = {_member(value, "trafficLimitBytes"),
                                   _member(value, "traffic_limit_bytes")};
  const std::vector<Json> used = {_member(value, "usedBytes"), _member(value, "used_bytes")};
  // The list asks for strict totals, and a failure there carries the list message. The single-link
  // calls don't ask for them.
  if (requireTrafficTotals) {
    link.trafficLimitBytes = _requiredInt64(limit, kInvalidLinks);
    link.usedBytes = _requiredInt64(used, kInvalidLinks);
  } else {
    link.trafficLimitBytes = _firstInt64(limit);
    link.usedBytes = _firstInt64(used);
  }
  link.trafficQuota = TrafficQuota::fromJson(value);
  link.boundDeviceId = _firstText(value, {"boundDeviceId", "bound_device_id"});
  link.boundDeviceName = _firstText(value, {"boundDeviceName", "bound_device_name"});
  link.boundAt = _firstText(value, {"boundAt", "bound_at"});
  link.usedAt = _firstText(value, {"usedAt", "used_at"});
  const Json& count = fields::member(value, "usageCount");
  // The snake_case member is consulted only when the camelCase one is null, so a usageCount of 0
  // is kept and not replaced.
  link.usageCount = _toInt(count.is_null() ? fields::member(value, "usage_count") : count);
  return link;
}

// The same trimmed text goes out under all five names. A blank alias is sent as five empty
// strings; the members are not left out.
Json HALVYNApi::_subscriptionAliasPayload(const std::string& alias) {
  const std::string trimmed = trimText(alias);
  Json body = Json::object();
  for (const char* key : {"remark", "shareAlias", "share_alias", "displayName", "display_name"}) {
    body[key] = trimmed;
  }
  return body;
}

Json subscriptionLinkUpdateBody(const SubscriptionLinkInfo& link,
                                const SubscriptionLinkUpdateInput& input, std::int64_t nowMs) {
  using namespace std::chrono;
  Json body = actionBody("update");
  const Json alias = HALVYNApi::_subscriptionAliasPayload(input.alias);
  // None of the alias keys is "action", so merging them leaves the action set above intact.
  for (const auto& [key, value] : alias.items()) body[key] = value;
  if (input.updatesEndAt) {
    const std::string end = trimText(input.endAt);
    body["endAt"] = end;
    body["end_at"] = end;
    std::string local = end;
    // Only the copy used for parsing gets the 'T': "2030-05-01 10:00" becomes "2030-05-01T10:00",
    // while the body keeps the blank as typed.
    if (const auto blank = local.find(' '); blank != std::string::npos) local[blank] = 'T';
    const auto endTime = parseRoutingTime(local);
    auto reference = parseRoutingTime(link.startAt);
    if (!reference) reference = parseRoutingTime(link.createdAt);
    if (!reference) reference = RoutingTime(duration_cast<microseconds>(milliseconds(nowMs)));
    // An end that can't be parsed, or that is not later than the reference, leaves out the
    // duration members; endAt and end_at are sent regardless.
    if (endTime && *endTime > *reference) {
      body["durationUnit"] = "minute";
      // The cast drops part minutes, so 150 seconds give 2. A gap of 30 seconds would give 0 and
      // is raised to 1, which keeps the value positive.
      body["durationValue"] =
          std::max<std::int64_t>(1, duration_cast<minutes>(*endTime - *reference).count());
    }
  }
  if (input.updatesTraffic) {
    // The unit is normalised before sending, so " gb " goes out as "GB".
    body["trafficUnit"] = fields::upperCased(trimText(input.trafficUnit));
    body["trafficValue"] = input.trafficValue;
  }
  return body;
}

QCoro::Task<std::vector<SubscriptionLinkInfo>> HALVYNApi::fetchSubscriptionLinks(
    std::string accessToken) {
  // shared_from_this requires the api to be owned by a shared_ptr already; the reference passed on
  // keeps it alive until the request ends.
  return fetchLinksOf(shared_from_this(), std::move(accessToken));
}

QCoro::Task<SubscriptionLinkInfo> HALVYNApi::createSubscriptionLink(std::string accessToken,
                                                                    std::string alias) {
  // Creation sends the bare alias members without an "action"; the POST calls on an existing link
  // each name one.
  return linkCall(shared_from_this(), kLinksPath,
                  requestOptions("POST", std::move(accessToken), _subscriptionAliasPayload(alias)));
}

QCoro::Task<SubscriptionLinkInfo> HALVYNApi::updateSubscriptionLink(
    std::string accessToken, SubscriptionLinkInfo link, SubscriptionLinkUpdateInput input) {
  // The clock is read when the method is called, before the request starts, and matters only when
  // neither the link's start nor its creation time parses.
  Json body = subscriptionLinkUpdateBody(link, input, _timers->nowMs());
  return linkCall(shared_from_this(), linkPath(link.id),
                  requestOptions("POST", std::move(accessToken), std::move(body)));
}

QCoro::Task<SubscriptionLinkInfo> HALVYNApi::regenerateSubscriptionLink(std::string accessToken,
                                                                        SubscriptionLinkInfo link) {
  // Only the id of the passed link is used; the new state comes from the answer, and the caller's
  // copy is left as it was.
  return linkCall(shared_from_this(), linkPath(link.id),
                  requestOptions("POST", std::move(accessToken), actionBody("regenerate")));
}

QCoro::Task<SubscriptionLinkInfo> HALVYNApi::setSubscriptionLinkActive(std::string accessToken,
                                                                       SubscriptionLinkInfo link,
                                                                       bool active) {
  return linkCall(
      shared_from_this(), linkPath(link.id),
      requestOptions("POST", std::move(accessToken), actionBody(active ? "enable" : "disable")));
}

QCoro::Task<void> HALVYNApi::deleteSubscriptionLink(std::string accessToken, std::int64_t linkId) {
  return deleteCall(shared_from_this(), linkPath(linkId),
                    requestOptions("DELETE", std::move(accessToken)));
}

}  // namespace halvyn
