/*
 * Turns one server record of the manifest into a ManifestNode and back into JSON. Reading checks
 * name, server and port first, then fills the fields from their possible spellings, at the top
 * level or inside "auth" and "reality", and builds the variant list last. The two protocol queries
 * look just at that list, not at the flat fields. toJson writes one spelling per field, one that
 * fromJson looks up, so a written node can be read again.
 */
#include "models/manifest_node.h"

#include <algorithm>

#include "models/json_readers.h"
#include "models/record_fields.h"

namespace halvyn {

namespace {

using fields::firstNonEmptyText;
using fields::hasKey;
using fields::member;

// A node is locked when it says so, or when it carries a connectable or available flag that is
// not plainly true (a present null counts as not true).
bool readLocked(const Json& value) {
  if (_toBool(member(value, "locked"))) return true;
  // hasKey tells a missing flag from a null one: {"connectable": null} locks the node, a record
  // without the key is not locked by it.
  if (hasKey(value, "connectable") && !_toBool(member(value, "connectable"))) return true;
  return hasKey(value, "available") && !_toBool(member(value, "available"));
}

std::optional<std::int64_t> optionalLimit(const Json& value) {
  const Json& limit =
      firstPresent(value, {"monthlyTrafficLimitBytes", "monthly_traffic_limit_bytes"});
  // No value means that neither spelling gives a limit; a stated 0 stays 0, so callers can tell
  // the two apart.
  if (limit.is_null()) return std::nullopt;
  return _toInt(limit);
}

}  // namespace

std::optional<ManifestNode> ManifestNode::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ManifestNode node;
  node.name = textField(value, {"name"});
  node.server = textField(value, {"server"});
  node.port = _toInt(member(value, "port"));
  // The node's own port counts even when it has a variant list: port 0 here drops the node
  // together with its variants.
  if (node.name.empty() || node.server.empty() || node.port <= 0) return std::nullopt;

  // These lambdas must name a reference as their return type: with plain auto they would return
  // copies, whose addresses could not be taken below.
  auto at = [&value](std::string_view key) -> const Json& { return member(value, key); };
  const Json& auth = fields::nestedObject(value, "auth");
  const Json& reality = fields::nestedObject(value, "reality");
  auto inAuth = [&auth](std::string_view key) -> const Json& { return member(auth, key); };
  auto inReality = [&reality](std::string_view key) -> const Json& { return member(reality, key); };

  const Json& id = at("id");
  // The null test keeps a missing id empty instead of turning it into text; a number such as 7
  // becomes "7".
  node.id = id.is_null() ? std::string() : jsonTextForm(id);
  node.logicalId = textField(value, {"nodeId", "node_id"});
  node.nodeType = fields::lowerCased(textField(value, {"nodeType", "node_type"}));
  node.dedicatedIp = textField(value, {"dedicatedIp", "dedicated_ip"});
  node.status = fields::lowerCased(textField(value, {"status"}));
  node.statusReason = textField(value, {"statusReason", "status_reason"});
  node.expiresAt = textField(value, {"expiresAt", "expires_at"});
  node.createdAt =
      firstNonEmptyText({&at("createdAt"), &at("created_at"), &at("startsAt"), &at("starts_at")});
  node.routeCategory = firstNonEmptyText({&at("routeCategory"), &at("route_category")});
  node.routeCategories = _stringList(firstPresent(value, {"routeCategories", "route_categories"}));
  node.locked = readLocked(value);
  node.monthlyTrafficUsedBytes =
      _toInt(firstPresent(value, {"monthlyTrafficUsedBytes", "monthly_traffic_used_bytes"}));
  node.monthlyTrafficLimitBytes = optionalLimit(value);

