/*
 * Turns a client manifest into node-list entries and then answers questions about such entries:
 * which one a stored choice means, which is fastest, which manifest node stands behind one.
 * `_nodeInfosFromManifest` settles `available` from access, lock, status and expiry, and the
 * selection and latency functions read that flag instead of judging those again. A latency of 0 or
 * less counts as unmeasured, so a new list has no fastest node until values are measured or
 * carried over by `preserveGuestNodeLatencies`. No state is kept between calls.
 */
#include "shell/node_list_rules.h"

#include <array>
#include <string_view>

#include "models/json_readers.h"
#include "models/record_fields.h"
#include "models/record_prefetch.h"
#include "models/routing_rules.h"
#include "services/local_stores/iso_time.h"

namespace halvyn {

namespace {

bool statusMeansOutage(std::string_view status) {
  // Matched exactly, letter case included; any other status, the empty one too, does not take a
  // node out.
  static constexpr std::array<std::string_view, 7> kOutage = {
      "offline", "disabled", "unavailable", "failed", "suspended", "expired", "maintenance"};
  for (const std::string_view word : kOutage) {
    if (status == word) return true;
  }
  return false;
}

// An end time that reads and lies after `now`.
bool endsAfter(const std::string& text, const QDateTime& now) {
  const auto time = parseCacheTime(text);
  // Strictly later: an end time equal to `now` has passed, in line with the `<=` in
  // `_privateNodesForBlockedSubscription`.
  return time && *time > now;
}

}  // namespace

std::string _nodeEndpointKey(std::string_view text) { return fields::lowerCased(trimText(text)); }

bool nodeEndpointStillAt(const NodeList& nodes, std::string_view id, const RecordText& server,
                         std::int64_t port) {
  const NodeInfo* listed = nodes.find(id);
  // An id that is no longer listed gives the same answer as a changed port, before any text is
  // compared.
  if (!listed || listed->port != port) return false;
  // The very same text needs no normal form: the common case, asked at every result of a run.
  if (listed->server.view() == server.view()) return true;
  // Texts that differ can still name one server: "Edge-A " and "edge-a" share the key "edge-a".
  return _nodeEndpointKey(listed->server) == _nodeEndpointKey(server);
}

std::vector<NodeInfo> _nodeInfosFromManifest(const ClientManifest& manifest, const QDateTime& now) {
  const bool blocked = manifest.subscription.isBlocked();
  std::vector<NodeInfo> nodes;
  nodes.reserve(manifest.nodes.size());
  for (std::size_t i = 0; i < manifest.nodes.size(); ++i) {
    const ManifestNode& node = manifest.nodes[i];
    prefetchTextsAhead(manifest.nodes, i, &ManifestNode::logicalId, &ManifestNode::server);
    NodeInfo& info = nodes.emplace_back();
    // Since either field can end up as the entry's id, `_manifestNodeForNode` has to try both on
    // the way back.
    info.id = trimTextView(node.logicalId).empty() ? node.id : node.logicalId;
    info.name = node.name;
    info.level = node.type;
    info.protocol = node.type;
    // Zero marks the entry as unmeasured, so `fastestMeasuredAvailableNode` skips it and
    // `guestNodeIdsNeedingLatencyRefresh` picks it up.
    info.latencyMs = 0;
    info.server = node.server;
    info.port = node.port;
    info.loadPercent = -1;
    info.routeCategory = node.routeCategory;
    info.routeCategories = node.routeCategories;
    info.nodeType = node.nodeType;
    info.dedicatedIp = node.dedicatedIp;
    info.status = node.status;
    info.statusReason = node.statusReason;
    info.expiresAt = node.expiresAt;
    info.createdAt = node.createdAt;
    info.monthlyTrafficUsedBytes = node.monthlyTrafficUsedBytes;
    info.monthlyTrafficLimitBytes = node.monthlyTrafficLimitBytes;
    // One of these is enough; the end time matters only when none of them holds.
    if (blocked || node.locked || statusMeansOutage(node.status)) {
      info.available = false;
    } else {
      // An empty end time means no expiry, so it must be tested first: `endsAfter` would answer
      // false for it.
      info.available = node.expiresAt.empty() || endsAfter(node.expiresAt, now);
    }
  }
  return nodes;
}

std::vector<NodeInfo> _privateNodesForBlockedSubscription(const std::vector<NodeInfo>& nodes,
                                                          const QDateTime& now) {
  std::vector<NodeInfo> kept;
  for (const auto& node : nodes) {
    if (!node.isPrivateNode()) continue;
    const auto end = parseCacheTime(node.expiresAt);
    // Only an end time that reads and has passed drops the node; an unreadable one keeps it listed
    // here, though it made the node unavailable in `_nodeInfosFromManifest`.
    if (end && *end <= now) continue;
    NodeInfo copy = node;
    // Keeps the entry visible while `_resolveSelectedNodeId` can no longer choose it.
    copy.available = false;
    kept.push_back(std::move(copy));
  }
  return kept;
}

std::optional<std::string> _resolveStoredNodeId(const std::vector<NodeInfo>& nodes,
                                                const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  const std::string wanted = trimText(*stored);
  if (wanted.empty()) return std::nullopt;
  // Ids get a full pass before names, so an id match late in the list beats a name match near its
  // start; one merged loop would lose that.
  for (const auto& node : nodes) {
    if (node.available && node.id == wanted) return node.id;
  }
  for (const auto& node : nodes) {
    if (node.available && node.name == wanted) return node.id;
  }
  std::int64_t number = 0;
  // Tried last, so a node whose id or name is "302" wins over the place 302. The lower bound keeps
  // the index from going negative: 301 gives position 0, 303 gives position 2.
  if (parseIntegerText(wanted, &number) && number >= 301) {
    const std::int64_t position = number - 301;
    if (position < static_cast<std::int64_t>(nodes.size()) && nodes[position].available) {
      return nodes[position].id;
    }
  }
  return std::nullopt;
}

std::optional<std::string> _resolveSelectedNodeId(const std::vector<NodeInfo>& nodes,
                                                  const std::optional<std::string>& stored) {
  if (auto id = _resolveStoredNodeId(nodes, stored)) return id;
  // Reached when the stored choice is missing, unknown or unavailable. Before anything is measured
  // this finds nothing either, and list order decides.
  if (auto fastest = fastestMeasuredAvailableNode(nodes)) return fastest->id;
  for (const auto& node : nodes) {
    if (node.available) return node.id;
  }
  return std::nullopt;
}

std::optional<NodeInfo> fastestMeasuredAvailableNode(const std::vector<NodeInfo>& nodes) {
  const NodeInfo* best = nullptr;
  for (const auto& node : nodes) {
    // Without the latency test an unmeasured 0 would beat every real measurement.
    if (!node.available || node.latencyMs <= 0) continue;
    if (!best || node.latencyMs < best->latencyMs) best = &node;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<ManifestNode> _manifestNodeForNode(const NodeInfo& node,
                                                 const ClientManifest& manifest) {
  const std::string idKey = _nodeEndpointKey(node.id);
  const std::string nameKey = _nodeEndpointKey(node.name);
  // All three comparisons run per node in manifest order, so a name match on an earlier node wins
  // over an id match on a later one.
  for (const auto& candidate : manifest.nodes) {
    // The empty-key checks stop a blank id or name from matching a blank field in the manifest.
    if (!idKey.empty() && (_nodeEndpointKey(candidate.logicalId) == idKey ||
                           _nodeEndpointKey(candidate.id) == idKey)) {
      return candidate;
    }
    if (!nameKey.empty() && _nodeEndpointKey(candidate.name) == nameKey) return candidate;
  }
  return std::nullopt;
}

std::pair<bool, bool> protocolSceneAvailability(const ManifestNode& node) {
  // The pair is read by position: Hysteria2 first, VLESS second. A filled variant list is final,
  // so the type is ignored even when the list offers neither.
  if (!node.protocols.empty()) return {node.hasHysteria2(), node.hasVlessReality()};
  const std::string type = lowerText(trimText(node.type));
  return {type == "hysteria2", type == "vless"};
}

std::optional<ProtocolScene> effectiveProtocolSceneForNode(const ManifestNode& node,
                                                           ProtocolScene wanted) {
  const auto [hysteria2, vless] = protocolSceneAvailability(node);
  switch (wanted) {
    case ProtocolScene::automatic:
      // Equal flags mean both protocols or neither, so nothing is narrowed; with exactly one, its
      // own scene is returned.
      if (hysteria2 == vless) return ProtocolScene::automatic;
      return vless ? ProtocolScene::dedicated : ProtocolScene::game;
    case ProtocolScene::dedicated:
      if (vless) return ProtocolScene::dedicated;
      return std::nullopt;
    case ProtocolScene::game:
      if (hysteria2) return ProtocolScene::game;
      return std::nullopt;
  }
  return std::nullopt;
}

std::vector<NodeInfo> preserveGuestNodeLatencies(const std::vector<NodeInfo>& next,
                                                 const std::vector<NodeInfo>& current) {
  std::vector<NodeInfo> kept = next;
  for (auto& node : kept) {
    for (const auto& previous : current) {
      if (previous.id != node.id) continue;
      // A latency belongs to the address it was measured against, so a changed server or port
      // leaves the value from `next`. Servers are compared as they stand, without
      // `_nodeEndpointKey`.
      if (previous.available && node.available && previous.server == node.server &&
          previous.port == node.port) {
        node.latencyMs = previous.latencyMs;
      }
      // The first entry with this id decides, even when its latency was not taken over.
      break;
    }
  }
  return kept;
}

std::set<std::string> guestNodeIdsNeedingLatencyRefresh(const std::vector<NodeInfo>& nodes) {
  std::set<std::string> ids;
  for (const auto& node : nodes) {
    // The exact opposite of the "measured" test in `fastestMeasuredAvailableNode`.
    if (node.available && node.latencyMs < 1) ids.insert(node.id);
  }
  return ids;
}

}  // namespace halvyn
