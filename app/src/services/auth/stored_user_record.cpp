/*
 * Converts a UserInfo to the JSON record kept in the preferences and back. _encodeUser writes a
 * fixed set of keys, and _decodeUser reads them through small tolerant readers that turn a missing
 * or mistyped scalar into an empty value. Some faults reject the whole record: broken JSON, an id
 * that doesn't match the one stored beside it, or a list key holding something else. The key names
 * are the contract between both functions, so a renamed key must change on both sides, and records
 * already stored under the old name then read as empty.
 */
#include "services/auth/stored_user_record.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "common/json_parse.h"
#include "models/json_readers.h"

namespace halvyn {

namespace {

// The record is ours, but it may come from an older or damaged store: each field reader takes
// what it can and falls back to the empty value.

const Json& field(const Json& record, const char* key) {
  // One lasting null lets the function return a reference for an absent key, which readers then
  // treat just like an explicit null. Otherwise the reference points into the record and is valid
  // only as long as that is.
  static const Json kNull;
  auto found = record.find(key);
  return found == record.end() ? kNull : *found;
}

// Null gives an empty text, and an object or array gives its compact JSON, so an unexpected type
// never throws here for being the wrong type.
std::string readText(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_structured())
    return trimText(value.dump(-1, ' ', false, Json::error_handler_t::replace));
  return trimText(jsonTextForm(value));
}

// As a double, 9223372036854775807.0 rounds up to 2^63, which no longer fits, hence >= on the
// upper side. The lower limit, -2^63, is exact and fits, hence <. So -2.9 gives -2 and 1e19 gives
// 0.
std::int64_t truncated(double value) {
  // Cut toward zero; values beyond the 64-bit range read as 0 rather than overflowing.
  if (!std::isfinite(value) || value >= 9223372036854775807.0 || value < -9223372036854775808.0) {
    return 0;
  }
  return static_cast<std::int64_t>(value);
}

std::int64_t readInt(const Json& value) {
  if (value.is_number_integer()) {
    // The library also counts unsigned values as integers. Without this test 9223372036854775808
    // would wrap to a negative number; here it reads as 0.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX) return 0;
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) return truncated(value.get<double>());
  if (value.is_string()) {
    std::int64_t parsed = 0;
    // Text that isn't an integer gives 0, the same as a missing value.
    return parseIntegerText(value.get_ref<const std::string&>(), &parsed) ? parsed : 0;
  }
  return 0;
}

// Numbers and text follow different rules: the number 2 is true, but the text "2" is false,
// because only "1" and "true" in any letter case count, after trimming.
bool readBool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0;
  if (value.is_string()) {
    std::string text = trimText(value.get_ref<const std::string&>());
    if (text == "1") return true;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes outside ASCII can have as plain char.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text == "true";
  }
  return false;
}

// A list key that holds something other than a list makes the whole record unreadable.
const Json& listField(const Json& record, const char* key) {
  const Json& value = field(record, key);
  // The exception ends in _decodeUser's catch, which reports no user. A missing or null list is
  // not an error and reads as empty.
  if (!value.is_null() && !value.is_array()) throw std::runtime_error("stored list is not a list");
  return value;
}

