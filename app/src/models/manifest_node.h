#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/json.h"
#include "models/manifest_protocol_variant.h"
#include "models/record_text.h"

namespace halvyn {

// One server of the client manifest: its protocol in flat form (the form of a node without a
// variant list), its metadata and its protocol variants. Build one with designated initialisers;
// the metadata members may be left out.
struct ManifestNode {
  RecordText id;  // as the manifest gives it, not trimmed
  RecordText name;
  RecordText type = "vless";
  RecordText server;
  std::int64_t port = 0;
  RecordText uuid;
  std::int64_t alterId = 0;
  RecordText cipher = "auto";
  bool udp = true;
  bool tls = true;
  RecordText security;
  RecordText flow;
  RecordText serverName;
  RecordText network = "tcp";
  RecordText publicKey;  // REALITY
  RecordText shortId;
  RecordText clientFingerprint = "chrome";
  RecordText spiderX = "/";

  RecordText logicalId;
  RecordText nodeType;  // lower case
  RecordText dedicatedIp;
  RecordText status;  // lower case
  RecordText statusReason;
  RecordText expiresAt;
  RecordText createdAt;
  RecordText routeCategory;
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
