/*
 * Reads configuration documents into protocol variants and wraps each variant as a node. JSON and
 * YAML are first brought to a common tree, in which small readers look up fields under several key
 * spellings; the WireGuard text is cut into sections by hand. Flat entries and client outbounds
 * have separate converters, but a trojan outbound is rewritten as a flat entry and goes through
 * the flat converter. Nothing here judges whether a node can run: a missing field becomes an empty
 * text, a zero or a default, and the caller filters afterwards.
 */
#include "services/own_nodes/own_node_documents.h"

#include <unordered_map>
#include <utility>

#include "models/json_readers.h"
#include "models/record_fields.h"
#include "services/own_nodes/own_node_builder.h"
#include "services/own_nodes/own_node_errors.h"
#include "services/own_nodes/own_node_tree.h"
#include "services/own_nodes/own_node_values.h"
#include "services/runtime/config/core_config_text.h"

namespace halvyn {

namespace {

constexpr std::string_view kWireGuardIncomplete =
    "WireGuard configuration needs Interface PrivateKey, Address, and Peer";

// One shared empty object, so that a reference handed out for a missing map stays valid for the
// whole run.
const Json& emptyMap() {
  static const Json empty = Json::object();
  return empty;
}

const Json& orEmpty(const Json* map) { return map ? *map : emptyMap(); }

// Readers over one entry: a missing key and a null value count alike as absent.
struct Entry {
  // A reference, not a copy: the map must outlive the entry. The converters keep to this by
  // building entries only over parts of their argument or over the shared empty map.
  const Json& map;

