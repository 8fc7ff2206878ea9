#pragma once

#include <optional>
#include <string_view>

#include "models/manifest_node.h"
#include "models/manifest_protocol_variant.h"

namespace halvyn {

// Share links, one per line: vmess, vless, ss, ssr, trojan, hysteria2 (hy2) and wireguard (wg).
// A link that cannot be read gives nothing; nothing here throws.

// The node of one link, named by its "#" part or else by the import name; nothing for a link of
// another scheme or one that cannot run.
std::optional<ManifestNode> _parseShareUri(std::string_view line, std::string_view name);

std::optional<ManifestProtocolVariant> _variantFromVmessUri(std::string_view line);
std::optional<ManifestProtocolVariant> _variantFromVlessUri(std::string_view line);
std::optional<ManifestProtocolVariant> _variantFromSsUri(std::string_view line);
std::optional<ManifestProtocolVariant> _variantFromSsrUri(std::string_view line);
// trojan, hysteria2, hy2, wireguard and wg.
std::optional<ManifestProtocolVariant> _variantFromExtendedUri(std::string_view line);

}  // namespace halvyn
