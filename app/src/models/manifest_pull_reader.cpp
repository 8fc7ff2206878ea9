// A one-pass reader of manifest texts. The document parser builds a value for every member of
// every node before the record readers look at it; with tens of thousands of nodes that document
// is several times the text and most of the time goes into allocating it. This reader walks the
// text once and writes each node's members straight into its record, applying the record
// readers' rules (first present, first non-empty, trimming, lenient numbers and flags) to the
// plain values it met. Whatever it is not sure of goes to the document readers: a node with a
// nested "auth" or "reality" object is parsed on its own and read by ManifestNode::fromJson, and
// anything malformed, or at the top level unusual, gives up so the caller takes the slow road.
#include "models/manifest_pull_reader.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/json_parse.h"
#include "models/json_readers.h"
#include "models/record_fields.h"

namespace halvyn::manifest_pull {

namespace {

// Every member name ManifestNode::fromJson and ManifestProtocolVariant::fromJson look at. A
// member under any other name is checked and skipped.
#define HALVYN_MANIFEST_KEYS(X)                                 \
  X(name, "name")                                               \
  X(server, "server")                                           \
  X(port, "port")                                               \
  X(auth, "auth")                                               \
  X(reality, "reality")                                         \
  X(id, "id")                                                   \
  X(nodeId, "nodeId")                                           \
  X(node_id, "node_id")                                         \
  X(nodeType, "nodeType")                                       \
  X(node_type, "node_type")                                     \
  X(dedicatedIp, "dedicatedIp")                                 \
  X(dedicated_ip, "dedicated_ip")                               \
  X(status, "status")                                           \
  X(statusReason, "statusReason")                               \
  X(status_reason, "status_reason")                             \
  X(expiresAt, "expiresAt")                                     \
  X(expires_at, "expires_at")                                   \
  X(createdAt, "createdAt")                                     \
  X(created_at, "created_at")                                   \
  X(startsAt, "startsAt")                                       \
  X(starts_at, "starts_at")                                     \
  X(routeCategory, "routeCategory")                             \
  X(route_category, "route_category")                           \
  X(routeCategories, "routeCategories")                         \
  X(route_categories, "route_categories")                       \
  X(locked, "locked")                                           \
  X(connectable, "connectable")                                 \
  X(available, "available")                                     \
  X(monthlyTrafficUsedBytes, "monthlyTrafficUsedBytes")         \
  X(monthly_traffic_used_bytes, "monthly_traffic_used_bytes")   \
  X(monthlyTrafficLimitBytes, "monthlyTrafficLimitBytes")       \
  X(monthly_traffic_limit_bytes, "monthly_traffic_limit_bytes") \
  X(type, "type")                                               \
  X(uuid, "uuid")                                               \
  X(alterId, "alterId")                                         \
  X(cipher, "cipher")                                           \
  X(udp, "udp")                                                 \
  X(tls, "tls")                                                 \
  X(security, "security")                                       \
  X(flow, "flow")                                               \
  X(serverName, "serverName")                                   \
  X(servername, "servername")                                   \
  X(network, "network")                                         \
  X(protocols, "protocols")                                     \
  X(username, "username")                                       \
  X(password, "password")                                       \
  X(sni, "sni")                                                 \
  X(alpn, "alpn")                                               \
  X(certificateSHA256, "certificateSHA256")                     \
  X(certificate_sha256, "certificate_sha256")                   \
  X(path, "path")                                               \
  X(transportPath, "transportPath")                             \
  X(transport_path, "transport_path")                           \
  X(host, "host")                                               \
  X(transportHost, "transportHost")                             \
  X(transport_host, "transport_host")                           \
  X(serviceName, "serviceName")                                 \
  X(service_name, "service_name")                               \
  X(grpcServiceName, "grpcServiceName")                         \
  X(grpc_service_name, "grpc_service_name")                     \
  X(skipCertVerify, "skipCertVerify")                           \
  X(skip_cert_verify, "skip_cert_verify")                       \
  X(allowInsecure, "allowInsecure")                             \
  X(allow_insecure, "allow_insecure")                           \
  X(plugin, "plugin")                                           \
  X(pluginOpts, "pluginOpts")                                   \
  X(plugin_opts, "plugin_opts")                                 \
  X(ssrProtocol, "ssrProtocol")                                 \
  X(protocol, "protocol")                                       \
  X(protocolParam, "protocolParam")                             \
  X(protocol_param, "protocol-param")                           \
  X(obfs, "obfs")                                               \
  X(obfsParam, "obfsParam")                                     \
  X(obfs_param, "obfs-param")                                   \
  X(obfsPassword, "obfsPassword")                               \
  X(obfs_password, "obfs-password")                             \
  X(privateKey, "privateKey")                                   \
  X(private_key, "private_key")                                 \
  X(publicKey, "publicKey")                                     \
  X(public_key, "public_key")                                   \
  X(preSharedKey, "preSharedKey")                               \
  X(pre_shared_key, "pre_shared_key")                           \
  X(presharedKey, "presharedKey")                               \
  X(preshared_key, "preshared_key")                             \
  X(addresses, "addresses")                                     \
  X(address, "address")                                         \
  X(ip, "ip")                                                   \
  X(dns, "dns")                                                 \
  X(mtu, "mtu")                                                 \
  X(reserved, "reserved")                                       \
  X(sceneEligible, "sceneEligible")                             \
  X(scene_eligible, "scene_eligible")

enum class Key : std::uint8_t {
#define HALVYN_KEY_ENUM(id, text) id,
  HALVYN_MANIFEST_KEYS(HALVYN_KEY_ENUM)
#undef HALVYN_KEY_ENUM
      count
};

constexpr std::size_t kKeyCount = static_cast<std::size_t>(Key::count);

constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
#define HALVYN_KEY_NAME(id, text) std::string_view(text),
    HALVYN_MANIFEST_KEYS(HALVYN_KEY_NAME)
#undef HALVYN_KEY_NAME
};

// The key names in an open-addressed table indexed by a hash of the length and three of the
// characters, built at compile time: a lookup hashes once and compares one or two names.
constexpr std::size_t kKeySlots = 256;
constexpr std::uint8_t kNoKey = 0xFF;
static_assert(kKeyCount < kNoKey);

constexpr std::size_t keyHash(std::string_view name) {
  const auto at = [&name](std::size_t i) { return static_cast<std::size_t>(name[i]); };
  return (name.size() * 17 + at(0) + at(name.size() - 1) * 5 + at(name.size() / 2) * 3) % kKeySlots;
}

constexpr std::array<std::uint8_t, kKeySlots> kKeyTable = [] {
  std::array<std::uint8_t, kKeySlots> table{};
  for (auto& slot : table) slot = kNoKey;
  for (std::size_t i = 0; i < kKeyCount; ++i) {
    std::size_t slot = keyHash(kKeyNames[i]);
    while (table[slot] != kNoKey) slot = (slot + 1) % kKeySlots;
    table[slot] = static_cast<std::uint8_t>(i);
  }
  return table;
}();

std::optional<Key> findKey(std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (std::size_t slot = keyHash(name);; slot = (slot + 1) % kKeySlots) {
    const std::uint8_t key = kKeyTable[slot];
    if (key == kNoKey) return std::nullopt;
    const std::string_view candidate = kKeyNames[key];
    if (candidate.size() != name.size()) continue;
    std::size_t i = 0;
    while (i < name.size() && candidate[i] == name[i]) ++i;
    if (i == name.size()) return static_cast<Key>(key);
  }
}

// One member value as the record rules see it. Plain strings, small integers, flags and null are
// kept as they are; any other value (a real, a large integer, a list, an object) as its document.
struct Slot {
  enum class Kind : std::uint8_t { absent, null, text, integer, boolean, document };
  Kind kind = Kind::absent;
  bool flag = false;
  std::int64_t number = 0;
  std::string_view text;
  const Json* document = nullptr;
};

// The members of one object by key. A generation number marks which slots this object set.
// A set of keys, one bit each.
class KeySet {
 public:
  constexpr KeySet(std::initializer_list<Key> keys) {
    for (Key key : keys) add(key);
  }
  constexpr void add(Key key) {
    const auto i = static_cast<std::size_t>(key);
    _words[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  constexpr bool meets(const KeySet& other) const {
    for (std::size_t i = 0; i < _words.size(); ++i) {
      if (_words[i] & other._words[i]) return true;
    }
    return false;
  }
  constexpr void clear() { _words = {}; }

 private:
  std::array<std::uint64_t, (kKeyCount + 63) / 64> _words{};
};

class Slots {
 public:
  void reset() {
    if (++_generation == 0) {
      _stamps.fill(0);
      _generation = 1;
    }
    _present.clear();
  }
  Slot& set(Key key) {
    const auto i = static_cast<std::size_t>(key);
    _stamps[i] = _generation;
    _present.add(key);
    _slots[i] = Slot{};
    return _slots[i];
  }
  const Slot& operator[](Key key) const {
    static const Slot kAbsent;
    const auto i = static_cast<std::size_t>(key);
    return _stamps[i] == _generation ? _slots[i] : kAbsent;
  }
  // Whether the object has any of `keys`.
  bool hasAny(const KeySet& keys) const { return _present.meets(keys); }

 private:
  std::array<Slot, kKeyCount> _slots{};
  std::array<std::uint32_t, kKeyCount> _stamps{};
  std::uint32_t _generation = 1;
  KeySet _present{};
};

// The record rules over slots, as json_readers.h and record_fields.h apply them to documents.
using Kind = Slot::Kind;

bool isPresent(const Slot& s) { return s.kind != Kind::absent && s.kind != Kind::null; }

Json documentOf(const Slot& s) {
  switch (s.kind) {
    case Kind::text:
      return Json(std::string(s.text));
    case Kind::integer:
      return Json(s.number);
    case Kind::boolean:
      return Json(s.flag);
    case Kind::document:
      return *s.document;
    default:
      return Json();
  }
}

// jsonTextForm, trimmed.
std::string trimmedTextForm(const Slot& s) {
  switch (s.kind) {
    case Kind::text:
      return trimText(s.text);
    case Kind::integer:
      return std::to_string(s.number);
    case Kind::boolean:
      return s.flag ? "true" : "false";
    case Kind::document:
      return trimText(jsonTextForm(*s.document));
    default:
      return "null";
  }
}

// The texts of the node being read. The record readers' rules pick a view of the input (or of a
// text made on the way, kept here) for each text member; once the node is read and usable, its
// texts are made together in one block rather than one allocation each.
class NodeTexts {
 public:
  static constexpr std::uint32_t kOfNode = 0xFFFF'FFFF;

  void clear() {
    _count = 0;
    _kept.clear();
  }

  // A text made on the way, readable until the next clear().
  std::string_view keep(std::string text) { return _kept.emplace_back(std::move(text)); }

  // A text for a member of `node` or of its variant `index`; a member that already holds it (a
  // default, mostly) is left as it is.
  void put(ManifestNode* node, RecordText ManifestNode::*field, std::string_view text) {
    if ((node->*field).view() == text) return;
    Pending& p = next();
    p.variant = kOfNode;
    p.nodeField = field;
    p.text = text;
  }
  void put(ManifestProtocolVariant* variant, std::uint32_t index,
           RecordText ManifestProtocolVariant::*field, std::string_view text) {
    if ((variant->*field).view() == text) return;
    Pending& p = next();
    p.variant = index;
    p.variantField = field;
    p.text = text;
  }

  // The texts put since `mark` are dropped (their variant was not usable).
  std::size_t mark() const { return _count; }
  void dropFrom(std::size_t mark) { _count = mark; }

  // Makes the texts put, into `node` and its variants as they now stand. Empty texts and common
  // values take no room there.
  void make(ManifestNode* node) {
    if (_made.size() < _count) _made.resize(_pending.size());
    for (std::size_t i = 0; i < _count; ++i) {
      const Pending& p = _pending[i];
      _made[i].target = p.variant == kOfNode ? &(node->*p.nodeField)
                                             : &(node->protocols[p.variant].*p.variantField);
      _made[i].text = p.text;
    }
    RecordText::makeTogether(std::span<const RecordText::Made>(_made.data(), _count));
    _count = 0;
  }

  // The trimmed text form of a present value.
  std::string_view trimmed(const Slot& s) {
    if (s.kind == Kind::text) return trimTextView(s.text);
    return keep(trimmedTextForm(s));
  }

  std::string_view field(std::initializer_list<const Slot*> slots, std::string_view fallback = "") {
    for (const Slot* s : slots) {
      if (isPresent(*s)) return trimmed(*s);
    }
    return trimTextView(fallback);
  }

  std::string_view firstNonEmpty(std::initializer_list<const Slot*> slots,
                                 std::string_view fallback = "") {
    for (const Slot* s : slots) {
      if (!isPresent(*s)) continue;
      const std::string_view text = trimmed(*s);
      if (!text.empty() && text != "null") return text;
    }
    return fallback;
  }

  std::string_view lowerCased(std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x80 && !(c >= 'A' && c <= 'Z');
    });
    return plain ? text : keep(fields::lowerCased(std::string(text)));
  }