  std::string text(std::initializer_list<std::string_view> keys,
                   std::string_view fallback = "") const {
    return presentText(map, keys, fallback);
  }
  std::int64_t integer(std::initializer_list<std::string_view> keys) const {
    const Json* value = presentValue(map, keys);
    return value ? _asInt(*value) : 0;
  }
  bool boolean(std::initializer_list<std::string_view> keys, bool fallback = false) const {
    const Json* value = presentValue(map, keys);
    return value ? _asBool(*value, fallback) : fallback;
  }
  std::vector<std::string> strings(std::initializer_list<std::string_view> keys) const {
    const Json* value = presentValue(map, keys);
    return value ? _stringValues(*value) : std::vector<std::string>();
  }
  // Gives the empty map when the key is absent, so nested settings can be read without checks and
  // simply yield their defaults.
  const Json& sub(std::initializer_list<std::string_view> keys) const {
    return orEmpty(mapValue(map, keys));
  }
  bool has(std::initializer_list<std::string_view> keys) const {
    return presentValue(map, keys) != nullptr;
  }
};

// The first element of a list that is a map.
const Json* firstMap(const Json& list) {
  if (!list.is_array()) return nullptr;
  for (const auto& element : list) {
    if (element.is_object()) return &element;
  }
  return nullptr;
}

// The value under a key, or a shared null when the key is missing or the value is not a map. This
// lets calls be chained on input of any shape.
const Json& member(const Json& map, std::string_view key) {
  static const Json null;
  if (!map.is_object()) return null;
  const auto found = map.find(key);
  return found == map.end() ? null : *found;
}

// Reads both key styles for the transport: "ws-opts" and "grpc-opts" of the entry come first, and
// the "wsSettings" and "grpcSettings" of its stream settings are used only when those are absent.
// The two sources are not merged field by field.
ManifestProtocolVariant vmessOrVlessEntry(const Entry& e, std::string type) {
  const Json& stream = e.sub({"streamSettings", "stream"});
  const Json* ws = mapValue(e.map, {"ws-opts"});
  if (!ws) ws = mapValue(stream, {"wsSettings"});
  const Json* grpc = mapValue(e.map, {"grpc-opts"});
  if (!grpc) grpc = mapValue(stream, {"grpcSettings"});
  const Entry wsEntry{orEmpty(ws)};
  const Entry grpcEntry{orEmpty(grpc)};
  const Entry reality{e.sub({"reality-opts"})};

  ManifestProtocolVariant v = parsedVariant(std::move(type));
  v.server = e.text({"server", "address"});
  v.port = e.integer({"port"});
  v.uuid = e.text({"uuid", "id"});
  v.alterId = e.integer({"alter-id", "alterId"});
  v.cipher = e.text({"cipher", "encryption"}, "auto");
  v.udp = e.boolean({"udp"}, false);
  // A written "security" is kept as it stands; the "tls" flag names the security only when that
  // key is absent.
  if (e.has({"security"})) {
    v.security = e.text({"security"});
  } else if (e.boolean({"tls"})) {
    v.security = "tls";
  }
  v.tls = e.boolean({"tls"}) || v.security == "tls";
  v.flow = e.text({"flow"});
  v.serverName = e.text({"servername", "sni"});
  v.network = e.text({"network", "networkType"}, "tcp");
  v.alpn = e.strings({"alpn"});
  // The key and the short id may stand inside "reality-opts" or flat in the entry. The nested one
  // wins, and each of the two is decided on its own.
  v.realityPublicKey = reality.has({"public-key", "publicKey"})
                           ? reality.text({"public-key", "publicKey"})
                           : e.text({"public-key"});
  v.realityShortId = reality.has({"short-id", "shortId"}) ? reality.text({"short-id", "shortId"})
                                                          : e.text({"short-id"});
  // Read from "reality-opts" alone; a "fingerprint" that stands directly in the entry is not
  // looked at here.
  v.clientFingerprint = reality.text({"fingerprint"}, "chrome");
  v.transportPath = wsEntry.text({"path"});
  v.transportHost = _headerValue(member(wsEntry.map, "headers"));
  if (v.transportHost.empty()) v.transportHost = _headerValue(member(wsEntry.map, "header"));
  v.grpcServiceName = grpcEntry.text({"grpc-service-name", "serviceName"});
  v.skipCertVerify = e.boolean({"skip-cert-verify", "allowInsecure"});
  // Only a key inside "reality-opts" counts for this flag, not the flat one accepted for
  // realityPublicKey above.
  v.sceneEligible = !reality.text({"public-key", "publicKey"}).empty();
  return v;
}

// UDP is on unless the entry turns it off, the opposite of the default for vmess and vless.
ManifestProtocolVariant shadowsocksEntry(const Entry& e) {
  ManifestProtocolVariant v = parsedVariant("ss");
  v.server = e.text({"server", "address"});
  v.port = e.integer({"port"});
  v.cipher = e.text({"cipher", "method"}, "aes-128-gcm");
  v.password = e.text({"password"});
  v.udp = e.boolean({"udp"}, true);
  v.plugin = e.text({"plugin"});
  const Json* options = presentValue(e.map, {"plugin-opts", "pluginOpts"});
  // The options stay a list of pairs in map order. Without the key the list keeps its default from
  // parsedVariant.
  if (options) v.pluginOptions = _mapStringValues(*options);
  return v;
}

// One converter for trojan, hysteria2, hy2 and ssr. It reads the fields of all of them, and those
// that a type does not use come out empty. The short type "hy2" is stored as "hysteria2", so both
// spellings of one server give the same variant and hence the same node id.
ManifestProtocolVariant trojanFamilyEntry(const Entry& e, const std::string& type) {
  const bool ssr = type == "ssr";
  const Entry ws{e.sub({"ws-opts"})};
  const Entry grpc{e.sub({"grpc-opts"})};
  ManifestProtocolVariant v = parsedVariant(type == "hy2" ? "hysteria2" : type);
  v.server = e.text({"server", "address"});
  v.port = e.integer({"port"});
  v.cipher = e.text({"cipher"});
  v.password = e.text({"password"});
  v.username = e.text({"username"});
  v.udp = e.boolean({"udp"}, true);
  // Every type here except ssr runs over TLS, so security is set by type and a "tls" key in the
  // entry has no effect.
  v.security = ssr ? "" : "tls";
  v.tls = !ssr;
  v.serverName = e.text({"sni", "servername", "serverName"});
  v.network = e.text({"network"}, "tcp");
  v.alpn = e.strings({"alpn"});
  v.transportPath = ws.text({"path"});
  v.transportHost = _headerValue(member(ws.map, "headers"));
  v.grpcServiceName = grpc.text({"grpc-service-name", "serviceName"});
  v.skipCertVerify = e.boolean({"skip-cert-verify", "allowInsecure"});
  // In these entries "fingerprint" is the hash of the server certificate, whereas inside
  // "reality-opts" the same word names the client fingerprint.
  v.certificateSHA256 = e.text({"fingerprint", "certificateSHA256"});
  v.ssrProtocol = e.text({"protocol"});
  v.protocolParam = e.text({"protocol-param", "protocolParam"});
  v.obfs = e.text({"obfs"});
  v.obfsParam = e.text({"obfs-param", "obfsParam"});
  v.obfsPassword = e.text({"obfs-password", "obfsPassword"});
  return v;
}

ManifestProtocolVariant wireGuardEntry(const Entry& e) {
  ManifestProtocolVariant v = parsedVariant("wireguard");
  v.server = e.text({"server"});
  v.port = e.integer({"port"});
  v.privateKey = e.text({"private-key", "privateKey"});
  v.publicKey = e.text({"public-key", "publicKey"});
  v.preSharedKey = e.text({"pre-shared-key", "preSharedKey"});
  v.addresses = e.strings({"ip", "address", "addresses"});
  v.dns = e.strings({"dns"});
  v.mtu = e.integer({"mtu"});
  const Json* reserved = presentValue(e.map, {"reserved"});
  if (reserved) v.reserved = _intValues(*reserved);
  return v;
}

// One bracketed section of the WireGuard text. Its keys are stored in lower case, so lookups must
// use lower case too.
struct WireGuardSection {
  std::string name;  // lower case
  std::unordered_map<std::string, std::string> keys;

