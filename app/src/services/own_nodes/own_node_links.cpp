/*
 * Turns one share link into a node. `_parseShareUri` picks a reader by the link's scheme, the
 * reader fills a `ManifestProtocolVariant`, and `_nodeFromNullableVariant` makes the node from it.
 * The vmess and ssr readers decode a base64 body, the vless reader and the shared trojan,
 * hysteria2 and wireguard reader work on a parsed URL, and the ss reader takes either form.
 * Nothing is kept between calls, and a reader that can't make sense of its link returns an empty
 * optional.
 */
#include "services/own_nodes/own_node_links.h"

#include <string>
#include <utility>
#include <vector>

#include "base/codec/ip_literal.h"
#include "models/json_readers.h"
#include "models/record_fields.h"
#include "services/own_nodes/own_node_builder.h"
#include "services/own_nodes/own_node_values.h"

namespace halvyn {

namespace {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The link after its scheme's ":", without a leading "//".
std::string_view linkBody(std::string_view line) {
  const auto colon = line.find(':');
  std::string_view body =
      colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  if (body.substr(0, 2) == "//") body.remove_prefix(2);
  return body;
}

// Without a '#', `find` gives npos and the whole text is kept.
std::string_view beforeHash(std::string_view text) { return text.substr(0, text.find('#')); }

std::string queryText(const QueryPairs& pairs, std::initializer_list<std::string_view> keys,
                      std::string_view fallback = "") {
  // The fallback stands in only when `queryValue` finds none of the keys.
  auto value = queryValue(pairs, keys);
  return value ? std::move(*value) : std::string(fallback);
}

bool queryBool(const QueryPairs& pairs, std::initializer_list<std::string_view> keys) {
  const auto value = queryValue(pairs, keys);
  // The text is wrapped as a JSON string so that query flags go through the same `_asBool` as the
  // vmess object's flags; an absent key counts as false.
  return value ? _asBool(Json(*value)) : false;
}

// A vmess "add" may write an IPv6 address in brackets, as a URL would; the address is the server.
std::string withoutIpv6Brackets(std::string text) {
  // "[::1]" becomes "::1", while "[example]" fails the IPv6 test and comes back as it was.
  // Trimming serves the test and the unwrapped result; text that isn't unwrapped is returned
  // untrimmed.
  const std::string trimmed = trimText(text);
  if (trimmed.size() > 2 && trimmed.front() == '[' && trimmed.back() == ']') {
    const std::string_view inside = std::string_view(trimmed).substr(1, trimmed.size() - 2);
    const auto ip = parseIpLiteral(inside);
    if (ip && ip->v6) return std::string(inside);
  }
  return text;
}

}  // namespace

// The body is an encoded JSON object, so no URL parsing is involved. Only an undecodable body ends
// the reading here: a missing port becomes 0 and is passed on like the other fields.
std::optional<ManifestProtocolVariant> _variantFromVmessUri(std::string_view line) {
  // The "#" name is not part of the encoded body.
  const auto object = _decodeJsonBase64(beforeHash(linkBody(line)));
  if (!object) return std::nullopt;
  const Json& o = *object;
  ManifestProtocolVariant v = parsedVariant("vmess");
  // Lower-casing comes first so that "None" turns TLS off just as "none" or an absent value does;
  // other values turn it on.
  v.security = fields::lowerCased(presentText(o, {"tls"}));
  v.tls = !v.security.empty() && v.security != "none";
  v.network = presentText(o, {"net", "network"}, "tcp");
  v.server = withoutIpv6Brackets(presentText(o, {"add", "address"}));
  const Json* port = presentValue(o, {"port"});
  v.port = port ? _asInt(*port) : 0;
  v.uuid = presentText(o, {"id", "uuid"});
  const Json* alterId = presentValue(o, {"aid", "alterId"});
  v.alterId = alterId ? _asInt(*alterId) : 0;
  v.cipher = presentText(o, {"scy", "cipher"}, "auto");
  // "host" can fill two fields: it stands in for a missing "sni" here and is also the transport
  // host below.
  v.serverName = presentText(o, {"sni", "host"});
  v.transportPath = presentText(o, {"path"});
  v.transportHost = presentText(o, {"host"});
  v.grpcServiceName = presentText(o, {"serviceName"});
  const Json* insecure = presentValue(o, {"allowInsecure"});
  v.skipCertVerify = insecure ? _asBool(*insecure) : false;
  return v;
}

std::optional<ManifestProtocolVariant> _variantFromVlessUri(std::string_view line) {
  const auto url = parseShareUrl(line);
  // `value_or(0) < 1` refuses both a missing port and port 0, which is what lets the port be
  // dereferenced below.
  if (!url || url->host.empty() || url->port.value_or(0) < 1) return std::nullopt;
  // Keys keep their case here, so mixed-case names such as "publicKey" and "allowInsecure" are
  // looked up as spelled.
  const QueryPairs q = url->queryPairs(/*lowerKeys=*/false);
  ManifestProtocolVariant v = parsedVariant("vless");
  v.uuid = percentDecoded(url->userInfo);
  v.server = url->host;
  v.port = *url->port;
  v.security = queryText(q, {"security"});
  v.flow = queryText(q, {"flow"});
  v.serverName = queryText(q, {"sni", "servername"});
  v.network = queryText(q, {"type", "network"}, "tcp");
  if (const auto alpn = queryValue(q, {"alpn"})) v.alpn = _splitValues(*alpn);
  v.realityPublicKey = queryText(q, {"pbk", "publicKey"});
  v.realityShortId = queryText(q, {"sid", "shortId"});
  v.clientFingerprint = queryText(q, {"fp"}, "chrome");
  v.realitySpiderX = queryText(q, {"spx"}, "/");
  v.transportPath = queryText(q, {"path"});
  v.transportHost = queryText(q, {"host"});
  v.grpcServiceName = queryText(q, {"serviceName"});
  v.skipCertVerify = queryBool(q, {"allowInsecure"});
  // This must be set before `tls`, which reads it: reality security also counts as TLS, while
  // plain "tls" leaves `sceneEligible` false.
  v.sceneEligible = fields::lowerCased(v.security) == "reality";
  v.tls = v.security == "tls" || v.sceneEligible;
  return v;
}

std::optional<ManifestProtocolVariant> _variantFromSsUri(std::string_view line) {
  const auto url = parseShareUrl(line);
  if (!url) return std::nullopt;
  // The credentials and endpoint are cut from the line itself, because the body may be encoded as
  // a whole; the parsed URL serves only the plugin query at the end.
  const std::string_view body = linkBody(beforeHash(line));
  std::string method;
  std::string password;
  std::optional<ImportEndpoint> endpoint;
  // The last '@' splits the body, so "aes:p@ss@h:1" gives the user part "aes:p@ss" and the
  // endpoint "h:1". Without an '@' the whole body is taken as encoded.
  if (const auto at = body.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = body.substr(0, at);
    // The user part is tried as base64 first and read as percent-encoded text only when that
    // fails.
    auto decoded = _decodeBase64(user);
    const std::string credentials = decoded ? std::move(*decoded) : percentDecoded(user);
    // The first colon ends the method, so the password may hold colons: "m:a:b" gives method "m"
    // and password "a:b".
    const auto colon = credentials.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    method = credentials.substr(0, colon);
    password = credentials.substr(colon + 1);
    // The endpoint stops where a path or the query (a plugin, say) begins.
    std::string_view endpointText = body.substr(at + 1);
    endpointText = endpointText.substr(0, endpointText.find_first_of("/?"));
    endpoint = _parseEndpoint(endpointText);
  } else {
    // The query and trailing slashes aren't part of the encoded text and have to go before
    // decoding.
    std::string_view encoded = body.substr(0, body.find('?'));
    while (!encoded.empty() && encoded.back() == '/') encoded.remove_suffix(1);
    const auto decoded = _decodeBase64(encoded);
    if (!decoded) return std::nullopt;
    const auto at2 = decoded->rfind('@');
    if (at2 == std::string::npos || at2 < 1) return std::nullopt;
    const std::string credentials = decoded->substr(0, at2);
    const auto colon = credentials.find(':');
    if (colon == std::string::npos || colon < 1) return std::nullopt;
    method = credentials.substr(0, colon);
    password = credentials.substr(colon + 1);
    endpoint = _parseEndpoint(std::string_view(*decoded).substr(at2 + 1));
  }
  // Both forms meet here; past this check the endpoint is set, its port is positive and neither
  // credential is empty.
  if (!endpoint || endpoint->host.empty() || endpoint->port <= 0 || method.empty() ||
      password.empty()) {
    return std::nullopt;
  }
  ManifestProtocolVariant v = parsedVariant("ss");
  v.server = endpoint->host;
  v.port = endpoint->port;
  v.cipher = std::move(method);
  v.password = std::move(password);
  const std::string plugin = queryText(url->queryPairs(/*lowerKeys=*/false), {"plugin"});
  // The plugin's name ends at the first ';': "x;a=1" gives "x", while `_pluginOptions` receives
  // the whole text.
  v.plugin = plugin.substr(0, plugin.find(';'));
  v.pluginOptions = _pluginOptions(plugin);
  return v;
}

std::optional<ManifestProtocolVariant> _variantFromSsrUri(std::string_view line) {
  // "ssr://" and the encoded body; a shorter line has no body.
  if (line.size() <= 6) return std::nullopt;
  const auto decoded = _decodeBase64(beforeHash(line.substr(6)));
  if (!decoded) return std::nullopt;
  // The pieces below are views into `decoded`, so each is copied or decoded into the variant
  // before returning.
  const std::string_view text = *decoded;
  const auto split = text.find("/?");
  const std::string_view main = text.substr(0, split);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const auto colon = main.find(':', start);
    pieces.push_back(main.substr(start, colon == std::string_view::npos ? colon : colon - start));
    // Splitting stops at a seventh piece, which is enough to fail the count below.
    // "h:1:p:c:o:cGFzcw==" gives exactly six: server, port, protocol, cipher, obfs and the encoded
    // password "pass".
    if (colon == std::string_view::npos || pieces.size() > 6) break;
    start = colon + 1;
  }
  if (pieces.size() != 6) return std::nullopt;
  ManifestProtocolVariant v = parsedVariant("ssr");
  if (split != std::string_view::npos) {
    // Only the query of this `ShareUrl` is filled, to reuse its pair parser; `split + 2` skips the
    // "/?".
    ShareUrl params;
    params.query = std::string(text.substr(split + 2));
    const QueryPairs q = params.queryPairs(/*lowerKeys=*/false);
    if (const auto p = queryValue(q, {"protoparam"}))
      v.protocolParam = _decodeBase64(*p).value_or("");
    if (const auto p = queryValue(q, {"obfsparam"})) v.obfsParam = _decodeBase64(*p).value_or("");
  }
  v.server = std::string(pieces[0]);
  v.port = _asInt(Json(std::string(pieces[1])));
  v.ssrProtocol = std::string(pieces[2]);
  v.cipher = std::string(pieces[3]);
  v.obfs = std::string(pieces[4]);
  // A password that can't be decoded becomes empty rather than ending the reading, as do the two
  // parameters above.
  v.password = _decodeBase64(pieces[5]).value_or("");
  return v;
}

