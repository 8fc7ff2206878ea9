/*
 * Ties guest access to one machine by pairing its id with a stored Ed25519 key and signing proofs
 * with that key. An identity is loaded first, which reads or creates the key pair; each request
 * then takes the clock's time and a fresh nonce, builds the proof text from them, signs it and
 * returns the values as JSON. The monitoring fields are added to the same object, so the session
 * id made with a context stays the same across the requests that use it.
 */
#include "services/guest/guest_identity.h"

#include <stdexcept>

#include "base/codec/base64.h"
#include "base/crypto/crypto.h"
#include "models/device_identity.h"

namespace halvyn {

namespace {

constexpr const char* kClientVersion = HALVYN_VERSION;

// Stored keys may carry "=" padding; strict decoding of the unpadded form either way.
std::optional<std::string> decodeStoredKey(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  auto raw = base64UrlDecode(text);
  // An Ed25519 seed and public key are 32 bytes each, so other lengths are refused.
  if (!raw || raw->size() != 32) return std::nullopt;
  return raw;
}

std::string replaceAll(std::string text, char from, char to) {
  for (auto& c : text) {
    if (c == from) c = to;
  }
  return text;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> GuestMonitoringContext::requestFields() const {
  return {{"installation_id", installationId},
          {"guest_session_id", guestSessionId},
          {"os_name", osName},
          {"os_version", osVersion},
          {"architecture", architecture},
          {"language", language},
          {"timezone", timezone},
          {"release_channel", releaseChannel},
          {"source", source}};
}

GuestMonitoringContext GuestMonitoringContext::make(std::string installationId,
                                                    std::string osVersion, std::string architecture,
                                                    std::string localeName,
                                                    std::string timeZoneName) {
  GuestMonitoringContext context;
  context.installationId = std::move(installationId);
  std::string uuid = _randomUuidV4();
  // A UUID has 36 characters, four of them hyphens; without those, 32 hex digits follow the
  // prefix.
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  context.guestSessionId = "gss_" + uuid;
  // Must run before the next line, which moves osVersion away.
  context.osName = _windowsProductName(osVersion);
  context.osVersion = std::move(osVersion);
  context.architecture = std::move(architecture);
  context.language = replaceAll(std::move(localeName), '_', '-');
  context.timezone = std::move(timeZoneName);
  return context;
}

std::string GuestAccessIdentity::encodedPublicKey() const {
  return base64UrlEncode(_keyPair.publicKey);
}

QCoro::Task<GuestAccessIdentity> GuestAccessIdentity::load(MachineGuidSource* machine,
                                                           SecretStore* secrets) {
  GuestAccessIdentity identity;
  identity._machineId = co_await machine->machineId();
  const auto storedPrivate = co_await secrets->read(kPrivateKeyKey);
  const auto storedPublic = co_await secrets->read(kPublicKeyKey);
  // Half a pair cannot be used, so one missing entry replaces both, and the new public key no
  // longer matches grants bound to the old one.
  if (!storedPrivate || !storedPublic) {
    identity._keyPair = crypto::ed25519Generate();
    co_await secrets->write(kPrivateKeyKey, base64UrlEncode(identity._keyPair.privateSeed));
    co_await secrets->write(kPublicKeyKey, base64UrlEncode(identity._keyPair.publicKey));
    co_return identity;
  }
  const auto seed = decodeStoredKey(*storedPrivate);
  const auto publicKey = decodeStoredKey(*storedPublic);
  if (!seed || !publicKey) throw std::runtime_error("invalid stored guest device key");
  // The pair is used as stored; the backend binds grants to this public key.
  identity._keyPair = crypto::Ed25519KeyPair{*seed, *publicKey};
  co_return identity;
}

std::string GuestAccessIdentity::proofText(const std::string& machineId,
                                           const std::string& encodedPublicKey,
                                           std::int64_t timestampSeconds, const std::string& nonce,
                                           std::int64_t localCacheVersion) {
  // Changing the order or a separator changes the signed bytes, and so the signature.
  return std::string(kProofFormat) + "\n" + machineId + "\n" + encodedPublicKey + "\n" +
         std::to_string(timestampSeconds) + "\n" + nonce + "\n" + "windows" + "\n" +
         kClientVersion + "\n" + std::to_string(localCacheVersion);
}

Json GuestAccessIdentity::signedRequest(const GuestMonitoringContext& context,
                                        std::int64_t localCacheVersion, const Clock& clock) const {
  const std::int64_t ms = clock.nowMs();
  // Rounds down before 1970 too, where plain division would round toward zero: 1999 ms gives 1, -1
  // ms gives -1 and -1001 ms gives -2.
  const std::int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  const std::string nonce = base64UrlEncode(crypto::secureRandomBytes(24));
  const std::string publicKey = encodedPublicKey();
  // Uses the same seconds, nonce and key text that go into the fields below, so the signed text
  // can be rebuilt from the request.
  const std::string text = proofText(_machineId, publicKey, seconds, nonce, localCacheVersion);
  Json fields = Json::object();
  fields["machine_id"] = _machineId;
  fields["device_public_key"] = publicKey;
  fields["proof_signature"] = base64UrlEncode(crypto::ed25519Sign(_keyPair.privateSeed, text));
  fields["timestamp"] = seconds;
  fields["nonce"] = nonce;
  fields["platform"] = "windows";
  fields["client_version"] = kClientVersion;
  fields["local_cache_version"] = localCacheVersion;
  // These keys share no name with the proof fields above, so no signed value is overwritten.
  for (const auto& [key, value] : context.requestFields()) fields[key] = value;
  return fields;
}

}  // namespace halvyn