  // A missing key and a key with an empty value look the same to the caller.
  std::string value(const std::string& key) const {
    const auto found = keys.find(key);
    return found == keys.end() ? std::string() : found->second;
  }
};

// The header must match in exact case once trimmed. This is stricter than the later split into
// sections, which lowers the names: a text with only "[interface]" is not taken for WireGuard at
// all.
bool isWireGuardHeader(std::string_view line, std::string_view header) {
  std::string storage;
  return trimmedView(line, storage) == header;
}

// Lines split at runs of CR and LF, trimmed, without empty lines and comments.
std::vector<std::string> contentLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find_first_of("\r\n", start);
    std::string line = trimText(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!line.empty() && line[0] != '#' && line[0] != ';') lines.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    // Moves on by one character, so the LF of a CR LF pair starts an empty piece that is dropped
    // above.
    start = end + 1;
  }
  return lines;
}

}  // namespace

// The first "host" key settles the result: if its value is null the answer is empty, and later
// keys that differ only in case are not tried.
std::string _headerValue(const Json& value) {
  if (!value.is_object()) return {};
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (fields::lowerCased(it.key()) == "host") {
      return it.value().is_null() ? std::string() : trimText(textForm(it.value()));
    }
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> _mapStringValues(const Json& value) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!value.is_object()) return out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    out.emplace_back(it.key(), textForm(it.value()));
  }
  return out;
}

// Tries the keys in the order "name", "remark", "ps" and passes over a text that is blank after
// trimming. For example, a name of " " with a "ps" of "Home" gives "Home".
std::string _nameFromMap(std::string_view fallback, const Json& entry) {
  for (const auto key : {"name", "remark", "ps"}) {
    const Json* value = presentValue(entry, {key});
    if (!value) continue;
    std::string text = trimText(textForm(*value));
    if (!text.empty()) return text;
  }
  return trimText(fallback);
}