std::vector<std::string> readTextList(const Json& record, const char* key) {
  std::vector<std::string> out;
  const Json& list = listField(record, key);
  if (list.is_null()) return out;
  for (const auto& item : list) {
    // Entries of other types are skipped without leaving a gap, so ["a", 1, "b"] gives two texts
    // and "b" moves to index 1. Texts are kept untrimmed, unlike those from readText.
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<std::int64_t> readIntList(const Json& record, const char* key) {
  std::vector<std::int64_t> out;
  const Json& list = listField(record, key);
  if (list.is_null()) return out;
  for (const auto& item : list) {
    // Only real numbers are taken: 2.7 becomes 2, while the text "5" is skipped although readInt
    // alone would accept it.
    if (item.is_number()) out.push_back(readInt(item));
  }
  return out;
}

}  // namespace

Json _encodeUser(const UserInfo& user) {
  // The three queued-plan values written at the end come from this computed state and not from
  // user.subscription. _decodeUser puts them into user.subscription, so a restored user can differ
  // there from the one saved.
  const SubscriptionAccessState alert = user.subscriptionAlertState();
  Json record = Json::object();
  record["id"] = user.id;
  record["email"] = user.email;
  record["nickname"] = user.nickname;
  record["plan_id"] = user.planId;
  record["plan_level"] = user.planLevel;
  record["allow_import_own_nodes"] = user.allowImportOwnNodes;
  record["allow_create_private_nodes"] = user.allowCreatePrivateNodes;
  record["registered_at"] = user.registeredAt;
  record["plan_name"] = user.planName;
  record["queued_plan_names"] = user.queuedPlanNames;
  record["queued_plan_order_numbers"] = user.queuedPlanOrderNumbers;
  record["queued_plan_ids"] = user.queuedPlanIds;
  record["expired_at"] = user.expiredAt;
  record["remaining_traffic"] = user.remainingTraffic;
  record["subscription_link_limit"] = user.subscriptionLinkLimit;
  record["used_traffic_bytes"] = user.usedTrafficBytes;
  record["total_traffic_bytes"] = user.totalTrafficBytes;
  record["has_total_traffic_data"] = user.hasTotalTrafficData;
  // The quota's two keys are camelCase, unlike the rest, because _decodeUser hands the whole
  // record to TrafficQuota::fromJson to rebuild the quota.
  record["trafficMode"] = std::string(nameOf(user.trafficQuota.mode));
  record["trafficLimitBytes"] =
      user.trafficQuota.trafficLimitBytes ? Json(*user.trafficQuota.trafficLimitBytes) : Json();
  // An unknown number of days leaves the key out, so that loading can tell "unknown" from 0 days.
  if (user.remainingDays) record["remaining_days"] = *user.remainingDays;
  record["subscription_access_kind"] = std::string(nameOf(user.subscription.kind));
  record["subscription_access_message"] = user.subscription.accessMessage;
  record["subscription_total_bytes"] = user.subscription.totalBytes;
  record["subscription_used_bytes"] = user.subscription.usedBytes;
  record["subscription_remaining_bytes"] = user.subscription.remainingBytes;
  record["subscription_end_at"] = user.subscription.endAt;
  record["subscription_queued_plan_name"] = alert.queuedPlanName;
  record["subscription_queued_plans_known"] = alert.subscriptionQueuedPlansKnown;
  record["subscription_queued_plan_start_at"] = alert.queuedPlanStartAt;
  return record;
}

std::optional<UserInfo> _decodeUser(const std::optional<std::string>& text,
                                    const std::string& storedUserId) {
  if (!text || trimText(*text).empty()) return std::nullopt;
  try {
    const Json record = parseJsonOrThrow(*text);
    if (!record.is_object()) return std::nullopt;

    UserInfo user;
    user.id = readText(field(record, "id"));
    // The save writes the user id and this record in two separate steps. If it stops between them,
    // the ids differ, and this check keeps one account's details from being shown under another's
    // id.
    if (user.id.empty() || user.id != storedUserId) return std::nullopt;
    user.email = readText(field(record, "email"));
    user.nickname = readText(field(record, "nickname"));
    user.planId = readText(field(record, "plan_id"));
    user.planLevel = readInt(field(record, "plan_level"));
    user.allowImportOwnNodes = readBool(field(record, "allow_import_own_nodes"));
    user.allowCreatePrivateNodes = readBool(field(record, "allow_create_private_nodes"));
    user.registeredAt = readText(field(record, "registered_at"));
    user.planName = readText(field(record, "plan_name"));
    user.queuedPlanNames = readTextList(record, "queued_plan_names");
    user.queuedPlanOrderNumbers = readTextList(record, "queued_plan_order_numbers");
    user.queuedPlanIds = readIntList(record, "queued_plan_ids");
    user.expiredAt = readText(field(record, "expired_at"));
    user.remainingTraffic = readText(field(record, "remaining_traffic"));
    user.subscriptionLinkLimit = readInt(field(record, "subscription_link_limit"));
    user.usedTrafficBytes = readInt(field(record, "used_traffic_bytes"));
    // The stored total and its flag are not trusted: both follow the quota.
    user.trafficQuota = TrafficQuota::fromJson(record);
    // A record with total_traffic_bytes 500 but no limit in its quota gives a total of 0 here. The
    // flag depends on the mode alone, so a known mode without a limit still counts as having data.
    user.totalTrafficBytes = user.trafficQuota.trafficLimitBytes.value_or(0);
    user.hasTotalTrafficData = user.trafficQuota.mode != TrafficMode::unknown;
    // Presence of the key decides: if it is there but null or unreadable, the result is 0 days and
    // not an unknown number.
    if (record.contains("remaining_days")) {
      user.remainingDays = readInt(field(record, "remaining_days"));
    }

    SubscriptionAccessState& access = user.subscription;
    // A kind name this build doesn't know, for example from a different version's record, becomes
    // unknown and doesn't reject the record.
    access.kind = subscriptionAccessKindNamed(readText(field(record, "subscription_access_kind")))
                      .value_or(SubscriptionAccessKind::unknown);
    access.accessMessage = readText(field(record, "subscription_access_message"));
    access.totalBytes = readInt(field(record, "subscription_total_bytes"));
    // The quota is stored once per record, so the subscription gets a copy of the user's and the
    // two agree after loading.
    access.trafficQuota = user.trafficQuota;
    access.usedBytes = readInt(field(record, "subscription_used_bytes"));
    access.remainingBytes = readInt(field(record, "subscription_remaining_bytes"));
    access.endAt = readText(field(record, "subscription_end_at"));
    access.queuedPlanName = readText(field(record, "subscription_queued_plan_name"));
    access.subscriptionQueuedPlansKnown =
        readBool(field(record, "subscription_queued_plans_known"));
    access.queuedPlanStartAt = readText(field(record, "subscription_queued_plan_start_at"));
    return user;
  } catch (const std::exception&) {
    // The user is built in a local variable, so a failure halfway discards it all and the caller
    // never sees a partly filled one.
    return std::nullopt;
  }
}

}  // namespace halvyn
