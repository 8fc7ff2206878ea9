#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/json.h"
#include "models/record_text.h"

namespace halvyn {

// The two physical protocols between which protocol scenes choose.
enum class PhysicalProxyProtocol { hysteria2, vlessReality };

std::string_view nameOf(PhysicalProxyProtocol protocol);
// "PhysicalProxyProtocol.hysteria2".
std::string toString(PhysicalProxyProtocol protocol);

// One protocol variant of a manifest node. Build one with designated initialisers: `id`, `type`,
// `server`, `port`, `tls` and `sceneEligible` are always given by the creator; every other member
// starts at the default below.
struct ManifestProtocolVariant {
  RecordText id;
  RecordText type;
  RecordText server;
  std::int64_t port = 0;
  RecordText uuid;
  RecordText username;
  RecordText password;
  std::int64_t alterId = 0;
  RecordText cipher = "auto";
  bool udp = true;
  bool tls = true;
  RecordText security;
  RecordText flow;
  RecordText serverName;
  RecordText network = "tcp";
  std::vector<std::string> alpn;
  RecordText certificateSHA256;
  RecordText realityPublicKey;
  RecordText realityShortId;
  RecordText clientFingerprint = "chrome";
  RecordText realitySpiderX = "/";
  RecordText transportPath;
  RecordText transportHost;
  RecordText grpcServiceName;
  bool skipCertVerify = false;
  RecordText plugin;
  std::vector<std::pair<std::string, std::string>> pluginOptions;  // in document order
  RecordText ssrProtocol;
  RecordText protocolParam;
  RecordText obfs;
  RecordText obfsParam;
  RecordText obfsPassword;
  std::vector<std::string> addresses;  // WireGuard
  std::vector<std::string> dns;
  std::int64_t mtu = 0;
  std::vector<std::int64_t> reserved;
  RecordText privateKey;
  RecordText publicKey;  // WireGuard peer key, not the REALITY key
  RecordText preSharedKey;
  bool sceneEligible = true;

  // Nothing when the value is no object, or when type, server or a positive port is missing.
  static std::optional<ManifestProtocolVariant> fromJson(const Json& value);
  Json toJson() const;

  // Nothing for a variant the scene policy may not pick, or for another protocol.
  std::optional<PhysicalProxyProtocol> physicalProtocol() const;

  bool operator==(const ManifestProtocolVariant&) const = default;
};

}  // namespace halvyn
