#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/async/clock.h"
#include "base/crypto/ed25519.h"
#include "base/store/secret_store.h"
#include "models/json.h"
#include "services/guest/machine_guid.h"

namespace halvyn {

// What a guest proof says about the installation, built once per API client (one run).
struct GuestMonitoringContext {
  std::string installationId;
  std::string guestSessionId;  // "gss_" and 32 hex digits, new for every run
  std::string osName;
  std::string osVersion;
  std::string architecture;
  std::string language;  // locale name with "-" for "_"
  std::string timezone;
  std::string releaseChannel = "stable";
  std::string source = "windows-client";

  // The nine request keys in their fixed order.
  std::vector<std::pair<std::string, std::string>> requestFields() const;

  static GuestMonitoringContext make(std::string installationId, std::string osVersion,
                                     std::string architecture, std::string localeName,
                                     std::string timeZoneName);
};

// The device key pair that guest access is bound to, with the machine id.
class GuestAccessIdentity {
 public:
  static constexpr const char* kPrivateKeyKey = "halvyn.guest.ed25519.private.v1";
  static constexpr const char* kPublicKeyKey = "halvyn.guest.ed25519.public.v1";
  static constexpr const char* kProofFormat = "halvyn/guest-proof/v1";

  const std::string& machineId() const { return _machineId; }
  const crypto::Ed25519KeyPair& keyPair() const { return _keyPair; }
  const std::string& publicKey() const { return _keyPair.publicKey; }
  const std::string& platform() const { return _platform; }
  // base64url of the public key without padding (43 characters).
  std::string encodedPublicKey() const;

  // Reads the machine id and the stored key pair, making and storing a pair when an entry is
  // missing. A stored key that does not decode to 32 bytes fails and is left as it is.
  static QCoro::Task<GuestAccessIdentity> load(MachineGuidSource* machine, SecretStore* secrets);

  // The proof fields of a new proof (new time, nonce and signature every call), followed by the
  // monitoring fields.
  Json signedRequest(const GuestMonitoringContext& context, std::int64_t localCacheVersion,
                     const Clock& clock) const;

  // The eight proof lines joined by line feeds.
  static std::string proofText(const std::string& machineId, const std::string& encodedPublicKey,
                               std::int64_t timestampSeconds, const std::string& nonce,
                               std::int64_t localCacheVersion);

  GuestAccessIdentity() = default;

 private:
  std::string _machineId;
  crypto::Ed25519KeyPair _keyPair;
  std::string _platform = "windows";
};

}  // namespace halvyn
