#pragma once

#include <vector>

#include "models/client_manifest.h"
#include "models/node_info.h"
#include "models/user_info.h"
#include "services/own_nodes/own_node_import.h"

namespace halvyn {

// The user's plan allows own nodes and the account's access is not blocked (unknown access
// allows them). False without a user.
bool canUseOwnNodes(const UserInfo* user);

// The manifest with the own nodes that clash with none of its nodes appended (same id, or same
// name ignoring case), when the user may use own nodes; otherwise the manifest unchanged.
ClientManifest mergeOwnNodesIntoManifest(const ClientManifest& manifest,
                                         const OwnNodeImportState& state, const UserInfo* user);
// The same, appending to the manifest handed over rather than to a copy of it.
ClientManifest mergeOwnNodesIntoManifest(ClientManifest&& manifest, const OwnNodeImportState& state,
                                         const UserInfo* user);

// The node-list entries of the imported nodes, in order, under the region "My nodes".
std::vector<NodeInfo> ownNodeInfos(const OwnNodeImportState& state);

}  // namespace halvyn
