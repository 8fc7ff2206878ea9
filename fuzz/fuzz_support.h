#pragma once

#include <cstdlib>
#include <string_view>

#include "models/manifest_node.h"
#include "services/own_nodes/own_node_builder.h"

namespace halvyn::fuzz {

// What every node a reader hands out must satisfy, whatever the input.
inline void checkNode(const ManifestNode& node) {
  if (!node.id.starts_with("own:") || node.id.size() != 24) std::abort();
  if (!node.name.starts_with("Own ·")) std::abort();
  if (node.protocols.size() != 1 || node.protocols[0].id != node.id) std::abort();
  (void)ownNodeIsUsable(node);  // runs the configuration's own checks over the node
}

}  // namespace halvyn::fuzz
