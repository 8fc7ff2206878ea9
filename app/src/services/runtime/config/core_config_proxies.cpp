#include "services/runtime/config/core_config_proxies.h"

#include <algorithm>

#include "models/json_readers.h"
#include "models/routing_rules.h"

namespace halvyn {
namespace core_config {
namespace {

using Q = LineWriter::Quoted;
using I = LineWriter::Int;
using B = LineWriter::Bool;

constexpr std::string_view kInvalidFieldValue = "has invalid field value";

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isBase64UrlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string typeKey(const ManifestProtocolVariant& variant) {
  return lowerText(trimText(variant.type));
}

// The checks of credentials and keys, before any field is looked at for control characters.
std::optional<std::string> credentialIssue(const ManifestProtocolVariant& v,
                                           std::optional<PhysicalProxyProtocol> protocol) {
  if (protocol == PhysicalProxyProtocol::vlessReality) {
    if (trimText(v.uuid).empty()) return "is missing uuid";
    const std::string publicKey = trimText(v.realityPublicKey);
    const bool realityExpected = lowerText(trimText(v.security)) == "reality" ||
                                 lowerText(trimText(v.id)).find("reality") != std::string::npos;
    if (realityExpected && publicKey.empty()) return "is missing REALITY public key";
    if (!publicKey.empty() && !_normalizedRealityPublicKey(publicKey)) {
      return "has invalid REALITY public key";
    }
    const std::string shortId = trimText(v.realityShortId);
    if (!shortId.empty() && (shortId.size() % 2 != 0 || shortId.size() > 16 ||
                             !std::all_of(shortId.begin(), shortId.end(), isHexDigit))) {
      return "has invalid REALITY short ID";
    }
    return std::nullopt;
  }
  if (protocol == PhysicalProxyProtocol::hysteria2) {
    if (trimText(v.username).empty() || trimText(v.password).empty()) {
      return "is missing Hysteria2 credentials";
    }
    const std::string pin = trimText(v.certificateSHA256);
    if (pin.empty()) return "is missing Hysteria2 certificate SHA-256 pin";
    if (pin.size() != 64 || !std::all_of(pin.begin(), pin.end(), isHexDigit)) {
      return "has invalid Hysteria2 certificate SHA-256 pin";
    }
    return std::nullopt;
  }
  const std::string type = typeKey(v);
  if ((type == "trojan" || type == "hysteria2") && v.password.empty()) {
    return std::string("is missing ") + (type == "trojan" ? "Trojan" : "Hysteria2") +
           " credentials";
  }
  if (type == "ssr" &&
      (v.password.empty() || v.cipher.empty() || v.ssrProtocol.empty() || v.obfs.empty())) {
    return "is missing ShadowsocksR credentials or protocol options";
  }
  if ((type == "vless" || type == "vmess") && trimText(v.uuid).empty()) return "is missing uuid";
  if ((type == "ss" || type == "shadowsocks") &&
      (trimText(v.cipher).empty() || trimText(v.password).empty())) {
    return "is missing Shadowsocks credentials";
  }
  if (type == "wireguard" &&
      (trimText(v.privateKey).empty() || trimText(v.publicKey).empty() || v.addresses.empty())) {
    return "is missing WireGuard credentials";
  }
  return std::nullopt;
}

// Renders the entry without its name line and refuses it when a written value carries a
// control character: the quoting rule does not escape line breaks, so such a value could add
// lines of its own to the document.
std::optional<std::string> renderCheckedBody(const ManifestProtocolVariant& variant,
                                             std::optional<PhysicalProxyProtocol> protocol,
                                             std::string* body) {
  body->clear();
  LineWriter writer(*body);
  renderProxyEntry(writer, {}, variant, protocol);
  // Drop the name line; the node name is checked on its own.
  body->erase(0, body->find('\n') + 1);
  const auto feeds = static_cast<std::size_t>(std::count(body->begin(), body->end(), '\n'));
  if (feeds != writer.lines() - 1 || hasControlCharacter(*body, true)) {
    return std::string(kInvalidFieldValue);
  }
  return std::nullopt;
}

std::optional<std::string> variantIssue(const ManifestProtocolVariant& variant,
                                        std::optional<PhysicalProxyProtocol> protocol,
                                        std::string* body) {
  if (auto issue = credentialIssue(variant, protocol)) return issue;
  return renderCheckedBody(variant, protocol, body);
}

template <typename F>
void forEachVariant(const ManifestNode& node, F&& visit) {
  if (!node.protocols.empty()) {
    for (const auto& variant : node.protocols) visit(variant);
    return;
  }
  const ManifestProtocolVariant legacy = _legacyProtocolVariant(node);
  visit(legacy);
}

}  // namespace

const ProxyRef* NodeEntry::byProtocol(PhysicalProxyProtocol protocol) const {
  for (const auto& proxy : proxies) {
    if (proxy.protocol == protocol) return &proxy;
  }
  return nullptr;
}

const ProxyRef* NodeEntry::primary() const {
  if (const auto* v = vlessReality()) return v;
  if (const auto* h = hysteria2()) return h;
  return proxies.empty() ? nullptr : &proxies.front();
}

NodeEntry buildNodeEntry(const ManifestNode& node) {
  NodeEntry entry;
  entry.node = &node;
  if (hasControlCharacter(node.name)) return entry;
  const ManifestProtocolVariant* variants = node.protocols.data();
  std::size_t count = node.protocols.size();
  if (count == 0) {
    entry.legacy = std::make_unique<ManifestProtocolVariant>(_legacyProtocolVariant(node));
    variants = entry.legacy.get();
    count = 1;
  }
  bool haveVless = false;
  bool haveHysteria = false;
  bool havePlain = false;
  std::string body;
  for (std::size_t i = 0; i < count; ++i) {
    const ManifestProtocolVariant& variant = variants[i];
    const auto protocol = variant.physicalProtocol();
    bool* taken = protocol == PhysicalProxyProtocol::vlessReality ? &haveVless
                  : protocol == PhysicalProxyProtocol::hysteria2  ? &haveHysteria
                                                                  : &havePlain;
    if (*taken || variantIssue(variant, protocol, &body)) continue;
    *taken = true;
    std::string name = node.name;
    if (protocol == PhysicalProxyProtocol::vlessReality) name += " · VLESS";
    if (protocol == PhysicalProxyProtocol::hysteria2) name += " · Hysteria2";
    entry.proxies.push_back({std::move(name), &variant, protocol});
  }
  return entry;
}

std::vector<std::string> nodeRuntimeIssues(const ManifestNode& node) {
  const bool badName = hasControlCharacter(node.name);
  std::vector<std::string> issues;
  std::string body;
  forEachVariant(node, [&](const ManifestProtocolVariant& variant) {
    auto issue = variantIssue(variant, variant.physicalProtocol(), &body);
    if (!issue && badName) issue = std::string(kInvalidFieldValue);
    if (issue) issues.push_back(std::move(*issue));
  });
  return issues;
}

void renderTransportOptions(LineWriter& out, const ManifestProtocolVariant& v) {
  const std::string network = lowerText(trimText(v.network));
  if (network == "ws" || network == "websocket") {
    out.line("    ws-opts:");
    out.line("      path: ", Q{v.transportPath.empty() ? std::string_view("/") : v.transportPath});
    if (!v.transportHost.empty()) {
      out.line("      headers:");
      out.line("        Host: ", Q{v.transportHost});
    }
  } else if (network == "grpc" && !v.grpcServiceName.empty()) {
    out.line("    grpc-opts:");
    out.line("      grpc-service-name: ", Q{v.grpcServiceName});
  }
  if (!v.alpn.empty()) {
    out.line("    alpn:");
    for (const auto& value : v.alpn) out.line("      - ", Q{value});
  }
  if (v.skipCertVerify) out.line("    skip-cert-verify: true");
}

void renderProxyEntry(LineWriter& out, std::string_view name, const ManifestProtocolVariant& v,
                      std::optional<PhysicalProxyProtocol> protocol) {
  const std::string type = typeKey(v);
  out.line("  - name: ", Q{name});
  out.line("    type: ", type);
  out.line("    server: ", v.server);
  out.line("    port: ", I{v.port});

  if (protocol == PhysicalProxyProtocol::vlessReality) {
    out.line("    uuid: ", v.uuid);
    out.line("    network: ", v.network);
    out.line("    tls: ", B{v.tls});
    if (!v.serverName.empty()) out.line("    servername: ", v.serverName);
    if (!v.security.empty()) out.line("    security: ", v.security);
    if (!v.flow.empty()) out.line("    flow: ", v.flow);
    out.line("    udp: ", B{v.udp});
    if (const auto key = _normalizedRealityPublicKey(v.realityPublicKey)) {
      out.line("    reality-opts:");
      out.line("      public-key: ", *key);
      if (!v.realityShortId.empty()) out.line("      short-id: ", v.realityShortId);
      if (!v.realitySpiderX.empty()) out.line("      spider-x: ", v.realitySpiderX);
      out.line("      support-x25519mlkem768: false");
      if (!v.clientFingerprint.empty()) out.line("    client-fingerprint: ", v.clientFingerprint);
    }
    renderTransportOptions(out, v);
    return;
  }
  if (protocol == PhysicalProxyProtocol::hysteria2) {
    out.line("    password: ", Q{v.username + ":" + v.password});
    out.line("    sni: ", v.serverName.empty() ? v.server : v.serverName);
    out.line("    alpn:");
    out.line("      - h3");
    out.line("    skip-cert-verify: false");
    out.line("    fingerprint: ", trimText(v.certificateSHA256));
    out.line("    udp: true");
    return;
  }
  if (type == "hysteria2") {
    out.line("    password: ", Q{v.username.empty() ? v.password : v.username + ":" + v.password});
    out.line("    sni: ", Q{v.serverName.empty() ? v.server : v.serverName});
    out.line("    skip-cert-verify: ", B{v.skipCertVerify});
    out.line("    udp: true");
    if (!v.certificateSHA256.empty()) out.line("    fingerprint: ", Q{v.certificateSHA256});
    if (!v.alpn.empty()) {
      out.line("    alpn:");
      for (const auto& value : v.alpn) out.line("      - ", Q{value});
    }
    if (!v.obfs.empty()) {
      out.line("    obfs: ", Q{v.obfs});
      out.line("    obfs-password: ", Q{v.obfsPassword});
    }
    return;
  }
  if (type == "ssr") {
    out.line("    cipher: ", Q{v.cipher});
    out.line("    password: ", Q{v.password});
    out.line("    protocol: ", Q{v.ssrProtocol});
    out.line("    obfs: ", Q{v.obfs});
    out.line("    protocol-param: ", Q{v.protocolParam});
    out.line("    obfs-param: ", Q{v.obfsParam});
    out.line("    udp: ", B{v.udp});
    return;
  }
  if (type == "trojan") {
    out.line("    password: ", Q{v.password});
    out.line("    sni: ", Q{v.serverName.empty() ? v.server : v.serverName});
    out.line("    network: ", Q{v.network});
    out.line("    udp: ", B{v.udp});
    if (!v.certificateSHA256.empty()) out.line("    fingerprint: ", Q{v.certificateSHA256});
    renderTransportOptions(out, v);
    return;
  }
  if (!v.uuid.empty()) out.line("    uuid: ", Q{v.uuid});
  if (type == "vmess") {
    out.line("    alterId: ", I{v.alterId});
    out.line("    cipher: ", Q{v.cipher});
  }
  if (type == "ss" || type == "shadowsocks") {
    out.line("    cipher: ", Q{v.cipher});
    out.line("    password: ", Q{v.password});
    out.line("    udp: ", B{v.udp});
    if (!v.plugin.empty()) {
      out.line("    plugin: ", Q{v.plugin});
      if (!v.pluginOptions.empty()) {
        out.line("    plugin-opts:");
        for (const auto& [key, value] : v.pluginOptions) out.line("      ", key, ": ", Q{value});
      }
    }
    return;
  }
  if (type == "wireguard") {
    out.line("    private-key: ", Q{v.privateKey});
    out.line("    public-key: ", Q{v.publicKey});
    out.line("    udp: true");
    if (!v.preSharedKey.empty()) out.line("    pre-shared-key: ", Q{v.preSharedKey});
    const auto v4 = std::find_if(v.addresses.begin(), v.addresses.end(),
                                 [](const auto& a) { return a.find(':') == std::string::npos; });
    if (v4 != v.addresses.end()) out.line("    ip: ", Q{*v4});
    const auto v6 = std::find_if(v.addresses.begin(), v.addresses.end(),
                                 [](const auto& a) { return a.find(':') != std::string::npos; });
    if (v6 != v.addresses.end()) out.line("    ipv6: ", Q{*v6});
    if (!v.reserved.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < v.reserved.size(); ++i) {
        if (i > 0) joined += ", ";
        joined += std::to_string(v.reserved[i]);
      }
      out.line("    reserved: [", joined, "]");
    }
    if (v.mtu > 0) out.line("    mtu: ", I{v.mtu});
    if (!v.dns.empty()) {
      out.line("    dns:");
      for (const auto& value : v.dns) out.line("      - ", Q{value});
    }
    out.line("    remote-dns-resolve: true");
    return;
  }
  out.line("    udp: ", B{v.udp});
  out.line("    tls: ", B{v.tls});
  if (!v.security.empty()) out.line("    security: ", v.security);
  if (!v.flow.empty()) out.line("    flow: ", v.flow);
  if (!v.serverName.empty()) out.line("    servername: ", v.serverName);
  if (!v.network.empty()) out.line("    network: ", v.network);
  renderTransportOptions(out, v);
}

}  // namespace core_config

