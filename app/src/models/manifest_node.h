#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/json.h"
#include "models/manifest_protocol_variant.h"

namespace halvyn {

// One server of the client manifest: its protocol in flat form (the form of a node without a
// variant list), its metadata and its protocol variants. Build one with designated initialisers;
// the metadata members may be left out.
struct ManifestNode {
  std::string id;  // as the manifest gives it, not trimmed
  std::string name;
  std::string type = "vless";
  std::string server;
  std::int64_t port = 0;
  std::string uuid;
  std::int64_t alterId = 0;
  std::string cipher = "auto";
  bool udp = true;
  bool tls = true;
  std::string security;
  std::string flow;
  std::string serverName;
  std::string network = "tcp";
  std::string publicKey;  // REALITY
  std::string shortId;
  std::string clientFingerprint = "chrome";
  std::string spiderX = "/";

  std::string logicalId;
  std::string nodeType;  // lower case
  std::string dedicatedIp;
  std::string status;  // lower case
  std::string statusReason;
  std::string expiresAt;
  std::string createdAt;
  std::string routeCategory;
  std::vector<std::string> routeCategories;
  bool locked = false;
  std::int64_t monthlyTrafficUsedBytes = 0;
  std::optional<std::int64_t> monthlyTrafficLimitBytes;

  std::vector<ManifestProtocolVariant> protocols;  // manifest order; may be empty

  // Nothing when the value does not describe a usable node (no name, no server, no positive port).
  static std::optional<ManifestNode> fromJson(const Json& value);
  Json toJson() const;

  bool hasHysteria2() const;
  bool hasVlessReality() const;

  bool operator==(const ManifestNode&) const = default;
};

}  // namespace halvyn