// Chooses the converter by type, after trimming and lowering it, so " VLESS " is read as "vless".
// The result says only that the type is known; the server, the port and the keys may still be
// empty or zero.
std::optional<ManifestProtocolVariant> _variantFromMap(const Json& map) {
  if (!map.is_object()) return std::nullopt;
  const Entry e{map};
  const std::string type = fields::lowerCased(trimText(e.text({"type", "protocol"})));
  if (type == "vmess" || type == "vless") return vmessOrVlessEntry(e, type);
  if (type == "ss" || type == "shadowsocks") return shadowsocksEntry(e);
  if (type == "trojan" || type == "hysteria2" || type == "hy2" || type == "ssr") {
    return trojanFamilyEntry(e, type);
  }
  if (type == "wireguard") return wireGuardEntry(e);
  return std::nullopt;
}

// Reads the nested layout, with the server under "settings" and the transport under
// "streamSettings". Only the first server and its first user are taken, so one outbound gives at
// most one node. Without a server there is no variant.
std::optional<ManifestProtocolVariant> _variantFromV2RayOutbound(const Json& outbound) {
  if (!outbound.is_object()) return std::nullopt;
  const Entry o{outbound};
  const std::string protocol = fields::lowerCased(trimText(o.text({"protocol", "type"})));
  const Json& settings = o.sub({"settings"});
  const Json& stream = o.sub({"streamSettings"});
  const Entry streamEntry{stream};
  const Entry tls{streamEntry.sub({"tlsSettings"})};
  const Entry reality{streamEntry.sub({"realitySettings"})};
  const Entry ws{streamEntry.sub({"wsSettings"})};
  const Entry grpc{streamEntry.sub({"grpcSettings"})};

  if (protocol == "vmess" || protocol == "vless") {
    const Json* server = firstMap(member(settings, "vnext"));
    if (!server) return std::nullopt;
    const Entry s{*server};
    // A server without a user still gives a variant: the empty map leaves the id empty and alterId
    // at 0.
    const Entry user{orEmpty(firstMap(member(*server, "users")))};
    ManifestProtocolVariant v = parsedVariant(protocol);
    v.server = s.text({"address"});
    v.port = s.integer({"port"});
    v.uuid = user.text({"id"});
    v.alterId = user.integer({"alterId"});
    // The user's "security" is the cipher. The "security" of the stream settings, read next, is
    // the protection of the transport, and the two must not be swapped.
    v.cipher = user.text({"security", "encryption"}, "auto");
    v.security = trimText(streamEntry.text({"security"}));
    // Reality counts as TLS here, so either word turns the flag on.
    v.tls = v.security == "tls" || v.security == "reality";
    v.serverName = tls.text({"serverName", "server_name"});
    v.network = streamEntry.text({"network"}, "tcp");
    v.alpn = tls.strings({"alpn"});
    v.realityPublicKey = reality.text({"publicKey"});
    v.realityShortId = reality.text({"shortId"});
    v.clientFingerprint = reality.text({"fingerprint"}, "chrome");
    v.realitySpiderX = reality.text({"spiderX"}, "/");
    v.transportPath = ws.text({"path"});
    v.transportHost = _headerValue(member(ws.map, "headers"));
    v.grpcServiceName = grpc.text({"serviceName"});
    v.skipCertVerify = tls.boolean({"allowInsecure"});
    // Needs both the vless protocol and a reality key; a vmess outbound with such a key is not
    // eligible.
    v.sceneEligible = protocol == "vless" && !v.realityPublicKey.empty();
    return v;
  }
  if (protocol == "shadowsocks" || protocol == "ss") {
    const Json* server = firstMap(member(settings, "servers"));
    if (!server) return std::nullopt;
    const Entry s{*server};
    ManifestProtocolVariant v = parsedVariant("ss");
    v.server = s.text({"address", "server"});
    v.port = s.integer({"port"});
    v.cipher = s.text({"method", "cipher"}, "aes-128-gcm");
    v.password = s.text({"password"});
    return v;
  }
  if (protocol == "trojan") {
    const Json* server = firstMap(member(settings, "servers"));
    if (!server) return std::nullopt;
    // The trojan outbound is copied into a flat entry, so its fixed TLS setting and its UDP
    // default come from trojanFamilyEntry alone. Values missing in the outbound are copied as
    // null, which the entry readers treat as absent.
    Json entry = Json::object();
    entry["type"] = "trojan";
    entry["server"] = member(*server, "address");
    entry["port"] = member(*server, "port");
    entry["password"] = member(*server, "password");
    entry["sni"] = member(tls.map, "serverName");
    entry["network"] = streamEntry.text({"network"}, "tcp");
    entry["ws-opts"] = member(stream, "wsSettings");
    // The service name changes its key on the way: "serviceName" in the outbound becomes
    // "grpc-service-name" in the flat entry.
    Json grpcOptions = Json::object();
    grpcOptions["grpc-service-name"] = member(grpc.map, "serviceName");
    entry["grpc-opts"] = std::move(grpcOptions);
    entry["alpn"] = member(tls.map, "alpn");
    entry["skip-cert-verify"] = member(tls.map, "allowInsecure");
    return _variantFromMap(entry);
  }
  return std::nullopt;
}