 private:
  struct Pending {
    std::uint32_t variant;  // kOfNode for a member of the node itself
    RecordText ManifestNode::*nodeField;
    RecordText ManifestProtocolVariant::*variantField;
    std::string_view text;
  };

  // The next pending text, written in place: the list keeps its room from node to node.
  Pending& next() {
    if (_count == _pending.size()) _pending.resize(_pending.size() * 2 + 32);
    return _pending[_count++];
  }

  std::vector<Pending> _pending;  // the first _count are the texts put
  std::size_t _count = 0;
  std::vector<RecordText::Made> _made;
  std::deque<std::string> _kept;
};

const Slot& firstPresent(std::initializer_list<const Slot*> slots) {
  static const Slot kAbsent;
  for (const Slot* s : slots) {
    if (isPresent(*s)) return *s;
  }
  return kAbsent;
}

std::int64_t toInt(const Slot& s, std::int64_t fallback = 0) {
  switch (s.kind) {
    case Kind::integer:
      return s.number;
    case Kind::text: {
      std::int64_t parsed = 0;
      return parseIntegerText(s.text, &parsed) ? parsed : fallback;
    }
    case Kind::document:
      return _toInt(*s.document, fallback);
    default:
      return fallback;
  }
}

bool toBool(const Slot& s, bool fallback = false) {
  if (s.kind == Kind::boolean) return s.flag;
  if (s.kind == Kind::document) return _toBool(*s.document, fallback);
  if (s.kind != Kind::text && s.kind != Kind::integer) return fallback;
  std::string text = trimmedTextForm(s);
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "true" || text == "1" || text == "yes") return true;
  if (text == "false" || text == "0" || text == "no") return false;
  return fallback;
}

