/*
 * Turns the protocol variants of a node into YAML proxy entries for the runtime configuration and
 * refuses those that cannot be written. Each variant passes a credential check, then a server
 * check, and is then rendered into a string shared by the caller; the rendering itself is the last
 * check, so what was checked is the text that is kept. buildNodeEntry records each accepted body
 * as an offset and a length in that string, without its name line. The functions at the end offer
 * the same checks and rendering to callers that want issue texts, proxies or separate lines, and
 * use scratch strings for it.
 */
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
using T = LineWriter::Text;

// Issue texts are predicates without a subject, so a caller can put the name of a node or variant
// in front.
constexpr std::string_view kInvalidFieldValue = "has invalid field value";
constexpr std::string_view kInvalidServer = "has invalid server address";

// Plain range comparisons, so the locale plays no part and a negative char value simply fails.
bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isBase64UrlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The REALITY key as 43 base64url characters: standard base64 letters are translated and
// padding dropped. 43 characters of the alphabet always decode to 32 bytes (the last one carries
// two spare bits), so the length and alphabet are the whole check.
bool normalizeRealityKey(std::string_view key, char (&out)[43]) {
  // Backing storage for trimmedView; it has to live as long as the view taken from it.
  std::string storage;
  std::string_view text = trimmedView(key, storage);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // The length is tested after the padding is gone: a key of 43 characters plus one '=' is 44 long
  // as given and passes, while 42 or 44 characters without padding fail.
  if (text.size() != 43) return false;
  for (std::size_t i = 0; i < 43; ++i) {
    char c = text[i];
    if (c == '+') c = '-';
    if (c == '/') c = '_';
    if (!isBase64UrlChar(c)) return false;
    out[i] = c;
  }
  // Only now is out complete. On a bad character the function returns with out partly written, so
  // callers read it only after true. It has no terminating zero.
  return true;
}

// A server line. The server was checked as trimmed (variantIssue); a host that reads back
// without quotes is written as stored, blanks around it included (a reader drops them), and an
// internationalised name in its ASCII form.
void serverLine(LineWriter& out, std::string_view key, std::string_view server) {
  std::string storage;
  const std::string_view host = trimmedView(server, storage);
  const std::string mapped = configServerHost(host);
  // A mapped name that differs from the trimmed host is the converted form and is written in place
  // of the stored one. The other two branches write the host unchanged, with or without quotes.
  if (mapped != host) {
    out.line(key, T{mapped});
  } else if (yamlPlainReadsBack(host)) {
    out.line(key, server);
  } else {
    out.line(key, Q{host});
  }
}

// A host name as it goes on the wire: a name is ASCII there, so an internationalised one goes
// in its ASCII form; anything else is written as given.
std::string wireHostName(std::string_view name) {
  std::string storage;
  // The test looks at the trimmed name but the result is the name as given, so blanks around an
  // already acceptable host are kept here.
  if (isServerHost(trimmedView(name, storage))) return std::string(name);
  std::string mapped = configServerHost(name);
  return mapped.empty() ? std::string(name) : mapped;
}

// The TLS server name: the one given, else the server, as it goes on the wire.
std::string tlsServerName(const ManifestProtocolVariant& v) {
  return wireHostName(v.serverName.empty() ? v.server.view() : v.serverName.view());
}

bool blank(std::string_view text) {
  std::string storage;
  return trimmedView(text, storage).empty();
}

