#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "models/client_manifest.h"
#include "models/json.h"
#include "models/node_info.h"
#include "models/node_list.h"
#include "models/subscription_access.h"
#include "services/guest/guest_identity.h"

namespace halvyn {

// The backend key that signs guest capabilities. Only the raw key bytes differ between builds
// and tests; the key id is part of the exchange.
struct GuestCapabilityKey {
  static constexpr const char* kKeyId = "guest-20260829-01";

  std::string publicKey;  // 32 raw bytes

  // The backend's built-in key; a build may provision another through
  // HALVYN_GUEST_CAPABILITY_PUBLIC_KEY (base64url without padding).
  static GuestCapabilityKey builtIn();
  // From 43 characters of base64url; an empty key for anything else.
  static GuestCapabilityKey fromBase64Url(const std::string& text);
};

// Checks guest authorization answers against one capability key and the clock.
class GuestCapabilityVerifier {
 public:
  explicit GuestCapabilityVerifier(const Clock* clock,
                                   GuestCapabilityKey key = GuestCapabilityKey::builtIn())
      : _clock(clock), _key(std::move(key)) {}

  const Clock* clock() const { return _clock; }
  const GuestCapabilityKey& key() const { return _key; }

 private:
  const Clock* _clock;
  GuestCapabilityKey _key;
};

// A verified guest grant: every figure of the answer is repeated by a capability that the
// backend signed, that is bound to this device's key and that names the manifest by its digest.
class GuestAuthorization {
 public:
  // Checks the decoded answer in full; throws std::runtime_error with the message of the first
  // check that fails (a capability segment that does not decode fails with the decoder's error).
  static GuestAuthorization fromJson(const Json& answer, const GuestAccessIdentity& identity,
                                     const GuestCapabilityVerifier& verifier);

  // True when `time` lies before both the entitlement's and the capability's end.
  bool isLocallyUsable(const QDateTime& time) const;
  const TrafficQuota& trafficQuota() const { return _trafficQuota; }

  // The answer as compact JSON text, which the cache keeps.
  const std::string& responseText() const { return *_responseText; }
  const QDateTime& entitlementExpiresAt() const { return _entitlementExpiresAt; }
  const QDateTime& capabilityExpiresAt() const { return _capabilityExpiresAt; }
  std::int64_t trafficUsedBytes() const { return _trafficUsedBytes; }
  std::int64_t trafficLimitBytes() const { return _trafficLimitBytes; }
  std::int64_t bandwidthLimitBps() const { return _bandwidthLimitBps; }
  // Sent back as the local cache version of the next authorization.
  std::int64_t configVersion() const { return _configVersion; }
  std::int64_t meteringIntervalSeconds() const { return _meteringIntervalSeconds; }
  const ClientManifest& manifest() const { return *_manifest; }
  const std::shared_ptr<const ClientManifest>& sharedManifest() const { return _manifest; }
  const NodeList& nodes() const { return _nodes; }

  // The node list of a guest manifest: one entry per object with a name; locked nodes keep their
  // name and place but lose their address.
  static std::vector<NodeInfo> guestNodes(const Json& manifest);

 private:
  GuestAuthorization() = default;

  // A grant is copied into the shell's state, its renewal and the cache: the answer's text, the
  // manifest and the node list are shared by the copies, never changed after the checks. The
  // answer is kept as text: its parsed document would take several times the room.
  std::shared_ptr<const std::string> _responseText;
  TrafficQuota _trafficQuota;
  QDateTime _entitlementExpiresAt;
  QDateTime _capabilityExpiresAt;
  std::int64_t _trafficUsedBytes = 0;
  std::int64_t _trafficLimitBytes = 0;
  std::int64_t _bandwidthLimitBps = 0;
  std::int64_t _configVersion = 0;
  std::int64_t _meteringIntervalSeconds = 0;
  std::shared_ptr<const ClientManifest> _manifest;
  NodeList _nodes;
};

}  // namespace halvyn
