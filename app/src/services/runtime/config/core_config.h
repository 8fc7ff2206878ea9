#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "models/app_enums.h"
#include "models/client_manifest.h"
#include "models/protocol_scene.h"
#include "models/routing_rules.h"
#include "services/runtime/config/core_config_groups.h"
#include "services/runtime/config/core_config_proxies.h"
#include "services/runtime/config/core_config_text.h"

namespace halvyn {

// A configuration that cannot be rendered; the message is the user's text.
class CoreConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The hosts of the exit-IP test's three providers, in the order IPinfo, GeoLookup, Cloudflare.
// The document sends them through the proxy so that the test shows the proxy's exit address.
inline constexpr std::string_view kIpInfoHost = "ipinfo.io";
inline constexpr std::string_view kGeoLookupHost = "api.ip.sb";
inline constexpr std::string_view kCloudflareTraceHost = "www.cloudflare.com";

// Everything the document is made of. The controller secret is passed in rather than read from
// the controller, so the renderer stays a pure function of its inputs.
struct ServiceConfigInputs {
  std::string controllerAddress;  // "127.0.0.1:19090"
  std::string controllerSecret;
  bool allowLan = false;
  std::string lanPassword;  // "" when LAN sharing is off
  const ClientManifest& manifest;
  std::int64_t mixedPort = 0;
  ProxyMode mode = ProxyMode::rule;
  std::string outboundInterfaceName;  // "" when unknown
  const AccountRoutingSnapshot& routingSnapshot;
  ProtocolScene scene = ProtocolScene::automatic;
  std::string selectedNodeName;  // "" for none
  bool tunEnabled = false;
};

// The configuration document of the proxy core: text lines, each ended by a line feed. Throws
// CoreConfigError; nothing is written then.
std::string renderHALVYNServiceConfig(const ServiceConfigInputs& inputs);

// The core's own mode: "global" for global, "rule" for rule and tunnel.
std::string_view coreMode(ProxyMode mode);

// The candidate that matches `name` trimmed and without regard to case, as stored; "" for a blank
// name. Throws CoreConfigError("selected node <name> is missing from manifest").
std::string _canonicalSelectedNodeName(std::string_view name,
                                       const std::vector<std::string>& candidates);

// The scene the node can actually serve for the requested one. Throws CoreConfigError when a
// dedicated or game request meets a node without that protocol.
ProtocolScene _effectiveProtocolScene(const NodeProtocolPhysicalProxies& entry,
                                      ProtocolScene scene);

// The proxies' IP-literal servers as /32 or /128 routes kept out of the TUN (loopback skipped,
// each once).
std::vector<std::string> _proxyEndpointRouteExcludeAddresses(
    const std::vector<PhysicalManifestProxy>& proxies);

}  // namespace halvyn
