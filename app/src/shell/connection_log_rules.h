#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/client_manifest.h"
#include "models/network_log_entry.h"
#include "models/node_info.h"
#include "models/node_list.h"
#include "models/runtime_connection_info.h"

namespace halvyn {

// The network log's rows and which connections it leaves out: the client's own connections to
// its backend hosts and to its nodes' servers.

// The manifest node a proxy chain went through, by id or name, walking the chain from its outer
// group to its innermost member; nothing without a manifest or a match.
std::optional<std::string> routingManifestNodeName(const std::vector<std::string>& chain,
                                                   const ClientManifest* manifest);

// Every address the client itself talks to: the API base, the listed nodes' servers, and each
// manifest node's server, TLS name and its variants' servers, TLS names and transport hosts.
// The first form gives each one to `visit` (blanks left out) without copying it.
using EndpointVisitor = std::function<void(std::string_view)>;
void forEachConnectionLogServerEndpoint(const std::string& apiBase,
                                        const std::vector<NodeInfo>& nodes,
                                        const ClientManifest* manifest,
                                        const EndpointVisitor& visit);
std::vector<std::string> connectionLogServerEndpoints(const std::string& apiBase,
                                                      const std::vector<NodeInfo>& nodes,
                                                      const ClientManifest* manifest);

// An address as the log compares it: canonical IP text, or the host of a URL or name in its
// canonical ASCII form, lower-cased; "" for a blank.
std::string normalizeConnectionLogEndpoint(std::string_view text);

// Whether the connection went to one of `endpoints` (by host, address or rule payload).
bool isConnectionLogServerTarget(const RuntimeConnectionInfo& event,
                                 const std::vector<std::string>& endpoints);

// The client's own endpoints in their compared form, kept between batches of events: a list of
// a thousand nodes names some ten thousand of them, and each is parsed as a URL. They are made
// again only when the list they come from changed.
class ConnectionLogEndpointSet {
 public:
  // Takes the current endpoints (connectionLogServerEndpoints and any other own hosts). The
  // second form reads them from `each`, which gives every endpoint to the visitor it is handed;
  // it is asked once more only when they changed, so an unchanged list is never copied.
  void update(const std::vector<std::string>& endpoints);
  void updateFrom(const std::function<void(const EndpointVisitor&)>& each);
  // The same with the node list's servers apart from `others` (every other endpoint): the list
  // is read again only when it is another list, or it changed, since the last call (its stamp),
  // so that a batch of events while the list stays does not walk tens of thousands of nodes.
  void updateFrom(const NodeList& nodes, const std::function<void(const EndpointVisitor&)>& others);
  bool isServerTarget(const RuntimeConnectionInfo& event) const;
  // How often the compared forms were made, and how often the node list was read (for tests).
  int builds() const { return _builds; }
  int nodeReads() const { return _nodeReads; }

 private:
  using Each = std::function<void(const EndpointVisitor&)>;
  // Makes the compared forms of `all` again unless the fingerprint of `hashed`, started from
  // `seed`, is the one they were made for.
  void _update(std::uint64_t seed, const Each& hashed, const Each& all);

  NodeList::Stamp _nodesStamp;
  std::uint64_t _nodesHash = 0;
  bool _nodesRead = false;
  int _nodeReads = 0;
  std::uint64_t _fingerprint = 0;
  bool _built = false;
  int _builds = 0;
  std::set<std::string> _known;
};

// "block", "direct", "proxy" or "unknown", from the connection's chain.
std::string connectionOutbound(const RuntimeConnectionInfo& event);

// The key an event is recorded under: its id, else its target, chain and time.
std::string connectionEventKey(const RuntimeConnectionInfo& event);

// Puts `row` in front of `rows`, or folds it into the newest row when that one has the same
// merge key and is at most 3 s older; the list stays within `limit`.
std::vector<NetworkLogEntry> mergeNetworkLog(std::vector<NetworkLogEntry> rows, NetworkLogEntry row,
                                             std::size_t limit);

}  // namespace halvyn
