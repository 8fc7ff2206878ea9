#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/manifest_node.h"
#include "models/manifest_protocol_variant.h"

namespace halvyn {

// How a parsed protocol variant becomes an own node: its id, its display name, and the
// de-duplication of one imported batch.

inline constexpr std::string_view kOwnNodeIdPrefix = "own:";
inline constexpr std::string_view kOwnNodeNamePrefix = "Own · ";

// A variant as the link and document readers start it: the defaults of a parsed variant differ
// from a manifest variant's in `tls` and `sceneEligible`, both false.
ManifestProtocolVariant parsedVariant(std::string type);

// The variant's fingerprint: its fields as compact JSON text in a fixed member order. Two links
// that describe the same endpoint with the same settings give the same text whatever their names.
std::string _variantToJson(const ManifestProtocolVariant& variant);

ManifestProtocolVariant _variantWithId(ManifestProtocolVariant variant, std::string id);

// "own:" and the first 20 hex digits of the SHA-256 of the fingerprint of the variant as parsed.
std::string ownNodeId(const ManifestProtocolVariant& variant);

// The node for a variant, without checks: its id from the fingerprint, the name (else the type in
// upper case and the server) behind "Own · ", and the variant as its one protocol.
ManifestNode _nodeFromVariant(const ManifestProtocolVariant& variant, std::string_view name);
ManifestNode _nodeFromVariant(ManifestProtocolVariant&& variant, std::string_view name);

// The node for a link's variant when it can run: a server, a port in 1..65535 and nothing the
// core configuration would refuse. Nothing otherwise.
std::optional<ManifestNode> _nodeFromNullableVariant(std::optional<ManifestProtocolVariant> variant,
                                                     std::string_view name);

// The batch without repeated ids (the first stays), and repeated names (compared without regard
// to case) made unique with " (2)", " (3)", ...
std::vector<ManifestNode> _deduplicateNodes(std::vector<ManifestNode> nodes);

// True when every protocol of the node, and its name, would pass into the core configuration.
bool ownNodeIsUsable(const ManifestNode& node);

// Logs that an imported node was left out, with the core configuration's reason ("has invalid
// server address").
void logSkippedOwnNode(std::string_view issue);

}  // namespace halvyn
