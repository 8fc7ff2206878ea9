#include "services/own_nodes/own_node_merge.h"

#include <string>
#include <unordered_set>

#include "models/record_fields.h"

namespace halvyn {

bool canUseOwnNodes(const UserInfo* user) {
  return user && user->allowImportOwnNodes && !user->subscription.isBlocked();
}

ClientManifest mergeOwnNodesIntoManifest(const ClientManifest& manifest,
                                         const OwnNodeImportState& state, const UserInfo* user) {
  if (!canUseOwnNodes(user) || state.isEmpty()) return manifest;
  std::unordered_set<std::string> ids;
  std::unordered_set<std::string> names;
  for (const auto& node : manifest.nodes) {
    ids.insert(node.id);
    names.insert(fields::lowerCased(node.name));
  }
  std::vector<const ManifestNode*> taken;
  for (const auto& node : state.nodes) {
    if (ids.count(node.id) == 0 && names.count(fields::lowerCased(node.name)) == 0) {
      taken.push_back(&node);
    }
  }
  if (taken.empty()) return manifest;
  ClientManifest merged = manifest;
  merged.nodes.reserve(merged.nodes.size() + taken.size());
  for (const auto* node : taken) merged.nodes.push_back(*node);
  return merged;
}

std::vector<NodeInfo> ownNodeInfos(const OwnNodeImportState& state) {
  std::vector<NodeInfo> infos;
  infos.reserve(state.nodes.size());
  for (const auto& node : state.nodes) {
    NodeInfo info;
    info.id = node.id;
    info.name = node.name;
    info.region = "My nodes";
    info.level = "Ultra";
    info.latencyMs = 0;
    info.available = true;
    info.server = node.server;
    info.port = node.port;
    info.loadPercent = -1;
    info.routeCategory = "own";
    info.protocol = node.protocols.empty() ? node.type : node.protocols.front().type;
    info.tags = {fields::upperCased(info.protocol)};
    info.isImported = true;
    infos.push_back(std::move(info));
  }
  return infos;
}

}  // namespace halvyn
