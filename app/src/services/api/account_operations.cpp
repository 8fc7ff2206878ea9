/*
 * Turns the answers of the account endpoints (messages, device sessions, invite, wallet) into
 * typed records. Each public fetch method hands a shared pointer to its own API object and the
 * access token to a coroutine, which sends the request through `_request`, awaits the JSON and
 * reads it field by field. Readers that return an optional report an unusable entry as empty, and
 * the caller decides whether to skip it or fail the whole answer with an `ApiStateError`. Many
 * fields are looked up under several spellings, in order of preference. The device-session reader
 * also serves the device list carried in an API error.
 */
#include "services/api/account_operations.h"

#include <QLoggingCategory>

#include "common/json_parse.h"
#include "models/json_readers.h"
#include "models/record_fields.h"
#include "services/api/halvyn_api.h"
#include "services/api/request_options.h"

namespace halvyn {

Q_DECLARE_LOGGING_CATEGORY(lcApi)

namespace {

constexpr const char* kInvalidMessages = "invalid messages response";
constexpr const char* kInvalidSessions = "invalid device sessions response";
constexpr const char* kInvalidInvite = "invalid invite response";
constexpr const char* kInvalidWallet = "invalid wallet response";

using Api = HALVYNApi;

// The value of `first`, or of `second` when `first` is absent or null.
const Json& eitherOf(const Json& object, std::string_view first, std::string_view second) {
  // An absent member reads as null here, so one null test covers both cases. A false, zero or
  // empty string under `first` still wins over `second`.
  const Json& value = fields::member(object, first);
  return value.is_null() ? fields::member(object, second) : value;
}

// The list under "items" of an object answer, or the operation's failure.
const Json& itemsOf(const Json& data, const char* message) {
  // The result is a reference into `data`, so callers keep the answer in a named local for as long
  // as they walk the list.
  if (!data.is_object()) throw ApiStateError(message);
  const Json& items = fields::member(data, "items");
  if (!items.is_array()) throw ApiStateError(message);
  return items;
}

// The required integer of the first present member among `keys`, when the object has any of
// them (even holding null); nothing otherwise.
std::optional<std::int64_t> requiredIntIfAny(const Json& object,
                                             std::initializer_list<std::string_view> keys,
                                             const char* message) {
  // Key order is priority, and a null does not end the search: {"settledReferrals": null,
  // "claimedReferrals": 4} gives 4. When the keys that exist hold only nulls the answer counts as
  // malformed, which keeps "not reported" apart from "reported without a value".
  bool any = false;
  for (const auto key : keys) {
    if (!fields::hasKey(object, key)) continue;
    any = true;
    const Json& value = fields::member(object, key);
    if (!value.is_null()) return Api::_requiredInt(value, message);
  }
  if (any) throw ApiStateError(message);
  return std::nullopt;
}

// Only a non-object gives nothing; an object with none of the known names still yields a record
// with its fields unfilled.
std::optional<InviteRecordInfo> inviteRecordFromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  InviteRecordInfo record;
  record.invitee = Api::_firstText(value, {"invitee", "email", "nickname", "name"});
  record.createdAt =
      Api::_firstText(value, {"createdAt", "created_at", "registeredAt", "registered_at", "time"});
  record.claimedOrder = Api::_firstText(
      value, {"claimedOrderId", "claimed_order_id", "orderNo", "order_no", "orderId", "order_id"});
  // The amount may come in cents or in whole currency units, so the candidates are gathered in two
  // lists that must not be mixed: just the first is divided by 100.
  std::vector<Json> cents;
  for (const char* key : {"rewardCents", "reward_cents", "rebateCents", "rebate_cents",
                          "commissionCents", "commission_cents", "amountCents", "amount_cents"}) {
    cents.push_back(Api::_member(value, key));
  }
  std::vector<Json> plain;
  for (const char* key : {"reward", "rebate", "commission", "bonus", "amount"}) {
    plain.push_back(Api::_member(value, key));
  }
  const auto centsValue = Api::_nullableDouble(cents, kInvalidInvite);
  const auto plainValue = Api::_nullableDouble(plain, kInvalidInvite);
  // Cents win when both forms are there: rewardCents 1250 with reward 99 gives 12.5. Both lists
  // have been read by now, so a failure while reading the plain amount is not hidden by a good
  // cents value.
  if (centsValue) {
    record.reward = *centsValue / 100;
  } else {
    record.reward = plainValue;
  }
  record.currency = Api::_firstText(value, {"currency", "rewardCurrency", "reward_currency"});
  record.rewardStatus = Api::_firstText(value, {"rewardStatus", "reward_status"});
  return record;
}

// The two totals are required and fail the answer when unusable; the texts, rate, breakdown counts
// and lists may be missing.
InviteInfo inviteFromJson(const Json& data) {
  if (!data.is_object()) throw ApiStateError(kInvalidInvite);
  InviteInfo invite;
  invite.totalReferrals =
      Api::_requiredInt(eitherOf(data, "totalReferrals", "total_referrals"), kInvalidInvite);
  invite.totalRewards =
      Api::_requiredDouble(eitherOf(data, "totalRewards", "total_rewards"), kInvalidInvite);
  invite.inviteUrl = Api::_firstText(data, {"inviteUrl", "invite_url"});
  invite.currency = Api::_firstText(data, {"currency", "rewardCurrency", "reward_currency"});
  invite.inviteCode = Api::_firstText(data, {"code", "inviteCode", "invite_code"});
  invite.settledReferrals = requiredIntIfAny(
      data, {"settledReferrals", "claimedReferrals", "claimed_referrals"}, kInvalidInvite);
  invite.unsettledReferrals = requiredIntIfAny(
      data, {"unsettledReferrals", "pendingReferrals", "pending_referrals"}, kInvalidInvite);
  invite.rewardRatePercent = Api::_nullableDouble(
      {Api::_member(data, "rewardRatePercent"), Api::_member(data, "reward_rate_percent")},
      kInvalidInvite);
  // A missing or null list leaves `invite.recent` as it was constructed, while an empty array
  // assigns an empty list. Another type fails the answer, but a non-object entry inside the array
  // is just dropped.
  const Json& recent = fields::member(data, "recent");
  if (!recent.is_null()) {
    if (!recent.is_array()) throw ApiStateError(kInvalidInvite);
    std::vector<InviteRecordInfo> records;
    for (const auto& item : recent) {
      if (auto record = inviteRecordFromJson(item)) records.push_back(std::move(*record));
    }
    invite.recent = std::move(records);
  }
  // Looser than `recent` about the container: anything but an array is ignored. Inside it, an
  // object must carry both cent amounts, or the whole invite fails. A settledCents of 2599 becomes
  // 25.99.
  const Json& totals = fields::member(data, "rewardTotals");
  if (totals.is_array()) {
    for (const auto& item : totals) {
      if (!item.is_object()) continue;
      InviteRewardTotal total;
      total.currency = Api::_firstText(item, {"currency"});
      total.settled =
          Api::_requiredDouble(Api::_member(item, "settledCents"), kInvalidInvite) / 100;
      total.pending =
          Api::_requiredDouble(Api::_member(item, "pendingCents"), kInvalidInvite) / 100;
      invite.rewardTotals.push_back(std::move(total));
    }
  }
  return invite;
}

// The parameters are taken by value so that the coroutine frame owns them across the suspension;
// references could dangle once the caller moves on. The shared pointer keeps the API object alive
// until the answer arrives.
QCoro::Task<Json> send(std::shared_ptr<Api> api, std::string path, Api::RequestOptions options) {
  auto requesting = api->_request(std::move(path), std::move(options));
  co_return co_await std::move(requesting);
}

QCoro::Task<MessagesInfo> fetchMessagesOf(std::shared_ptr<Api> api, std::string token) {
  auto requesting = api->_request("/me/messages", requestOptions("GET", std::move(token)));
  const Json data = co_await std::move(requesting);
  const Json& items = itemsOf(data, kInvalidMessages);
  MessagesInfo messages;
  // The unread count is the server's own figure, not a tally of the items read below.
  messages.unreadCount = Api::_requiredInt(Api::_member(data, "unread"), kInvalidMessages);
  for (const auto& item : items) {
    auto message = Api::_messageFromJson(item);
    // One unusable message fails the whole fetch instead of leaving a list shorter than the
    // server's.
    if (!message) throw ApiStateError(kInvalidMessages);
    messages.items.push_back(std::move(*message));
  }
  co_return messages;
}

QCoro::Task<DeviceSessionsInfo> fetchDeviceSessionsOf(std::shared_ptr<Api> api, std::string token) {
  // The token is copied, not moved, because the rename further down needs it again.
  auto requesting = api->_request("/me/sessions", requestOptions("GET", token));
  const Json data = co_await std::move(requesting);
  const Json& items = itemsOf(data, kInvalidSessions);
  DeviceSessionsInfo sessions;
  for (const auto& item : items) {
    auto session = deviceSessionFromJson(item);
    if (!session) throw ApiStateError(kInvalidSessions);
    sessions.items.push_back(std::move(*session));
  }
  // The counts are read before anything else goes out, so a malformed answer sends no rename.
  const bool hasCount = fields::hasKey(data, "deviceCount") || fields::hasKey(data, "device_count");
  // Without either key the count is the number of sessions read, so three items give 3. A key
  // holding null still counts as present, so that answer goes to `_requiredInt` and not to the
  // fallback.
  sessions.deviceCount =
      hasCount ? Api::_requiredInt(eitherOf(data, "deviceCount", "device_count"), kInvalidSessions)
               : static_cast<std::int64_t>(sessions.items.size());
  sessions.deviceLimit =
      Api::_requiredInt(eitherOf(data, "deviceLimit", "device_limit"), kInvalidSessions);

  auto identifying = api->deviceIdentity();
  const ClientDeviceIdentity identity = co_await std::move(identifying);
  // Only the first session marked current is handled; the `break` at the end keeps it to one
  // rename per fetch.
  for (auto& item : sessions.items) {
    if (!item.isCurrent) continue;
    if (trimText(item.deviceName) != identity.deviceName()) {
      // Renaming is a side task: a failure is logged and the session list is still returned. The
      // awaited call has to sit inside the `try`, since its exception surfaces at the `co_await`.
      try {
        Json body = Json::object();
        body["device_name"] = identity.deviceName();
        auto renaming = send(api, "/me/sessions", requestOptions("PUT", token, std::move(body)));
        co_await std::move(renaming);
      } catch (const std::exception& e) {
        qCInfo(lcApi) << "device name update failed:" << e.what();
      }
    }
    // The entry is rebuilt so that name, platform and system version come from this device,
    // whether the rename was sent, failed or was not needed. Id, device id, last-seen time and
    // address stay as the server gave them. A field added to the session type must be copied here
    // too, or it is lost for the current device.
    DeviceSessionInfo current;
    current.id = item.id;
    current.deviceId = item.deviceId;
    current.deviceName = identity.deviceName();
    current.lastSeenAt = item.lastSeenAt;
    current.ipAddress = item.ipAddress;
    current.isCurrent = true;
    current.platform = "windows";
    current.osVersion = identity.osVersion();
    item = std::move(current);
    break;
  }
  co_return sessions;
}

QCoro::Task<InviteInfo> fetchInviteOf(std::shared_ptr<Api> api, std::string token) {
  auto requesting = api->_request("/me/invite", requestOptions("GET", std::move(token)));
  const Json data = co_await std::move(requesting);
  co_return inviteFromJson(data);
}

QCoro::Task<WalletInfo> fetchWalletOf(std::shared_ptr<Api> api, std::string token) {
  auto requesting = api->_request("/me/wallet", requestOptions("GET", std::move(token)));
  const Json data = co_await std::move(requesting);
  if (!data.is_object()) throw ApiStateError(kInvalidWallet);
  WalletInfo wallet;
  // The balance is used as sent, with no division by 100, unlike the cent amounts of the invite
  // answer.
  wallet.balance = Api::_requiredDouble(Api::_member(data, "balance"), kInvalidWallet);
  wallet.currency = Api::_firstText(data, {"currency"});
  wallet.currencyReviewRequired =
      _toBool(eitherOf(data, "currencyReviewRequired", "currency_review_required"));
  co_return wallet;
}

// For calls whose answer body has no use: it is dropped, but a failed request still throws to
// whoever awaits the task.
QCoro::Task<void> sendOnly(std::shared_ptr<Api> api, std::string path,
                           Api::RequestOptions options) {
  auto requesting = api->_request(std::move(path), std::move(options));
  co_await std::move(requesting);
}

}  // namespace

