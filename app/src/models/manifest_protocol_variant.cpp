/*
 * Reads one protocol variant from manifest JSON, writes it back, and sorts it into one of the two
 * physical protocols. ManifestNode::fromJson calls the reader for the elements of a "protocols"
 * array, or with the node's whole object when there is no such array, so the lookups must suit
 * flat node records too. An empty type, a missing server or a port that is not positive gives
 * nothing; other fields fall back to defaults. The sorting uses the type, the id and the
 * sceneEligible flag alone.
 */
#include "models/manifest_protocol_variant.h"

#include "models/json_readers.h"
#include "models/record_fields.h"

namespace halvyn {

namespace {

using fields::firstNonEmptyText;
using fields::member;

// A key that occurs twice ends with its last value, as each assignment overwrites the one before.
// No entries give an empty object, not null.
Json stringMapJson(const std::vector<std::pair<std::string, std::string>>& entries) {
  Json object = Json::object();
  for (const auto& [key, value] : entries) object[key] = value;
  return object;
}

}  // namespace

// Whatever is not hysteria2 is named vlessReality, so a third enumerator would need its own branch
// here. The view points to a string literal and so stays valid.
std::string_view nameOf(PhysicalProxyProtocol protocol) {
  return protocol == PhysicalProxyProtocol::hysteria2 ? "hysteria2" : "vlessReality";
}

std::string toString(PhysicalProxyProtocol protocol) {
  // The view is first copied into a string because a literal and a string_view cannot be joined
  // with +.
  return "PhysicalProxyProtocol." + std::string(nameOf(protocol));
}

std::optional<ManifestProtocolVariant> ManifestProtocolVariant::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ManifestProtocolVariant v;
  v.type = textField(value, {"type"}, "vless");
  v.server = textField(value, {"server"});
  v.port = _toInt(firstPresent(value, {"port"}));
  // A missing type has already become "vless", so the type test catches one that is present but
  // blank.
  if (v.type.empty() || v.server.empty() || v.port <= 0) return std::nullopt;

  const Json& auth = fields::nestedObject(value, "auth");
  const Json& reality = fields::nestedObject(value, "reality");
  auto at = [&value](std::string_view key) -> const Json& { return member(value, key); };
  auto inAuth = [&auth](std::string_view key) -> const Json& { return member(auth, key); };
  auto inReality = [&reality](std::string_view key) -> const Json& { return member(reality, key); };

  v.id = textField(value, {"id"});
  v.uuid = firstNonEmptyText({&inAuth("uuid"), &at("uuid")});
  v.username = firstNonEmptyText({&inAuth("username"), &at("username")});
  v.password = firstNonEmptyText({&inAuth("password"), &at("password")});
  {
    // A pointer, because it has to move to the next place while the value is null; a 0 is not null
    // and ends the search.
    const Json* alter = &inAuth("alterId");
    if (alter->is_null()) alter = &inAuth("alter_id");
    if (alter->is_null()) alter = &at("alterId");
    v.alterId = _toInt(*alter);
  }
  v.cipher = firstNonEmptyText({&inAuth("cipher"), &at("cipher")}, "auto");
  v.udp = _toBool(at("udp"), true);
  v.tls = _toBool(at("tls"), true);
  v.security = textField(value, {"security"});
  // Here the top level comes before "auth", the reverse of uuid, username, password and cipher
  // above.
  v.flow = firstNonEmptyText({&at("flow"), &inAuth("flow")});
  v.serverName =
      firstNonEmptyText({&at("serverName"), &at("servername"), &at("sni"), &inAuth("server_name")});
  v.network = firstNonEmptyText({&at("network")}, "tcp");
  v.alpn = _stringList(at("alpn"));
  v.certificateSHA256 = firstNonEmptyText({&at("certificateSHA256"), &at("certificate_sha256")});
  // A top-level "publicKey" is not looked at here: it belongs to the separate publicKey field
  // below.
  v.realityPublicKey =
      firstNonEmptyText({&inReality("publicKey"), &inReality("public_key"), &inAuth("public_key")});
  v.realityShortId =
      firstNonEmptyText({&inReality("shortId"), &inReality("short_id"), &inAuth("short_id")});
  v.clientFingerprint = firstNonEmptyText(
      {&inReality("clientFingerprint"), &inReality("client_fingerprint")}, "chrome");
  v.realitySpiderX =
      firstNonEmptyText({&inReality("spiderX"), &inReality("spider_x"), &inReality("spider-x"),
                         &inAuth("spider_x"), &inAuth("spiderX")},
                        "/");
  v.transportPath = firstNonEmptyText({&at("path"), &at("transportPath"), &at("transport_path")});
  v.transportHost = firstNonEmptyText({&at("host"), &at("transportHost"), &at("transport_host")});
  v.grpcServiceName = firstNonEmptyText(
      {&at("serviceName"), &at("service_name"), &at("grpcServiceName"), &at("grpc_service_name")});
  // The first spelling that is not null decides, even when it is false: "skipCertVerify" false
  // with "allowInsecure" true gives false.
  v.skipCertVerify = _toBool(firstPresent(
      value, {"skipCertVerify", "skip_cert_verify", "allowInsecure", "allow_insecure"}));
  v.plugin = firstNonEmptyText({&at("plugin")});
  v.pluginOptions = _stringMap(firstPresent(value, {"pluginOpts", "plugin_opts"}));
  v.ssrProtocol = firstNonEmptyText({&at("ssrProtocol"), &at("protocol")});
  v.protocolParam = firstNonEmptyText({&at("protocolParam"), &at("protocol-param")});
  v.obfs = firstNonEmptyText({&at("obfs")});
  v.obfsParam = firstNonEmptyText({&at("obfsParam"), &at("obfs-param")});
  v.obfsPassword = firstNonEmptyText({&at("obfsPassword"), &at("obfs-password")});
  v.privateKey = firstNonEmptyText({&at("privateKey"), &at("private_key")});
  v.publicKey = firstNonEmptyText({&at("publicKey"), &at("public_key")});
  v.preSharedKey = firstNonEmptyText(
      {&at("preSharedKey"), &at("pre_shared_key"), &at("presharedKey"), &at("preshared_key")});
  // An empty "addresses" list still counts as present, so it hides "address" and "ip".
  v.addresses = _stringList(firstPresent(value, {"addresses", "address", "ip"}));
  v.dns = _stringList(at("dns"));
  v.mtu = _toInt(at("mtu"));
  v.reserved = _intList(at("reserved"));
  // A missing flag counts as true: the manifest has to say false to keep a variant out of
  // physicalProtocol.
  v.sceneEligible = _toBool(firstPresent(value, {"sceneEligible", "scene_eligible"}), true);
  return v;
}

