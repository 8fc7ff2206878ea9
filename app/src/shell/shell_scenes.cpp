// Which protocol scene a node can serve, and the seed of the automatic scene's monitoring.
#include "models/runtime_errors.h"
#include "shell/desktop_shell.h"
#include "shell/node_list_rules.h"

namespace halvyn {

std::pair<bool, bool> DesktopShell::_protocolSceneAvailability(const ManifestNode& node) {
  return protocolSceneAvailability(node);
}

// Both protocols are needed: with one there is nothing for the automatic group to change over to.
bool DesktopShell::_supportsAutomaticProtocolMonitoring(const ManifestNode& node) {
  const auto [hysteria2, vlessReality] = _protocolSceneAvailability(node);
  return hysteria2 && vlessReality;
}

ProtocolScene DesktopShell::_effectiveProtocolSceneForNode(const ManifestNode& node,
                                                           ProtocolScene scene,
                                                           const std::string& refusal) const {
  if (const auto effective = effectiveProtocolSceneForNode(node, scene)) return *effective;
  // The refusal travels as its catalogue key; toasts and log lines put it into the language
  // they are read in.
  throw RuntimeStateError(refusal);
}

// Raising the generation also cuts off work already under way. After a step from 4 to 5, a seed or
// a look that carries 4 changes nothing.
std::int64_t DesktopShell::_invalidateAutomaticProtocolMonitoring() {
  _state._automaticProtocolMonitoringActive = false;
  _state._lastAutomaticProtocolSelection.clear();
  return ++_state._automaticProtocolGeneration;
}

// The chosen scene and the one the node can really serve must both be automatic. If either is not,
// the watch goes off and the baseline is emptied, so no later name is compared with an old one.
void DesktopShell::_seedAutomaticProtocolMonitoring(const std::string& nodeName,
                                                    ProtocolScene effectiveScene,
                                                    std::int64_t generation, bool supported) {
  if (generation != _state._automaticProtocolGeneration) return;
  const bool active = supported && _state._protocolScene == ProtocolScene::automatic &&
                      effectiveScene == ProtocolScene::automatic;
  _state._automaticProtocolMonitoringActive = active;
  _state._lastAutomaticProtocolSelection =
      active ? ProtocolScenePolicy::automaticMonitoringBaseline(nodeName, _state._protocolScene)
             : std::string();
}

// Works out node, manifest entry and effective scene from the present state. When one is missing
// it returns without touching the watch, which stays as the last invalidation left it.
void DesktopShell::_seedAutomaticProtocolMonitoring(std::int64_t generation) {
  if (!_state._connected || !_state._manifest) return;
  const auto node = _selectedNode();
  if (!node) return;
  const auto manifestNode = _manifestNodeForNode(*node, *_state._manifest);
  if (!manifestNode) return;
  // Left unset on purpose: the try block either assigns it or leaves through the handler, which
  // returns.
  ProtocolScene scene;
  try {
    scene = _effectiveProtocolSceneForNode(
        *manifestNode, _state._protocolScene,
        "The current node does not support the selected scene protocol");
  } catch (...) {
    // A scene the node cannot serve leaves the monitoring off.
    return;
  }
  _seedAutomaticProtocolMonitoring(node->name, scene, generation,
                                   _supportsAutomaticProtocolMonitoring(*manifestNode));
}

}  // namespace halvyn