std::vector<std::string> stringList(const Slot& s) {
  if (!isPresent(s)) return {};
  return _stringList(documentOf(s));
}

// Default records to copy: a copy shares the default texts where construction looks each up.
const ManifestNode& blankNode() {
  static const ManifestNode blank;
  return blank;
}

const ManifestProtocolVariant& blankVariant() {
  static const ManifestProtocolVariant blank;
  return blank;
}

// ManifestProtocolVariant::fromJson over slots, for an object without "auth" or "reality", into
// the default variant (a copy of blankVariant()) `index` of the node being read: false (with `v`
// part-filled) where fromJson gives nothing. Its texts are put into `texts`.
bool fillVariant(const Slots& m, NodeTexts& texts, std::uint32_t index,
                 ManifestProtocolVariant* out) {
  auto at = [&m](Key key) { return &m[key]; };
  using K = Key;
  using V = ManifestProtocolVariant;
  ManifestProtocolVariant& v = *out;
  const auto put = [&](RecordText V::*field, std::string_view text) {
    texts.put(&v, index, field, text);
  };
  const std::string_view type = texts.field({at(K::type)}, "vless");
  const std::string_view server = texts.field({at(K::server)});
  v.port = toInt(firstPresent({at(K::port)}));
  if (type.empty() || server.empty() || v.port <= 0) return false;
  put(&V::type, type);
  put(&V::server, server);

  put(&V::id, texts.field({at(K::id)}));
  put(&V::uuid, texts.firstNonEmpty({at(K::uuid)}));
  v.udp = toBool(*at(K::udp), true);
  v.tls = toBool(*at(K::tls), true);
  put(&V::security, texts.field({at(K::security)}));
  put(&V::flow, texts.firstNonEmpty({at(K::flow)}));
  put(&V::serverName, texts.firstNonEmpty({at(K::serverName), at(K::servername), at(K::sni)}));
  put(&V::network, texts.firstNonEmpty({at(K::network)}, "tcp"));
  v.sceneEligible = toBool(firstPresent({at(K::sceneEligible), at(K::scene_eligible)}), true);

  // The members of other protocols and transports: without any of them, every one of these
  // rules gives the default the variant already holds.
  static constexpr KeySet kRarer = {K::username,
                                    K::password,
                                    K::alterId,
                                    K::cipher,
                                    K::alpn,
                                    K::certificateSHA256,
                                    K::certificate_sha256,
                                    K::path,
                                    K::transportPath,
                                    K::transport_path,
                                    K::host,
                                    K::transportHost,
                                    K::transport_host,
                                    K::serviceName,
                                    K::service_name,
                                    K::grpcServiceName,
                                    K::grpc_service_name,
                                    K::skipCertVerify,
                                    K::skip_cert_verify,
                                    K::allowInsecure,
                                    K::allow_insecure,
                                    K::plugin,
                                    K::pluginOpts,
                                    K::plugin_opts,
                                    K::ssrProtocol,
                                    K::protocol,
                                    K::protocolParam,
                                    K::protocol_param,
                                    K::obfs,
                                    K::obfsParam,
                                    K::obfs_param,
                                    K::obfsPassword,
                                    K::obfs_password,
                                    K::privateKey,
                                    K::private_key,
                                    K::publicKey,
                                    K::public_key,
                                    K::preSharedKey,
                                    K::pre_shared_key,
                                    K::presharedKey,
                                    K::preshared_key,
                                    K::addresses,
                                    K::address,
                                    K::ip,
                                    K::dns,
                                    K::mtu,
                                    K::reserved};
  if (!m.hasAny(kRarer)) return true;
  put(&V::username, texts.firstNonEmpty({at(K::username)}));
  put(&V::password, texts.firstNonEmpty({at(K::password)}));
  v.alterId = toInt(*at(K::alterId));
  put(&V::cipher, texts.firstNonEmpty({at(K::cipher)}, "auto"));
  v.alpn = stringList(*at(K::alpn));
  put(&V::certificateSHA256,
      texts.firstNonEmpty({at(K::certificateSHA256), at(K::certificate_sha256)}));
  put(&V::transportPath,
      texts.firstNonEmpty({at(K::path), at(K::transportPath), at(K::transport_path)}));
  put(&V::transportHost,
      texts.firstNonEmpty({at(K::host), at(K::transportHost), at(K::transport_host)}));
  put(&V::grpcServiceName, texts.firstNonEmpty({at(K::serviceName), at(K::service_name),
                                                at(K::grpcServiceName), at(K::grpc_service_name)}));
  v.skipCertVerify = toBool(firstPresent({at(K::skipCertVerify), at(K::skip_cert_verify),
                                          at(K::allowInsecure), at(K::allow_insecure)}));
  put(&V::plugin, texts.firstNonEmpty({at(K::plugin)}));
  if (const Slot& options = firstPresent({at(K::pluginOpts), at(K::plugin_opts)});
      isPresent(options)) {
    v.pluginOptions = _stringMap(documentOf(options));
  }
  put(&V::ssrProtocol, texts.firstNonEmpty({at(K::ssrProtocol), at(K::protocol)}));
  put(&V::protocolParam, texts.firstNonEmpty({at(K::protocolParam), at(K::protocol_param)}));
  put(&V::obfs, texts.firstNonEmpty({at(K::obfs)}));
  put(&V::obfsParam, texts.firstNonEmpty({at(K::obfsParam), at(K::obfs_param)}));
  put(&V::obfsPassword, texts.firstNonEmpty({at(K::obfsPassword), at(K::obfs_password)}));
  put(&V::privateKey, texts.firstNonEmpty({at(K::privateKey), at(K::private_key)}));
  put(&V::publicKey, texts.firstNonEmpty({at(K::publicKey), at(K::public_key)}));
  put(&V::preSharedKey, texts.firstNonEmpty({at(K::preSharedKey), at(K::pre_shared_key),
                                             at(K::presharedKey), at(K::preshared_key)}));
  v.addresses = stringList(firstPresent({at(K::addresses), at(K::address), at(K::ip)}));
  v.dns = stringList(*at(K::dns));
  v.mtu = toInt(*at(K::mtu));
  if (const Slot& reserved = *at(K::reserved); isPresent(reserved)) {
    v.reserved = _intList(documentOf(reserved));
  }
  return true;
}

