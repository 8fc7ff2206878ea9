/*
 * Maps a scene to the proxy group that carries it out for a node, recognises protocols from proxy
 * names, and switches the selected scene with rollback. Group names and members come from pure
 * functions of the node name, proxies and scene. Switch detection compares two proxy names, and
 * the automatic baseline can serve as the first of them. The transaction keeps the running proxy,
 * the stored preference and the committed value in step.
 */
#include "models/protocol_scene.h"

#include <functional>

#include "models/json_readers.h"
#include "models/routing_rules.h"

namespace halvyn {
namespace {

std::string failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

const PhysicalManifestProxy* NodeProtocolPhysicalProxies::byProtocol(
    PhysicalProxyProtocol protocol) const {
  // A proxy without a known protocol holds an empty optional, which never equals a protocol, so it
  // is passed over. The returned pointer points into `proxies` and is valid only while that vector
  // is unchanged.
  for (const auto& proxy : proxies) {
    if (proxy.physicalProtocol() == protocol) return &proxy;
  }
  return nullptr;
}

const PhysicalManifestProxy* NodeProtocolPhysicalProxies::primary() const {
  if (const auto* v = vlessReality()) return v;
  if (const auto* h = hysteria2()) return h;
  return proxies.empty() ? nullptr : &proxies.front();
}

std::string_view nameOf(ProtocolSceneGroupType type) {
  return type == ProtocolSceneGroupType::fallback ? "fallback" : "select";
}

bool _sameStringList(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return &a == &b || a == b;
}

std::size_t ProtocolScenePlan::hash() const {
  const auto combine = [](std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  };
  // Members are folded in order, as equality also compares them in order; swapping two members
  // makes a different plan. The hash must use only fields that operator== compares, or equal plans
  // could hash apart.
  std::size_t members = 0;
  for (const auto& member : _members) members = combine(members, std::hash<std::string>{}(member));
  std::size_t seed = std::hash<std::string>{}(_name);
  seed = combine(seed, static_cast<std::size_t>(_type));
  return combine(seed, members);
}

std::string_view ProtocolScenePolicy::sceneWord(ProtocolScene scene) {
  switch (scene) {
    case ProtocolScene::dedicated:
      return "专线";
    case ProtocolScene::game:
      return "游戏";
    case ProtocolScene::automatic:
      break;
  }
  return "自动";
}

std::string ProtocolScenePolicy::groupName(std::string_view nodeName, ProtocolScene scene) {
  std::string name;
  // The fixed parts take 20 bytes in UTF-8: 10 for the prefix, 4 for the separator and 6 for the
  // two characters, so 24 spares a regrowth.
  name.reserve(nodeName.size() + 24);
  appendGroupName(name, nodeName, scene);
  return name;
}

void ProtocolScenePolicy::appendGroupName(std::string& out, std::string_view nodeName,
                                          ProtocolScene scene) {
  out += "HALVYN · ";
  out += nodeName;
  out += " · ";
  out += sceneWord(scene);
}

ProtocolScenePlan ProtocolScenePolicy::plan(std::string_view nodeName,
                                            const ProtocolScenePhysicalProxies& proxies,
                                            ProtocolScene scene) {
  std::string name = groupName(nodeName, scene);
  switch (scene) {
    case ProtocolScene::dedicated:
      return ProtocolScenePlan(std::move(name), ProtocolSceneGroupType::select,
                               {proxies.vlessReality});
    case ProtocolScene::game:
      return ProtocolScenePlan(std::move(name), ProtocolSceneGroupType::select,
                               {proxies.hysteria2});
    case ProtocolScene::automatic:
      break;
  }
  // VLESS comes first because the automatic baseline assumes the group starts on that member. A
  // missing proxy stays in the list as an empty name; nothing is filtered here.
  return ProtocolScenePlan(std::move(name), ProtocolSceneGroupType::fallback,
                           {proxies.vlessReality, proxies.hysteria2});
}

std::optional<PhysicalProxyProtocol> ProtocolScenePolicy::physicalProtocolForProxyName(
    std::string_view name) {
  const std::string lower = lowerText(name);
  if (lower.find("hysteria2") != std::string::npos) return PhysicalProxyProtocol::hysteria2;
  if (lower.find("vless") != std::string::npos) return PhysicalProxyProtocol::vlessReality;
  return std::nullopt;
}

std::optional<ProtocolSceneTransition> ProtocolScenePolicy::transition(std::string_view previous,
                                                                       std::string_view current) {
  // An empty previous name means there is nothing to compare with yet, so the first observation is
  // not reported as a switch.
  if (previous.empty() || previous == current) return std::nullopt;
  const auto from = physicalProtocolForProxyName(previous);
  const auto to = physicalProtocolForProxyName(current);
  // Two different names of the same protocol are no transition, nor is a name whose protocol can't
  // be told. "A · VLESS" followed by "A · Hysteria2" gives vlessReality to hysteria2.
  if (!from || !to || *from == *to) return std::nullopt;
  return ProtocolSceneTransition{*from, *to};
}

std::string ProtocolScenePolicy::automaticMonitoringBaseline(std::string_view nodeName,
                                                             ProtocolScene scene) {
  const std::string name = trimText(nodeName);
  if (scene != ProtocolScene::automatic || name.empty()) return {};
  return name + " · VLESS";
}

// The base class is built before the members, so both failure texts are read before the pointers
// are moved from.
ProtocolSceneRollbackException::ProtocolSceneRollbackException(std::exception_ptr change,
                                                               std::exception_ptr rollback)
    : std::runtime_error("Protocol scene change failed: " + failureText(change) +
                         "; rollback failed: " + failureText(rollback)),
      _change(std::move(change)),
      _rollback(std::move(rollback)) {}

QCoro::Task<void> ProtocolSceneSelectionTransaction::apply(Commit commit, bool running,
                                                           ProtocolScene target, Persist persist,
                                                           ProtocolScene previous,
                                                           Effective effective,
                                                           ApplyToRuntime applyToRuntime) {
  if (target == previous) co_return;
  // Both effective scenes are worked out before anything changes, so the rollback target does not
  // depend on state the change may alter.
  const ProtocolScene effectivePrevious = effective(previous);
  const ProtocolScene effectiveTarget = effective(target);
  std::exception_ptr failure;
  try {
    if (running) co_await applyToRuntime(effectiveTarget);
    const bool stored = co_await persist(target);
    if (!stored) throw std::runtime_error("protocol scene preference write was rejected");
  } catch (...) {
    // The failure is kept and handled after the block because co_await is not allowed inside a
    // catch handler, and the rollback has to await.
    failure = std::current_exception();
  }
  if (!failure) {
    commit(target);
    co_return;
  }
  // This also runs when applying the target itself failed, since the runtime may have been left
  // partly changed. With no running proxy there is nothing to put back.
  if (running) {
    std::exception_ptr rollbackFailure;
    try {
      co_await applyToRuntime(effectivePrevious);
    } catch (...) {
      rollbackFailure = std::current_exception();
    }
    if (rollbackFailure) throw ProtocolSceneRollbackException(failure, rollbackFailure);
  }
  std::rethrow_exception(failure);
}

}  // namespace halvyn
