#include "services/own_nodes/own_node_merge.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "models/record_fields.h"
#include "models/record_prefetch.h"

namespace halvyn {

bool canUseOwnNodes(const UserInfo* user) {
  return user && user->allowImportOwnNodes && !user->subscription.isBlocked();
}

namespace {

// The lengths of a few texts, one bit each (modulo 64): most texts of a long list are told apart
// from all of them by their length alone, without hashing them.
class TextLengths {
 public:
  void add(std::size_t length) { _bits |= bitOf(length); }
  bool mayHold(std::size_t length) const { return (_bits & bitOf(length)) != 0; }

 private:
  static std::uint64_t bitOf(std::size_t length) { return std::uint64_t{1} << (length % 64); }
  std::uint64_t _bits = 0;
};

// The own nodes that clash with none of the manifest's nodes, in order. The few own nodes are
// looked up from the many manifest nodes, so a large manifest is walked once without copying.
std::vector<const ManifestNode*> ownNodesToMerge(const ClientManifest& manifest,
                                                 const OwnNodeImportState& state,
                                                 const UserInfo* user) {
  if (!canUseOwnNodes(user) || state.isEmpty()) return {};
  std::unordered_set<std::string_view> ids;
  std::unordered_set<std::string> names;
  TextLengths idLengths;
  TextLengths nameLengths;
  for (const auto& node : state.nodes) {
    ids.insert(node.id);
    idLengths.add(node.id.size());
    nameLengths.add(names.insert(fields::lowerCased(node.name)).first->size());
  }
  std::unordered_set<std::string_view> clashingIds;
  std::unordered_set<std::string> clashingNames;
  for (std::size_t i = 0; i < manifest.nodes.size(); ++i) {
    const ManifestNode& node = manifest.nodes[i];
    prefetchTextsAhead(manifest.nodes, i, &ManifestNode::id, &ManifestNode::name);
    if (idLengths.mayHold(node.id.size()) && ids.count(node.id) != 0) clashingIds.insert(node.id);
    // Lower-casing keeps the length of ASCII text, so most names need no lower-cased copy.
    const bool ascii = std::all_of(node.name.begin(), node.name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii && !nameLengths.mayHold(node.name.size())) continue;
    std::string name = fields::lowerCased(node.name);
    if (names.count(name) != 0) clashingNames.insert(std::move(name));
  }
  std::vector<const ManifestNode*> taken;
  for (const auto& node : state.nodes) {
    if (clashingIds.count(node.id) == 0 &&
        clashingNames.count(fields::lowerCased(node.name)) == 0) {
      taken.push_back(&node);
    }
  }
  return taken;
}

}  // namespace

ClientManifest mergeOwnNodesIntoManifest(const ClientManifest& manifest,
                                         const OwnNodeImportState& state, const UserInfo* user) {
  return mergeOwnNodesIntoManifest(ClientManifest(manifest), state, user);
}

ClientManifest mergeOwnNodesIntoManifest(ClientManifest&& manifest, const OwnNodeImportState& state,
                                         const UserInfo* user) {
  const std::vector<const ManifestNode*> taken = ownNodesToMerge(manifest, state, user);
  ClientManifest merged = std::move(manifest);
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
