#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/json.h"
#include "models/manifest_node.h"
#include "models/manifest_protocol_variant.h"

namespace halvyn {

// Configuration documents: a WireGuard ini, JSON (a client configuration with "outbounds", or
// entries in the key style of common proxy clients) and YAML with a "proxies" list. Each reader
// gives an empty list for a text that is not its kind. `name` is the import name the user typed.

// Throws OwnNodeImportException when the text is a WireGuard configuration without its private
// key, an address or a peer.
std::vector<ManifestNode> _parseWireGuard(std::string_view text, std::string_view name);
std::vector<ManifestNode> _parseJson(std::string_view text, std::string_view name);
// Throws OwnNodeImportException for a document past the import limits (an alias bomb).
std::vector<ManifestNode> _parseYaml(std::string_view text, std::string_view name);

// One entry (a map with text keys) of the types vmess, vless, ss/shadowsocks, trojan, hysteria2,
// hy2, ssr and wireguard; nothing for any other type.
std::optional<ManifestProtocolVariant> _variantFromMap(const Json& entry);
// One outbound of a client configuration (vmess, vless, shadowsocks, trojan); nothing otherwise.
std::optional<ManifestProtocolVariant> _variantFromV2RayOutbound(const Json& outbound);

// The entry's "name", "remark" or "ps", else the trimmed import name.
std::string _nameFromMap(std::string_view fallback, const Json& entry);
// The value of a map's first "host" key (any case), trimmed; empty otherwise.
std::string _headerValue(const Json& value);
// Every key and value of a map in text form, in order; empty for anything else.
std::vector<std::pair<std::string, std::string>> _mapStringValues(const Json& value);

}  // namespace halvyn