std::optional<DeviceSessionInfo> deviceSessionFromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  DeviceSessionInfo session;
  session.id = _toInt(Api::_member(value, "id"));
  session.deviceId = Api::_firstText(value, {"device_id", "deviceId"});
  session.deviceName = Api::_firstText(value, {"device_name", "deviceName", "name"});
  // An entry needs at least one handle: a positive id, a device id or a name. {"name": "Desk"}
  // passes with no usable id, while {"id": 0} alone is refused.
  if (session.id <= 0 && session.deviceId.empty() && session.deviceName.empty()) {
    return std::nullopt;
  }
  // The device id stands in for a missing name; an entry known just by its numeric id keeps an
  // empty name.
  if (session.deviceName.empty()) session.deviceName = session.deviceId;
  session.lastSeenAt = Api::_firstText(value, {"last_seen_at", "lastSeenAt"});
  session.ipAddress = Api::_firstText(value, {"ip", "ip_address", "ipAddress"});
  session.isCurrent = _toBool(eitherOf(value, "is_current", "isCurrent"));
  session.platform = Api::_firstText(value, {"platform", "os"});
  session.osVersion = Api::_firstText(value, {"os_version", "osVersion"});
  return session;
}

std::optional<MessageInfo> HALVYNApi::_messageFromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  MessageInfo message;
  message.id = _toInt(_member(value, "id"));
  // A message needs a positive id as well as a title or content. The test runs before the English
  // texts are read, so an entry with only those is refused.
  if (message.id <= 0) return std::nullopt;
  message.title = _firstText(value, {"title"});
  message.content = _firstText(value, {"content"});
  if (message.title.empty() && message.content.empty()) return std::nullopt;
  message.titleEn = _firstText(value, {"titleEn", "title_en"});
  message.contentEn = _firstText(value, {"contentEn", "content_en"});
  message.level = _firstText(value, {"level"});
  message.kind = _firstText(value, {"kind"});
  message.createdAt = _firstText(value, {"createdAt", "created_at"});
  message.updatedAt = _firstText(value, {"updatedAt", "updated_at"});
  message.read = _toBool(_member(value, "read"));
  return message;
}