  node.type = textField(value, {"type"}, "vless");
  // For uuid, alterId and cipher "auth" wins over the top level; for flow and serverName it is the
  // other way round.
  node.uuid = firstNonEmptyText({&inAuth("uuid"), &at("uuid")});
  {
    const Json* alter = &inAuth("alterId");
    if (alter->is_null()) alter = &inAuth("alter_id");
    // Just a null moves the search on, so a 0 in "auth" is kept even when the top level says 5.
    if (alter->is_null()) alter = &at("alterId");
    node.alterId = _toInt(*alter);
  }
  node.cipher = firstNonEmptyText({&inAuth("cipher"), &at("cipher")}, "auto");
  node.udp = _toBool(at("udp"), true);
  node.tls = _toBool(at("tls"), true);
  node.security = textField(value, {"security"});
  node.flow = firstNonEmptyText({&at("flow"), &inAuth("flow")});
  node.serverName =
      firstNonEmptyText({&at("serverName"), &at("servername"), &inAuth("server_name")});
  node.network = firstNonEmptyText({&at("network")}, "tcp");
  node.publicKey =
      firstNonEmptyText({&inReality("publicKey"), &inReality("public_key"), &inAuth("public_key")});
  node.shortId =
      firstNonEmptyText({&inReality("shortId"), &inReality("short_id"), &inAuth("short_id")});
  node.clientFingerprint = firstNonEmptyText(
      {&inReality("clientFingerprint"), &inReality("client_fingerprint")}, "chrome");
  node.spiderX =
      firstNonEmptyText({&inReality("spiderX"), &inReality("spider_x"), &inReality("spider-x"),
                         &inAuth("spider_x"), &inAuth("spiderX")},
                        "/");

  // A node without a variant list is its own single variant.
  const Json& protocols = at("protocols");
  // An array settles the variants, even an empty one: unusable elements are dropped, the rest keep
  // their order, and the node stays even if none is left.
  if (protocols.is_array()) {
    node.protocols.reserve(protocols.size());
    for (const auto& element : protocols) {
      if (auto variant = ManifestProtocolVariant::fromJson(element)) {
        node.protocols.push_back(std::move(*variant));
      }
    }
  } else if (auto variant = ManifestProtocolVariant::fromJson(value)) {
    // The same object is read again by the variant's rules, which also accept "sni" as the server
    // name and refuse an empty type; a refusal leaves the node without variants.
    node.protocols.push_back(std::move(*variant));
  }
  return node;
}

Json ManifestNode::toJson() const {
  Json out = Json::object();
  out["id"] = id;
  out["nodeId"] = logicalId;
  out["nodeType"] = nodeType;
  out["dedicatedIp"] = dedicatedIp;
  out["status"] = status;
  out["statusReason"] = statusReason;
  out["expiresAt"] = expiresAt;
  out["createdAt"] = createdAt;
  out["routeCategory"] = routeCategory;
  out["routeCategories"] = routeCategories;
  out["locked"] = locked;
  out["monthlyTrafficUsedBytes"] = monthlyTrafficUsedBytes;
  out["monthlyTrafficLimitBytes"] = fields::optionalInt(monthlyTrafficLimitBytes);
  out["name"] = name;
  out["type"] = type;
  out["server"] = server;
  out["port"] = port;
  out["uuid"] = uuid;
  out["alterId"] = alterId;
  out["cipher"] = cipher;
  out["udp"] = udp;
  out["tls"] = tls;
  out["security"] = security;
  out["flow"] = flow;
  out["serverName"] = serverName;
  out["network"] = network;
  // Besides matching what fromJson reads, this nested object makes the pull reader hand a written
  // node over to fromJson.
  Json realityJson = Json::object();
  realityJson["publicKey"] = publicKey;
  realityJson["shortId"] = shortId;
  realityJson["clientFingerprint"] = clientFingerprint;
  realityJson["spiderX"] = spiderX;
  out["reality"] = std::move(realityJson);
  // Written even when empty: without an array, fromJson would turn the flat fields into a variant
  // that this node did not have.
  Json variants = Json::array();
  for (const auto& variant : protocols) variants.push_back(variant.toJson());
  out["protocols"] = std::move(variants);
  return out;
}

// Variants that are not scene eligible do not count, as physicalProtocol gives nothing for them;
// an empty list gives false.
bool ManifestNode::hasHysteria2() const {
  return std::any_of(protocols.begin(), protocols.end(), [](const auto& variant) {
    return variant.physicalProtocol() == PhysicalProxyProtocol::hysteria2;
  });
}

bool ManifestNode::hasVlessReality() const {
  return std::any_of(protocols.begin(), protocols.end(), [](const auto& variant) {
    return variant.physicalProtocol() == PhysicalProxyProtocol::vlessReality;
  });
}

}  // namespace halvyn
