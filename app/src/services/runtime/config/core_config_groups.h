#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "models/app_enums.h"
#include "models/client_manifest.h"
#include "models/protocol_scene.h"
#include "services/runtime/config/core_config_proxies.h"
#include "services/runtime/config/core_config_text.h"

namespace halvyn {

// The HTTP endpoint (status 204, empty body) that fallback and url-test groups probe.
inline constexpr std::string_view kConnectivityCheckUrl = "http://www.gstatic.com/generate_204";

// The scene group's name for a node; the runtime controller selects groups by this name.
std::string _protocolSceneGroupName(std::string_view nodeName, ProtocolScene scene);

// The scene groups a node can serve, for automatic, dedicated and game in this order.
std::vector<ProtocolScenePlan> _protocolScenePlans(const NodeProtocolPhysicalProxies& entry);

// "PROXY" (Auto then the nodes) and "Auto" (url-test over the nodes), for a manifest without
// groups of its own.
std::vector<ManifestProxyGroup> _fallbackProxyGroups(const std::vector<std::string>& nodeNames);
// Appends GLOBAL (PROXY, DIRECT) when no group is named GLOBAL.
std::vector<ManifestProxyGroup> _ensureGlobalProxyGroup(std::vector<ManifestProxyGroup> groups);

// Options naming a node become that node's primary proxy (keys: trimmed, upper-cased names).
std::vector<std::string> _physicalGroupOptions(
    const std::vector<std::string>& options,
    const std::unordered_map<std::string, std::string>& nodeToProxy);

// The names a group member may take: DIRECT, REJECT, the physical proxies and the known groups,
// compared trimmed and in upper case. Holds views: the names must outlive it. The large sets are
// built on first need: most options name a node and never ask.
class KnownProxyNames {
 public:
  // The manifest's few groups are looked through directly; the many scene groups go into the
  // sets with the proxies.
  KnownProxyNames(std::vector<std::string_view> physicalNames,
                  std::vector<std::string_view> knownGroupNames,
                  std::vector<std::string_view> sceneGroupNames = {});

  const std::vector<std::string_view>& physicalProxyNames() const { return _physical; }
  bool isPhysicalName(std::string_view name) const;
  bool isKnown(std::string_view option) const;

 private:
  std::vector<std::string_view> _physical;
  std::vector<std::string_view> _groups;
  std::vector<std::string_view> _sceneGroups;
  mutable std::optional<std::unordered_set<std::string_view>> _exact;
  mutable std::optional<std::unordered_set<std::string>> _upper;
};

bool _isKnownProxyOption(std::string_view option, const KnownProxyNames& known);

std::vector<std::string> _orderedGroupOptions(std::string_view groupName,
                                              const std::vector<std::string>& options,
                                              std::string_view preferredMember,
                                              const KnownProxyNames& known, bool proxyFirst);

namespace core_config {

// What the groups need of one rendering.
struct GroupInputs {
  const std::vector<NodeEntry*>& usable;
  const std::vector<ManifestProxyGroup>& manifestGroups;
  const NodeEntry* selected;  // nothing without a selected node
  std::string_view canonicalSelectedName;
  ProtocolScene effectiveScene;
  ProxyMode mode;
};

void renderProxyGroups(LineWriter& out, const GroupInputs& inputs);

}  // namespace core_config
}  // namespace halvyn
