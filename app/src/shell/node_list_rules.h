#pragma once

#include <QDateTime>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/client_manifest.h"
#include "models/node_info.h"
#include "models/node_list.h"
#include "models/protocol_scene.h"

namespace halvyn {

// The rules on node-list entries that the shell's node loading, selection and latency tests
// share. All are pure: the time they judge expiry by is passed in.

// Trimmed and lower-cased: how ids, names and servers are compared across lists and manifests.
std::string _nodeEndpointKey(std::string_view text);

// True while the listed node with this id still points at `server` and `port` (compared as
// _nodeEndpointUnchanged compares them, without a node record made per call).
bool nodeEndpointStillAt(const NodeList& nodes, std::string_view id, const RecordText& server,
                         std::int64_t port);

// One list entry per manifest node, in order. A node counts as available unless the manifest's
// access is blocked, the node is locked, its status names an outage, or its end time has passed
// (an end time that does not read counts as passed).
std::vector<NodeInfo> _nodeInfosFromManifest(const ClientManifest& manifest, const QDateTime& now);

// What stays listed while access is blocked: the user's own private nodes that have not ended,
// each shown as unavailable.
std::vector<NodeInfo> _privateNodesForBlockedSubscription(const std::vector<NodeInfo>& nodes,
                                                          const QDateTime& now);

// The stored choice against the list: an available entry with that id, else with that name,
// else, for a number, the available entry at that number minus 301 (a stored choice may name a
// place in the list counted from 301 rather than a node).
std::optional<std::string> _resolveStoredNodeId(const std::vector<NodeInfo>& nodes,
                                                const std::optional<std::string>& stored);
// The stored choice, else the fastest measured node, else the first available entry.
std::optional<std::string> _resolveSelectedNodeId(const std::vector<NodeInfo>& nodes,
                                                  const std::optional<std::string>& stored);

// The available entry with the smallest measured latency; the earlier one on a tie.
std::optional<NodeInfo> fastestMeasuredAvailableNode(const std::vector<NodeInfo>& nodes);

// The manifest node of a list entry: the first node that matches by logical id, by id or by
// name (each trimmed and without letter case).
std::optional<ManifestNode> _manifestNodeForNode(const NodeInfo& node,
                                                 const ClientManifest& manifest);

// Whether a node offers Hysteria2 and VLESS REALITY: by its protocol variants, else by its type.
std::pair<bool, bool> protocolSceneAvailability(const ManifestNode& node);

// The scene a node can serve when `wanted` is asked for: automatic follows what the node offers,
// a fixed scene needs its protocol (nothing when the node lacks it). A node without protocol
// variants is judged by its type.
std::optional<ProtocolScene> effectiveProtocolSceneForNode(const ManifestNode& node,
                                                           ProtocolScene wanted);

// A renewed guest list keeps the latencies of nodes whose id, availability and address stayed.
std::vector<NodeInfo> preserveGuestNodeLatencies(const std::vector<NodeInfo>& next,
                                                 const std::vector<NodeInfo>& current);
// The available nodes without a measured latency.
std::set<std::string> guestNodeIdsNeedingLatencyRefresh(const std::vector<NodeInfo>& nodes);

struct NodeLatencyTestSummary;

// The failures of a latency run for its summary line: "name: message" each, in report order,
// a message given by several nodes said once as "N nodes: message".
std::string _nodeLatencyFailureList(const NodeLatencyTestSummary& summary);

// The text of a failed latency test for a toast or the nodes page: the retry delay of a refusal,
// else "Speed test failed: " and the translated short text of the failure.
std::string _nodeLatencyErrorMessage(std::string_view language, const std::exception_ptr& failure);

}  // namespace halvyn
