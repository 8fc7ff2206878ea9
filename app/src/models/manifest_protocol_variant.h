#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/json.h"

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
  std::string id;
  std::string type;
  std::string server;
  std::int64_t port = 0;
  std::string uuid;
  std::string username;
  std::string password;
  std::int64_t alterId = 0;
  std::string cipher = "auto";
  bool udp = true;
  bool tls = true;
  std::string security;
  std::string flow;
  std::string serverName;
  std::string network = "tcp";
  std::vector<std::string> alpn;
  std::string certificateSHA256;
  std::string realityPublicKey;
  std::string realityShortId;
  std::string clientFingerprint = "chrome";
  std::string realitySpiderX = "/";
  std::string transportPath;
  std::string transportHost;
  std::string grpcServiceName;
  bool skipCertVerify = false;
  std::string plugin;
  std::vector<std::pair<std::string, std::string>> pluginOptions;  // in document order
  std::string ssrProtocol;
  std::string protocolParam;
  std::string obfs;
  std::string obfsParam;
  std::string obfsPassword;
  std::vector<std::string> addresses;  // WireGuard
  std::vector<std::string> dns;
  std::int64_t mtu = 0;
  std::vector<std::int64_t> reserved;
  std::string privateKey;
  std::string publicKey;  // WireGuard peer key, not the REALITY key
  std::string preSharedKey;
  bool sceneEligible = true;

  // Nothing when the value is no object, or when type, server or a positive port is missing.
  static std::optional<ManifestProtocolVariant> fromJson(const Json& value);
  Json toJson() const;

  // Nothing for a variant the scene policy may not pick, or for another protocol.
  std::optional<PhysicalProxyProtocol> physicalProtocol() const;

  bool operator==(const ManifestProtocolVariant&) const = default;
};

}  // namespace halvyn