// ManifestNode::fromJson over slots, for an object without "auth" or "reality", into a default
// node (a copy of blankNode()) whose protocols already hold those of its "protocols" list when that
// member ended up a list: false where fromJson gives nothing. Its texts are put into `texts`.
bool fillNode(const Slots& m, bool hasVariantList, NodeTexts& texts, ManifestNode* out) {
  auto at = [&m](Key key) { return &m[key]; };
  using K = Key;
  using N = ManifestNode;
  ManifestNode& node = *out;
  const auto put = [&](RecordText N::*field, std::string_view text) {
    texts.put(&node, field, text);
  };
  const std::string_view name = texts.field({at(K::name)});
  const std::string_view server = texts.field({at(K::server)});
  node.port = toInt(*at(K::port));
  if (name.empty() || server.empty() || node.port <= 0) return false;
  put(&N::name, name);
  put(&N::server, server);

  const Slot& id = *at(K::id);
  put(&N::id, !isPresent(id)              ? std::string_view()
              : id.kind == Kind::text     ? id.text
              : id.kind == Kind::document ? texts.keep(jsonTextForm(*id.document))
                                          : texts.keep(trimmedTextForm(id)));
  put(&N::logicalId, texts.field({at(K::nodeId), at(K::node_id)}));
  put(&N::status, texts.lowerCased(texts.field({at(K::status)})));
  put(&N::routeCategory, texts.firstNonEmpty({at(K::routeCategory), at(K::route_category)}));
  put(&N::type, texts.field({at(K::type)}, "vless"));
  put(&N::uuid, texts.firstNonEmpty({at(K::uuid)}));

  // Members most nodes leave out: without any of them, every one of these rules gives the
  // default the node already holds.
  static constexpr KeySet kRarer = {K::nodeType,
                                    K::node_type,
                                    K::dedicatedIp,
                                    K::dedicated_ip,
                                    K::statusReason,
                                    K::status_reason,
                                    K::expiresAt,
                                    K::expires_at,
                                    K::createdAt,
                                    K::created_at,
                                    K::startsAt,
                                    K::starts_at,
                                    K::routeCategories,
                                    K::route_categories,
                                    K::locked,
                                    K::connectable,
                                    K::available,
                                    K::monthlyTrafficUsedBytes,
                                    K::monthly_traffic_used_bytes,
                                    K::monthlyTrafficLimitBytes,
                                    K::monthly_traffic_limit_bytes,
                                    K::alterId,
                                    K::cipher,
                                    K::udp,
                                    K::tls,
                                    K::security,
                                    K::flow,
                                    K::serverName,
                                    K::servername,
                                    K::network};
  if (m.hasAny(kRarer)) {
    put(&N::nodeType, texts.lowerCased(texts.field({at(K::nodeType), at(K::node_type)})));
    put(&N::dedicatedIp, texts.field({at(K::dedicatedIp), at(K::dedicated_ip)}));
    put(&N::statusReason, texts.field({at(K::statusReason), at(K::status_reason)}));
    put(&N::expiresAt, texts.field({at(K::expiresAt), at(K::expires_at)}));
    put(&N::createdAt, texts.firstNonEmpty({at(K::createdAt), at(K::created_at), at(K::startsAt),
                                            at(K::starts_at)}));
    node.routeCategories =
        stringList(firstPresent({at(K::routeCategories), at(K::route_categories)}));
    node.locked = toBool(*at(K::locked)) ||
                  (at(K::connectable)->kind != Kind::absent && !toBool(*at(K::connectable))) ||
                  (at(K::available)->kind != Kind::absent && !toBool(*at(K::available)));
    node.monthlyTrafficUsedBytes =
        toInt(firstPresent({at(K::monthlyTrafficUsedBytes), at(K::monthly_traffic_used_bytes)}));
    if (const Slot& limit =
            firstPresent({at(K::monthlyTrafficLimitBytes), at(K::monthly_traffic_limit_bytes)});
        isPresent(limit)) {
      node.monthlyTrafficLimitBytes = toInt(limit);
    }
    node.alterId = toInt(*at(K::alterId));
    put(&N::cipher, texts.firstNonEmpty({at(K::cipher)}, "auto"));
    node.udp = toBool(*at(K::udp), true);
    node.tls = toBool(*at(K::tls), true);
    put(&N::security, texts.field({at(K::security)}));
    put(&N::flow, texts.firstNonEmpty({at(K::flow)}));
    put(&N::serverName, texts.firstNonEmpty({at(K::serverName), at(K::servername)}));
    put(&N::network, texts.firstNonEmpty({at(K::network)}, "tcp"));
  }

  if (!hasVariantList) {
    // The node's own members as its one variant.
    const std::size_t mark = texts.mark();
    const auto index = static_cast<std::uint32_t>(node.protocols.size());
    if (!fillVariant(m, texts, index, &node.protocols.emplace_back(blankVariant()))) {
      node.protocols.pop_back();
      texts.dropFrom(mark);
    }
  }
  return true;
}

