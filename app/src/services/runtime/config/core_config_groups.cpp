/*
 * Writes the proxy groups of the configuration: first the scene groups built from each node's
 * protocols, then the manifest's groups, completed with PROXY and GLOBAL. Group options name
 * nodes, so they are replaced by the nodes' primary proxies and checked against the names the
 * document defines; a reference to an undefined name is dropped. The names must be collected
 * before the first option is filtered. They travel as views, so the node entries, the group list,
 * the text of scene names and the arena have to outlive the lists built from them.
 */
#include "services/runtime/config/core_config_groups.h"

#include <algorithm>
#include <deque>

#include "models/json_readers.h"
#include "models/routing_rules.h"

namespace halvyn {
namespace {

using Q = LineWriter::Quoted;
using I = LineWriter::Int;

std::string upperTrimmed(std::string_view text) {
  std::string storage;
  return upperText(trimmedView(text, storage));
}

// Keeps the few texts that had to be made (trimmed copies) alive for the views pointing at them.
class TextArena {
 public:
  // A text returned in place still belongs to the caller, who must keep it alive; a copy lives as
  // long as the arena.
  std::string_view trimmed(std::string_view text) {
    std::string storage;
    const std::string_view view = trimmedView(text, storage);
    if (view.data() == text.data()) return view;
    _texts.push_back(std::move(storage));
    return _texts.back();
  }

 private:
  // A deque does not move its elements when it grows at the end. In a vector, short strings would
  // move together with their characters and leave the views dangling.
  std::deque<std::string> _texts;
};

// One scene group of a rendering; its members are the node's proxy names.
struct PlanRef {
  std::string_view name;
  ProtocolSceneGroupType type;
  // The first "count" places are filled: two for a fallback group, one for a select group.
  std::string_view members[2];
  int count;
};

// Fallback groups carry a test URL and interval. The selected node's automatic group is not lazy,
// so it is tested even while unused and can switch promptly; the others are tested only when in
// use.
void renderSceneGroup(LineWriter& out, const PlanRef& plan, bool selectedAutomatic) {
  out.line("  - name: ", Q{plan.name});
  out.line("    type: ", nameOf(plan.type));
  if (plan.type == ProtocolSceneGroupType::fallback) {
    out.line("    url: ", kConnectivityCheckUrl);
    out.line("    interval: 15");
    out.line("    lazy: ", selectedAutomatic ? "false" : "true");
  }
  out.line("    proxies:");
  for (int i = 0; i < plan.count; ++i) out.line("      - ", Q{plan.members[i]});
}

template <typename T>
void moveToFront(std::vector<T>& list, typename std::vector<T>::iterator it) {
  // The others keep their order: moving C in A, B, C gives C, A, B. The iterator must point at an
  // element, not at the end.
  std::rotate(list.begin(), it, it + 1);
}

// Node names to the names of their primary proxies; later nodes win for one upper-cased key.
class NodeProxyMap {
 public:
  // The key must be the upper-cased form of the trimmed name. The name and proxy are kept as
  // views.
  void add(std::string key, std::string_view trimmedName, std::string_view proxy) {
    _byUpper.insert_or_assign(std::move(key), proxy);
    _names.push_back(trimmedName);
  }
  // After the last add: a trimmed name maps to whatever its upper-cased key maps to.
  void seal(const std::vector<std::string>& keys) {
    _byExact.reserve(_names.size());
    for (std::size_t i = 0; i < _names.size(); ++i) {
      _byExact.insert_or_assign(_names[i], _byUpper.at(keys[i]));
    }
  }
  // The exact spelling is tried first to save building an upper-cased copy. Null means the option
  // is not a node name; a result points into the map.
  const std::string_view* find(std::string_view trimmedOption) const {
    if (const auto exact = _byExact.find(trimmedOption); exact != _byExact.end()) {
      return &exact->second;
    }
    const auto upper = _byUpper.find(upperText(trimmedOption));
    return upper == _byUpper.end() ? nullptr : &upper->second;
  }

