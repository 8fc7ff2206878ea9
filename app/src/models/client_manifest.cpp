/*
 * Converts the manifest between JSON and its structs. Reading goes section by section and keeps a
 * default where a value is missing; nodes and proxy groups are read one at a time, and those that
 * give no result are left out. Writing uses the camelCase keys that the reader looks up first, so
 * a stored manifest comes back through the same path. fromJsonText also ends in fromJson, with the
 * node list emptied beforehand, and sets the nodes afterwards.
 */
#include "models/client_manifest.h"

#include "models/json_readers.h"
#include "models/record_fields.h"

namespace halvyn {

namespace {

using fields::member;

// The switch has no default label, so a compiler can warn when a new kind is added without a
// status word here.
std::string_view statusTextOf(SubscriptionAccessKind kind) {
  switch (kind) {
    case SubscriptionAccessKind::available:
      return "active";
    case SubscriptionAccessKind::quotaExceeded:
      return "quota_exceeded";
    case SubscriptionAccessKind::expired:
      return "expired";
    case SubscriptionAccessKind::inactive:
      return "inactive";
    case SubscriptionAccessKind::serverBlocked:
      return "blocked";
    case SubscriptionAccessKind::unknown:
      break;
  }
  // Reached for an unknown kind: the status key is still written, but with empty text.
  return "";
}

// The subscription section in the form the reader takes back.
Json subscriptionJson(const SubscriptionAccessState& access) {
  Json out = Json::object();
  out["status"] = statusTextOf(access.kind);
  out["accessMessage"] = access.accessMessage;
  out["totalBytes"] = access.totalBytes;
  out["trafficMode"] = nameOf(access.trafficQuota.mode);
  out["trafficLimitBytes"] = fields::optionalInt(access.trafficQuota.trafficLimitBytes);
  out["usedBytes"] = access.usedBytes;
  out["remainingBytes"] = access.remainingBytes;
  out["endAt"] = access.endAt;
  const bool namesPlan = access.hasQueuedPlan();
  // A missing "queuedPlans" key stands for plans that are not known, an empty list for known plans
  // with none to name. A named plan is written even when the known flag is off.
  if (access.subscriptionQueuedPlansKnown || namesPlan) {
    Json plans = Json::array();
    if (namesPlan) {
      Json plan = Json::object();
      plan["planName"] = access.queuedPlanName;
      plan["startAt"] = access.queuedPlanStartAt;
      plans.push_back(std::move(plan));
    }
    out["queuedPlans"] = std::move(plans);
  }
  return out;
}

}  // namespace

std::optional<ManifestProxyGroup> ManifestProxyGroup::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ManifestProxyGroup group;
  group.name = textField(value, {"name"});
  // The name is the one field a group cannot do without; a missing type merely becomes "select".
  if (group.name.empty()) return std::nullopt;
  group.type = textField(value, {"type"}, "select");
  group.options = _stringList(member(value, "options"));
  group.url = textField(value, {"url"});
  group.interval = _toInt(member(value, "interval"));
  return group;
}

Json ManifestProxyGroup::toJson() const {
  Json out = Json::object();
  out["name"] = name;
  out["type"] = type;
  out["options"] = options;
  out["url"] = url;
  out["interval"] = interval;
  return out;
}

const ClientManifest& ClientManifest::defaultManifest() {
  // Built once, on the first call, and handed out by reference, so callers may keep the reference
  // while the program runs.
  static const ClientManifest kDefault;
  return kDefault;
}

ClientManifest ClientManifest::fromJson(const Json& value) {
  if (!value.is_object()) return defaultManifest();
  ClientManifest manifest;
  const Json& defaults = fields::nestedObject(value, "defaults");
  const Json& dns = fields::nestedObject(value, "dns");

  // Without a subscription object the default access state stays, and a top-level accessMessage is
  // then not read either.
  const Json& subscription = member(value, "subscription");
  if (subscription.is_object()) {
    // The manifest's own access message wins over the section's; the key is set even when
    // both are missing.
    Json section = subscription;
    const Json* message = &member(value, "accessMessage");
    if (message->is_null()) message = &member(subscription, "accessMessage");
    section["accessMessage"] = *message;
    manifest.subscription = SubscriptionAccessState::fromJson(section);
  }

  const Json& strategyValue = member(dns, "strategy");
  // The strategy text only supplies the fallback for preferIpv6. For example, "Prefer_IPv6" is
  // lower-cased to "prefer_ipv6", which contains "ipv6" and gives true, while "ipv4_only" gives
  // false.
  const std::string strategy =
      strategyValue.is_null() ? std::string() : fields::lowerCased(jsonTextForm(strategyValue));
  manifest.preferIpv6 = _toBool(firstPresent(dns, {"preferIpv6", "prefer_ipv6"}),
                                strategy.find("ipv6") != std::string::npos);
  manifest.mixedPort = _toInt(firstPresent(defaults, {"mixedPort", "mixed_port"}), 1080);
  manifest.mode = fields::firstNonEmptyText({&member(defaults, "mode")}, "rule");
  manifest.selectedNodeId = fields::firstNonEmptyText(
      {&member(defaults, "selectedNodeId"), &member(defaults, "selected_node_id")});
  manifest.dnsEnabled = _toBool(member(dns, "enabled"), true);

  const Json& nodes = member(value, "nodes");
  if (nodes.is_array()) {
    manifest.nodes.reserve(nodes.size());
    for (const auto& element : nodes) {
      if (auto node = ManifestNode::fromJson(element)) manifest.nodes.push_back(std::move(*node));
    }
  }
  const Json* groups = &member(value, "proxyGroups");
  // The second spelling is tried only when the first holds no array; an empty "proxyGroups" array
  // still wins and gives no groups.
  if (!groups->is_array()) groups = &member(value, "proxy_groups");
  if (groups->is_array()) {
    for (const auto& element : *groups) {
      if (auto group = ManifestProxyGroup::fromJson(element)) {
        manifest.proxyGroups.push_back(std::move(*group));
      }
    }
  }
  return manifest;
}

Json ClientManifest::toJson() const {
  Json out = Json::object();
  Json defaults = Json::object();
  defaults["mixedPort"] = mixedPort;
  defaults["mode"] = mode;
  defaults["selectedNodeId"] = selectedNodeId;
  out["defaults"] = std::move(defaults);
  Json dns = Json::object();
  dns["enabled"] = dnsEnabled;
  // The strategy text itself is not kept, so this flag must carry its effect into the written
  // form.
  dns["preferIpv6"] = preferIpv6;
  out["dns"] = std::move(dns);
  Json nodeList = Json::array();
  for (const auto& node : nodes) nodeList.push_back(node.toJson());
  out["nodes"] = std::move(nodeList);
  Json groupList = Json::array();
  for (const auto& group : proxyGroups) groupList.push_back(group.toJson());
  out["proxyGroups"] = std::move(groupList);
  // Written even for a manifest that was read without a subscription, so reading the result back
  // does find a section.
  out["subscription"] = subscriptionJson(subscription);
  // The same text as inside the section, repeated at the top level because fromJson looks there
  // first.
  out["accessMessage"] = subscription.accessMessage;
  return out;
}

}  // namespace halvyn