// Bytes a string scan must look at: the closing quote, an escape, a control character, and the
// first byte of a multi-byte sequence.
constexpr std::array<bool, 256> kStringStops = [] {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 0x20; ++c) stops[c] = true;
  for (int c = 0x80; c < 0x100; ++c) stops[c] = true;
  stops['"'] = true;
  stops['\\'] = true;
  return stops;
}();

class Reader {
 public:
  explicit Reader(std::string_view text) : _at(text.data()), _end(text.data() + text.size()) {}

  std::optional<ManifestParts> manifest() {
    ManifestParts parts;
    skipSpace();
    if (!readManifestObject(&parts.document, &parts)) return std::nullopt;
    if (!atEnd()) return std::nullopt;
    return parts;
  }

  std::optional<ManifestParts> envelope() {
    ManifestParts parts;
    parts.document = Json::object();
    bool dataIsManifest = false;
    skipSpace();
    const bool read = readObjectMembers([&](std::string_view name) {
      const std::string key(name);
      if (key != "data") return putDocument(&parts.document[key]);
      if (peek() != '{') {
        dataIsManifest = false;
        return putDocument(&parts.document[key]);
      }
      // A repeated "data" replaces the earlier one, its nodes included.
      ManifestParts data;
      if (!readManifestObject(&data.document, &data)) return false;
      parts.document[key] = std::move(data.document);
      parts.nodes = std::move(data.nodes);
      parts.nodeList = data.nodeList;
      dataIsManifest = true;
      return true;
    });
    if (!read || !atEnd() || !dataIsManifest) return std::nullopt;
    return parts;
  }

 private:
  // --- the manifest object -------------------------------------------------------------------

  bool readManifestObject(Json* document, ManifestParts* parts) {
    if (peek() != '{') return false;
    *document = Json::object();
    return readObjectMembers([&](std::string_view name) {
      const std::string key(name);
      if (key != "nodes") return putDocument(&(*document)[key]);
      // A later "nodes" replaces an earlier one, as in the document.
      parts->nodes.clear();
      parts->nodeList = peek() == '[';
      if (!parts->nodeList) return putDocument(&(*document)[key]);
      (*document)[key] = Json::array();
      return readNodeList(&parts->nodes);
    });
  }

