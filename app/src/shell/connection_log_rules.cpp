/*
 * Turns raw connection data into network log rows and recognises connections made to the client's
 * own servers. Endpoints and event addresses go through the same normalisation, so a URL, a host
 * with a port and a bare address can be compared as plain text. The endpoint set keeps the
 * normalised forms between calls behind a running hash, and must be updated before it is queried.
 * Separate helpers name the node and outbound of a chain, build an event's key and fold a repeated
 * row into the newest one.
 */
#include "shell/connection_log_rules.h"

#include <QDateTime>
#include <QHostAddress>
#include <QString>
#include <QUrl>
#include <map>
#include <set>

#include "models/routing_rules.h"

namespace halvyn {

namespace {

std::string trimmedText(std::string_view text) {
  // The length is passed explicitly because a string_view need not end in a null byte.
  return QString::fromUtf8(text.data(), static_cast<int>(text.size())).trimmed().toStdString();
}

std::string lowerTrimmed(std::string_view text) { return lowerText(trimmedText(text)); }

// normalizeRoutingHost without its ICU failure: an address the log cannot read is left out.
std::string safeRoutingHost(std::string_view host) {
  try {
    return normalizeRoutingHost(host);
  } catch (...) {
    return lowerTrimmed(host);
  }
}

}  // namespace

std::optional<std::string> routingManifestNodeName(const std::vector<std::string>& chain,
                                                   const ClientManifest* manifest) {
  if (!manifest) return std::nullopt;
  // Ids and names share one map whose values keep the node's original spelling. On a clash the
  // later entry wins.
  std::map<std::string, std::string> names;
  for (const auto& node : manifest->nodes) {
    const std::string id = lowerTrimmed(node.id);
    if (!id.empty()) names[id] = node.name;
    const std::string name = lowerTrimmed(node.name);
    if (!name.empty()) names[name] = node.name;
  }
  // Starts at the last chain entry and stops at the first match: for {"node-1", "Group"}, "group"
  // is looked up before "node-1".
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto found = names.find(lowerTrimmed(*it));
    if (found != names.end()) return found->second;
  }
  return std::nullopt;
}

void forEachConnectionLogServerEndpoint(const std::string& apiBase,
                                        const std::vector<NodeInfo>& nodes,
                                        const ClientManifest* manifest,
                                        const EndpointVisitor& visit) {
  // The visitor receives views into the caller's strings, so it must copy whatever it keeps beyond
  // the call.
  const auto visitIfSet = [&visit](std::string_view text) {
    if (!text.empty()) visit(text);
  };
  visitIfSet(apiBase);
  for (const auto& node : nodes) visitIfSet(node.server);
  if (manifest) {
    for (const auto& node : manifest->nodes) {
      visitIfSet(node.server);
      visitIfSet(node.serverName);
      for (const auto& variant : node.protocols) {
        visitIfSet(variant.server);
        visitIfSet(variant.serverName);
        visitIfSet(variant.transportHost);
      }
    }
  }
}

std::vector<std::string> connectionLogServerEndpoints(const std::string& apiBase,
                                                      const std::vector<NodeInfo>& nodes,
                                                      const ClientManifest* manifest) {
  std::vector<std::string> endpoints;
  forEachConnectionLogServerEndpoint(apiBase, nodes, manifest, [&endpoints](std::string_view text) {
    endpoints.emplace_back(text);
  });
  return endpoints;
}

std::string normalizeConnectionLogEndpoint(std::string_view text) {
  const QString trimmed = QString::fromUtf8(text.data(), static_cast<int>(text.size())).trimmed();
  if (trimmed.isEmpty()) return "";
  QHostAddress address;
  QString bare = trimmed;
  // "[::1]" becomes "::1", the form the address parser accepts.
  if (bare.startsWith('[') && bare.endsWith(']')) bare = bare.mid(1, bare.size() - 2);
  if (address.setAddress(bare)) return address.toString().toLower().toStdString();
  const QString withScheme =
      trimmed.contains("://") ? trimmed : QStringLiteral("http://") + trimmed;
  const QUrl url(withScheme, QUrl::StrictMode);
  if (url.isValid() && !url.host().isEmpty()) {
    QHostAddress hostAddress;
    if (hostAddress.setAddress(url.host())) {
      return hostAddress.toString().toLower().toStdString();
    }
    return safeRoutingHost(url.host(QUrl::FullyDecoded).toStdString());
  }
  return safeRoutingHost(trimmed.toStdString());
}

namespace {

std::set<std::string> normalizedEndpoints(const std::vector<std::string>& endpoints) {
  std::set<std::string> known;
  for (const auto& endpoint : endpoints) {
    std::string normalized = normalizeConnectionLogEndpoint(endpoint);
    if (!normalized.empty()) known.insert(std::move(normalized));
  }
  return known;
}

bool targetsOneOf(const RuntimeConnectionInfo& event, const std::set<std::string>& known) {
  // With nothing to compare against, the three candidates are not parsed at all.
  if (known.empty()) return false;
  for (const auto* candidate : {&event.host, &event.ip, &event.rulePayload}) {
    const std::string normalized = normalizeConnectionLogEndpoint(*candidate);
    if (!normalized.empty() && known.count(normalized)) return true;
  }
  return false;
}

// FNV-1a over the texts and their ends: the same texts in the same order give the same value,
// and "ab" + "c" is not "a" + "bc".
constexpr std::uint64_t kFingerprintStart = 14695981039346656037ull;

void mixFingerprint(std::uint64_t& hash, std::string_view text) {
  // Bytes are taken as unsigned; a negative char would be sign-extended and flip the upper bits of
  // the hash.
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  hash *= 1099511628211ull;  // the end of a text (a zero byte)
}

}  // namespace

