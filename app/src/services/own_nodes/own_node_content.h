#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "models/manifest_node.h"

namespace halvyn {

// The longest text an import reads, in UTF-16 code units (4 Mi).
inline constexpr std::size_t kMaxImportTextUnits = 4'194'304;

// The nodes of an imported text of any kind: a WireGuard, JSON or YAML configuration, base64 of
// any of these (nested encodings too), or share links one per line. `name` is the import name
// the user typed and names the nodes that carry no name of their own. Throws
// OwnNodeImportException for a text above the limit, an incomplete WireGuard configuration and a
// document past the import limits.
std::vector<ManifestNode> _parseContent(std::string_view text, std::string_view name);

}  // namespace halvyn