  bool readNodeList(std::vector<ManifestNode>* nodes) {
    const char* listStart = _at;
    const bool read = readArrayElements([&] {
      if (peek() != '{') return skipValue();
      const char* start = _at;
      if (!readNode(nodes)) return false;
      if (nodes->size() == 1) {
        // Nodes of one list are much alike: room for as many as the rest of the text could
        // hold at the first one's size, so the list is not moved again and again as it grows.
        const auto size = static_cast<std::size_t>(_at - start) + 1;
        nodes->reserve(static_cast<std::size_t>(_end - listStart) / size + 1);
      }
      return true;
    });
    // Give back what the estimate left unused, keeping room for the user's own nodes that are
    // merged in next.
    constexpr std::size_t kRoom = 64;
    if (read && nodes->capacity() > nodes->size() + kRoom + nodes->size() / 32) {
      std::vector<ManifestNode> fitted;
      fitted.reserve(nodes->size() + kRoom);
      std::move(nodes->begin(), nodes->end(), std::back_inserter(fitted));
      nodes->swap(fitted);
    }
    return read;
  }

  // Reads a node into a record at the end of `nodes`, which is taken off again when the node is
  // not usable.
  bool readNode(std::vector<ManifestNode>* nodes) {
    const char* start = _at;
    _scratch.clear();
    _documents.clear();
    _texts.clear();
    _node.reset();
    ManifestNode& node = nodes->emplace_back(blankNode());
    bool slow = false;
    bool hasVariantList = false;
    const bool read = readRecordMembers(&_nodeLayout, [&](std::optional<Key> key) {
      if (!key) return skipValue();
      if (*key == Key::protocols) {
        // A repeated "protocols" replaces the earlier one (the texts put so far are all its).
        node.protocols.clear();
        _texts.dropFrom(0);
        hasVariantList = peek() == '[';
        if (hasVariantList) return readVariantList(&node.protocols, &slow);
      }
      if ((*key == Key::auth || *key == Key::reality) && peek() == '{') {
        slow = true;
        return skipValue();
      }
      return readSlot(&_node.set(*key));
    });
    if (read && !slow && fillNode(_node, hasVariantList, _texts, &node)) {
      _texts.make(&node);
      return true;
    }
    nodes->pop_back();
    if (!read) return false;
    if (!slow) return true;
    // Left to the document readers: the node object parsed on its own.
    const Json value = Json::parse(start, _at, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return false;
    if (auto parsed = ManifestNode::fromJson(value)) nodes->push_back(std::move(*parsed));
    return true;
  }

  // The variants of a "protocols" list; `slow` when one of them must go to the document readers
  // (which then read the whole node).
  bool readVariantList(std::vector<ManifestProtocolVariant>* variants, bool* slow) {
    return readArrayElements([&] {
      if (peek() != '{' || *slow) return skipValue();
      _variant.reset();
      const bool read = readRecordMembers(&_variantLayout, [&](std::optional<Key> key) {
        if (!key) return skipValue();
        if ((*key == Key::auth || *key == Key::reality) && peek() == '{') {
          *slow = true;
          return skipValue();
        }
        return readSlot(&_variant.set(*key));
      });
      if (!read) return false;
      if (*slow) return true;
      const std::size_t mark = _texts.mark();
      const auto index = static_cast<std::uint32_t>(variants->size());
      if (!fillVariant(_variant, _texts, index, &variants->emplace_back(blankVariant()))) {
        variants->pop_back();
        _texts.dropFrom(mark);
      }
      return true;
    });
  }

  bool readSlot(Slot* slot) {
    switch (peek()) {
      case '"': {
        std::string_view text;
        if (!readString(&text)) return false;
        slot->kind = Kind::text;
        slot->text = text;
        return true;
      }
      case 't':
      case 'f':
        slot->kind = Kind::boolean;
        slot->flag = peek() == 't';
        return readLiteral(slot->flag ? "true" : "false");
      case 'n':
        slot->kind = Kind::null;
        return readLiteral("null");
      default:
        break;
    }
    const char* start = _at;
    if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
      bool plainInteger = false;
      if (!readNumber(&plainInteger)) return false;
      if (plainInteger) {
        slot->kind = Kind::integer;
        slot->number = integerOf(start, _at);
        return true;
      }
    } else if (!skipValue()) {
      return false;
    }
    const Json& value =
        _documents.emplace_back(Json::parse(start, _at, nullptr, /*allow_exceptions=*/false));
    if (value.is_discarded()) return false;
    slot->kind = Kind::document;
    slot->document = &value;
    return true;
  }

