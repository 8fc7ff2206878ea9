/*
 * Converts a node between JSON and its record, applies partial changes and works out the route
 * categories in effect. Reading is lenient: many fields are accepted in camelCase or snake_case,
 * and only a missing name rejects the node. Writing uses the camelCase keys alone, each of which
 * the reader also accepts.
 */
#include "models/node_info.h"

#include "models/json_readers.h"
#include "models/record_fields.h"

namespace halvyn {

using fields::member;

std::optional<NodeInfo> NodeInfo::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  NodeInfo node;
  node.name = textField(value, {"name"});
  // The name is read before the id because it is both the one required field and the id's
  // fallback: a node with only the name "A" gets the id "A".
  if (node.name.empty()) return std::nullopt;
  node.id = textField(value, {"id"}, node.name);
  node.region = textField(value, {"region"});
  node.level = textField(value, {"level"});
  node.latencyMs = _toInt(firstPresent(value, {"latencyMs", "latency_ms"}));
  // Passes true as the fallback, so a node that says nothing about availability is offered as
  // available.
  node.available = _toBool(member(value, "available"), true);
  node.server = textField(value, {"server"});
  node.port = _toInt(member(value, "port"));
  node.city = textField(value, {"city"});
  node.cityCode = textField(value, {"cityCode", "city_code"});
  node.countryCode = fields::upperCased(textField(value, {"countryCode", "country_code"}));
  // The fallback of -1 keeps an unknown load apart from a real load of 0.
  node.loadPercent = _toInt(firstPresent(value, {"loadPercent", "load_percent"}), -1);
  node.routeCategory = fields::lowerCased(textField(value, {"routeCategory", "route_category"}));
  node.routeCategories = _stringList(firstPresent(value, {"routeCategories", "route_categories"}));
  node.tags = _stringList(member(value, "tags"));
  node.protocol = textField(value, {"protocol"});
  node.isImported = _toBool(firstPresent(value, {"isImported", "is_imported"}));
  node.nodeType = fields::lowerCased(textField(value, {"nodeType", "node_type"}));
  node.dedicatedIp = textField(value, {"dedicatedIp", "dedicated_ip"});
  node.status = fields::lowerCased(textField(value, {"status"}));
  node.statusReason = textField(value, {"statusReason", "status_reason"});
  node.expiresAt = textField(value, {"expiresAt", "expires_at"});
  // A start time stands in when no creation time was sent.
  node.createdAt = textField(value, {"createdAt", "created_at", "startsAt", "starts_at"});
  node.monthlyTrafficUsedBytes =
      _toInt(firstPresent(value, {"monthlyTrafficUsedBytes", "monthly_traffic_used_bytes"}));
  const Json& limit =
      firstPresent(value, {"monthlyTrafficLimitBytes", "monthly_traffic_limit_bytes"});
  // Null or absent leaves the limit unset, which stays distinct from a limit of 0.
  if (!limit.is_null()) node.monthlyTrafficLimitBytes = _toInt(limit);
  return node;
}

Json NodeInfo::toJson() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["region"] = region;
  out["level"] = level;
  out["latencyMs"] = latencyMs;
  out["available"] = available;
  out["server"] = server;
  out["port"] = port;
  out["city"] = city;
  out["cityCode"] = cityCode;
  out["countryCode"] = countryCode;
  out["loadPercent"] = loadPercent;
  out["routeCategory"] = routeCategory;
  out["routeCategories"] = routeCategories;
  out["createdAt"] = createdAt;
  out["tags"] = tags;
  out["protocol"] = protocol;
  out["isImported"] = isImported;
  out["nodeType"] = nodeType;
  out["dedicatedIp"] = dedicatedIp;
  out["status"] = status;
  out["statusReason"] = statusReason;
  out["expiresAt"] = expiresAt;
  out["monthlyTrafficUsedBytes"] = monthlyTrafficUsedBytes;
  out["monthlyTrafficLimitBytes"] = fields::optionalInt(monthlyTrafficLimitBytes);
  return out;
}

// Each test asks whether a change is set, not what it holds, so a latency of 0 or an availability
// of false is still applied.
NodeInfo NodeInfo::copyWith(const NodeInfoChanges& changes) const {
  NodeInfo copy = *this;
  if (changes.name) copy.name = *changes.name;
  if (changes.server) copy.server = *changes.server;
  if (changes.port) copy.port = *changes.port;
  if (changes.latencyMs) copy.latencyMs = *changes.latencyMs;
  if (changes.available) copy.available = *changes.available;
  return copy;
}

// The single category is used only when the list is empty. Entries are trimmed, lowered and
// dropped if nothing remains, with order and duplicates kept: " Video " and "" give just "video".
// A list of blanks gives an empty result without falling back to the single category.
std::vector<std::string> NodeInfo::effectiveRouteCategories() const {
  const std::vector<std::string> source =
      routeCategories.empty() ? std::vector<std::string>{routeCategory} : routeCategories;
  std::vector<std::string> out;
  for (const auto& category : source) {
    auto normalised = fields::lowerCased(trimText(category));
    if (!normalised.empty()) out.push_back(std::move(normalised));
  }
  return out;
}

}  // namespace halvyn