// Declared with the API error in models; read here, beside the device-session reader it uses.
std::vector<DeviceSessionInfo> HALVYNApiError::activeDevices() const {
  std::vector<DeviceSessionInfo> devices;
  // An error detail that is not JSON, or has no device array, is an ordinary case and gives an
  // empty list, not a second error.
  const std::optional<Json> parsed = parseJson(_detail);
  if (!parsed || !parsed->is_object()) return devices;
  const auto found = parsed->find("active_devices");
  if (found == parsed->end() || !found->is_array()) return devices;
  for (const auto& entry : *found) {
    // Unusable entries are skipped here, whereas `fetchDeviceSessions` fails on them.
    if (auto device = deviceSessionFromJson(entry)) devices.push_back(std::move(*device));
  }
  return devices;
}

std::optional<DeviceSessionInfo> HALVYNApi::_deviceSessionFromJson(const Json& value) {
  return deviceSessionFromJson(value);
}

std::optional<InviteRecordInfo> HALVYNApi::_inviteRecordFromJson(const Json& value) {
  return inviteRecordFromJson(value);
}

QCoro::Task<MessagesInfo> HALVYNApi::fetchMessages(std::string accessToken) {
  // `shared_from_this` needs the API object to be owned by a `shared_ptr` already. It runs at the
  // call itself, so the task holds its own share and may outlive the caller's.
  return fetchMessagesOf(shared_from_this(), std::move(accessToken));
}

