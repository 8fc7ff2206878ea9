/*
 * Builds a guest grant from a backend answer through a fixed series of checks, where the first
 * failure throws. The answer carries a signed JWS capability whose claims tie it to the device
 * key, to the manifest by SHA-256 digest, to a short lifetime and to the answer's own figures.
 * Small readers at the top turn loosely typed JSON into integers, texts and times, so that both
 * sides of a comparison are read by the same rules. The signature is checked before the claims are
 * held against device, manifest, clock or figures. Once built, a grant is only tested against its
 * two end times.
 */
#include "services/guest/guest_authorization.h"

#include <QStringDecoder>
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>

#include "base/codec/base64.h"
#include "base/crypto/crypto.h"
#include "base/crypto/ed25519.h"
#include "common/json_parse.h"
#include "models/iso_date_time.h"
#include "models/json_readers.h"
#include "models/record_fields.h"
#include "services/guest/canonical_json.h"

namespace halvyn {

namespace {

using fields::member;

constexpr const char* kCapabilityType = "guest_access";
constexpr const char* kCapabilityIssuer = "vaqproxy-server-api";
// How far "iat" may lie ahead of the local clock, so that a device running slightly slow still
// accepts a fresh capability.
constexpr std::int64_t kMaxIssueSkewSeconds = 60;
// Upper bound for "exp" minus "iat", whatever the local clock says.
constexpr std::int64_t kMaxCapabilityLifetimeSeconds = 300;
constexpr std::int64_t kMinMeteringSeconds = 30;
constexpr std::int64_t kMaxMeteringSeconds = 60;

[[noreturn]] void refuse(const char* message) { throw std::runtime_error(message); }

// Integers of the answer and the claims: an integer as it is, another number truncated toward
// zero, an integer text parsed, anything else 0.
std::int64_t guestInt(const Json& value) { return truncatingInt(value).value_or(0); }

// An absent member reads as 0, the same as a member that holds 0.
std::int64_t intAt(const Json& object, std::string_view key) {
  return guestInt(member(object, key));
}

// A member as text: absent and null are empty, anything else its text form, trimmed.
std::string textAt(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  if (value.is_null()) return {};
  return trimText(jsonTextForm(value));
}

// Compares without converting, unlike textAt: a number or boolean never equals a text, and
// surrounding spaces count as a difference.
bool stringEquals(const Json& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// The bytes of a JWS segment: base64url, its "=" padding optional.
std::optional<std::string> decodeBase64UrlSegment(std::string_view segment) {
  std::string text(segment);
  std::size_t padding = 0;
  while (!text.empty() && text.back() == '=' && padding < 2) {
    text.pop_back();
    ++padding;
  }
  // Padding that is present must complete a group of four: "QQ==" leaves 2 characters plus 2 and
  // passes, while "QQ=" gives 2 plus 1 and is refused. Unpadded text skips this test.
  if (padding > 0 && (text.size() + padding) % 4 != 0) return std::nullopt;
  return base64UrlDecode(text);
}

// One JWS segment: base64url with optional padding, UTF-8, JSON.
Json decodeSegment(std::string_view segment) {
  const auto bytes = decodeBase64UrlSegment(segment);
  if (!bytes) throw std::runtime_error("Invalid base64url data");
  // Stateless makes a sequence cut off at the end count as an error instead of being held for a
  // next chunk. The decoder runs only when its result is converted to QString, so the discarded
  // conversion below is needed before hasError() means anything.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  (void)QString(utf8.decode(QByteArrayView(bytes->data(), static_cast<qsizetype>(bytes->size()))));
  if (utf8.hasError()) throw std::runtime_error("Invalid UTF-8 data");
  try {
    return parseJsonOrThrow(*bytes);
  } catch (const JsonTextError& e) {
    throw std::runtime_error(std::string("Invalid JSON data: ") + e.what());
  }
}

// Empty pieces are kept, so "a..b" gives three parts and an empty text gives one. The caller's
// count of three therefore also refuses a missing capability.
std::vector<std::string> splitAtDots(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    if (dot == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// An ISO 8601 date-time; one without an offset is local time. Invalid when it does not parse.
// The fraction is cut, never rounded: a rounded ".9996" would move the end into the next second
// and no longer match the whole seconds that the claims repeat.
QDateTime parseDateTime(const Json& value) {
  if (!value.is_string()) return {};
  const auto parsed = parseIsoDateTime(trimText(value.get_ref<const std::string&>()));
  if (!parsed) return {};
  const QDate date(parsed->year, parsed->month, parsed->day);
  // Integer division does the cutting: 999600 microseconds become 999 milliseconds, not 1000,
  // which QTime would reject.
  const QTime time(parsed->hour, parsed->minute, parsed->second,
                   static_cast<int>(parsed->microsecond / 1000));
  if (!parsed->hasZone) {
    const QDateTime local(date, time, Qt::LocalTime);
    return local.isValid() ? local.toUTC() : QDateTime();
  }
  const QDateTime wall(date, time, Qt::UTC);
  if (!wall.isValid()) return {};
  // The fields are first taken as if they were UTC, then the offset is removed: 12:00 with an
  // offset of 120 minutes becomes 10:00 UTC.
  return wall.addSecs(-static_cast<qint64>(parsed->offsetMinutes) * 60);
}

// Seconds in milliseconds, kept in range so that far-off times compare without overflow.
__int128 secondsAsMs(std::int64_t seconds) { return static_cast<__int128>(seconds) * 1000; }

// Rounds toward minus infinity, where plain division would round toward zero: 1999 gives 1, -1
// gives -1, -1000 gives -1 and -1001 gives -2. Adding 1 before negating keeps the smallest 64-bit
// value from overflowing.
std::int64_t floorSeconds(std::int64_t ms) {
  return ms >= 0 ? ms / 1000 : -((-(ms + 1)) / 1000) - 1;
}

// Reduces a name list to what the comparison is about: order, repeats, letter case and outer
// spaces drop out, and blank names are ignored.
std::set<std::string> normalizedNames(const std::vector<std::string>& names) {
  std::set<std::string> out;
  for (const auto& name : names) {
    auto normalized = fields::lowerCased(trimText(name));
    if (!normalized.empty()) out.insert(std::move(normalized));
  }
  return out;
}

// Only the boolean true locks a node; an absent member or a value of another type leaves it
// unlocked.
bool isLocked(const Json& node) {
  const Json& locked = member(node, "locked");
  return locked.is_boolean() && locked.get<bool>();
}

// Gives -1 for an absent or blank load, which keeps "not reported" apart from a real 0. Otherwise
// the result lies in 0 to 100: 130 becomes 100, and a text such as "abc" becomes 0.
std::int64_t guestLoadPercent(const Json& node) {
  const Json& value = firstPresent(node, {"loadPercent", "load_percent", "load"});
  if (value.is_null() || trimText(jsonTextForm(value)).empty()) return -1;
  std::int64_t load = -1;
  if (value.is_number()) {
    load = guestInt(value);
  } else if (value.is_string()) {
    std::int64_t parsed = 0;
    if (parseIntegerText(value.get_ref<const std::string&>(), &parsed)) load = parsed;
  }
  // Held in range like every other load: a value that does not read as a number gives 0.
  return std::clamp<std::int64_t>(load, 0, 100);
}

}  // namespace

GuestCapabilityKey GuestCapabilityKey::fromBase64Url(const std::string& text) {
  GuestCapabilityKey key;
  // 32 bytes are 256 bits, which take 43 base64url characters of 6 bits without padding. An empty
  // key left by this or the next test fails ed25519Verify's length check, so no capability passes
  // with it.
  if (text.size() != 43) return key;
  const auto raw = base64UrlDecode(text);
  if (raw && raw->size() == 32) key.publicKey = *raw;
  return key;
}

GuestCapabilityKey GuestCapabilityKey::builtIn() {
#ifdef HALVYN_GUEST_CAPABILITY_PUBLIC_KEY
  return fromBase64Url(HALVYN_GUEST_CAPABILITY_PUBLIC_KEY);
#else
  // The backend's guest-capability key "guest-20260829-01". A build may provision another one
  // through HALVYN_GUEST_CAPABILITY_PUBLIC_KEY.
  return fromBase64Url("ISRpHOIj7eya6yhjLRr-R9WUD-1ED3-tFOGhFNbJx0k");
#endif
}

std::vector<NodeInfo> GuestAuthorization::guestNodes(const Json& manifest) {
  std::vector<NodeInfo> nodes;
  const Json& list = member(manifest, "nodes");
  if (!list.is_array()) return nodes;
  for (const Json& item : list) {
    if (!item.is_object()) continue;
    const std::string name = textAt(item, "name");
    if (name.empty()) continue;
    const bool locked = isLocked(item);
    NodeInfo node;
    // The name stands in only when the id is absent or null; an id that is present but blank stays
    // empty.
    node.id = member(item, "id").is_null() ? name : textAt(item, "id");
    node.name = name;
    node.region = textAt(item, "countryName");
    node.level = textAt(item, "type");
    node.latencyMs = 0;
    // Availability is the reverse of the lock, and fromJson relies on it to collect the names that
    // the claims must allow.
    node.available = !locked;
    node.server = locked ? std::string() : textAt(item, "server");
    node.port = locked ? 0 : intAt(item, "port");
    node.city = textAt(item, "cityName");
    node.cityCode = textAt(item, "cityCode");
    node.countryCode = fields::upperCased(textAt(item, "countryCode"));
    node.loadPercent = locked ? -1 : guestLoadPercent(item);
    node.routeCategory = textAt(item, "routeCategory");
    const Json& categories = member(item, "routeCategories");
    node.routeCategories =
        _stringList(categories.is_null() ? member(item, "route_categories") : categories);
    node.tags = _stringList(member(item, "tags"));
    if (locked) node.tags.push_back("guest-locked");
    node.protocol = textAt(item, "type");
    node.isImported = false;
    node.createdAt = textField(item, {"createdAt", "created_at", "startsAt", "starts_at"});
    node.monthlyTrafficUsedBytes = 0;
    node.monthlyTrafficLimitBytes.reset();
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// The default constructor is private, so a new grant is filled in only here, after the last check
// has passed. Keep it that way: the accessors hand out the stored values without testing them
// again.
GuestAuthorization GuestAuthorization::fromJson(const Json& answer,
                                                const GuestAccessIdentity& identity,
                                                const GuestCapabilityVerifier& verifier) {
  // 1. An enabled, active grant.
  if (!answer.is_object() ||
      !(member(answer, "enabled").is_boolean() && member(answer, "enabled").get<bool>()) ||
      !stringEquals(member(answer, "status"), "active")) {
    refuse("invalid guest authorization");
  }

  // 2. A compact JWS of three segments.
  const Json& capabilityValue = member(answer, "capability");
  // A capability that is not a string becomes empty text, which splits into one segment and is
  // refused just below.
  const std::string capability = capabilityValue.is_string()
                                     ? trimText(capabilityValue.get_ref<const std::string&>())
                                     : std::string();
  const auto segments = splitAtDots(capability);
  if (segments.size() != 3) refuse("invalid guest capability");

  // 3. Header and claims.
  const Json header = decodeSegment(segments[0]);
  const Json claims = decodeSegment(segments[1]);
  // The algorithm is pinned to one value, so the header cannot select another way of verifying.
  // The key id must agree in both the header and the answer.
  if (!header.is_object() || !claims.is_object() || !stringEquals(member(header, "alg"), "EdDSA") ||
      !stringEquals(member(header, "kid"), GuestCapabilityKey::kKeyId) ||
      !stringEquals(member(answer, "capability_key_id"), GuestCapabilityKey::kKeyId) ||
      !stringEquals(member(claims, "typ"), kCapabilityType) ||
      !stringEquals(member(claims, "iss"), kCapabilityIssuer)) {
    refuse("invalid guest capability claims");
  }

  // 4. The signature, over the segments exactly as received.
  const auto signature = decodeBase64UrlSegment(segments[2]);
  // Rebuilt from the received text because encoding the parsed JSON again could change spacing or
  // key order, and with them the signed bytes.
  const std::string signingInput = segments[0] + "." + segments[1];
  if (!signature || signature->size() != 64 ||
      !crypto::ed25519Verify(verifier.key().publicKey, signingInput, *signature)) {
    refuse("invalid guest capability signature");
  }

  // 5. Bound to this device's key.
  if (textAt(claims, "device_key_thumbprint") != crypto::sha256Hex(identity.publicKey())) {
    refuse("guest capability is bound to another device key");
  }

  // 6, 7. The manifest the capability names.
  const Json& manifest = member(answer, "manifest");
  if (!manifest.is_object()) refuse("invalid guest manifest");
  // Hashing the canonical form makes the digest independent of the key order and white space in
  // which the answer arrived.
  if (textAt(claims, "manifest_sha256") != crypto::sha256Hex(encodeCanonicalGuestJson(manifest))) {
    refuse("guest manifest integrity check failed");
  }

  // 8. Lifetimes.
  const std::int64_t nowMs = verifier.clock()->nowMs();
  const std::int64_t issuedAt = intAt(claims, "iat");
  const std::int64_t expiresAt = intAt(claims, "exp");
  const QDateTime entitlementEnd = parseDateTime(member(answer, "expires_at"));
  // With the clock at second 1000, an "iat" of 1060 still passes and 1061 does not, while "exp"
  // must be later than 1000. A span of 300 seconds passes and 301 fails. The sums use 128 bits
  // because extreme claim values could overflow 64.
  const bool alive =
      entitlementEnd.isValid() && entitlementEnd.toMSecsSinceEpoch() > nowMs &&
      secondsAsMs(expiresAt) > nowMs &&
      secondsAsMs(issuedAt) <= static_cast<__int128>(nowMs) + kMaxIssueSkewSeconds * 1000 &&
      static_cast<__int128>(expiresAt) - issuedAt <= kMaxCapabilityLifetimeSeconds;
  if (!alive) refuse("guest authorization has expired");

  // 9. The same known quota on both sides.
  const TrafficQuota quota = TrafficQuota::fromJson(answer);
  // An unknown mode is refused even when the answer and the claims agree on it.
  if (quota.mode == TrafficMode::unknown || !(quota == TrafficQuota::fromJson(claims))) {
    refuse("Invalid guest traffic quota");
  }

  // 10. Every figure repeated by the claims.
  bool figuresMatch =
      intAt(answer, "capability_expires_at") == expiresAt &&
      floorSeconds(entitlementEnd.toMSecsSinceEpoch()) == intAt(claims, "entitlement_expires_at");
  for (const char* key : {"traffic_used_bytes", "traffic_limit_bytes", "bandwidth_limit_bps",
                          "node_limit", "config_version", "metering_interval_seconds"}) {
    figuresMatch = figuresMatch && intAt(answer, key) == intAt(claims, key);
  }
  const std::int64_t metering = intAt(answer, "metering_interval_seconds");
  // Both metering bounds are allowed values. An absent interval reads as 0 and is refused here
  // even if the claims lack it too.
  if (!figuresMatch || metering < kMinMeteringSeconds || metering > kMaxMeteringSeconds) {
    refuse("guest authorization claims do not match the response");
  }

  // 11. The allowed names are exactly the unlocked nodes.
  std::vector<NodeInfo> nodes = guestNodes(manifest);
  std::vector<std::string> unlocked;
  for (const auto& node : nodes) {
    if (node.available) unlocked.push_back(node.name);
  }
  // The sets must be equal, so an extra name on either side is refused. Locked nodes must not be
  // listed in the claims, unless an unlocked node shares the name.
  if (normalizedNames(_stringList(member(claims, "allowed_node_names"))) !=
      normalizedNames(unlocked)) {
    refuse("guest node authorization does not match the manifest");
  }

  // 12. Something to connect with.
  ClientManifest clientManifest = ClientManifest::fromJson(manifest);
  // Two empty name sets pass the previous step, so a manifest without nodes has to be caught here.
  if (clientManifest.nodes.empty()) refuse("guest authorization contains no usable nodes");

  GuestAuthorization grant;
  // The text is made from the parsed answer, so its spacing can differ from what the backend sent.
  grant._responseText = std::make_shared<const std::string>(answer.dump());
  grant._trafficQuota = quota;
  grant._entitlementExpiresAt = entitlementEnd;
  // This end comes from the signed claim; the answer's own copy was compared with it in step 10.
  grant._capabilityExpiresAt = QDateTime::fromSecsSinceEpoch(expiresAt, Qt::UTC);
  grant._trafficUsedBytes = intAt(answer, "traffic_used_bytes");
  grant._trafficLimitBytes = intAt(answer, "traffic_limit_bytes");
  grant._bandwidthLimitBps = intAt(answer, "bandwidth_limit_bps");
  grant._configVersion = intAt(answer, "config_version");
  grant._meteringIntervalSeconds = metering;
  grant._manifest = std::make_shared<const ClientManifest>(std::move(clientManifest));
  grant._nodes = std::move(nodes);
  return grant;
}

// Both ends are exclusive: at the exact end the grant is no longer usable. The caller supplies the
// time, and neither the signature nor the start of the capability is looked at again.
bool GuestAuthorization::isLocallyUsable(const QDateTime& time) const {
  const QDateTime utc = time.toUTC();
  return utc < _entitlementExpiresAt && utc < _capabilityExpiresAt;
}

}  // namespace halvyn
