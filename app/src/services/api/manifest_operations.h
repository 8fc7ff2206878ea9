#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/client_manifest.h"
#include "models/json.h"
#include "models/node_info.h"

namespace halvyn {

// What a signed-in user connects with.
class ManifestApiClient {
 public:
  virtual ~ManifestApiClient() = default;

  // GET "/client/manifest", checked for usability before it is read.
  virtual QCoro::Task<ClientManifest> fetchManifest(std::string accessToken) = 0;
  // GET "/client/nodes" page by page, merged by node id in the order ids first appeared.
  virtual QCoro::Task<std::vector<NodeInfo>> fetchNodes(std::string accessToken) = 0;
};

// Reading the manifest and node-list answers of the backend. A failure is a std::runtime_error
// with the operation's message ("invalid client manifest response", "invalid client nodes
// response").
struct ClientManifestReaders {
  // Accepts a manifest payload only when it is usable: defaults with a positive mixed port, node
  // and proxy-group lists, at least one usable group, and at least one usable node unless the
  // payload carries an access message.
  static void _validateClientManifestPayload(const Json& payload);
  // The same check of a payload whose "nodes" list was read apart (and left empty in it):
  // `hasUsableNode` says whether that list held a usable node.
  static void _validateClientManifestPayload(const Json& payload, bool hasUsableNode);

  // One page of the node list, groups in order and the private nodes last.
  static std::vector<NodeInfo> _parseClientNodesPage(const Json& page);

  // The paging object of a page ("pagination", "pageInfo", "meta"), else an empty object.
  static const Json& _clientNodesPagination(const Json& data);
  // The first of `keys` (in the page, else in its paging object) that reads as an integer; 0.
  static std::int64_t _clientNodesInt(const Json& data,
                                      std::initializer_list<std::string_view> keys);
  // "hasMore"/"has_more" read the same way; nothing when neither reads as a flag.
  static std::optional<bool> _clientNodesBool(const Json& data);
  static bool _clientNodesPageHasMore(const Json& data, std::int64_t page, std::int64_t size,
                                      std::int64_t count);

  static std::string _nodeRegion(const Json& node, const Json& group);
  static std::string _nodeTier(const Json& node);
  static std::optional<std::string> _firstTag(const Json& value);
  static std::vector<std::string> _nodeTags(const Json& node);
  static std::int64_t _nodeLoadPercent(const Json& node);
  static std::int64_t _nodePort(const Json& node);
  static std::int64_t _endpointPort(const std::string& text);
  static std::string _nodeServer(const Json& node);
  static std::string _endpointHost(const std::string& text);
  static bool _nodeAvailable(const Json& node, const std::string& status);

  // A host and port as a URI; "tcp://" is assumed without a scheme. Nothing when it does not
  // parse.
  struct EndpointUri {
    std::string host;  // lower-cased; an IPv6 literal without brackets
    int port = 0;      // 0 when none (or the scheme's default port for http and https)
  };
  static std::optional<EndpointUri> _parseEndpointUri(const std::string& text);
};

// Merges node pages by id: a new id is appended, a known id takes the new record in its place.
class NodeListMerger {
 public:
  void add(std::vector<NodeInfo> nodes);
  std::vector<NodeInfo> take() { return std::move(_nodes); }

 private:
  std::vector<NodeInfo> _nodes;
  std::unordered_map<std::string, std::size_t> _index;
};

}  // namespace halvyn