Json ManifestProtocolVariant::toJson() const {
  Json out = Json::object();
  out["id"] = id;
  out["type"] = type;
  out["server"] = server;
  out["port"] = port;
  out["uuid"] = uuid;
  out["username"] = username;
  out["password"] = password;
  out["alterId"] = alterId;
  out["cipher"] = cipher;
  out["udp"] = udp;
  out["tls"] = tls;
  out["security"] = security;
  out["flow"] = flow;
  out["serverName"] = serverName;
  out["network"] = network;
  out["alpn"] = alpn;
  out["certificateSHA256"] = certificateSHA256;
  Json realityJson = Json::object();
  // Two different keys are written as "publicKey": the REALITY one in this nested object, the
  // other at the top level below. Their place alone tells fromJson which is which.
  realityJson["publicKey"] = realityPublicKey;
  realityJson["shortId"] = realityShortId;
  realityJson["clientFingerprint"] = clientFingerprint;
  realityJson["spiderX"] = realitySpiderX;
  out["reality"] = std::move(realityJson);
  out["path"] = transportPath;
  out["host"] = transportHost;
  out["serviceName"] = grpcServiceName;
  out["skipCertVerify"] = skipCertVerify;
  out["plugin"] = plugin;
  out["pluginOpts"] = stringMapJson(pluginOptions);
  out["ssrProtocol"] = ssrProtocol;
  out["protocolParam"] = protocolParam;
  out["obfs"] = obfs;
  out["obfsParam"] = obfsParam;
  out["obfsPassword"] = obfsPassword;
  out["privateKey"] = privateKey;
  out["publicKey"] = publicKey;
  out["preSharedKey"] = preSharedKey;
  out["addresses"] = addresses;
  out["dns"] = dns;
  out["mtu"] = mtu;
  out["reserved"] = reserved;
  out["sceneEligible"] = sceneEligible;
  return out;
}

// The id is searched as well as the type, so type "trojan" with id "node-vless-1" gives
// vlessReality. Neither the security field nor the REALITY key is looked at, so a "vless" variant
// without them gives vlessReality too.
std::optional<PhysicalProxyProtocol> ManifestProtocolVariant::physicalProtocol() const {
  if (!sceneEligible) return std::nullopt;
  const auto lowerType = fields::lowerCased(type);
  const auto lowerId = fields::lowerCased(id);
  // Tested first, so hysteria2 wins when both match: type "vless" with id "a-hysteria2" gives
  // hysteria2. Swapping the two tests would change that result.
  if (lowerType == "hysteria2" || lowerId.find("hysteria2") != std::string::npos) {
    return PhysicalProxyProtocol::hysteria2;
  }
  if (lowerType == "vless" || lowerId.find("vless") != std::string::npos) {
    return PhysicalProxyProtocol::vlessReality;
  }
  return std::nullopt;
}

}  // namespace halvyn