  bool putDocument(Json* target) {
    const char* start = _at;
    if (!skipValue()) return false;
    Json value = Json::parse(start, _at, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return false;
    *target = std::move(value);
    return true;
  }

  // --- the grammar ---------------------------------------------------------------------------

  char peek() const { return _at < _end ? *_at : '\0'; }
  bool atEnd() {
    skipSpace();
    return _at == _end;
  }

  // JSON's white space is four of the bytes up to a space: any byte above it ends the run at once,
  // and compact text has none.
  void skipSpace() {
    while (_at < _end && static_cast<unsigned char>(*_at) <= ' ' &&
           (*_at == ' ' || *_at == '\n' || *_at == '\r' || *_at == '\t')) {
      ++_at;
    }
  }

  bool consume(char c) {
    if (_at < _end && *_at == c) {
      ++_at;
    } else {
      skipSpace();
      if (peek() != c) return false;
      ++_at;
    }
    skipSpace();
    return true;
  }

  // '{' members '}': `readName(position, &name)` reads each member's name, `member(name)` its
  // value with the cursor on it.
  template <class Name, class ReadName, class Member>
  bool readMembers(ReadName readName, Member member) {
    const Nesting nesting(&_depth);
    if (_depth > kJsonNestingLimit || !consume('{')) return false;
    if (peek() == '}') {
      ++_at;
      return true;
    }
    for (std::size_t position = 0;; ++position) {
      Name name{};
      if (!readName(position, &name)) return false;
      if (!consume(':')) return false;
      if (!member(name)) return false;
      skipSpace();
      if (peek() == '}') {
        ++_at;
        return true;
      }
      if (!consume(',')) return false;
    }
  }

  // Each member's name handed to `member` with the cursor on its value (the name may be a view
  // of a decoded copy that lives until the next node).
  template <class Member>
  bool readObjectMembers(Member member) {
    return readMembers<std::string_view>(
        [this](std::size_t, std::string_view* name) { return peek() == '"' && readString(name); },
        member);
  }

  // The member names of the objects of one kind (nodes, variants) by position, as the last such
  // object had them. The objects of a list mostly share one layout: the bytes of the name met
  // before at a position are compared with those at the cursor, and only a name that differs is
  // scanned and looked up. Equal bytes from the opening quote on are the same string, so they
  // name the same key (or the same member the records do not read).
  struct Layout {
    static constexpr std::size_t kPositions = 64;
    struct Name {
      const char* at = nullptr;  // the opening quote, in the text being read
      std::uint32_t size = 0;    // up to the closing quote, both quotes counted; 0: none met
      std::uint8_t key = kNoKey;
    };
    std::array<Name, kPositions> names{};
  };

  // As readObjectMembers for a record's object, each member handed over by its key (nothing for
  // a name the records do not read).
  template <class Member>
  bool readRecordMembers(Layout* layout, Member member) {
    return readMembers<std::optional<Key>>(
        [this, layout](std::size_t position, std::optional<Key>* key) {
          return readMemberKey(layout, position, key);
        },
        member);
  }

  bool readMemberKey(Layout* layout, std::size_t position, std::optional<Key>* key) {
    Layout::Name* remembered = position < Layout::kPositions ? &layout->names[position] : nullptr;
    if (remembered && remembered->size != 0 && bytesAhead(remembered->at, remembered->size)) {
      _at += remembered->size;
      if (remembered->key != kNoKey) *key = static_cast<Key>(remembered->key);
      return true;
    }
    const char* start = _at;
    std::string_view name;
    if (peek() != '"' || !readString(&name)) return false;
    *key = findKey(name);
    if (remembered) {
      *remembered = {start, static_cast<std::uint32_t>(_at - start),
                     *key ? static_cast<std::uint8_t>(**key) : kNoKey};
    }
    return true;
  }

  // Whether the `size` bytes at the cursor are those at `earlier`, an earlier place of the text.
  bool bytesAhead(const char* earlier, std::size_t size) const {
    if (static_cast<std::size_t>(_end - _at) < size) return false;
#if defined(__SSE2__)
    if (size <= 16 && _end - _at >= 16) {
      // Sixteen bytes are there at both places: the earlier one lies before the cursor.
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(_at));
      const __m128i there = _mm_loadu_si128(reinterpret_cast<const __m128i*>(earlier));
      const auto equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, there)));
      const unsigned wanted = (1u << size) - 1;
      return (equal & wanted) == wanted;
    }