// The checks of credentials and keys, before any field is looked at for control characters.
std::optional<std::string> credentialIssue(const ManifestProtocolVariant& v,
                                           std::optional<PhysicalProxyProtocol> protocol) {
  // Buffers for the trimmed and lower-cased views. Each is handed to another call only when the
  // view from its previous call is no longer in use.
  std::string a;
  std::string b;
  if (protocol == PhysicalProxyProtocol::vlessReality) {
    if (blank(v.uuid)) return "is missing uuid";
    // A missing key is an issue only when the variant announces REALITY, through its security
    // value or through an id containing "reality". Without either sign it passes, and
    // renderProxyBody then leaves out the reality-opts block.
    const bool realityExpected =
        lowerTrimmedView(v.security, a) == "reality" ||
        lowerTrimmedView(v.id, b).find("reality") != std::string_view::npos;
    const bool hasKey = !blank(v.realityPublicKey);
    if (realityExpected && !hasKey) return "is missing REALITY public key";
    char key[43];
    if (hasKey && !normalizeRealityKey(v.realityPublicKey, key)) {
      return "has invalid REALITY public key";
    }
    const std::string_view shortId = trimmedView(v.realityShortId, a);
    // The short ID is optional, but a given one must be whole bytes in hex, at most 8 of them:
    // "a1b2" passes, "a1b" fails for its odd length and 18 digits fail for their number.
    if (!shortId.empty() && (shortId.size() % 2 != 0 || shortId.size() > 16 ||
                             !std::all_of(shortId.begin(), shortId.end(), isHexDigit))) {
      return "has invalid REALITY short ID";
    }
    return std::nullopt;
  }
  if (protocol == PhysicalProxyProtocol::hysteria2) {
    if (blank(v.username) || blank(v.password)) return "is missing Hysteria2 credentials";
    const std::string_view pin = trimmedView(v.certificateSHA256, a);
    if (pin.empty()) return "is missing Hysteria2 certificate SHA-256 pin";
    // A SHA-256 digest is 32 bytes, hence exactly 64 hex digits. A pin written with colons between
    // the bytes is refused.
    if (pin.size() != 64 || !std::all_of(pin.begin(), pin.end(), isHexDigit)) {
      return "has invalid Hysteria2 certificate SHA-256 pin";
    }
    return std::nullopt;
  }
  // From here on the type string decides, since the variant has neither of the two physical
  // protocols above. A type that no test below names has no credential issue.
  const std::string_view type = lowerTrimmedView(v.type, b);
  if ((type == "trojan" || type == "hysteria2") && v.password.empty()) {
    return std::string("is missing ") + (type == "trojan" ? "Trojan" : "Hysteria2") +
           " credentials";
  }
  if (type == "ssr" &&
      (v.password.empty() || v.cipher.empty() || v.ssrProtocol.empty() || v.obfs.empty())) {
    return "is missing ShadowsocksR credentials or protocol options";
  }
  if ((type == "vless" || type == "vmess") && blank(v.uuid)) return "is missing uuid";
  if ((type == "ss" || type == "shadowsocks") && (blank(v.cipher) || blank(v.password))) {
    return "is missing Shadowsocks credentials";
  }
  if (type == "wireguard" && (blank(v.privateKey) || blank(v.publicKey) || v.addresses.empty())) {
    return "is missing WireGuard credentials";
  }
  return std::nullopt;
}

// Renders the entry without its name line at the end of `bodies` and refuses it when a written
// value carries a control character: the quoting rule does not escape line breaks, so such a
// value could add lines of its own to the document. A refused entry leaves `bodies` as it was.
std::optional<std::string> renderCheckedBody(const ManifestProtocolVariant& variant,
                                             std::optional<PhysicalProxyProtocol> protocol,
                                             std::string& bodies) {
  // The length before rendering is what a refusal cuts back to, so offsets recorded for earlier
  // entries stay right.
  const std::size_t start = bodies.size();
  bool refused;
  {
    // The writer lives in its own block, so it is finished and gone before bodies is resized.
    // checkValues() has to come before the rendering, and the result is read after it.
    LineWriter writer(bodies);
    writer.checkValues();
    renderProxyBody(writer, variant, protocol);
    writer.finish();
    refused = writer.sawControlCharacter();
  }
  if (!refused) return std::nullopt;
  bodies.resize(start);
  return std::string(kInvalidFieldValue);
}

std::optional<std::string> variantIssue(const ManifestProtocolVariant& variant,
                                        std::optional<PhysicalProxyProtocol> protocol,
                                        std::string& bodies) {
  // The first problem found is the one reported. On success the rendered body stays at the end of
  // bodies; on any issue bodies is as long as before.
  if (auto issue = credentialIssue(variant, protocol)) return issue;
  // The server goes into the proxy entry and into a rule line of its own, where a comma or a
  // blank would change the rule: only a host name or an IP address is taken.
  if (configServerHost(variant.server).empty()) return std::string(kInvalidServer);
  return renderCheckedBody(variant, protocol, bodies);
}

// Visits the listed variants or, when there are none, a single one made from the fields of the
// node. That one is a local, so visit must not keep a reference to it.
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

// Returns null when the node has no usable proxy of this protocol. buildNodeEntry accepts at most
// one for each physical protocol, so the first match is the only one. The pointer goes into
// proxies and is invalid once that vector changes.
const ProxyRef* NodeEntry::byProtocol(PhysicalProxyProtocol protocol) const {
  for (const auto& proxy : proxies) {
    if (proxy.protocol == protocol) return &proxy;
  }
  return nullptr;
}

