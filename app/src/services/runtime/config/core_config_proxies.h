#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/manifest_node.h"
#include "models/manifest_protocol_variant.h"
#include "models/protocol_scene.h"
#include "services/runtime/config/core_config_text.h"

namespace halvyn {

// A node's variants as proxies of the core: which variants are usable, how the proxies are
// named and the lines of their entries under "proxies:".

// The protocols list, or the one variant made of the node's flat fields when it has none.
ManifestProtocolVariant _legacyProtocolVariant(const ManifestNode& node);

// Why a variant cannot become a proxy, or nothing when it can. A variant whose entry would carry
// a control character or line break is refused with "has invalid field value".
std::optional<std::string> _protocolRuntimeIssue(const ManifestProtocolVariant& variant);
// The issues of the node's variants in order (variants without one left out).
std::vector<std::string> _protocolRuntimeIssues(const ManifestNode& node);

// The node's proxies: at most one VLESS-Reality (" · VLESS"), one Hysteria2 (" · Hysteria2")
// and one plain proxy (the node name), in variant order.
std::vector<PhysicalManifestProxy> _protocolPhysicalProxies(const ManifestNode& node);

// The 43-character base64url form of a REALITY key (standard base64 and padding accepted), or
// nothing for a key that is not 32 bytes.
std::optional<std::string> _normalizedRealityPublicKey(std::string_view key);

// The entry lines of one proxy, without line feeds.
std::vector<std::string> _renderProtocolProxy(const PhysicalManifestProxy& proxy);

namespace core_config {

// A proxy as the renderer handles it: the variant stays where it is.
struct ProxyRef {
  std::string name;
  const ManifestProtocolVariant* variant = nullptr;
  std::optional<PhysicalProxyProtocol> protocol;
  // Where the entry's lines after the name line, as checked, stand in the bodies text.
  std::size_t bodyOffset = 0;
  std::size_t bodyLength = 0;
};

// A node with its proxies. Keeps the node's legacy variant alive when it needed one.
struct NodeEntry {
  const ManifestNode* node = nullptr;
  std::unique_ptr<ManifestProtocolVariant> legacy;
  std::vector<ProxyRef> proxies;

  const ProxyRef* byProtocol(PhysicalProxyProtocol protocol) const;
  const ProxyRef* vlessReality() const { return byProtocol(PhysicalProxyProtocol::vlessReality); }
  const ProxyRef* hysteria2() const { return byProtocol(PhysicalProxyProtocol::hysteria2); }
  const ProxyRef* primary() const;
  bool hasProtocolScene() const { return vlessReality() || hysteria2(); }
};

// The node's proxies; their checked entry lines are appended to `bodies`.
NodeEntry buildNodeEntry(const ManifestNode& node, std::string& bodies);
// The issues of the node's variants, the node name's own included.
std::vector<std::string> nodeRuntimeIssues(const ManifestNode& node);

void renderProxyEntry(LineWriter& out, std::string_view name,
                      const ManifestProtocolVariant& variant,
                      std::optional<PhysicalProxyProtocol> protocol);
// The entry without its name line.
void renderProxyBody(LineWriter& out, const ManifestProtocolVariant& variant,
                     std::optional<PhysicalProxyProtocol> protocol);
void renderTransportOptions(LineWriter& out, const ManifestProtocolVariant& variant);

}  // namespace core_config
}  // namespace halvyn
