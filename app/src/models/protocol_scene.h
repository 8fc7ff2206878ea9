#pragma once

#include <QCoro/QCoroTask>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/mutation_gate.h"
#include "models/app_enums.h"
#include "models/manifest_node.h"
#include "models/manifest_protocol_variant.h"

namespace halvyn {

// One usable proxy of a node: its name in the core configuration and the variant it carries.
struct PhysicalManifestProxy {
  std::string name;
  ManifestProtocolVariant variant;

  std::optional<PhysicalProxyProtocol> physicalProtocol() const {
    return variant.physicalProtocol();
  }
};

// A node with its usable proxies, in the renderer's order.
struct NodeProtocolPhysicalProxies {
  ManifestNode node;
  std::vector<PhysicalManifestProxy> proxies;

  const PhysicalManifestProxy* byProtocol(PhysicalProxyProtocol protocol) const;
  const PhysicalManifestProxy* vlessReality() const {
    return byProtocol(PhysicalProxyProtocol::vlessReality);
  }
  const PhysicalManifestProxy* hysteria2() const {
    return byProtocol(PhysicalProxyProtocol::hysteria2);
  }
  // VLESS-Reality, else Hysteria2, else the first proxy, else nothing.
  const PhysicalManifestProxy* primary() const;
  bool hasProtocolScene() const { return vlessReality() || hysteria2(); }
};

// The two proxy names of one node that scene groups choose between ("" for a missing one).
struct ProtocolScenePhysicalProxies {
  std::string vlessReality;
  std::string hysteria2;
};

enum class ProtocolSceneGroupType { fallback, select };

// "fallback" or "select", as the core configuration writes a group type.
std::string_view nameOf(ProtocolSceneGroupType type);

bool _sameStringList(const std::vector<std::string>& a, const std::vector<std::string>& b);

// One proxy group of the core configuration that carries out a scene for one node.
class ProtocolScenePlan {
 public:
  ProtocolScenePlan(std::string name, ProtocolSceneGroupType type, std::vector<std::string> members)
      : _name(std::move(name)), _type(type), _members(std::move(members)) {}

  const std::string& name() const { return _name; }
  ProtocolSceneGroupType type() const { return _type; }
  const std::vector<std::string>& members() const { return _members; }

  bool operator==(const ProtocolScenePlan& other) const {
    return _name == other._name && _type == other._type &&
           _sameStringList(_members, other._members);
  }
  std::size_t hash() const;

 private:
  std::string _name;
  ProtocolSceneGroupType _type;
  std::vector<std::string> _members;
};

struct ProtocolSceneTransition {
  PhysicalProxyProtocol from;
  PhysicalProxyProtocol to;

  bool operator==(const ProtocolSceneTransition&) const = default;
};

// Which group carries each scene, and which protocol a proxy name stands for.
class ProtocolScenePolicy {
 public:
  // The two Chinese characters of the scene in group names.
  static std::string_view sceneWord(ProtocolScene scene);
  // "HALVYN · <node> · <word>": the name of the node's group for the scene.
  static std::string groupName(std::string_view nodeName, ProtocolScene scene);
  // Appends the same name to `out`.
  static void appendGroupName(std::string& out, std::string_view nodeName, ProtocolScene scene);
  // "HALVYN · <node> · <word>"; automatic is a fallback over VLESS then Hysteria2, dedicated
  // selects VLESS alone and game Hysteria2 alone. With empty names it still gives the group name.
  static ProtocolScenePlan plan(std::string_view nodeName,
                                const ProtocolScenePhysicalProxies& proxies, ProtocolScene scene);
  // "hysteria2" in the lower-cased name wins over "vless".
  static std::optional<PhysicalProxyProtocol> physicalProtocolForProxyName(std::string_view name);
  // A protocol switch between two member names of an automatic group, or nothing.
  static std::optional<ProtocolSceneTransition> transition(std::string_view previous,
                                                           std::string_view current);
  // The automatic group's first member for a node, the start of switch detection ("" otherwise).
  static std::string automaticMonitoringBaseline(std::string_view nodeName, ProtocolScene scene);
};

// The one gate through which every change of the running proxy goes.
using ProtocolSceneMutationGate = MutationGate;
using ProtocolSceneMutationLease = MutationGate::Lease;

// A scene change failed and putting the previous scene back failed too.
class ProtocolSceneRollbackException : public std::runtime_error {
 public:
  ProtocolSceneRollbackException(std::exception_ptr change, std::exception_ptr rollback);

  std::exception_ptr changeFailure() const { return _change; }
  std::exception_ptr rollbackFailure() const { return _rollback; }

 private:
  std::exception_ptr _change;
  std::exception_ptr _rollback;
};

// One change of the selected scene: applied to a running proxy, stored, then committed in memory;
// a failed step puts the previous scene back on the running proxy.
class ProtocolSceneSelectionTransaction {
 public:
  using Commit = std::function<void(ProtocolScene)>;
  using Persist = std::function<QCoro::Task<bool>(ProtocolScene)>;
  using Effective = std::function<ProtocolScene(ProtocolScene)>;
  using ApplyToRuntime = std::function<QCoro::Task<void>(ProtocolScene)>;

  // Throws "protocol scene preference write was rejected" when `persist` gives false, the
  // failure of a step as it came, or ProtocolSceneRollbackException.
  static QCoro::Task<void> apply(Commit commit, bool running, ProtocolScene target, Persist persist,
                                 ProtocolScene previous, Effective effective,
                                 ApplyToRuntime applyToRuntime);
};

}  // namespace halvyn

template <>
struct std::hash<halvyn::ProtocolScenePlan> {
  std::size_t operator()(const halvyn::ProtocolScenePlan& plan) const { return plan.hash(); }
};
