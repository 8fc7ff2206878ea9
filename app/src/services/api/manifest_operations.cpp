/*
 * Reads the backend's manifest and its paged node listing into ClientManifest and NodeInfo values.
 * Both fetches send through the client's _sendRequest on the event loop and hand the answer to
 * runOffThread for reading. The manifest is tried in one pass first and as a JSON document
 * otherwise. The listing is walked page by page: each page is parsed, merged by node id into a
 * shared NodeListMerger, and asked for the next page number until none follows.
 * ClientManifestReaders holds the field rules, which accept several spellings of a key and throw
 * ApiStateError where a value may not be guessed.
 */
#include "services/api/manifest_operations.h"

#include <QUrl>
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>

#include "base/async/off_thread.h"
#include "models/client_manifest.h"
#include "models/json_readers.h"
#include "models/manifest_node.h"
#include "models/manifest_pull_reader.h"
#include "models/record_fields.h"
#include "services/api/api_error.h"
#include "services/api/halvyn_api.h"
#include "services/http/http_body_charset.h"

namespace halvyn {

namespace {

using fields::member;

constexpr const char* kInvalidManifest = "invalid client manifest response";
constexpr const char* kInvalidNodes = "invalid client nodes response";
constexpr const char* kInvalidPagination = "invalid client nodes pagination";

// Being noreturn, it can end a function that must return a value, as the page limit does in
// fetchNodesOf.
[[noreturn]] void fail(const char* message) { throw ApiStateError(message); }

bool isPresent(const Json& value) { return HALVYNApi::_isPresent(value); }

// The road's first-text rule over members read in place.
std::string firstText(std::initializer_list<const Json*> values, const std::string& fallback = "") {
  // The values are pointers into the JSON, so nothing is copied until one is chosen. Blank text
  // and the text "null" are passed over like a missing member; the fallback comes back as given,
  // untrimmed.
  for (const Json* value : values) {
    if (isPresent(*value)) return trimText(HALVYNApi::_textForm(*value));
  }
  return fallback;
}

std::int64_t requiredInt(const Json& value, const char* message) {
  return HALVYNApi::_requiredInt(value, message);
}

// A real rounded to the nearest integer, halves away from zero; a non-finite one fails the call.
std::int64_t roundedInt(double value) {
  // Must come before the cast below: converting NaN or an infinity to an integer is undefined.
  if (!std::isfinite(value)) fail(kInvalidNodes);
  const double rounded = std::round(value);
  // As a double this constant is 2^63, the first value too large for int64, hence >= and not >.
  // Out-of-range figures are pinned to the nearest limit instead of failing.
  if (rounded >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (rounded <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

// Integers of a node: an integer directly, a real rounded, else the integer its text spells, 0.
std::int64_t lenientInt(const Json& value) {
  // Floats are tested first because is_number() is true for them as well; 12.5 becomes 13 here.
  if (value.is_number_float()) return roundedInt(value.get<double>());
  if (value.is_number() || value.is_string()) return _toInt(value, 0);
  std::int64_t parsed = 0;
  if (!value.is_null() && parseIntegerText(jsonTextForm(value), &parsed)) return parsed;
  return 0;
}

// The value under `key`, or under `alternate` when that one is absent or null.
const Json& eitherOf(const Json& object, std::string_view key, std::string_view alternate) {
  // Only null or absence gives way to the alternate. An empty string or a 0 under the first key is
  // kept, unlike in firstText, which moves on past blanks.
  const Json& value = member(object, key);
  return value.is_null() ? member(object, alternate) : value;
}

// A node's name is its text form, trimmed. Unlike the strict readers' presence rule, the text
// "null" is a name like any other; only a missing or null member leaves a node without one.
std::string nodeName(const Json& node) {
  const Json& name = member(node, "name");
  return name.is_null() ? std::string() : trimText(HALVYNApi::_textForm(name));
}

// A name of blanks only is trimmed to nothing and so counts as unnamed.
bool isNamedNode(const Json& node) { return node.is_object() && !nodeName(node).empty(); }

// Expects a node that passed isNamedNode. Two steps depend on order: the name is read before the
// id that falls back to it, and the status before the availability that judges it. The group
// serves only as a source for the region.
NodeInfo readNode(const Json& node, const Json& group) {
  auto at = [&node](std::string_view key) -> const Json& { return member(node, key); };
  NodeInfo info;
  info.name = nodeName(node);
  // The id is the key NodeListMerger merges by. Since the name stands in for a missing id, two
  // nodes without an id but with one name become a single entry.
  info.id = firstText({&at("id"), &at("node_id"), &at("nodeId"), &at("code")}, info.name);
  info.region = ClientManifestReaders::_nodeRegion(node, group);
  info.level = ClientManifestReaders::_nodeTier(node);
  info.latencyMs = lenientInt(eitherOf(node, "latencyMs", "latency_ms"));
  info.status = fields::lowerCased(firstText({&at("status")}));
  // Takes the status already lower-cased, because _nodeAvailable compares it with lower-case
  // words.
  info.available = ClientManifestReaders::_nodeAvailable(node, info.status);
  info.server = ClientManifestReaders::_nodeServer(node);
  info.port = ClientManifestReaders::_nodePort(node);
  info.city = firstText({&at("city"), &at("cityName"), &at("city_name")});
  info.cityCode = firstText({&at("cityCode"), &at("city_code")});
  info.countryCode = fields::upperCased(firstText({&at("countryCode"), &at("country_code")}));
  info.loadPercent = ClientManifestReaders::_nodeLoadPercent(node);
  // Falls back to the node type, so a node that sends only "nodeType" gets the same text in
  // routeCategory and nodeType.
  info.routeCategory = fields::lowerCased(
      firstText({&at("routeCategory"), &at("route_category"), &at("nodeType"), &at("node_type")}));
  info.routeCategories = _stringList(eitherOf(node, "routeCategories", "route_categories"));
  info.tags = ClientManifestReaders::_nodeTags(node);
  info.protocol.clear();
  info.isImported = false;
  info.nodeType = fields::lowerCased(firstText({&at("nodeType"), &at("node_type")}));
  info.dedicatedIp = firstText({&at("dedicatedIp"), &at("dedicated_ip")});
  info.statusReason = firstText({&at("statusReason"), &at("status_reason")});
  info.expiresAt = firstText({&at("expiresAt"), &at("expires_at")});
  const Json& created = firstPresent(node, {"createdAt", "created_at", "startsAt", "starts_at"});
  info.createdAt = created.is_null() ? std::string() : trimText(jsonTextForm(created));
  info.monthlyTrafficUsedBytes =
      lenientInt(eitherOf(node, "monthlyTrafficUsedBytes", "monthly_traffic_used_bytes"));
  const Json& limit = eitherOf(node, "monthlyTrafficLimitBytes", "monthly_traffic_limit_bytes");
  // Assigned only when a limit was sent; otherwise the field keeps its initial value, whereas the
  // used bytes above always receive a number.
  if (!limit.is_null()) info.monthlyTrafficLimitBytes = lenientInt(limit);
  return info;
}

std::size_t countOf(const std::string& text, char c) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

// Expects trimmed text. The match is exact, so "NULL" counts as real text.
bool isTextNone(const std::string& text) { return text.empty() || text == "null"; }

}  // namespace

// For a payload whose nodes are still in the document. The array check is needed here because the
// overload below tests the payload's shape only afterwards; the search stops at the first node
// ManifestNode can read.
void ClientManifestReaders::_validateClientManifestPayload(const Json& payload) {
  const Json& nodes = member(payload, "nodes");
  const bool hasNode =
      nodes.is_array() && std::any_of(nodes.begin(), nodes.end(), [](const Json& node) {
        return ManifestNode::fromJson(node).has_value();
      });
  _validateClientManifestPayload(payload, hasNode);
}

// Takes the node verdict from the caller, so _manifestOfAnswer can use nodes it read apart from
// the document. The "nodes" member must be an array even then.
void ClientManifestReaders::_validateClientManifestPayload(const Json& payload,
                                                           bool hasUsableNode) {
  if (!payload.is_object()) fail(kInvalidManifest);
  const Json& defaults = member(payload, "defaults");
  const Json& nodes = member(payload, "nodes");
  const Json& groups = eitherOf(payload, "proxyGroups", "proxy_groups");
  if (!defaults.is_object() || !nodes.is_array() || !groups.is_array()) fail(kInvalidManifest);

  // Chosen by presence, not by null: a blank "mixedPort" gives way to "mixed_port". If neither is
  // usable, requiredInt fails the manifest.
  const Json& port = isPresent(member(defaults, "mixedPort")) ? member(defaults, "mixedPort")
                                                              : member(defaults, "mixed_port");
  if (requiredInt(port, kInvalidManifest) <= 0) fail(kInvalidManifest);

  const Json& accessMessage = member(payload, "accessMessage");
  // A manifest without a usable node is accepted only when it carries a message that is not blank.
  // The proxy group check below applies in both cases.
  const bool hasAccessMessage =
      !accessMessage.is_null() && !trimText(jsonTextForm(accessMessage)).empty();
  if (!hasUsableNode && !hasAccessMessage) fail(kInvalidManifest);
  const bool hasGroup = std::any_of(groups.begin(), groups.end(), [](const Json& group) {
    return ManifestProxyGroup::fromJson(group).has_value();
  });
  if (!hasGroup) fail(kInvalidManifest);
}

// Flattens the page's groups in order, with the private nodes last. That order matters to the
// merge: when a private node shares an id with a grouped one, the private one replaces it.
// "groups" must be an array, though it may be empty.
std::vector<NodeInfo> ClientManifestReaders::_parseClientNodesPage(const Json& page) {
  const Json& groups = member(page, "groups");
  if (!groups.is_array()) fail(kInvalidNodes);
  std::vector<const Json*> groupList;
  for (const Json& group : groups) groupList.push_back(&group);
  const Json& privateNodes = eitherOf(page, "privateNodes", "private_nodes");
  // Declared outside the block below because groupList keeps a pointer to it until the loop has
  // finished.
  Json privateGroup;
  if (privateNodes.is_array()) {
    // Wrapped as a group so that the same loop reads it. Its groupName also becomes the region of
    // a private node that names none itself.
    privateGroup = Json{{"groupName", "Private"}, {"nodes", privateNodes}};
    groupList.push_back(&privateGroup);
  }

  std::vector<NodeInfo> nodes;
  for (const Json* group : groupList) {
    if (!group->is_object()) fail(kInvalidNodes);
    const Json& list = member(*group, "nodes");
    if (!list.is_array()) fail(kInvalidNodes);
    for (const Json& node : list) {
      // One unnamed or non-object node fails the whole page; it is not skipped.
      if (!isNamedNode(node)) fail(kInvalidNodes);
      nodes.push_back(readNode(node, *group));
    }
  }
  return nodes;
}

const Json& ClientManifestReaders::_clientNodesPagination(const Json& data) {
  // Static, so that the reference returned when no paging object exists stays valid after the
  // call.
  static const Json empty = Json::object();
  // The first of these that is an object is used alone. A key it lacks is not looked up in the
  // others.
  for (const char* key : {"pagination", "pageInfo", "meta"}) {
    const Json& value = member(data, key);
    if (value.is_object()) return value;
  }
  return empty;
}

// The first key that yields an integer wins, and 0 means that none did, so callers treat figures
// below 1 as not given. Text that spells no integer moves on to the next key: "total": "n/a"
// beside "totalCount": 45 gives 45.
std::int64_t ClientManifestReaders::_clientNodesInt(const Json& data,
                                                    std::initializer_list<std::string_view> keys) {
  const Json& paging = _clientNodesPagination(data);
  for (const auto key : keys) {
    // Key order outranks place: the paging object's "total" is tried before a top-level
    // "totalCount". For one and the same key the top level wins.
    const Json& value = member(data, key).is_null() ? member(paging, key) : member(data, key);
    if (value.is_null()) continue;
    if (value.is_number_float()) return roundedInt(value.get<double>());
    if (value.is_number()) return _toInt(value, 0);
    std::int64_t parsed = 0;
    if (parseIntegerText(trimText(jsonTextForm(value)), &parsed)) return parsed;
  }
  return 0;
}

// Empty when neither key holds a readable flag. An unknown word such as "maybe" under "hasMore"
// leaves the decision to "has_more".
std::optional<bool> ClientManifestReaders::_clientNodesBool(const Json& data) {
  const Json& paging = _clientNodesPagination(data);
  for (const std::string_view key : {"hasMore", "has_more"}) {
    const Json& value = member(data, key).is_null() ? member(paging, key) : member(data, key);
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string()) {
      const std::string text = fields::lowerCased(trimText(value.get_ref<const std::string&>()));
      if (text == "true" || text == "1" || text == "yes" || text == "on") return true;
      if (text == "false" || text == "0" || text == "no" || text == "off") return false;
    }
  }
  return std::nullopt;
}

// Any one sign of more is enough: a higher page count, a true flag, or a total beyond this page. A
// flag of false therefore does not end the walk when the total still says more.
bool ClientManifestReaders::_clientNodesPageHasMore(const Json& data, std::int64_t page,
                                                    std::int64_t size, std::int64_t count) {
  const std::int64_t totalPages =
      _clientNodesInt(data, {"totalPages", "total_pages", "pageCount", "page_count", "pages"});
  if (page < totalPages) return true;
  if (_clientNodesBool(data).value_or(false)) return true;
  const std::int64_t total = _clientNodesInt(data, {"total", "totalCount", "total_count"});
  // Without a stated size, the number of nodes on this page stands in for it. If that is 0 as
  // well, the total says nothing and the division below is never reached.
  const std::int64_t pageSize = size < 1 ? count : size;
  // With a total of 45 and size 20, (45 - 1) / 20 is 2, so pages 1 and 2 have a successor and page
  // 3 has none. With a total of exactly 40 the result is 1, so page 2 is the last; the minus one
  // prevents an extra empty page.
  if (total < 1 || pageSize < 1) return false;
  // Compared by division so that far-off figures cannot overflow.
  return page < 1 || page <= (total - 1) / pageSize;
}

std::string ClientManifestReaders::_nodeRegion(const Json& node, const Json& group) {
  // The node's own region or country comes first; the group's name is the last resort.
  return firstText({&member(node, "region"), &member(node, "country"), &member(node, "countryName"),
                    &member(node, "country_name"), &member(group, "groupName"),
                    &member(group, "group_name")});
}

// Returns the text untrimmed; _nodeTier trims it. A blank string counts as no tag, but an array
// gives its first element whatever that holds.
std::optional<std::string> ClientManifestReaders::_firstTag(const Json& value) {
  if (value.is_array() && !value.empty()) return jsonTextForm(value.front());
  if (value.is_string() && !trimText(value.get_ref<const std::string&>()).empty()) {
    return value.get<std::string>();
  }
  return std::nullopt;
}

std::string ClientManifestReaders::_nodeTier(const Json& node) {
  const std::string tier =
      firstText({&member(node, "tier"), &member(node, "level"), &member(node, "lineGroup"),
                 &member(node, "line_group"), &member(node, "group")});
  // A tier stated by the node wins over its tag lists, and "poolTiers" is asked before the general
  // "tags".
  if (!tier.empty()) return tier;
  auto tag = _firstTag(eitherOf(node, "poolTiers", "pool_tiers"));
  if (!tag) tag = _firstTag(member(node, "tags"));
  return tag ? trimText(*tag) : std::string();
}

std::vector<std::string> ClientManifestReaders::_nodeTags(const Json& node) {
  const Json& tags = member(node, "tags");
  std::vector<std::string> out;
  // Array items are cleaned one by one, dropping blanks and "null". Any other value is taken as
  // text and handed to _stringList.
  if (tags.is_array()) {
    for (const Json& item : tags) {
      std::string text = trimText(jsonTextForm(item));
      if (!isTextNone(text)) out.push_back(std::move(text));
    }
    return out;
  }
  if (tags.is_null()) return out;
  const std::string text = trimText(jsonTextForm(tags));
  if (isTextNone(text)) return out;
  return _stringList(Json(text));
}

// The result is 0 to 100, or -1 when the node states no load. The first key that is not blank
// decides: 87.6 gives 88 and 140 gives 100.
std::int64_t ClientManifestReaders::_nodeLoadPercent(const Json& node) {
  for (const char* key : {"load", "loadPercent", "load_percent"}) {
    const Json& value = member(node, key);
    if (value.is_null() || trimText(jsonTextForm(value)).empty()) continue;
    const std::int64_t load =
        value.is_number_float() ? roundedInt(value.get<double>()) : _toInt(value, -1);
    return std::clamp<std::int64_t>(load, 0, 100);
  }
  return -1;
}

std::optional<ClientManifestReaders::EndpointUri> ClientManifestReaders::_parseEndpointUri(
    const std::string& text) {
  std::string trimmed = trimText(text);
  if (isTextNone(trimmed)) return std::nullopt;
  // Without a scheme, "host:8443" would be read as scheme "host" and path "8443". The added scheme
  // makes it an authority with host and port.
  if (trimmed.find("://") == std::string::npos) trimmed = "tcp://" + trimmed;
  const QUrl url(QString::fromStdString(trimmed), QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  EndpointUri uri;
  uri.host = url.host(QUrl::FullyDecoded).toLower().toStdString();
  // QUrl reports -1 for a missing port; callers test for a port above 0.
  uri.port = std::max(url.port(), 0);
  const QString scheme = url.scheme().toLower();
  if ((scheme == "http" && uri.port == 80) || (scheme == "https" && uri.port == 443)) uri.port = 0;
  return uri;
}

// Returns 0 when the text names no port. The steps after the URL attempt serve text that QUrl
// rejects or finds no port in.
std::int64_t ClientManifestReaders::_endpointPort(const std::string& text) {
  const std::string trimmed = trimText(text);
  if (isTextNone(trimmed)) return 0;
  if (const auto uri = _parseEndpointUri(trimmed); uri && uri->port > 0) return uri->port;
  const auto close = trimmed.find(']');
  // For "[x]:8443" the bracket closes at index 2 and the port starts at index 4. The size test
  // makes sure something follows the colon.
  if (trimmed.front() == '[' && close != std::string::npos && close > 0 &&
      close + 2 < trimmed.size()) {
    return _toInt(Json(trimmed.substr(close + 2)), 0);
  }
  // Only a single colon can separate host and port. With several and no brackets, as in a bare
  // IPv6 address, the port cannot be told from the address, so the result is 0.
  if (countOf(trimmed, ':') == 1) return _toInt(Json(trimmed.substr(trimmed.find(':') + 1)), 0);
  return 0;
}

std::string ClientManifestReaders::_endpointHost(const std::string& text) {
  std::string trimmed = trimText(text);
  if (isTextNone(trimmed)) return {};
  if (const auto uri = _parseEndpointUri(trimmed); uri && !uri->host.empty()) return uri->host;
  // From here on the text is one that gave no host as a URL. The path is cut off first so that a
  // colon in it is not counted; text starting with "/" becomes empty, which is why emptiness is
  // tested before front().
  trimmed = trimmed.substr(0, trimmed.find('/'));
  const auto close = trimmed.find(']');
  if (!trimmed.empty() && trimmed.front() == '[' && close != std::string::npos && close > 1) {
    return trimmed.substr(1, close - 1);
  }
  if (countOf(trimmed, ':') == 1) return trimText(trimmed.substr(0, trimmed.find(':')));
  return trimmed;
}

std::string ClientManifestReaders::_nodeServer(const Json& node) {
  // Members on the node itself are preferred to those of its "endpoint" object. The first present
  // text decides, and _endpointHost then removes any scheme, port or path from it.
  const Json& endpoint = fields::nestedObject(node, "endpoint");
  return _endpointHost(firstText(
      {&member(node, "server"), &member(node, "host"), &member(node, "hostname"),
       &member(node, "address"), &member(node, "domain"), &member(node, "serverAddress"),
       &member(node, "server_address"), &member(endpoint, "server"), &member(endpoint, "host"),
       &member(endpoint, "hostname"), &member(endpoint, "address"), &member(endpoint, "domain")}));
}

std::int64_t ClientManifestReaders::_nodePort(const Json& node) {
  const Json& endpoint = fields::nestedObject(node, "endpoint");
  // Explicit ports are read strictly: the first present one must be a whole number from 1 to
  // 65535, otherwise the page fails. Falling back to a port inside an address happens only when no
  // explicit port is present.
  for (const Json* candidate :
       {&member(node, "port"), &member(node, "serverPort"), &member(node, "server_port"),
        &member(endpoint, "port"), &member(endpoint, "serverPort"),
        &member(endpoint, "server_port")}) {
    if (!isPresent(*candidate)) continue;
    const std::int64_t port = requiredInt(*candidate, kInvalidNodes);
    if (port < 1 || port > 65535) fail(kInvalidNodes);
    return port;
  }
  // An "endpoint" object is read through its own members below, never as text.
  const Json& nodeEndpoint = member(node, "endpoint");
  // A null that firstText passes over; it takes the endpoint's place in the list when that is an
  // object.
  static const Json none;
  // Only the first present text is asked for a port. If it has none, the result is 0 and the later
  // candidates are not tried.
  return _endpointPort(
      firstText({&member(node, "server"), &member(node, "host"), &member(node, "address"),
                 nodeEndpoint.is_object() ? &none : &nodeEndpoint, &member(endpoint, "server"),
                 &member(endpoint, "host"), &member(endpoint, "address")}));
}

// The signs are asked in order of rank. "connectable" decides alone; "enabled" and "visible" can
// only rule a node out; "available" then decides, and the status comes last. So "enabled": true
// with status "maintenance" is unavailable.
bool ClientManifestReaders::_nodeAvailable(const Json& node, const std::string& status) {
  using fields::hasKey;
  if (hasKey(node, "connectable")) return _toBool(member(node, "connectable"));
  if (hasKey(node, "enabled") && !_toBool(member(node, "enabled"))) return false;
  if (hasKey(node, "visible") || hasKey(node, "is_visible")) {
    const Json& visible =
        hasKey(node, "visible") ? member(node, "visible") : member(node, "is_visible");
    if (!_toBool(visible)) return false;
  }
  if (hasKey(node, "available") || hasKey(node, "is_available")) {
    return _toBool(hasKey(node, "available") ? member(node, "available")
                                             : member(node, "is_available"));
  }
  // Reaching this point means that any "enabled" or "visible" flag sent was true. One such flag is
  // enough; a node that sends no flag and no status counts as unavailable.
  if (status.empty()) {
    return hasKey(node, "enabled") || hasKey(node, "visible") || hasKey(node, "is_visible");
  }
  // Only these three words rule a node out; any other status counts as available.
  return status != "offline" && status != "maintenance" && status != "disabled";
}

void NodeListMerger::add(std::vector<NodeInfo> nodes) {
  for (auto& node : nodes) {
    const auto found = _index.find(node.id);
    if (found != _index.end()) {
      // A later node with a known id replaces the earlier one but keeps its position: a, b
      // followed by a new a and c gives new a, b, c.
      _nodes[found->second] = std::move(node);
    } else {
      // Must run before the push: the current size is the index the node is about to get, and its
      // id is still intact because the move comes after.
      _index.emplace(node.id, _nodes.size());
      _nodes.push_back(std::move(node));
    }
  }
}

namespace {

// The first request names no page size. This value is used only when the first answer states none
// either and readNodePage cannot infer one from the node count.
constexpr std::int64_t kFirstPageSizeGuess = 20;

HALVYNApi::RequestOptions withToken(std::string token) {
  HALVYNApi::RequestOptions options;
  options.token = std::move(token);
  return options;
}

QCoro::Task<ClientManifest> fetchManifestOf(std::shared_ptr<HALVYNApi> self,
                                            std::string accessToken) {
  // The answer of a large node list runs to megabytes: it is read in one pass, not as a document,
  // and off the event loop's thread.
  auto sending =
      self->_sendRequest(self->_uri("/client/manifest"), withToken(std::move(accessToken)));
  HttpResponse received = co_await std::move(sending);
  // The closure shares ownership of the answer, so the body being read stays alive as long as the
  // work runs.
  auto response = std::make_shared<const HttpResponse>(std::move(received));
  auto reading = runOffThread(self->bulkWork(),
                              [response] { return HALVYNApi::_manifestOfAnswer(*response); });
  co_return co_await std::move(reading);
}

// True when a first page announces more pages than itself.
bool announcesMorePages(const Json& data, std::int64_t count) {
  using R = ClientManifestReaders;
  return R::_clientNodesInt(
             data, {"totalPages", "total_pages", "pageCount", "page_count", "pages"}) > 1 ||
         R::_clientNodesBool(data).value_or(false) ||
         R::_clientNodesInt(data, {"total", "totalCount", "total_count"}) > count;
}

// One node page read: where the walk goes next, and the list once it ends.
struct NodePageTurn {
  std::int64_t page = 0;
  // Sent as page_size with the next request and carried on as that page's previousSize.
  std::int64_t size = 0;
  std::int64_t next = 0;                       // at most `page` when this page is the last
  std::optional<std::vector<NodeInfo>> nodes;  // the merged list, after the last page
};

// Reads one answer of the node listing into `merged`: the parse, the checks and the merge of a
// page of thousands of nodes. Pure, so it runs off the event loop's thread.
NodePageTurn readNodePage(const HttpResponse& response, NodeListMerger& merged,
                          std::int64_t requestedPage, std::int64_t previousSize) {
  using R = ClientManifestReaders;
  // An answer that reports a refusal throws here, before anything is merged.
  const Json data = HALVYNApi::_answerData(response, HALVYNApi::_decodeApiEnvelope(response));
  if (!data.is_object()) fail(kInvalidNodes);
  std::vector<NodeInfo> nodes = R::_parseClientNodesPage(data);
  // Taken before the move below and counting this page alone; the paging arithmetic needs the
  // page's count, not the merged total.
  const auto count = static_cast<std::int64_t>(nodes.size());
  merged.add(std::move(nodes));

  NodePageTurn turn;
  turn.page =
      R::_clientNodesInt(data, {"page", "currentPage", "current_page", "pageIndex", "page_index"});
  // An answer that does not name its page is taken to be the one asked for.
  if (turn.page < 1) turn.page = requestedPage;
  turn.size = R::_clientNodesInt(data, {"pageSize", "page_size", "perPage", "per_page", "limit"});
  if (turn.size < 1) {
    // A first page of 50 nodes with a total of 120 and no size gives size 50. Later pages keep the
    // previous size, because a short last page of 20 would distort the arithmetic.
    turn.size =
        turn.page == 1 && count >= 1 && announcesMorePages(data, count) ? count : previousSize;
  }
  // A stated next page is followed when it lies beyond the current one, even if it skips numbers.
  // Otherwise the remaining signs decide whether to go on by one.
  turn.next = R::_clientNodesInt(data, {"nextPage", "next_page"});
  if (turn.next <= turn.page && R::_clientNodesPageHasMore(data, turn.page, turn.size, count)) {
    // The last page number there is cannot announce a page after itself.
    if (turn.page == std::numeric_limits<std::int64_t>::max()) fail(kInvalidPagination);
    turn.next = turn.page + 1;
  }
  // Setting the list is what tells fetchNodesOf to stop; until then the nodes stay in the merger.
  if (turn.next <= turn.page) turn.nodes = merged.take();
  return turn;
}

QCoro::Task<std::vector<NodeInfo>> fetchNodesOf(std::shared_ptr<HALVYNApi> self,
                                                std::string accessToken) {
  // Each page is read and merged off the event loop's thread, as the manifest is; the walk
  // itself (which page next, a page seen twice, the limit) stays here. The merger is only
  // touched by one page's work at a time.
  auto merged = std::make_shared<NodeListMerger>();
  // The first request carries no page number and counts as page 1, so an answer pointing back to 1
  // is caught as a repeat.
  std::set<std::int64_t> requested = {1};
  std::int64_t requestedPage = 1;
  std::int64_t previousSize = kFirstPageSizeGuess;
  std::string path = "/client/nodes";
  for (int pass = 0; pass < self->maxNodePages(); ++pass) {
    // The token is copied, not moved, because the next page needs it again.
    auto sending = self->_sendRequest(self->_uri(path), withToken(accessToken));
    HttpResponse received = co_await std::move(sending);
    auto response = std::make_shared<const HttpResponse>(std::move(received));
    auto reading = runOffThread(self->bulkWork(), [response, merged, requestedPage, previousSize] {
      return readNodePage(*response, *merged, requestedPage, previousSize);
    });
    NodePageTurn turn = co_await std::move(reading);
    // Tests whether a list is set, not whether it holds nodes, so an empty listing ends the walk
    // normally.
    if (turn.nodes) co_return std::move(*turn.nodes);
    // A page that points back to one already fetched would loop for ever.
    if (!requested.insert(turn.next).second) fail(kInvalidPagination);
    path = "/client/nodes?page=" + std::to_string(turn.next) +
           "&page_size=" + std::to_string(turn.size);
    requestedPage = turn.next;
    previousSize = turn.size;
  }
  // Reached when the last permitted page still announces another. The listing then fails as a
  // whole; no partial list is returned.
  fail("client nodes pagination exceeds safe limit");
}

}  // namespace

ClientManifest HALVYNApi::_manifestOfAnswer(const HttpResponse& response) {
  // Other statuses skip the one-pass reader and go to _answerData, which turns them into the
  // refusal they carry.
  if (response.statusCode >= 200 && response.statusCode <= 299) {
    // The one-pass reader takes only well-formed UTF-8 (it checks every string, and takes no
    // other byte beyond ASCII), so a UTF-8 answer is read where it lies rather than checked and
    // copied first. Another charset is decoded first; a body that does not decode fails here as
    // it fails in _decodeApiEnvelope.
    std::string decoded;
    // A view, not a copy. `decoded` is declared in the same scope so that the view stays valid
    // when it points there instead.
    std::string_view text = response.body;
    if (!httpBodyIsUtf8(response.contentType())) {
      decoded = response.text();
      text = decoded;
    }
    if (auto parts = manifest_pull::readManifestEnvelope(text)) {
      // Anything but a boolean true falls through to the document road below, so refusals are
      // worded in one place.
      const Json& success = member(parts->document, "success");
      if (success.is_boolean() && success.get<bool>()) {
        const Json& data = parts->document["data"];
        // The nodes were read apart from the document, so whether a usable one exists is judged by
        // that list.
        ClientManifestReaders::_validateClientManifestPayload(data, !parts->nodes.empty());
        ClientManifest manifest = ClientManifest::fromJson(data);
        // Comes last: the check above needs the list before it is moved, and fromJson builds the
        // whole manifest, nodes included.
        manifest.nodes = std::move(parts->nodes);
        return manifest;
      }
    }
  }
  // Refusals, and text the one-pass reader leaves to the document parser.
  const Json envelope = _decodeApiEnvelope(response);
  const Json data = _answerData(response, envelope);
  ClientManifestReaders::_validateClientManifestPayload(data);
  return ClientManifest::fromJson(data);
}

QCoro::Task<ClientManifest> HALVYNApi::fetchManifest(std::string accessToken) {
  // The coroutine holds its own shared pointer, which keeps the client alive across each wait even
  // if the caller lets go. This requires a client owned by a shared_ptr, as create() returns;
  // fetchNodes relies on the same.
  return fetchManifestOf(shared_from_this(), std::move(accessToken));
}

QCoro::Task<std::vector<NodeInfo>> HALVYNApi::fetchNodes(std::string accessToken) {
  return fetchNodesOf(shared_from_this(), std::move(accessToken));
}

}  // namespace halvyn
