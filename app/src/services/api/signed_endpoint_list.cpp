/*
 * Checks a signed document of API and website hosts and turns it into a list that can be asked per
 * country. verify works from the outside in: size, wrapper, key, signature, and only then the
 * payload with its dates and hosts. A broken rule ends in refuse, which throws, so no partly
 * checked list is returned. The clock and the last accepted sequence come from the caller. The
 * lookup methods then choose between a region's hosts and the general ones.
 */
#include "services/api/signed_endpoint_list.h"

#include <QString>
#include <algorithm>
#include <limits>

#include "base/codec/base64.h"
#include "base/codec/utf8.h"
#include "base/crypto/ed25519.h"
#include "common/json_parse.h"
#include "models/json.h"

namespace halvyn {

namespace {

// Tested before parsing, so it also bounds the work done on unverified input.
constexpr std::size_t kMaxDocumentBytes = 65536;
constexpr std::size_t kMaxHosts = 16;
constexpr std::size_t kMaxRegions = 64;
// One day, for devices whose clock runs behind. It applies to issued_at only; expiry gets no
// allowance.
constexpr std::int64_t kAllowedClockSkewSeconds = 86400;

// The noreturn mark records that code after a refusal may use the tested optional or pointer
// without checking it again.
[[noreturn]] void refuse(const char* message) { throw EndpointListException(message); }

// Strict UTF-8 JSON that must be an object; nothing otherwise. A byte-order mark is not JSON.
std::optional<Json> parseObject(std::string_view bytes) {
  if (!isStrictUtf8(bytes) || bytes.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  std::optional<Json> value = parseJson(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// Null means the key is absent; a JSON null still gives a pointer, so callers that accept both
// test for both. The pointer refers into the object.
const Json* member(const Json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// An integer member; reals (even 1.0) and integers beyond 64 bits are not integers.
std::optional<std::int64_t> integerOf(const Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  // The library stores non-negative integers as unsigned, so the upper half needs its own test:
  // 9223372036854775808 is refused here instead of turning negative.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  return value->get<std::int64_t>();
}

std::optional<std::string> decodeStandardBase64(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return base64Decode(value->get_ref<const std::string&>());
}

bool isLabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Two or more dot-separated labels of 1 to 63 letters, digits or inner hyphens; not all digits.
bool isValidHost(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t labels = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    const std::size_t end = dot == std::string::npos ? host.size() : dot;
    const std::size_t length = end - start;
    // An empty label covers leading, trailing and doubled dots, so "example.com." is refused. It
    // also guarantees that the hyphen test below has a character to look at.
    if (length == 0 || length > 63) return false;
    for (std::size_t i = start; i < end; ++i) {
      if (!isLabelChar(host[i])) return false;
    }
    if (host[start] == '-' || host[end - 1] == '-') return false;
    ++labels;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (labels < 2) return false;
  return !std::all_of(host.begin(), host.end(),
                      [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// With required set, a missing, null or empty list is refused. Otherwise these give an empty list,
// but a value of another type is still an error.
std::vector<std::string> hostList(const Json* value, bool required) {
  if (!required && (!value || value->is_null())) return {};
  if (!value || !value->is_array()) refuse("invalid host list");
  std::vector<std::string> hosts;
  for (const auto& entry : *value) {
    if (!entry.is_string()) refuse("invalid host");
    // Trimmed and lower-cased as Unicode text, so that the length counts characters.
    const QString normalised =
        QString::fromStdString(entry.get_ref<const std::string&>()).trimmed().toLower();
    if (normalised.size() > 253) refuse("invalid host");
    const std::string host = normalised.toStdString();
    if (!isValidHost(host)) refuse("invalid host");
    // Compared after normalising, so "API.example.com" and "api.example.com" make one entry, at
    // the place of the first.
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
  }
  if (required && hosts.empty()) refuse("at least one api host is required");
  // Counts distinct hosts: 20 entries naming 16 different hosts pass.
  if (hosts.size() > kMaxHosts) refuse("too many hosts");
  return hosts;
}

bool isRegionCode(const std::string& code) {
  return code.size() == 2 && code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z';
}

SignedEndpointList::Regions regionsOf(const Json* value) {
  if (!value || value->is_null()) return {};
  if (!value->is_object()) refuse("invalid regions");
  if (value->size() > kMaxRegions) refuse("too many regions");
  SignedEndpointList::Regions regions;
  for (const auto& [code, region] : value->items()) {
    if (!isRegionCode(code)) refuse("invalid region code");
    if (!region.is_object()) refuse("invalid region");
    SignedEndpointRegion parsed;
    // A region needs at least one API host of its own; its website hosts may be missing.
    parsed.apiHosts = hostList(member(region, "api_hosts"), true);
    parsed.websiteHosts = hostList(member(region, "website_hosts"), false);
    regions.emplace_back(code, std::move(parsed));
  }
  return regions;
}

// Keeps the order of first appearance, which puts the general hosts before the regional ones in
// the combined lists.
void appendDistinct(std::vector<std::string>& out, const std::vector<std::string>& hosts) {
  for (const auto& host : hosts) {
    if (std::find(out.begin(), out.end(), host) == out.end()) out.push_back(host);
  }
}

}  // namespace

// The parameter has been moved from, so _text is built from _message. That needs _message to be
// declared before _text in the class.
EndpointListException::EndpointListException(std::string message)
    : _message(std::move(message)), _text("EndpointListException: " + _message) {}

const SignedEndpointRegion* SignedEndpointList::region(
    const std::optional<std::string>& country) const {
  if (!country) return nullptr;
  for (const auto& [code, region] : _regions) {
    // An exact match against two capital letters: "DE" can be found, "de" cannot.
    if (code == *country) return &region;
  }
  return nullptr;
}

const std::vector<std::string>& SignedEndpointList::apiHostsFor(
    const std::optional<std::string>& country) const {
  const auto* found = region(country);
  // A region replaces the general list and is not merged with it. The reference is valid only as
  // long as this object.
  return found ? found->apiHosts : _apiHosts;
}

const std::vector<std::string>& SignedEndpointList::websiteHostsFor(
    const std::optional<std::string>& country) const {
  const auto* found = region(country);
  // A region's list counts even when it is empty; the general website hosts are used only when
  // there is no such region.
  return found ? found->websiteHosts : _websiteHosts;
}

std::vector<std::string> SignedEndpointList::allApiHosts() const {
  std::vector<std::string> out;
  appendDistinct(out, _apiHosts);
  for (const auto& [code, region] : _regions) appendDistinct(out, region.apiHosts);
  return out;
}

std::vector<std::string> SignedEndpointList::allWebsiteHosts() const {
  std::vector<std::string> out;
  appendDistinct(out, _websiteHosts);
  for (const auto& [code, region] : _regions) appendDistinct(out, region.websiteHosts);
  return out;
}

// Entries are chosen by id, so a verifier holding this table accepts documents signed with either
// key. Each value must decode to 32 bytes or verify refuses it.
const EndpointKeyTable& builtInEndpointListKeys() {
  // Public halves of the backend's endpoint-list signing keys.
  static const EndpointKeyTable keys = {
      {"k1", "4Iajlo5XVDbaBK4lf4Vh3y+TLbj9ih49hZ2GGMy8Kf0="},
      {"k2", "1j2GJA6chyDAPaOPkVATAG2iJdFNE1CjsWvMxpfF5kc="},
  };
  return keys;
}

SignedEndpointList EndpointListVerifier::verify(std::string_view document, std::int64_t nowMs,
                                                std::optional<std::int64_t> cachedSequence) const {
  if (document.empty() || document.size() > kMaxDocumentBytes) {
    refuse("document size out of range");
  }
  const auto parsed = parseObject(document);
  if (!parsed) refuse("invalid document");
  const Json& doc = *parsed;

  const Json* format = member(doc, "format");
  if (!format || !format->is_string() ||
      format->get_ref<const std::string&>() != kEndpointListFormat) {
    refuse("unsupported format");
  }

  const Json* keyId = member(doc, "key_id");
  std::optional<std::string> publicKey;
  if (keyId && keyId->is_string()) {
    for (const auto& [id, encoded] : _keys) {
      if (id == keyId->get_ref<const std::string&>()) publicKey = base64Decode(encoded);
    }
  }
  // A missing, unknown or undecodable key ends in the same refusal.
  if (!publicKey || publicKey->size() != 32) refuse("untrusted key id");

  const auto payload = decodeStandardBase64(member(doc, "payload"));
  if (!payload) refuse("invalid payload encoding");
  const auto signature = decodeStandardBase64(member(doc, "signature"));
  if (!signature || signature->size() != 64) refuse("invalid signature encoding");

  // The signature covers the format name, a newline and the decoded payload bytes. The signer must
  // build exactly the same bytes, and a signature made under another format name does not match.
  std::string signedBytes(kEndpointListFormat);
  signedBytes += '\n';
  signedBytes += *payload;
  if (!crypto::ed25519Verify(*publicKey, signedBytes, *signature)) refuse("signature mismatch");

  // Parsed only now, so nothing in the payload is interpreted before its signature has matched.
  const auto body = parseObject(*payload);
  if (!body) refuse("invalid payload");
  const Json& p = *body;

  // A missing or non-integer schema is an empty optional, which also differs from 1.
  if (integerOf(member(p, "schema")) != 1) refuse("unsupported schema");
  const auto sequence = integerOf(member(p, "sequence"));
  if (!sequence || *sequence <= 0) refuse("sequence must be positive");
  const auto issuedAt = integerOf(member(p, "issued_at"));
  const auto expiresAt = integerOf(member(p, "expires_at"));
  if (!issuedAt || !expiresAt || *issuedAt <= 0 || *issuedAt >= *expiresAt) {
    refuse("invalid issued_at/expires_at");
  }
  // The caller's clock is in milliseconds, the document's times in seconds. With expires_at 1000,
  // 999999 ms gives 999 and passes, while 1000000 ms is already expired.
  const std::int64_t now = nowMs / 1000;
  if (now >= *expiresAt) refuse("document expired");
  if (*issuedAt > now + kAllowedClockSkewSeconds) refuse("document issued in the future");

  auto apiHosts = hostList(member(p, "api_hosts"), true);
  auto websiteHosts = hostList(member(p, "website_hosts"), false);
  auto regions = regionsOf(member(p, "regions"));

  // An equal sequence passes, so the cached document itself can be verified again: with 7 cached,
  // 7 and 8 are accepted and 6 is refused. Without a cached value the test is skipped.
  if (cachedSequence && *sequence < *cachedSequence) refuse("sequence rollback");
  // The list keeps its own copy of the document text, since the view belongs to the caller.
  return SignedEndpointList(*sequence, std::move(apiHosts), std::move(websiteHosts),
                            std::move(regions), std::string(document));
}

}  // namespace halvyn
