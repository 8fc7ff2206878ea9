// Which protocol scene a node can serve, and the seed of the automatic scene's monitoring.
#include "services/runtime/runtime_errors.h"
#include "shell/desktop_shell.h"

namespace halvyn {

std::pair<bool, bool> DesktopShell::_protocolSceneAvailability(const ManifestNode& node) {
  if (!node.protocols.empty()) {
    bool hysteria2 = false;
    bool vlessReality = false;
    for (const auto& variant : node.protocols) {
      const auto protocol = variant.physicalProtocol();
      if (protocol == PhysicalProxyProtocol::hysteria2) hysteria2 = true;
      if (protocol == PhysicalProxyProtocol::vlessReality) vlessReality = true;
    }
    return {hysteria2, vlessReality};
  }
  const QString type = QString::fromStdString(node.type).trimmed().toLower();
  return {type == QLatin1String("hysteria2"), type == QLatin1String("vless")};
}

bool DesktopShell::_supportsAutomaticProtocolMonitoring(const ManifestNode& node) {
  const auto [hysteria2, vlessReality] = _protocolSceneAvailability(node);
  return hysteria2 && vlessReality;
}

ProtocolScene DesktopShell::_effectiveProtocolSceneForNode(const ManifestNode& node,
                                                           ProtocolScene scene,
                                                           const std::string& refusal) const {
  const auto [hysteria2, vlessReality] = _protocolSceneAvailability(node);
  const auto refuse = [&]() -> ProtocolScene {
    throw RuntimeStateError(t(_config.languageCode, refusal));
  };
  if (hysteria2 && vlessReality) return scene;
  switch (scene) {
    case ProtocolScene::automatic:
      if (vlessReality) return ProtocolScene::dedicated;
      if (hysteria2) return ProtocolScene::game;
      return ProtocolScene::automatic;
    case ProtocolScene::dedicated:
      return vlessReality ? ProtocolScene::dedicated : refuse();
    case ProtocolScene::game:
      return hysteria2 ? ProtocolScene::game : refuse();
  }
  return scene;
}

std::int64_t DesktopShell::_invalidateAutomaticProtocolMonitoring() {
  _state._automaticProtocolMonitoringActive = false;
  _state._lastAutomaticProtocolSelection.clear();
  return ++_state._automaticProtocolGeneration;
}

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

void DesktopShell::_seedAutomaticProtocolMonitoring(std::int64_t generation) {
  if (!_state._connected || !_state._manifest) return;
  const auto node = _selectedNode();
  if (!node) return;
  const auto manifestNode = _manifestNodeForNode(*node, *_state._manifest);
  if (!manifestNode) return;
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