#endif
    return std::memcmp(_at, earlier, size) == 0;
  }

  template <class Element>
  bool readArrayElements(Element element) {
    const Nesting nesting(&_depth);
    if (_depth > kJsonNestingLimit || !consume('[')) return false;
    if (peek() == ']') {
      ++_at;
      return true;
    }
    for (;;) {
      if (!element()) return false;
      skipSpace();
      if (peek() == ']') {
        ++_at;
        return true;
      }
      if (!consume(',')) return false;
    }
  }

  bool skipValue() {
    skipSpace();
    switch (peek()) {
      case '{':
        return readObjectMembers([this](std::string_view) { return skipValue(); });
      case '[':
        return readArrayElements([this] { return skipValue(); });
      case '"': {
        std::string_view ignored;
        return readString(&ignored);
      }
      case 't':
        return readLiteral("true");
      case 'f':
        return readLiteral("false");
      case 'n':
        return readLiteral("null");
      default: {
        bool plain = false;
        return readNumber(&plain);
      }
    }
  }

  bool readLiteral(std::string_view word) {
    if (static_cast<std::size_t>(_end - _at) < word.size() ||
        std::memcmp(_at, word.data(), word.size()) != 0) {
      return false;
    }
    _at += word.size();
    return true;
  }

  // A JSON number; `plainInteger` when it is an integer of at most 18 digits.
  bool readNumber(bool* plainInteger) {
    const char* p = _at;
    if (p < _end && *p == '-') ++p;
    if (p >= _end || *p < '0' || *p > '9') return false;
    const char* digits = p;
    if (*p == '0') {
      ++p;
    } else {
      while (p < _end && *p >= '0' && *p <= '9') ++p;
    }
    *plainInteger = p - digits <= 18;
    if (p < _end && *p == '.') {
      *plainInteger = false;
      ++p;
      if (p >= _end || *p < '0' || *p > '9') return false;
      while (p < _end && *p >= '0' && *p <= '9') ++p;
    }
    if (p < _end && (*p == 'e' || *p == 'E')) {
      *plainInteger = false;
      ++p;
      if (p < _end && (*p == '+' || *p == '-')) ++p;
      if (p >= _end || *p < '0' || *p > '9') return false;
      while (p < _end && *p >= '0' && *p <= '9') ++p;
    }
    _at = p;
    return true;
  }

  static std::int64_t integerOf(const char* p, const char* end) {
    const bool negative = *p == '-';
    if (negative) ++p;
    std::int64_t value = 0;
    for (; p < end; ++p) value = value * 10 + (*p - '0');
    return negative ? -value : value;
  }

  // A string at the cursor; its text is a view of the input, or of a decoded copy when it holds
  // escapes. Control characters, broken escapes and malformed UTF-8 are refused, as the parser
  // refuses them.
  bool readString(std::string_view* out) {
    const char* p = _at + 1;
    const char* start = p;
    std::string* decoded = nullptr;
    for (;;) {
      p = skipPlainStringBytes(p);
      while (p < _end && !kStringStops[static_cast<unsigned char>(*p)]) ++p;
      if (p >= _end) return false;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const int width = utf8Width(p);
        if (width == 0) return false;
        p += width;
        continue;
      }
      // An escape: from here the text is decoded into a copy.
      if (!decoded) decoded = &_scratch.emplace_back();
      decoded->append(start, p);
      if (!readEscape(&p, decoded)) return false;
      start = p;
    }
    if (decoded) {
      decoded->append(start, p);
      *out = *decoded;
    } else {
      *out = std::string_view(start, static_cast<std::size_t>(p - start));
    }
    _at = p + 1;
    return true;
  }

  // Skips sixteen bytes at a time (where the processor compares that many at once), then eight,
  // while none of them is a stop of kStringStops. In a word the first stop found is exact (the
  // borrows of the tests below only run towards higher bytes).
  const char* skipPlainStringBytes(const char* p) const {
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (_end - p >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // Compared as signed bytes, the control characters and every byte from 0x80 up are
      // below a space.
      const __m128i stops = _mm_or_si128(
          _mm_cmplt_epi8(bytes, space),
          _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
      if (mask != 0) return p + std::countr_zero(mask);
      p += 16;
    }
#endif
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    const auto zeroBytes = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighBits; };
    while (_end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      const std::uint64_t stops = ((word - kOnes * 0x20) & ~word & kHighBits) |
                                  zeroBytes(word ^ (kOnes * '"')) |
                                  zeroBytes(word ^ (kOnes * '\\')) | (word & kHighBits);
      if (stops != 0) {
        if constexpr (std::endian::native == std::endian::little) {
          return p + std::countr_zero(stops) / 8;
        }
        return p;
      }
      p += 8;
    }
    return p;
  }

  // The length of the well-formed UTF-8 sequence at `p`, or 0.
  int utf8Width(const char* p) const {
    const auto at = [&](int i) -> unsigned {
      return p + i < _end ? static_cast<unsigned char>(p[i]) : 0u;
    };
    const auto tail = [&](int i) { return at(i) >= 0x80 && at(i) <= 0xBF; };
    const unsigned c = at(0);
    if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
    if (c == 0xE0) return at(1) >= 0xA0 && at(1) <= 0xBF && tail(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return tail(1) && tail(2) ? 3 : 0;
    if (c == 0xED) return at(1) >= 0x80 && at(1) <= 0x9F && tail(2) ? 3 : 0;
    if (c == 0xF0) return at(1) >= 0x90 && at(1) <= 0xBF && tail(2) && tail(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return tail(1) && tail(2) && tail(3) ? 4 : 0;
    if (c == 0xF4) return at(1) >= 0x80 && at(1) <= 0x8F && tail(2) && tail(3) ? 4 : 0;
    return 0;
  }

  bool readHex4(const char** p, unsigned* out) const {
    if (_end - *p < 4) return false;
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = (*p)[i];
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    *p += 4;
    *out = value;
    return true;
  }

  bool readEscape(const char** p, std::string* out) const {
    const char* q = *p + 1;
    if (q >= _end) return false;
    const char c = *q++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out->push_back(c);
        break;
      case 'b':
        out->push_back('\b');
        break;
      case 'f':
        out->push_back('\f');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'u': {
        unsigned code = 0;
        if (!readHex4(&q, &code)) return false;
        if (code >= 0xDC00 && code <= 0xDFFF) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
          unsigned low = 0;
          if (_end - q < 2 || q[0] != '\\' || q[1] != 'u') return false;
          q += 2;
          if (!readHex4(&q, &low) || low < 0xDC00 || low > 0xDFFF) return false;
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(code, out);
        break;
      }
      default:
        return false;
    }
    *p = q;
    return true;
  }

  static void appendUtf8(unsigned code, std::string* out) {
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (code >> 6)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (code >> 12)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (code >> 18)));
      out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  // Counts the objects and lists open around the cursor; text nested deeper than the shared
  // limit is left to the caller, which refuses it.
  struct Nesting {
    explicit Nesting(std::size_t* depth) : _depth(depth) { ++*_depth; }
    ~Nesting() { --*_depth; }
    std::size_t* _depth;
  };

  const char* _at;
  std::size_t _depth = 0;
  const char* _end;
  Slots _node;
  Slots _variant;
  Layout _nodeLayout;
  Layout _variantLayout;
  std::deque<std::string> _scratch;  // decoded strings of the node being read
  NodeTexts _texts;                  // the texts of the node being read
  std::deque<Json> _documents;       // values of the node being read kept as documents
};

}  // namespace

std::optional<ManifestParts> readManifest(std::string_view text) { return Reader(text).manifest(); }

std::optional<ManifestParts> readManifestEnvelope(std::string_view text) {
  return Reader(text).envelope();
}

}  // namespace halvyn::manifest_pull