ManifestProtocolVariant _legacyProtocolVariant(const ManifestNode& node) {
  ManifestProtocolVariant v;
  v.id = node.id;
  v.type = node.type;
  v.server = node.server;
  v.port = node.port;
  v.tls = node.tls;
  v.uuid = node.uuid;
  v.alterId = node.alterId;
  v.cipher = node.cipher;
  v.udp = node.udp;
  v.security = node.security;
  v.flow = node.flow;
  v.serverName = node.serverName;
  v.network = node.network;
  v.realityPublicKey = node.publicKey;
  v.realityShortId = node.shortId;
  v.clientFingerprint = node.clientFingerprint;
  v.realitySpiderX = node.spiderX;
  v.sceneEligible = true;
  return v;
}

std::optional<std::string> _protocolRuntimeIssue(const ManifestProtocolVariant& variant) {
  std::string body;
  return core_config::variantIssue(variant, variant.physicalProtocol(), &body);
}

std::vector<std::string> _protocolRuntimeIssues(const ManifestNode& node) {
  return core_config::nodeRuntimeIssues(node);
}

std::vector<PhysicalManifestProxy> _protocolPhysicalProxies(const ManifestNode& node) {
  const auto entry = core_config::buildNodeEntry(node);
  std::vector<PhysicalManifestProxy> proxies;
  proxies.reserve(entry.proxies.size());
  for (const auto& proxy : entry.proxies) proxies.push_back({proxy.name, *proxy.variant});
  return proxies;
}

std::optional<std::string> _normalizedRealityPublicKey(std::string_view key) {
  std::string text = trimText(key);
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  while (!text.empty() && text.back() == '=') text.pop_back();
  // 43 characters of the alphabet always decode to 32 bytes (the last one carries two spare
  // bits), so the length and alphabet are the whole check.
  if (text.size() != 43 || !std::all_of(text.begin(), text.end(), core_config::isBase64UrlChar)) {
    return std::nullopt;
  }
  return text;
}

std::vector<std::string> _renderProtocolProxy(const PhysicalManifestProxy& proxy) {
  std::string text;
  LineWriter writer(text);
  core_config::renderProxyEntry(writer, proxy.name, proxy.variant, proxy.physicalProtocol());
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

}  // namespace halvyn
