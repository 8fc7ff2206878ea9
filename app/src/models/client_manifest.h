#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/json.h"
#include "models/manifest_node.h"
#include "models/subscription_access.h"

namespace halvyn {

// A proxy group of the core configuration.
struct ManifestProxyGroup {
  std::string name;  // never empty in a value read from JSON
  std::string type = "select";
  std::vector<std::string> options;  // member names
  std::string url;                   // test URL
  std::int64_t interval = 0;         // test interval

  static std::optional<ManifestProxyGroup> fromJson(const Json& value);
  Json toJson() const;

  bool operator==(const ManifestProxyGroup&) const = default;
};

// What the backend hands out for connecting. Port and mode travel with the manifest and its cache;
// the running configuration takes them from the user's settings instead.
struct ClientManifest {
  std::int64_t mixedPort = 1080;
  std::string mode = "rule";
  std::string selectedNodeId;
  bool dnsEnabled = true;
  bool preferIpv6 = false;
  std::vector<ManifestNode> nodes;
  std::vector<ManifestProxyGroup> proxyGroups;
  SubscriptionAccessState subscription;

  static const ClientManifest& defaultManifest();

  // The default manifest for anything but an object; unusable nodes and groups are left out.
  static ClientManifest fromJson(const Json& value);
  // The same result as fromJson of the parsed text, without holding the whole document: each
  // node is read as soon as its object ends. Malformed text throws Json::parse_error, text nested
  // deeper than kJsonNestingLimit throws JsonTextError.
  static ClientManifest fromJsonText(std::string_view text);
  Json toJson() const;

  bool operator==(const ClientManifest&) const = default;
};

// A manifest shared by its holders and never changed: the node list goes from the fetch to the
// runtime without a copy.
using SharedClientManifest = std::shared_ptr<const ClientManifest>;

// Both name the same manifest, or equal ones, or none.
inline bool sameManifest(const SharedClientManifest& a, const SharedClientManifest& b) {
  return a == b || (a && b && *a == *b);
}

}  // namespace halvyn