 private:
  std::unordered_map<std::string, std::string_view> _byUpper;
  std::vector<std::string_view> _names;
  std::unordered_map<std::string_view, std::string_view> _byExact;
};

// A group's options with node names replaced by their primary proxies. A replaced option is a
// proxy name and so known without asking.
struct MappedOption {
  std::string_view text;
  bool proxy;
};

// Keeps the number and order of the options, blanks and duplicates included; orderedOptions
// removes those later.
std::vector<MappedOption> physicalOptions(const std::vector<std::string>& options,
                                          const NodeProxyMap& map, TextArena& arena) {
  std::vector<MappedOption> mapped;
  mapped.reserve(options.size());
  for (const auto& option : options) {
    const std::string_view trimmed = arena.trimmed(option);
    const std::string_view* proxy = map.find(trimmed);
    mapped.push_back(proxy ? MappedOption{*proxy, true} : MappedOption{trimmed, false});
  }
  return mapped;
}

// Filters the options, then applies the rules of the special groups. For PROXY with options Auto,
// x, Auto, proxies p1 and p2, and p2 preferred, an unknown x and the second Auto are dropped, p1
// and p2 are appended, and p2 moves ahead: p2, Auto, p1.
std::vector<std::string_view> orderedOptions(std::string_view groupName,
                                             const std::vector<MappedOption>& options,
                                             std::string_view preferred,
                                             const KnownProxyNames& known, bool proxyFirst,
                                             TextArena& arena) {
  const auto& physical = known.physicalProxyNames();
  std::vector<MappedOption> fromProxies;
  // A group without options offers all physical proxies.
  if (options.empty()) {
    fromProxies.reserve(physical.size());
    for (const auto name : physical) fromProxies.push_back({name, false});
  }
  const auto& source = options.empty() ? fromProxies : options;
  std::vector<std::string_view> result;
  result.reserve(source.size() + physical.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(source.size() + physical.size());
  for (const auto& entry : source) {
    const std::string_view trimmed = arena.trimmed(entry.text);
    if (trimmed.empty() || seen.count(trimmed)) continue;
    // A replaced option that trimming leaves unchanged is a proxy name already, so the lookup is
    // skipped.
    if (!(entry.proxy && trimmed == entry.text) && !known.isKnown(trimmed)) continue;
    seen.insert(trimmed);
    result.push_back(trimmed);
  }
  const std::string name = upperTrimmed(groupName);
  // These two groups offer all physical proxies, also those their options do not mention. The
  // insert both tests for a duplicate and records the name.
  if (name == "PROXY" || name == "AUTO") {
    for (const auto proxy : physical) {
      if (proxy.empty() || !seen.insert(proxy).second) continue;
      result.push_back(proxy);
    }
  }
  // The preferred name is taken out wherever it stands and put back in front only if it is a
  // physical proxy, so it does not appear twice.
  if (name == "PROXY" && !preferred.empty()) {
    std::erase(result, preferred);
    if (known.isPhysicalName(preferred)) result.insert(result.begin(), preferred);
  }
  // A select group starts with its first member, so PROXY goes to the front. A GLOBAL group that
  // does not list it stays as it is.
  if (name == "GLOBAL" && proxyFirst) {
    const auto proxy = std::find_if(result.begin(), result.end(), [](std::string_view member) {
      return upperTrimmed(member) == "PROXY";
    });
    if (proxy != result.end()) moveToFront(result, proxy);
  }
  return result;
}

}  // namespace

std::string _protocolSceneGroupName(std::string_view nodeName, ProtocolScene scene) {
  return ProtocolScenePolicy::groupName(nodeName, scene);
}

// A missing protocol is passed on as an empty name, and a plan with an empty member is dropped.
// The plans keep the order automatic, dedicated, game.
std::vector<ProtocolScenePlan> _protocolScenePlans(const NodeProtocolPhysicalProxies& entry) {
  const auto* vless = entry.vlessReality();
  const auto* hysteria = entry.hysteria2();
  const ProtocolScenePhysicalProxies names{vless ? vless->name : std::string(),
                                           hysteria ? hysteria->name : std::string()};
  std::vector<ProtocolScenePlan> plans;
  for (auto scene : {ProtocolScene::automatic, ProtocolScene::dedicated, ProtocolScene::game}) {
    auto plan = ProtocolScenePolicy::plan(entry.node.name, names, scene);
    const auto& members = plan.members();
    if (std::none_of(members.begin(), members.end(), [](const auto& m) { return m.empty(); })) {
      plans.push_back(std::move(plan));
    }
  }
  return plans;
}

// Stands in for a manifest without groups. PROXY lists Auto first and so starts with it; the
// options are node names, which are still to be replaced by proxies.
std::vector<ManifestProxyGroup> _fallbackProxyGroups(const std::vector<std::string>& nodeNames) {
  std::vector<std::string> proxyOptions{"Auto"};
  proxyOptions.insert(proxyOptions.end(), nodeNames.begin(), nodeNames.end());
  return {
      ManifestProxyGroup{"PROXY", "select", std::move(proxyOptions), "", 0},
      ManifestProxyGroup{"Auto", "url-test", nodeNames, std::string(kConnectivityCheckUrl), 300},
  };
}

std::vector<ManifestProxyGroup> _ensureGlobalProxyGroup(std::vector<ManifestProxyGroup> groups) {
  // An existing GLOBAL group is recognised in any case and with outer blanks, and is left
  // unchanged.
  const bool hasGlobal = std::any_of(groups.begin(), groups.end(), [](const auto& group) {
    return upperTrimmed(group.name) == "GLOBAL";
  });
  if (!hasGlobal) groups.push_back({"GLOBAL", "select", {"PROXY", "DIRECT"}, "", 0});
  return groups;
}

// The map's keys must be upper-cased trimmed node names. An option that is no node name passes
// through trimmed, so group names and DIRECT survive.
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

// Stores views, so the owners of the names must outlive this object.
KnownProxyNames::KnownProxyNames(std::vector<std::string_view> physicalNames,
                                 std::vector<std::string_view> knownGroupNames,
                                 std::vector<std::string_view> sceneGroupNames)
    : _physical(std::move(physicalNames)),
      _groups(std::move(knownGroupNames)),
      _sceneGroups(std::move(sceneGroupNames)) {}

// Compares exactly, without trimming or ignoring case, unlike isKnown.
bool KnownProxyNames::isPhysicalName(std::string_view name) const {
  return std::find(_physical.begin(), _physical.end(), name) != _physical.end();
}

// Goes from cheap to costly: direct comparison, a set of exact names, then a set of upper-cased
// ones. The sets are filled on first need in a const method without a lock, so an object should
// stay with one thread.
bool KnownProxyNames::isKnown(std::string_view option) const {
  std::string storage;
  const std::string_view trimmed = trimmedView(option, storage);
  // The names as given. A trimmed option equal to one of them is that name without blanks, so
  // their upper-cased forms agree as well.
  if (trimmed == "DIRECT" || trimmed == "REJECT") return true;
  if (std::find(_groups.begin(), _groups.end(), trimmed) != _groups.end()) return true;
  if (!_exact) {
    _exact.emplace();
    _exact->reserve(_physical.size() + _sceneGroups.size());
    _exact->insert(_physical.begin(), _physical.end());
    _exact->insert(_sceneGroups.begin(), _sceneGroups.end());
  }
  if (_exact->count(trimmed)) return true;
  // Reached only when no exact name fits, so a manifest that spells its names consistently does
  // not pay for this set. It is what lets "tokyo" match "Tokyo".
  if (!_upper) {
    _upper.emplace();
    _upper->reserve(_physical.size() + _groups.size() + _sceneGroups.size() + 2);
    _upper->insert("DIRECT");
    _upper->insert("REJECT");
    for (const auto name : _physical) _upper->insert(upperTrimmed(name));
    for (const auto name : _groups) _upper->insert(upperTrimmed(name));
    for (const auto name : _sceneGroups) _upper->insert(upperTrimmed(name));
  }
  return _upper->count(upperText(trimmed)) > 0;
}

bool _isKnownProxyOption(std::string_view option, const KnownProxyNames& known) {
  return known.isKnown(option);
}

std::vector<std::string> _orderedGroupOptions(std::string_view groupName,
                                              const std::vector<std::string>& options,
                                              std::string_view preferredMember,
                                              const KnownProxyNames& known, bool proxyFirst) {
  TextArena arena;
  std::vector<MappedOption> views;
  // Marked as not replaced, so that each option goes through the check for known names.
  for (const auto& option : options) views.push_back({option, false});
  const auto ordered = orderedOptions(groupName, views, preferredMember, known, proxyFirst, arena);
  // Copied into strings because the views may point into the local arena.
  return {ordered.begin(), ordered.end()};
}

namespace core_config {

void renderProxyGroups(LineWriter& out, const GroupInputs& in) {
  TextArena arena;
  // Scene groups of every usable node that has a scene protocol: automatic needs both
  // protocols, dedicated VLESS-Reality and game Hysteria2.
  std::vector<PlanRef> plans;
  plans.reserve(in.usable.size() * 3);
  // All scene group names in one text; reserved up front so that the views stay valid.
  std::string planNames;
  std::size_t planNamesSize = 0;
  // Room for three scene groups per node, each the node's name and up to 24 bytes more. A longer
  // addition in appendGroupName needs a larger number here, or a reallocation would leave the
  // earlier views dangling.
  for (const NodeEntry* entry : in.usable) planNamesSize += 3 * (entry->node->name.size() + 24);
  planNames.reserve(planNamesSize);
  const auto addPlan = [&](const std::string& node, ProtocolScene scene,
                           ProtocolSceneGroupType type, std::string_view first,
                           std::string_view second) {
    // The name is appended to the shared text, and the view covers just the part added from this
    // offset.
    const std::size_t start = planNames.size();
    ProtocolScenePolicy::appendGroupName(planNames, node, scene);
    const std::string_view name(planNames.data() + start, planNames.size() - start);
    plans.push_back({name, type, {first, second}, second.empty() ? 1 : 2});
  };
  for (const NodeEntry* entry : in.usable) {
    const auto* vless = entry->vlessReality();
    const auto* hysteria = entry->hysteria2();
    const std::string& node = entry->node->name;
    if (vless && hysteria) {
      addPlan(node, ProtocolScene::automatic, ProtocolSceneGroupType::fallback, vless->name,
              hysteria->name);
    }
    if (vless)
      addPlan(node, ProtocolScene::dedicated, ProtocolSceneGroupType::select, vless->name, {});
    if (hysteria) {
      addPlan(node, ProtocolScene::game, ProtocolSceneGroupType::select, hysteria->name, {});
    }
  }
  std::string preferred;
  // The member PROXY should start with: the scene group for the effective scene if the node has
  // one, else its primary proxy, else its name. It stays empty without a selection.
  if (in.selected) {
    if (in.selected->hasProtocolScene()) {
      preferred = _protocolSceneGroupName(in.selected->node->name, in.effectiveScene);
    } else if (const auto* primary = in.selected->primary()) {
      preferred = primary->name;
    } else {
      preferred = in.selected->node->name;
    }
  }
  // Group names compare by UTF-16 code units, as QString orders them; equal names keep their
  // node order.
  std::vector<const PlanRef*> sorted;
  sorted.reserve(plans.size());
  // Taken after the last plan was added, as growth of the vector would invalidate the pointers.
  for (const auto& plan : plans) sorted.push_back(&plan);
  // The selected scene group goes first and is kept out of the sort below.
  const auto rest =
      std::stable_partition(sorted.begin(), sorted.end(),
                            [&preferred](const PlanRef* p) { return p->name == preferred; });
  std::sort(rest, sorted.end(), [](const PlanRef* a, const PlanRef* b) {
    const int order = utf16Compare(a->name, b->name);
    // std::sort is not stable, so equal names fall back to their addresses, which within one
    // vector follow the order of creation.
    return order != 0 ? order < 0 : a < b;
  });
  // Empty without a selection, and then no group is rendered as the selected one.
  const std::string selectedAutomatic =
      in.selected ? _protocolSceneGroupName(in.selected->node->name, ProtocolScene::automatic)
                  : std::string();
  for (const PlanRef* plan : sorted) {
    renderSceneGroup(out, *plan,
                     plan->type == ProtocolSceneGroupType::fallback && !selectedAutomatic.empty() &&
                         plan->name == selectedAutomatic);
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
  // Also true when the filter above left no group; the fallback groups are then built from the
  // node names.
  if (manifestGroups.empty()) {
    usableNames.reserve(in.usable.size());
    for (const NodeEntry* entry : in.usable) usableNames.push_back(entry->node->name);
  }
  auto groups = _ensureGlobalProxyGroup(manifestGroups.empty() ? _fallbackProxyGroups(usableNames)
                                                               : std::move(manifestGroups));
  const auto isProxyGroup = [](const ManifestProxyGroup& group) {
    return upperTrimmed(group.name) == "PROXY";
  };
  // Added without options, which makes orderedOptions offer all proxies. It also guarantees that
  // the search for the PROXY group further down succeeds.
  if (std::none_of(groups.begin(), groups.end(), isProxyGroup)) {
    groups.insert(groups.begin(), ManifestProxyGroup{"PROXY", "select", {}, "", 0});
  }

  // Collected after PROXY and GLOBAL were added, so that groups can refer to them. The views point
  // into the groups, which must not be changed or moved afterwards.
  std::vector<std::string_view> knownGroupNames;
  for (const auto& group : groups) {
    const std::string_view trimmed = arena.trimmed(group.name);
    if (!trimmed.empty()) knownGroupNames.push_back(trimmed);
  }
  std::vector<std::string_view> sceneGroupNames;
  sceneGroupNames.reserve(plans.size());
  for (const PlanRef* plan : sorted) sceneGroupNames.push_back(plan->name);
  NodeProxyMap nodeToProxy;
  std::vector<std::string> keys;
  keys.reserve(in.usable.size());
  std::vector<std::string_view> physicalNames;
  physicalNames.reserve(in.usable.size() * 3);
  for (const NodeEntry* entry : in.usable) {
    keys.push_back(upperTrimmed(entry->node->name));
    // Entries in in.usable must have a primary proxy, as the pointer is used without a test; the
    // caller leaves out entries without proxies. The keys stay parallel to the add calls, as seal
    // requires.
    nodeToProxy.add(keys.back(), arena.trimmed(entry->node->name), entry->primary()->name);
    for (const auto& proxy : entry->proxies) physicalNames.push_back(proxy.name);
  }
  nodeToProxy.seal(keys);
  const KnownProxyNames known(std::move(physicalNames), std::move(knownGroupNames),
                              std::move(sceneGroupNames));

  std::vector<std::string_view> proxyMembers;
  // With scene groups present, PROXY ignores the manifest's options: it lists the scene groups and
  // the primary proxies of nodes without one. A node with both protocols and a node with neither
  // give 3 + 1 = 4 members.
  if (!plans.empty()) {
    proxyMembers.reserve(plans.size() + in.usable.size());
    for (const PlanRef* plan : sorted) proxyMembers.push_back(plan->name);
    for (const NodeEntry* entry : in.usable) {
      if (!entry->hasProtocolScene()) proxyMembers.push_back(entry->primary()->name);
    }
    std::erase(proxyMembers, std::string_view());
  } else {
    const auto proxyGroup = std::find_if(groups.begin(), groups.end(), isProxyGroup);
    proxyMembers = orderedOptions("PROXY", physicalOptions(proxyGroup->options, nodeToProxy, arena),
                                  in.canonicalSelectedName, known, false, arena);
  }
  // Makes the selection the starting member of PROXY; a name that is not in the list is not added.
  if (!preferred.empty()) {
    const auto found = std::find(proxyMembers.begin(), proxyMembers.end(), preferred);
    if (found != proxyMembers.end()) moveToFront(proxyMembers, found);
  }

  // In these modes the final rule leads to GLOBAL, which should start with PROXY and thereby with
  // the selected node.
  const bool proxyFirst = in.mode == ProxyMode::global || in.mode == ProxyMode::tunnel;
  for (const auto& group : groups) {
    const bool isProxy = isProxyGroup(group);
    std::vector<std::string_view> ownMembers;
    if (!isProxy) {
      ownMembers = orderedOptions(group.name, physicalOptions(group.options, nodeToProxy, arena),
                                  "", known, proxyFirst, arena);
    }
    const auto& members = isProxy ? proxyMembers : ownMembers;
    out.line("  - name: ", Q{group.name});
    out.line("    type: ", LineWriter::Text{group.type});
    out.line("    proxies:");
    for (const auto member : members) out.line("      - ", Q{member});
    // The core does not accept a group without members, so an emptied one goes direct.
    if (members.empty()) out.line("      - DIRECT");
    if (!group.url.empty()) out.line("    url: ", LineWriter::Text{group.url});
    if (group.interval > 0) out.line("    interval: ", I{group.interval});
  }
}

}  // namespace core_config
}  // namespace halvyn
