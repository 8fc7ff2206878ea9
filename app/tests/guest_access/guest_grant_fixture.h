#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <string>

#include "base/codec/base64.h"
#include "base/crypto/crypto.h"
#include "base/crypto/ed25519.h"
#include "models/json.h"
#include "services/guest/canonical_json.h"
#include "services/guest/guest_authorization.h"
#include "services/guest/guest_identity.h"
#include "support/fake_stores.h"
#include "support/test_support.h"

namespace halvyn::test {

class FixedMachine final : public MachineGuidSource {
 public:
  QCoro::Task<std::string> machineId() override { co_return "windows:6f1c2d3e-4a5b-4c6d"; }
};

// A device identity with a fresh key pair, as the first start of an installation makes it.
inline GuestAccessIdentity makeTestIdentity() {
  FixedMachine machine;
  MemorySecretStore secrets;
  return runTask(GuestAccessIdentity::load(&machine, &secrets));
}

// The backend side of a guest grant: a capability key of its own, and an answer whose claims
// repeat every figure. Tests change the answer, the header or the claims and then sign.
struct GuestGrantFixture {
  crypto::Ed25519KeyPair capabilityKey = crypto::ed25519Generate();
  Json header = {{"alg", "EdDSA"}, {"kid", "guest-20260829-01"}};
  Json answer;
  Json claims;

  // A grant issued at `nowMs` for the device key `devicePublicKey` (raw bytes): capability for
  // 300 s, entitlement for a day, two usable nodes and one locked node.
  GuestGrantFixture(const std::string& devicePublicKey, std::int64_t nowMs) {
    const std::int64_t now = nowMs / 1000;
    Json manifest = {{"defaults", {{"mixedPort", 1080}, {"mode", "rule"}}},
                     {"nodes", Json::array({
                                   {{"id", "jp-1"},
                                    {"name", "Tokyo 1"},
                                    {"countryName", "Japan"},
                                    {"countryCode", "jp"},
                                    {"cityName", "Tokyo"},
                                    {"type", "hysteria2"},
                                    {"server", "jp1.example.net"},
                                    {"port", 443},
                                    {"password", "guest-pass"},
                                    {"loadPercent", 42}},
                                   {{"name", "Frankfurt 2"},
                                    {"countryName", "Germany"},
                                    {"countryCode", "de"},
                                    {"type", "vless"},
                                    {"server", "de2.example.net"},
                                    {"port", "8443"},
                                    {"uuid", "5f0a2c1e-7b3d-4e9f-8a6b-1c2d3e4f5a6b"},
                                    {"tags", Json::array({"fast"})}},
                                   {{"id", "us-9"},
                                    {"name", "New York 9"},
                                    {"countryName", "United States"},
                                    {"countryCode", "us"},
                                    {"type", "vless"},
                                    {"locked", true},
                                    {"loadPercent", 12},
                                    {"tags", Json::array({"premium"})}},
                               })},
                     {"proxyGroups", Json::array({{{"name", "PROXY"}, {"type", "select"}}})},
                     {"subscription", {{"status", "active"}}}};
    answer = {{"enabled", true},
              {"status", "active"},
              {"capability", ""},
              {"capability_key_id", "guest-20260829-01"},
              {"manifest", manifest},
              {"expires_at", isoSeconds(now + 86400)},
              {"capability_expires_at", now + 300},
              {"traffic_used_bytes", 1024},
              {"traffic_limit_bytes", 1073741824},
              {"bandwidth_limit_bps", 5000000},
              {"node_limit", 2},
              {"config_version", 7},
              {"metering_interval_seconds", 45},
              {"traffic_mode", "limited"}};
    claims = {{"typ", "guest_access"},
              {"iss", "vaqproxy-server-api"},
              {"iat", now},
              {"exp", now + 300},
              {"device_key_thumbprint", crypto::sha256Hex(devicePublicKey)},
              {"manifest_sha256", crypto::sha256Hex(encodeCanonicalGuestJson(manifest))},
              {"entitlement_expires_at", now + 86400},
              {"traffic_used_bytes", 1024},
              {"traffic_limit_bytes", 1073741824},
              {"bandwidth_limit_bps", 5000000},
              {"node_limit", 2},
              {"config_version", 7},
              {"metering_interval_seconds", 45},
              {"traffic_mode", "limited"},
              {"allowed_node_names", Json::array({"Tokyo 1", "Frankfurt 2"})}};
  }

  GuestCapabilityKey verificationKey() const { return {capabilityKey.publicKey}; }

  // Recomputes the manifest digest claim after a test changed the manifest.
  void rehashManifest() {
    claims["manifest_sha256"] = crypto::sha256Hex(encodeCanonicalGuestJson(answer["manifest"]));
  }

  static std::string segment(const Json& value) { return base64UrlEncode(value.dump()); }

  // The answer with a capability over the current header and claims.
  Json signedAnswer() const {
    const std::string input = segment(header) + "." + segment(claims);
    Json out = answer;
    out["capability"] =
        input + "." + base64UrlEncode(crypto::ed25519Sign(capabilityKey.privateSeed, input));
    return out;
  }

  static std::string isoSeconds(std::int64_t seconds) {
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODate).toStdString();
  }
};

}  // namespace halvyn::test