// Works in two passes. The first only looks for both headers and gives an empty list without them,
// so that the other readers get their turn. From then on the text counts as WireGuard, and a
// missing private key, address or peer section throws.
std::vector<ManifestNode> _parseWireGuard(std::string_view text, std::string_view name) {
  bool hasInterface = false;
  bool hasPeer = false;
  // The bound includes the end of the text: after a final line feed one empty line is still
  // examined, and the break below then ends the loop.
  for (std::size_t start = 0; start <= text.size();) {
    const auto end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    hasInterface = hasInterface || isWireGuardHeader(line, "[Interface]");
    hasPeer = hasPeer || isWireGuardHeader(line, "[Peer]");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!hasInterface || !hasPeer) return {};

  std::vector<WireGuardSection> sections;
  for (const auto& line : contentLines(text)) {
    // A header needs its only "]" at the very end: "[Peer]" opens a section, while "[a]b]" does
    // not and is tried as a key line instead.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']' &&
        line.find(']') == line.size() - 1) {
      sections.push_back({fields::lowerCased(line.substr(1, line.size() - 2)), {}});
      continue;
    }
    // Splits at the first "=" only, because base64 keys may end in that sign: "PrivateKey = abc="
    // gives the key "privatekey" and the value "abc=". Lines without a key, and those before the
    // first section, are skipped.
    const auto equals = line.find('=');
    if (equals == std::string::npos || equals < 1 || sections.empty()) continue;
    std::string key = fields::lowerCased(trimText(std::string_view(line).substr(0, equals)));
    std::string value = trimText(std::string_view(line).substr(equals + 1));
    // A key repeated within one section keeps its last value.
    sections.back().keys.insert_or_assign(std::move(key), std::move(value));
  }

  // These pointers refer to elements of the section list, which must not grow or move from here
  // on.
  const WireGuardSection* interface = nullptr;
  std::vector<const WireGuardSection*> peers;
  for (const auto& section : sections) {
    // The first interface section wins and later ones are ignored, while each peer section is kept
    // as a possible node.
    if (section.name == "interface" && !interface) interface = &section;
    if (section.name == "peer") peers.push_back(&section);
  }
  std::string privateKey;
  std::vector<std::string> addresses;
  std::vector<std::string> dns;
  std::int64_t mtu = 0;
  if (interface) {
    privateKey = interface->value("privatekey");
    for (const auto& address : _splitValues(interface->value("address"))) {
      auto stripped = _stripCidr(address);
      // Addresses that come out empty are dropped here, so a list of nothing but those counts as
      // missing in the check below.
      if (!stripped.empty()) addresses.push_back(std::move(stripped));
    }
    dns = _splitValues(interface->value("dns"));
    // An absent or unreadable MTU becomes 0 and does not fail the import.
    if (!readDecimal(interface->value("mtu"), &mtu)) mtu = 0;
  }
  // Peers are only counted here. One that lacks a usable endpoint or a public key is skipped in
  // the loop below, so the result can still be empty without an exception.
  if (privateKey.empty() || addresses.empty() || peers.empty()) {
    throw OwnNodeImportException(std::string(kWireGuardIncomplete));
  }

  std::vector<ManifestNode> nodes;
  const std::string importName = trimText(name);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const WireGuardSection& peer = *peers[i];
    const auto endpoint = _parseEndpoint(peer.value("endpoint"));
    std::string publicKey = peer.value("publickey");
    if (!endpoint || publicKey.empty()) continue;
    ManifestProtocolVariant v = parsedVariant("wireguard");
    v.server = endpoint->host;
    v.port = endpoint->port;
    v.privateKey = privateKey;
    v.publicKey = std::move(publicKey);
    v.preSharedKey = peer.value("presharedkey");
    v.addresses = addresses;
    v.dns = dns;
    v.mtu = mtu;
    v.reserved = _intList(Json(peer.value("reserved")));
    // The number is the peer's place among all peers, skipped ones included: if the first of two
    // is skipped, the other is named "WireGuard 2". A typed import name goes to every peer alike
    // and is made unique later by _deduplicateNodes.
    const std::string nodeName =
        importName.empty() ? "WireGuard " + std::to_string(i + 1) : importName;
    nodes.push_back(_nodeFromVariant(v, nodeName));
  }
  return nodes;
}