// VLESS is preferred to Hysteria2, and both to whatever else is there, regardless of the order in
// the manifest. Null means that no variant was accepted.
const ProxyRef* NodeEntry::primary() const {
  if (const auto* v = vlessReality()) return v;
  if (const auto* h = hysteria2()) return h;
  return proxies.empty() ? nullptr : &proxies.front();
}

// The entry points into node and, for listed variants, into its protocols, so the node must
// outlive it and stay unchanged. Bodies are recorded as offsets, which remain valid when bodies
// grows and reallocates.
NodeEntry buildNodeEntry(const ManifestNode& node, std::string& bodies) {
  NodeEntry entry;
  entry.node = &node;
  // The name goes into the document with every proxy, so a control character in it leaves the
  // whole node without proxies.
  if (hasControlCharacter(node.name)) return entry;
  const ManifestProtocolVariant* variants = node.protocols.data();
  std::size_t count = node.protocols.size();
  if (count == 0) {
    // The entry owns the variant made here. Being on the heap, it keeps its address when the entry
    // is moved, and the pointer stored in proxies stays good.
    entry.legacy = std::make_unique<ManifestProtocolVariant>(_legacyProtocolVariant(node));
    variants = entry.legacy.get();
    count = 1;
  }
  bool haveVless = false;
  bool haveHysteria = false;
  bool havePlain = false;
  for (std::size_t i = 0; i < count; ++i) {
    const ManifestProtocolVariant& variant = variants[i];
    const auto protocol = variant.physicalProtocol();
    // One slot for each kind; every variant that is neither VLESS REALITY nor Hysteria2 shares the
    // plain one. A slot is taken only on success: of a VLESS variant with a bad short ID followed
    // by two good ones, the first is refused, the second is used and the third is skipped.
    bool* taken = protocol == PhysicalProxyProtocol::vlessReality ? &haveVless
                  : protocol == PhysicalProxyProtocol::hysteria2  ? &haveHysteria
                                                                  : &havePlain;
    if (*taken) continue;
    // If bodies holds 100 bytes and the variant renders to 240, the proxy is recorded with offset
    // 100 and length 240.
    const std::size_t start = bodies.size();
    if (variantIssue(variant, protocol, bodies)) continue;
    *taken = true;
    std::string name = node.name;
    // The suffixes keep the proxy names of one node apart; a plain variant keeps the bare node
    // name.
    if (protocol == PhysicalProxyProtocol::vlessReality) name += " · VLESS";
    if (protocol == PhysicalProxyProtocol::hysteria2) name += " · Hysteria2";
    entry.proxies.push_back({std::move(name), &variant, protocol, start, bodies.size() - start});
  }
  return entry;
}

// One text for each variant that fails, in manifest order; an empty result means that all of them
// pass. Unlike buildNodeEntry it also checks further variants of a kind that is already served.
std::vector<std::string> nodeRuntimeIssues(const ManifestNode& node) {
  const bool badName = hasControlCharacter(node.name);
  std::vector<std::string> issues;
  std::string body;
  forEachVariant(node, [&](const ManifestProtocolVariant& variant) {
    body.clear();
    auto issue = variantIssue(variant, variant.physicalProtocol(), body);
    // An issue of the variant itself comes first; a bad node name is reported for the variants
    // that would otherwise pass.
    if (!issue && badName) issue = std::string(kInvalidFieldValue);
    if (issue) issues.push_back(std::move(*issue));
  });
  return issues;
}

// Called last by the branches that use it, at the indentation of the proxy's own fields. A network
// without options of its own adds no block, and grpc without a service name is treated the same
// way.
void renderTransportOptions(LineWriter& out, const ManifestProtocolVariant& v) {
  std::string storage;
  const std::string_view network = lowerTrimmedView(v.network, storage);
  if (network == "ws" || network == "websocket") {
    out.line("    ws-opts:");
    out.line("      path: ",
             Q{v.transportPath.empty() ? std::string_view("/") : v.transportPath.view()});
    if (!v.transportHost.empty()) {
      out.line("      headers:");
      out.line("        Host: ", Q{wireHostName(v.transportHost)});
    }
  } else if (network == "grpc" && !v.grpcServiceName.empty()) {
    out.line("    grpc-opts:");
    out.line("      grpc-service-name: ", Q{v.grpcServiceName});
  }
  if (!v.alpn.empty()) {
    out.line("    alpn:");
    for (const auto& value : v.alpn) out.line("      - ", Q{value});
  }
  // Written only when set; otherwise the key is absent rather than false.
  if (v.skipCertVerify) out.line("    skip-cert-verify: true");
}