QCoro::Task<void> HALVYNApi::markMessagesRead(std::string accessToken,
                                              std::vector<std::int64_t> messageIds) {
  Json body = Json::object();
  body["ids"] = std::move(messageIds);
  return sendOnly(shared_from_this(), "/me/messages/read",
                  requestOptions("POST", std::move(accessToken), std::move(body)));
}

QCoro::Task<DeviceSessionsInfo> HALVYNApi::fetchDeviceSessions(std::string accessToken) {
  return fetchDeviceSessionsOf(shared_from_this(), std::move(accessToken));
}

QCoro::Task<void> HALVYNApi::revokeDeviceSession(std::string accessToken, std::string deviceId,
                                                 std::optional<std::int64_t> sessionId) {
  Json body = Json::object();
  // A blank device id is left out of the body. Trimming is just for this test; an id with text in
  // it is sent exactly as given.
  if (!trimText(deviceId).empty()) body["device_id"] = std::move(deviceId);
  // Zero and negative ids are left out, matching the reader, which does not accept them as a
  // handle. When both ids are usable, both are sent.
  if (sessionId && *sessionId > 0) body["session_id"] = *sessionId;
  // Same path as the list and the rename; the method tells them apart: GET lists, PUT renames,
  // POST revokes.
  return sendOnly(shared_from_this(), "/me/sessions",
                  requestOptions("POST", std::move(accessToken), std::move(body)));
}

QCoro::Task<InviteInfo> HALVYNApi::fetchInvite(std::string accessToken) {
  return fetchInviteOf(shared_from_this(), std::move(accessToken));
}

QCoro::Task<WalletInfo> HALVYNApi::fetchWallet(std::string accessToken) {
  return fetchWalletOf(shared_from_this(), std::move(accessToken));
}

}  // namespace halvyn
