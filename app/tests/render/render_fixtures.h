#pragma once

#include <string>

#include "models/client_manifest.h"
#include "models/routing_rules.h"
#include "services/runtime/config/core_config.h"

namespace halvyn::test {

inline const std::string kRealityKey = "DauLGHw_FHW8aYrdjzlMBw1KJ9_nI1t5uWqHRM7Tt3k";
// The same kind of key in standard base64 with padding, as some manifests give it.
inline const std::string kStandardRealityKey = "2+0vce+RaxzyZ/4zzsbsA9PDFHecAa53osd+v7kdm1Q=";
inline const std::string kHysteriaPin =
    "5c003c1290e2a6e485a53a06e4b3118f0ae8f179528621ac48425e0fe54802d2";
inline const std::string kLanPassword = "AbCdEfGhIjKlMnOpQrStUvWxYz012-_9";
inline const std::string kSecret =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

ManifestProtocolVariant vlessRealityVariant(std::string server);
ManifestProtocolVariant hysteriaSceneVariant(std::string server);

// One node of every protocol kind the document writes: scene nodes with both protocols, with
// VLESS-Reality only (a CJK name) and Hysteria2 only (an emoji name), plain Shadowsocks, VMess
// over WebSocket, Trojan over gRPC, WireGuard, ShadowsocksR, a plain Hysteria2, a plain VLESS, a
// node without a variant list, and one whose only variant is refused.
ClientManifest fullManifest();

// Domain rules in stored order with a direct default, plus application rules when asked.
AccountRoutingSnapshot routingSnapshot(bool withApplicationRules);

// Inputs with the fixed controller address and secret.
ServiceConfigInputs inputsFor(const ClientManifest& manifest,
                              const AccountRoutingSnapshot& routing);

}  // namespace halvyn::test
