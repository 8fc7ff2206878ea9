#include "services/runtime/config/core_config_groups.h"

#include <algorithm>

#include "models/json_readers.h"
#include "models/routing_rules.h"

namespace halvyn {
namespace {

using Q = LineWriter::Quoted;
using I = LineWriter::Int;

std::string upperTrimmed(std::string_view text) { return upperText(trimText(text)); }

std::vector<ProtocolScenePlan> scenePlans(std::string_view nodeName, std::string_view vless,
                                          std::string_view hysteria) {
  const ProtocolScenePhysicalProxies names{std::string(vless), std::string(hysteria)};
  std::vector<ProtocolScenePlan> plans;
  for (auto scene : {ProtocolScene::automatic, ProtocolScene::dedicated, ProtocolScene::game}) {
    auto plan = ProtocolScenePolicy::plan(nodeName, names, scene);
    const auto& members = plan.members();
    if (std::none_of(members.begin(), members.end(), [](const auto& m) { return m.empty(); })) {
      plans.push_back(std::move(plan));
    }
  }
  return plans;
}

void renderSceneGroup(LineWriter& out, const ProtocolScenePlan& plan, bool selectedAutomatic) {
  out.line("  - name: ", Q{plan.name()});
  out.line("    type: ", nameOf(plan.type()));
  if (plan.type() == ProtocolSceneGroupType::fallback) {
    out.line("    url: ", kConnectivityCheckUrl);
    out.line("    interval: 15");
    out.line("    lazy: ", selectedAutomatic ? "false" : "true");
  }
  out.line("    proxies:");
  for (const auto& member : plan.members()) out.line("      - ", Q{member});
}

void moveToFront(std::vector<std::string>& list, std::vector<std::string>::iterator it) {
  std::rotate(list.begin(), it, it + 1);
}

}  // namespace

std::string _protocolSceneGroupName(std::string_view nodeName, ProtocolScene scene) {
  return ProtocolScenePolicy::plan(nodeName, {}, scene).name();
}

std::vector<ProtocolScenePlan> _protocolScenePlans(const NodeProtocolPhysicalProxies& entry) {
  const auto* vless = entry.vlessReality();
  const auto* hysteria = entry.hysteria2();
  return scenePlans(entry.node.name, vless ? vless->name : std::string_view(),
                    hysteria ? hysteria->name : std::string_view());
}

std::vector<ManifestProxyGroup> _fallbackProxyGroups(const std::vector<std::string>& nodeNames) {
  std::vector<std::string> proxyOptions{"Auto"};
  proxyOptions.insert(proxyOptions.end(), nodeNames.begin(), nodeNames.end());
  return {
      ManifestProxyGroup{"PROXY", "select", std::move(proxyOptions), "", 0},
      ManifestProxyGroup{"Auto", "url-test", nodeNames, std::string(kConnectivityCheckUrl), 300},
  };
}

std::vector<ManifestProxyGroup> _ensureGlobalProxyGroup(std::vector<ManifestProxyGroup> groups) {
  const bool hasGlobal = std::any_of(groups.begin(), groups.end(), [](const auto& group) {
    return upperTrimmed(group.name) == "GLOBAL";
  });
  if (!hasGlobal) groups.push_back({"GLOBAL", "select", {"PROXY", "DIRECT"}, "", 0});
  return groups;
}

std::vector<std::string> _physicalGroupOptions(
    const std::vector<std::string>& options,
    const std::unordered_map<std::string, std::string>& nodeToProxy) {
  std::vector<std::string> mapped;
  mapped.reserve(options.size());
  for (const auto& option : options) {
    std::string trimmed = trimText(option);
    const auto found = nodeToProxy.find(upperText(trimmed));
    mapped.push_back(found != nodeToProxy.end() ? found->second : std::move(trimmed));
  }
  return mapped;
}

KnownProxyNames::KnownProxyNames(std::vector<std::string> physicalNames,
                                 const std::vector<std::string>& knownGroupNames)
    : physicalProxyNames(std::move(physicalNames)) {
  upper.insert("DIRECT");
  upper.insert("REJECT");
  for (const auto& name : physicalProxyNames) {
    physicalSet.insert(name);
    upper.insert(upperTrimmed(name));
  }
  for (const auto& name : knownGroupNames) upper.insert(upperTrimmed(name));
}

bool _isKnownProxyOption(std::string_view option, const KnownProxyNames& known) {
  return known.upper.count(upperTrimmed(option)) > 0;
}

std::vector<std::string> _orderedGroupOptions(std::string_view groupName,
                                              const std::vector<std::string>& options,
                                              std::string_view preferredMember,
                                              const KnownProxyNames& known, bool proxyFirst) {
  const auto& source = options.empty() ? known.physicalProxyNames : options;
  std::vector<std::string> result;
  std::unordered_set<std::string> seen;
  for (const auto& entry : source) {
    std::string trimmed = trimText(entry);
    if (trimmed.empty() || seen.count(trimmed) || !_isKnownProxyOption(trimmed, known)) continue;
    seen.insert(trimmed);
    result.push_back(std::move(trimmed));
  }
  const std::string name = upperTrimmed(groupName);
  if (name == "PROXY" || name == "AUTO") {
    for (const auto& proxy : known.physicalProxyNames) {
      if (proxy.empty() || seen.count(proxy)) continue;
      seen.insert(proxy);
      result.push_back(proxy);
    }
  }
  if (name == "PROXY" && !preferredMember.empty()) {
    std::erase(result, preferredMember);
    if (known.physicalSet.count(std::string(preferredMember))) {
      result.insert(result.begin(), std::string(preferredMember));
    }
  }
  if (name == "GLOBAL" && proxyFirst) {
    const auto proxy = std::find_if(result.begin(), result.end(), [](const std::string& member) {
      return upperTrimmed(member) == "PROXY";
    });
    if (proxy != result.end()) moveToFront(result, proxy);
  }
  return result;
}

namespace core_config {

void renderProxyGroups(LineWriter& out, const GroupInputs& in) {
  // Scene groups of every usable node that has a scene protocol.
  std::vector<ProtocolScenePlan> plans;
  for (const NodeEntry* entry : in.usable) {
    const auto* vless = entry->vlessReality();
    const auto* hysteria = entry->hysteria2();
    if (!vless && !hysteria) continue;
    auto nodePlans = scenePlans(entry->node->name, vless ? vless->name : std::string_view(),
                                hysteria ? hysteria->name : std::string_view());
    std::move(nodePlans.begin(), nodePlans.end(), std::back_inserter(plans));
  }
  std::string preferred;
  if (in.selected) {
    if (in.selected->hasProtocolScene()) {
      preferred = _protocolSceneGroupName(in.selected->node->name, in.effectiveScene);
    } else if (const auto* primary = in.selected->primary()) {
      preferred = primary->name;
    } else {
      preferred = in.selected->node->name;
    }
  }
  // Group names compare by UTF-16 code units, the order the core's other clients show.
  std::stable_sort(plans.begin(), plans.end(), [&preferred](const auto& a, const auto& b) {
    const bool aFirst = a.name() == preferred;
    const bool bFirst = b.name() == preferred;
    if (aFirst != bFirst) return aFirst;
    return utf16Less(a.name(), b.name());
  });
  const std::string selectedAutomatic =
      in.selected ? _protocolSceneGroupName(in.selected->node->name, ProtocolScene::automatic)
                  : std::string();
  for (const auto& plan : plans) {
    renderSceneGroup(out, plan,
                     plan.type() == ProtocolSceneGroupType::fallback &&
                         !selectedAutomatic.empty() && plan.name() == selectedAutomatic);
  }

  // The manifest's groups, completed with PROXY and GLOBAL. A group whose name, type or test URL
  // holds a control character is left out: those values are written raw or with a quoting that
  // keeps line breaks.
  std::vector<ManifestProxyGroup> manifestGroups;
  for (const auto& group : in.manifestGroups) {
    if (hasControlCharacter(group.name) || hasControlCharacter(group.type) ||
        hasControlCharacter(group.url)) {
      continue;
    }
    manifestGroups.push_back(group);
  }
  std::vector<std::string> usableNames;
  usableNames.reserve(in.usable.size());
  for (const NodeEntry* entry : in.usable) usableNames.push_back(entry->node->name);
  auto groups = _ensureGlobalProxyGroup(manifestGroups.empty() ? _fallbackProxyGroups(usableNames)
                                                               : std::move(manifestGroups));
  const auto isProxyGroup = [](const ManifestProxyGroup& group) {
    return upperTrimmed(group.name) == "PROXY";
  };
  if (std::none_of(groups.begin(), groups.end(), isProxyGroup)) {
    groups.insert(groups.begin(), ManifestProxyGroup{"PROXY", "select", {}, "", 0});
  }

  std::vector<std::string> knownGroupNames;
  for (const auto& group : groups) {
    std::string trimmed = trimText(group.name);
    if (!trimmed.empty()) knownGroupNames.push_back(std::move(trimmed));
  }
  for (const auto& plan : plans) knownGroupNames.push_back(plan.name());
  std::unordered_map<std::string, std::string> nodeToProxy;
  std::vector<std::string> physicalNames;
  for (const NodeEntry* entry : in.usable) {
    nodeToProxy.insert_or_assign(upperTrimmed(entry->node->name), entry->primary()->name);
    for (const auto& proxy : entry->proxies) physicalNames.push_back(proxy.name);
  }
  const KnownProxyNames known(std::move(physicalNames), knownGroupNames);

  std::vector<std::string> proxyMembers;
  if (!plans.empty()) {
    for (const auto& plan : plans) proxyMembers.push_back(plan.name());
    for (const NodeEntry* entry : in.usable) {
      if (!entry->hasProtocolScene()) proxyMembers.push_back(entry->primary()->name);
    }
    std::erase(proxyMembers, std::string());
  } else {
    const auto proxyGroup = std::find_if(groups.begin(), groups.end(), isProxyGroup);
    proxyMembers =
        _orderedGroupOptions("PROXY", _physicalGroupOptions(proxyGroup->options, nodeToProxy),
                             in.canonicalSelectedName, known, false);
  }
  if (!preferred.empty()) {
    const auto found = std::find(proxyMembers.begin(), proxyMembers.end(), preferred);
    if (found != proxyMembers.end()) moveToFront(proxyMembers, found);
  }

  const bool proxyFirst = in.mode == ProxyMode::global || in.mode == ProxyMode::tunnel;
  for (const auto& group : groups) {
    const bool isProxy = isProxyGroup(group);
    std::vector<std::string> ownMembers;
    if (!isProxy) {
      ownMembers = _orderedGroupOptions(
          group.name, _physicalGroupOptions(group.options, nodeToProxy), "", known, proxyFirst);
    }
    const auto& members = isProxy ? proxyMembers : ownMembers;
    out.line("  - name: ", Q{group.name});
    out.line("    type: ", group.type);
    out.line("    proxies:");
    for (const auto& member : members) out.line("      - ", Q{member});
    if (members.empty()) out.line("      - DIRECT");
    if (!group.url.empty()) out.line("    url: ", group.url);
    if (group.interval > 0) out.line("    interval: ", I{group.interval});
  }
}

}  // namespace core_config
}  // namespace halvyn