std::optional<ManifestProtocolVariant> _variantFromExtendedUri(std::string_view line) {
  const auto url = parseShareUrl(line);
  if (!url || url->host.empty()) return std::nullopt;
  // Keys are lower-cased here, so a name looked up below must be written in lower case or it will
  // never match.
  const QueryPairs q = url->queryPairs(/*lowerKeys=*/true);
  const std::string user = percentDecoded(url->userInfo);
  const bool wireGuard = url->scheme == "wireguard" || url->scheme == "wg";
  if (wireGuard) {
    ManifestProtocolVariant v = parsedVariant("wireguard");
    v.server = url->host;
    v.port = url->port.value_or(51820);
    // A key in the user part wins over one in the query.
    v.privateKey = !user.empty() ? user : queryText(q, {"privatekey", "private_key"});
    v.publicKey = queryText(q, {"publickey", "public_key", "peerpublickey", "peer_public_key"});
    v.preSharedKey = queryText(q, {"presharedkey", "pre_shared_key"});
    if (const auto addresses = queryValue(q, {"address", "local_address", "localaddress"})) {
      for (const auto& address : _splitValues(*addresses))
        v.addresses.push_back(_stripCidr(address));
    }
    if (const auto dns = queryValue(q, {"dns"})) v.dns = _splitValues(*dns);
    if (const auto mtu = queryValue(q, {"mtu"})) v.mtu = _asInt(Json(*mtu));
    if (const auto reserved = queryValue(q, {"reserved"})) v.reserved = _intList(Json(*reserved));
    return v;
  }
  // Whatever isn't trojan or wireguard becomes "hysteria2", which covers "hy2". A new scheme sent
  // here would be taken for it too, unless it gets its own branch.
  ManifestProtocolVariant v = parsedVariant(url->scheme == "trojan" ? "trojan" : "hysteria2");
  v.server = url->host;
  v.port = url->port.value_or(443);
  v.password = user;
  v.username = queryText(q, {"user"});
  // TLS is fixed for these protocols, whatever "security" the query names, and the server name
  // falls back to the host.
  v.security = "tls";
  v.tls = true;
  v.serverName = queryText(q, {"sni", "servername"}, url->host);
  v.network = queryText(q, {"type", "network"}, "tcp");
  if (const auto alpn = queryValue(q, {"alpn"})) v.alpn = _splitValues(*alpn);
  v.transportPath = queryText(q, {"path"});
  v.transportHost = queryText(q, {"host"});
  v.grpcServiceName = queryText(q, {"servicename", "service_name"});
  v.skipCertVerify = queryBool(q, {"insecure", "allowinsecure"});
  v.certificateSHA256 = queryText(q, {"pinsha256", "certificatesha256"});
  v.obfs = queryText(q, {"obfs"});
  v.obfsPassword = queryText(q, {"obfs-password"});
  return v;
}

std::optional<ManifestNode> _parseShareUri(std::string_view line, std::string_view name) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme(line.substr(0, colon));
  // Only the copy used for the comparisons is lower-cased; the readers get the line as written,
  // since encoded bodies depend on case.
  for (auto& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::optional<ManifestProtocolVariant> variant;
  if (scheme == "vmess") {
    variant = _variantFromVmessUri(line);
  } else if (scheme == "vless") {
    variant = _variantFromVlessUri(line);
  } else if (scheme == "ss") {
    variant = _variantFromSsUri(line);
  } else if (scheme == "ssr") {
    variant = _variantFromSsrUri(line);
  } else if (scheme == "trojan" || scheme == "hysteria2" || scheme == "hy2" ||
             scheme == "wireguard" || scheme == "wg") {
    variant = _variantFromExtendedUri(line);
  } else {
    return std::nullopt;
  }
  // The variant may be empty here, when its reader gave up; it is handed on all the same.
  return _nodeFromNullableVariant(std::move(variant), _nameFromUri(line, name));
}

}  // namespace halvyn