// The first character is tested before parsing, so the text has to arrive trimmed; _parseContent
// sees to that. A text that does not parse gives an empty list rather than an error.
std::vector<ManifestNode> _parseJson(std::string_view text, std::string_view name) {
  if (text.empty() || (text.front() != '{' && text.front() != '[')) return {};
  const auto document = parseImportJson(text);
  if (!document) return {};
  std::vector<ManifestNode> nodes;
  if (document->is_object()) {
    const Json& outbounds = member(*document, "outbounds");
    // An "outbounds" list decides the kind of document. Its result is returned even when no
    // outbound is supported, and the top-level object is then not tried as an entry itself.
    if (outbounds.is_array()) {
      for (const auto& outbound : outbounds) {
        if (auto v = _variantFromV2RayOutbound(outbound)) {
          nodes.push_back(_nodeFromVariant(*v, _nameFromMap(name, outbound)));
        }
      }
      return nodes;
    }
  }
  // Elements that are not maps or have an unsupported type are passed over, so one of them does
  // not spoil the rest of the list.
  auto readEntry = [&](const Json& entry) {
    if (!entry.is_object()) return;
    if (auto v = _variantFromMap(entry)) {
      nodes.push_back(_nodeFromVariant(*v, _nameFromMap(name, entry)));
    }
  };
  if (document->is_array()) {
    for (const auto& entry : *document) readEntry(entry);
  } else {
    readEntry(*document);
  }
  return nodes;
}

std::vector<ManifestNode> _parseYaml(std::string_view text, std::string_view name) {
  // A document with a "proxies" key spells it out; a text without the word (a list of links,
  // for one) is not parsed as YAML at all.
  if (text.find("proxies") == std::string_view::npos) return {};
  const auto document = readImportYaml(text);
  if (!document || !document->is_object()) return {};
  const Json& proxies = member(*document, "proxies");
  if (!proxies.is_array()) return {};
  std::vector<ManifestNode> nodes;
  for (const auto& element : proxies) {
    // The converted entry serves both the variant and the name, and it has to live through both
    // calls because the converters only refer to it.
    const Json entry = _plainMap(element);
    if (auto v = _variantFromMap(entry)) {
      nodes.push_back(_nodeFromVariant(*v, _nameFromMap(name, entry)));
    }
  }
  return nodes;
}

}  // namespace halvyn