// The name line opens the list item and the body lines, indented by four blanks, continue it.
// buildNodeEntry stores the body alone, so the name line has to be written in front of it.
void renderProxyEntry(LineWriter& out, std::string_view name, const ManifestProtocolVariant& v,
                      std::optional<PhysicalProxyProtocol> protocol) {
  out.line("  - name: ", Q{name});
  renderProxyBody(out, v, protocol);
}

// Chooses the fields by physical protocol first and by type second, so a variant with a physical
// protocol never reaches the type branches. It validates almost nothing: run variantIssue on the
// variant beforehand. A field added here is covered by the control character check too, since that
// check renders through this function.
void renderProxyBody(LineWriter& out, const ManifestProtocolVariant& v,
                     std::optional<PhysicalProxyProtocol> protocol) {
  std::string typeStorage;
  const std::string_view type = lowerTrimmedView(v.type, typeStorage);
  out.line("    type: ", T{type});
  serverLine(out, "    server: ", v.server);
  out.line("    port: ", I{v.port});

  if (protocol == PhysicalProxyProtocol::vlessReality) {
    out.line("    uuid: ", T{v.uuid});
    out.line("    network: ", T{v.network});
    out.line("    tls: ", B{v.tls});
    if (!v.serverName.empty()) out.line("    servername: ", T{tlsServerName(v)});
    if (!v.security.empty()) out.line("    security: ", T{v.security});
    if (!v.flow.empty()) out.line("    flow: ", T{v.flow});
    out.line("    udp: ", B{v.udp});
    // The key is written in its normalised form. Without a valid one the block is left out
    // together with client-fingerprint. The array is not zero-terminated, so its size gives the
    // length.
    if (char key[43]; normalizeRealityKey(v.realityPublicKey, key)) {
      out.line("    reality-opts:");
      out.line("      public-key: ", T{std::string_view(key, sizeof key)});
      if (!v.realityShortId.empty()) out.line("      short-id: ", T{v.realityShortId});
      if (!v.realitySpiderX.empty()) out.line("      spider-x: ", T{v.realitySpiderX});
      out.line("      support-x25519mlkem768: false");
      if (!v.clientFingerprint.empty()) {
        out.line("    client-fingerprint: ", T{v.clientFingerprint});
      }
    }
    renderTransportOptions(out, v);
    return;
  }
  if (protocol == PhysicalProxyProtocol::hysteria2) {
    // User name and password form a single value: "u1" and "pw" give "u1:pw". credentialIssue has
    // made sure that neither is blank.
    out.line("    password: ", Q{v.username + ":" + v.password});
    if (v.serverName.empty()) {
      serverLine(out, "    sni: ", v.server);
    } else {
      out.line("    sni: ", T{tlsServerName(v)});
    }
    out.line("    alpn:");
    // ALPN, certificate verification and UDP are fixed in this branch; the variant's own alpn and
    // skipCertVerify are not read, and the certificate is pinned by the fingerprint below.
    out.line("      - h3");
    out.line("    skip-cert-verify: false");
    std::string storage;
    out.line("    fingerprint: ", T{trimmedView(v.certificateSHA256, storage)});
    out.line("    udp: true");
    return;
  }
  // Hysteria2 by type alone, without the physical protocol: the user name and the pin are
  // optional, and the ALPN and verification settings come from the variant.
  if (type == "hysteria2") {
    out.line("    password: ",
             Q{v.username.empty() ? v.password.str() : v.username + ":" + v.password});
    out.line("    sni: ", Q{tlsServerName(v)});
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
    out.line("    sni: ", Q{tlsServerName(v)});
    out.line("    network: ", Q{v.network});
    out.line("    udp: ", B{v.udp});
    if (!v.certificateSHA256.empty()) out.line("    fingerprint: ", Q{v.certificateSHA256});
    renderTransportOptions(out, v);
    return;
  }
  // Shared by the remaining types. VMess adds its two fields and goes on to the common tail, while
  // Shadowsocks and WireGuard return from their own branches.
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
        for (const auto& [key, value] : v.pluginOptions) {
          // The option name is written without the quoting that its value gets.
          out.line("      ", T{key}, ": ", Q{value});
        }
      }
    }
    return;
  }
  if (type == "wireguard") {
    out.line("    private-key: ", Q{v.privateKey});
    out.line("    public-key: ", Q{v.publicKey});
    out.line("    udp: true");
    if (!v.preSharedKey.empty()) out.line("    pre-shared-key: ", Q{v.preSharedKey});
    // A colon tells IPv6 from IPv4. The first address of each family is used and further ones are
    // ignored; a family without an address gets no line.
    const auto v4 = std::find_if(v.addresses.begin(), v.addresses.end(),
                                 [](const auto& a) { return a.find(':') == std::string::npos; });
    if (v4 != v.addresses.end()) out.line("    ip: ", Q{*v4});
    const auto v6 = std::find_if(v.addresses.begin(), v.addresses.end(),
                                 [](const auto& a) { return a.find(':') != std::string::npos; });
    if (v6 != v.addresses.end()) out.line("    ipv6: ", Q{*v6});
    // The values become an inline list: 1, 2 and 3 give "reserved: [1, 2, 3]".
    if (!v.reserved.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < v.reserved.size(); ++i) {
        if (i > 0) joined += ", ";
        joined += std::to_string(v.reserved[i]);
      }
      out.line("    reserved: [", joined, "]");
    }
    // Zero or a negative value counts as not set.
    if (v.mtu > 0) out.line("    mtu: ", I{v.mtu});
    if (!v.dns.empty()) {
      out.line("    dns:");
      for (const auto& value : v.dns) out.line("      - ", Q{value});
    }
    out.line("    remote-dns-resolve: true");
    return;
  }
  // The common tail, for VLESS without the physical protocol, VMess and any type without a branch
  // of its own.
  out.line("    udp: ", B{v.udp});
  out.line("    tls: ", B{v.tls});
  if (!v.security.empty()) out.line("    security: ", T{v.security});
  if (!v.flow.empty()) out.line("    flow: ", T{v.flow});
  if (!v.serverName.empty()) out.line("    servername: ", T{tlsServerName(v)});
  if (!v.network.empty()) out.line("    network: ", T{v.network});
  renderTransportOptions(out, v);
}

}  // namespace core_config