bool isConnectionLogServerTarget(const RuntimeConnectionInfo& event,
                                 const std::vector<std::string>& endpoints) {
  // Normalises the whole list on each call; ConnectionLogEndpointSet keeps that result for
  // repeated checks.
  return targetsOneOf(event, normalizedEndpoints(endpoints));
}

void ConnectionLogEndpointSet::update(const std::vector<std::string>& endpoints) {
  updateFrom([&endpoints](const EndpointVisitor& visit) {
    for (const auto& endpoint : endpoints) visit(endpoint);
  });
}

void ConnectionLogEndpointSet::updateFrom(const std::function<void(const EndpointVisitor&)>& each) {
  // `each` runs once for the hash and again for a rebuild, so both runs must give the same
  // endpoints. Otherwise the stored set would not match its fingerprint.
  _update(kFingerprintStart, each, each);
}

void ConnectionLogEndpointSet::updateFrom(const NodeList& nodes, const Each& others) {
  const Each servers = [&nodes](const EndpointVisitor& visit) {
    for (const auto& node : nodes) {
      if (!node.server.empty()) visit(node.server);
    }
  };
  // The flag forces the first read, whatever the initial stamp compares equal to.
  if (!_nodesRead || nodes.stamp() != _nodesStamp) {
    std::uint64_t hash = kFingerprintStart;
    servers([&hash](std::string_view endpoint) { mixFingerprint(hash, endpoint); });
    _nodesHash = hash;
    _nodesStamp = nodes.stamp();
    _nodesRead = true;
    ++_nodeReads;
  }
  // The hash is sequential, so continuing from the nodes' hash gives the same value as hashing
  // servers and then `others` in one run. Only a rebuild walks the nodes again here.
  _update(_nodesHash, others, [&](const EndpointVisitor& visit) {
    servers(visit);
    others(visit);
  });
}

void ConnectionLogEndpointSet::_update(std::uint64_t seed, const Each& hashed, const Each& all) {
  std::uint64_t hash = seed;
  hashed([&hash](std::string_view endpoint) { mixFingerprint(hash, endpoint); });
  // An empty list hashes to the seed itself, so `_built`, not a special hash value, tells whether
  // a set exists. The hash depends on order, so a reordered list is also rebuilt.
  if (_built && hash == _fingerprint) return;
  std::set<std::string> known;
  all([&known](std::string_view endpoint) {
    std::string normalized = normalizeConnectionLogEndpoint(endpoint);
    if (!normalized.empty()) known.insert(std::move(normalized));
  });
  // The set is replaced only once it is complete, together with its fingerprint, so the two stay
  // in step.
  _known = std::move(known);
  _fingerprint = hash;
  _built = true;
  ++_builds;
}

bool ConnectionLogEndpointSet::isServerTarget(const RuntimeConnectionInfo& event) const {
  // Before the first update the set is empty and the answer is false.
  return targetsOneOf(event, _known);
}

std::string connectionOutbound(const RuntimeConnectionInfo& event) {
  bool direct = false;
  for (const auto& entry : event.chains) {
    const std::string lowered = lowerText(entry);
    if (lowered == "reject" || lowered == "reject-drop") return "block";
    // Only remembered, because a later reject entry still wins: {"DIRECT", "REJECT"} gives
    // "block".
    if (lowered == "direct") direct = true;
  }
  if (direct) return "direct";
  return event.chains.empty() ? "unknown" : "proxy";
}

std::string connectionEventKey(const RuntimeConnectionInfo& event) {
  if (!event.id.empty()) return event.id;
  std::string chain;
  for (std::size_t i = 0; i < event.chains.size(); ++i) {
    if (i > 0) chain += ">";
    chain += event.chains[i];
  }
  std::string time;
  if (event.timeMs) {
    time = QDateTime::fromMSecsSinceEpoch(*event.timeMs, Qt::UTC)
               .toString(Qt::ISODateWithMs)
               .toStdString();
  }
  // Missing parts stay as empty fields, so positions hold: host "a.example", no IP, port 443,
  // chain {"n1", "G"} and no time give "a.example||443|n1>G|".
  return event.host + "|" + event.ip + "|" + std::to_string(event.port) + "|" + chain + "|" + time;
}

std::vector<NetworkLogEntry> mergeNetworkLog(std::vector<NetworkLogEntry> rows, NetworkLogEntry row,
                                             std::size_t limit) {
  if (!rows.empty()) {
    const NetworkLogEntry& newest = rows.front();
    // Rows are newest first, so only the front one is compared. With timestamps 10000 and 12500
    // the gap is 2500 and the rows may fold; 13001 gives 3001 and a new row. A negative gap, from
    // a row older than the front one, also adds a row.
    const std::int64_t gap = row.timestamp - newest.timestamp;
    if (newest.mergeKey() == row.mergeKey() && gap >= 0 && gap <= 3000) {
      NetworkLogEntryChanges changes;
      changes.timestamp = row.timestamp;
      // The byte counts are replaced by the new row's, not added up; only the repeat count
      // accumulates.
      changes.uploadBytes = row.uploadBytes;
      changes.downloadBytes = row.downloadBytes;
      changes.repeatCount = newest.repeatCount + 1;
      rows.front() = newest.copyWith(changes);
      return rows;
    }
  }
  rows.insert(rows.begin(), std::move(row));
  // Cutting at the end drops the oldest rows; a limit of 0 leaves none.
  if (rows.size() > limit) rows.resize(limit);
  return rows;
}

}  // namespace halvyn