// Maps a node that describes its protocol in its own fields to a variant, so that one path checks
// and renders both forms. Some names differ, such as publicKey and realityPublicKey. Fields not
// assigned here, password among them, keep the variant's defaults, and a new node field reaches
// the renderer only if it is copied here.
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

// The rendering goes to a scratch string and is dropped. The node name is not part of this check;
// _protocolRuntimeIssues includes it.
std::optional<std::string> _protocolRuntimeIssue(const ManifestProtocolVariant& variant) {
  std::string body;
  return core_config::variantIssue(variant, variant.physicalProtocol(), body);
}

std::vector<std::string> _protocolRuntimeIssues(const ManifestNode& node) {
  return core_config::nodeRuntimeIssues(node);
}

// Goes through buildNodeEntry, so refused variants and repeats of a kind are absent here as well.
// The rendered bodies are discarded.
std::vector<PhysicalManifestProxy> _protocolPhysicalProxies(const ManifestNode& node) {
  std::string bodies;
  const auto entry = core_config::buildNodeEntry(node, bodies);
  std::vector<PhysicalManifestProxy> proxies;
  proxies.reserve(entry.proxies.size());
  for (const auto& proxy : entry.proxies) proxies.push_back({proxy.name, *proxy.variant});
  return proxies;
}

std::optional<std::string> _normalizedRealityPublicKey(std::string_view key) {
  char normalized[43];
  if (!core_config::normalizeRealityKey(key, normalized)) return std::nullopt;
  return std::string(normalized, sizeof normalized);
}

// Renders without checking, so the proxy should come from _protocolPhysicalProxies or have passed
// _protocolRuntimeIssue.
std::vector<std::string> _renderProtocolProxy(const PhysicalManifestProxy& proxy) {
  std::string text;
  LineWriter writer(text);
  core_config::renderProxyEntry(writer, proxy.name, proxy.variant, proxy.physicalProtocol());
  writer.finish();
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Cuts at each line break and drops the break: "a\nb\n" gives "a" and "b". Text after the last
  // break would be lost, so each line must end with one.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

}  // namespace halvyn
