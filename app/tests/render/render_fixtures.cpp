/*
 * Builds the input data that the render tests turn into service configs: two scene-eligible
 * protocol variants, a manifest of thirteen nodes, a routing snapshot and the inputs object that
 * joins them. fullManifest takes variants from the two builders, overrides single fields where a
 * case needs it, and wraps them through node. The golden tests select nodes by display name and
 * compare whole documents, so a changed name, value or node order here can alter a selection or an
 * expected file. Each call builds fresh objects, so a test may edit its result freely.
 */
#include "render_fixtures.h"

namespace halvyn::test {

// Designated initializers have to follow the order in which the struct declares its members, so an
// added field must go in at its declared place. The result is a plain value that fullManifest
// overwrites where a case differs, as with network or uuid.
ManifestProtocolVariant vlessRealityVariant(std::string server) {
  return {.id = "vless-reality",
          .type = "vless",
          .server = std::move(server),
          .port = 443,
          .uuid = "11111111-2222-3333-4444-555555555555",
          .tls = true,
          .security = "reality",
          .flow = "xtls-rprx-vision",
          .serverName = "www.example.com",
          .realityPublicKey = kRealityKey,
          .realityShortId = "0123abcd",
          .sceneEligible = true};
}

// Port 8443 differs from the 443 that node puts on the manifest node, so a document can show which
// level a port came from. The password holds a space, so rendering meets a credential of more than
// one word.
ManifestProtocolVariant hysteriaSceneVariant(std::string server) {
  return {.id = "hysteria2",
          .type = "hysteria2",
          .server = std::move(server),
          .port = 8443,
          .username = "user",
          .password = "pass word",
          .tls = true,
          .certificateSHA256 = kHysteriaPin,
          .sceneEligible = true};
}

namespace {

// Leaves type and credentials at node level at their defaults, so protocol details come from the
// variants alone. The port is 443 whatever the variants say: the ss node has 443 here and 8388 in
// its variant.
ManifestNode node(std::string id, std::string name, std::string server,
                  std::vector<ManifestProtocolVariant> variants) {
  ManifestNode n;
  n.id = std::move(id);
  n.name = std::move(name);
  n.server = std::move(server);
  n.port = 443;
  n.protocols = std::move(variants);
  return n;
}

}  // namespace

ClientManifest fullManifest() {
  ClientManifest manifest;
  manifest.dnsEnabled = true;
  manifest.preferIpv6 = false;

  auto tokyoHysteria = hysteriaSceneVariant("203.0.113.10");
  // Tokyo 01 is the one node with two variants, so only here can a scene choose between protocols.
  // Order counts: manifestWithGroups reads just protocols[0] to decide whether a node stays.
  manifest.nodes.push_back(node("jp-1", "Tokyo 01", "203.0.113.10",
                                {vlessRealityVariant("203.0.113.10"), tokyoHysteria}));

  // The host mixes upper and lower case, so the golden pins how its letters are written out. The
  // variant keeps the Reality settings of its builder and changes only the transport and the
  // spider path.
  auto hongKong = vlessRealityVariant("HK.Example.NET");
  hongKong.network = "ws";
  hongKong.transportPath = "/ray";
  hongKong.transportHost = "cdn.example.net";
  hongKong.realitySpiderX = "/spider";
  manifest.nodes.push_back(node("hk-2", "香港 02", "HK.Example.NET", {hongKong}));

  // The variant's address has blanks around it while the node's has none, and both use capital hex
  // digits, so the golden fixes how an untidy IPv6 address is rendered.
  manifest.nodes.push_back(
      node("rocket", "🚀 Rocket", "2001:DB8::20", {hysteriaSceneVariant(" 2001:DB8::20 ")}));

  // Full-width letters sort after the emoji by UTF-16 code units, but before it by UTF-8 bytes.
  auto fullWidth = vlessRealityVariant("203.0.113.30");
  fullWidth.realityShortId = "";
  // In numbers: the first letter is U+FF34, a single UTF-16 unit 0xFF34, above the rocket's
  // leading surrogate 0xD83D. In UTF-8 it begins with 0xEF, below the rocket's 0xF0.
  manifest.nodes.push_back(node("fw", "Ｔｏｋｙｏ ＶＩＰ", "203.0.113.30", {fullWidth}));

  // The type is written in capitals, unlike the other nodes, so type matching has to cope with
  // letter case.
  manifest.nodes.push_back(node("ss", "Plain SS", "198.51.100.5",
                                {{.id = "ss",
                                  .type = "SS",
                                  .server = "198.51.100.5",
                                  .port = 8388,
                                  .password = "ss-pass",
                                  .cipher = "aes-256-gcm",
                                  .tls = false,
                                  .plugin = "obfs-local",
                                  .pluginOptions = {{"mode", "tls"}, {"host", "cdn.example.com"}},
                                  .sceneEligible = false}}));

  manifest.nodes.push_back(node("vmess", "VMess WS", "edge.example.com",
                                {{.id = "vmess-ws",
                                  .type = "vmess",
                                  .server = "edge.example.com",
                                  .port = 443,
                                  .uuid = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",
                                  .tls = true,
                                  .serverName = "edge.example.com",
                                  .network = "ws",
                                  .alpn = {"h2", "http/1.1"},
                                  .transportHost = "edge.example.com",
                                  .sceneEligible = false}}));

  // The password reads tr"oj\an once C++ has unescaped it. Both the quote and the backslash need
  // escaping in a double-quoted YAML scalar, or the document would not parse back to the same
  // text.
  manifest.nodes.push_back(node("trojan", "Trojan gRPC", "trojan.example.org",
                                {{.id = "trojan-grpc",
                                  .type = "trojan",
                                  .server = "trojan.example.org",
                                  .port = 443,
                                  .password = "tr\"oj\\an",
                                  .tls = true,
                                  .network = "grpc",
                                  .certificateSHA256 = "AB:CD",
                                  .grpcServiceName = "tunnel",
                                  .skipCertVerify = true,
                                  .sceneEligible = false}}));

  manifest.nodes.push_back(node("wg", "WireGuard", "192.0.2.7",
                                {{.id = "wg",
                                  .type = "wireguard",
                                  .server = "192.0.2.7",
                                  .port = 51820,
                                  .tls = false,
                                  .addresses = {"10.8.0.2/32", "fd00::2/128"},
                                  .dns = {"1.1.1.1"},
                                  .mtu = 1280,
                                  .reserved = {1, 2, 3},
                                  .privateKey = "private-key=",
                                  .publicKey = "peer-key=",
                                  .preSharedKey = "psk=",
                                  .sceneEligible = false}}));

  manifest.nodes.push_back(node("ssr", "SSR", "ssr.example.org",
                                {{.id = "ssr",
                                  .type = "ssr",
                                  .server = "ssr.example.org",
                                  .port = 9000,
                                  .password = "ssr-pass",
                                  .cipher = "chacha20",
                                  .tls = false,
                                  .ssrProtocol = "auth_aes128_md5",
                                  .protocolParam = "1:2",
                                  .obfs = "tls1.2_ticket_auth",
                                  .obfsParam = "bing.com",
                                  .sceneEligible = false}}));

  // Same type as hysteriaSceneVariant but not scene-eligible, so this node survives the filter in
  // manifestWithGroups.
  manifest.nodes.push_back(node("hy2-plain", "Hy2 Plain", "127.0.0.1",
                                {{.id = "hy2-plain",
                                  .type = "hysteria2",
                                  .server = "127.0.0.1",
                                  .port = 443,
                                  .password = "pw",
                                  .tls = true,
                                  .alpn = {"h3"},
                                  .obfs = "salamander",
                                  .obfsPassword = "obfs-pw",
                                  .sceneEligible = false}}));

  manifest.nodes.push_back(node("vless-plain", "Plain VLESS", "vless.example.org",
                                {{.id = "plain",
                                  .type = "vless",
                                  .server = "vless.example.org",
                                  .port = 443,
                                  .uuid = "99999999-8888-7777-6666-555555555555",
                                  .tls = true,
                                  .serverName = "vless.example.org",
                                  .sceneEligible = false}}));

  // Filled in by hand because node sets neither type nor credentials. With protocols left empty,
  // the connection details exist only at node level, and code that reads protocols[0] must check
  // for that first.
  ManifestNode legacy;
  legacy.id = "legacy";
  legacy.name = "Legacy";
  legacy.type = "vless";
  legacy.server = "::1";
  legacy.port = 443;
  legacy.uuid = "legacy-uuid";
  legacy.security = "reality";
  legacy.publicKey = kStandardRealityKey;
  manifest.nodes.push_back(legacy);

  // A single blank is not an empty string, so the uuid shows as missing only after trimming. The
  // variant stays scene-eligible, so eligibility alone does not rule it out.
  auto broken = vlessRealityVariant("198.51.100.99");
  broken.uuid = " ";
  manifest.nodes.push_back(node("broken", "Broken", "198.51.100.99", {broken}));
  return manifest;
}

AccountRoutingSnapshot routingSnapshot(bool withApplicationRules) {
  AccountRoutingSnapshot snapshot;
  snapshot.defaultAction = RoutingAction::direct;
  snapshot.revision = 4;
  // The rules are not in alphabetical order, and they nest: a.example.com goes direct although
  // example.com is proxied. Sorting or merging them would lose what the order and the exception
  // test.
  const std::pair<const char*, RoutingAction> rules[] = {
      {"b.io", RoutingAction::direct},
      {"example.com", RoutingAction::proxy},
      {"a.example.com", RoutingAction::direct},
      {"zz.example.com", RoutingAction::proxy},
  };
  // Ids follow the table, from 1 for b.io to 4 for zz.example.com.
  std::int64_t id = 1;
  for (const auto& [domain, action] : rules) {
    snapshot.rules.push_back(
        {.id = id++, .domain = domain, .displayDomain = domain, .action = action});
  }
  if (withApplicationRules) {
    // HALVYNService.exe is a name that isValidWindowsProcessName refuses. Building the rule
    // directly skips the check made by fromJson, so the name does reach the inputs.
    snapshot.applicationRules = {
        {"Chrome", "C:\\Apps\\chrome.exe", "chrome.exe", RoutingAction::direct},
        {"Service", "C:\\HALVYN\\HALVYNService.exe", "HALVYNService.exe", RoutingAction::proxy},
        {"Steam", "C:\\Steam\\Steam.exe", "Steam.exe", RoutingAction::proxy},
    };
  }
  return snapshot;
}

// Mode, scene, selected node and TUN settings keep their defaults; a golden case sets the ones it
// needs afterwards.
ServiceConfigInputs inputsFor(const ClientManifest& manifest,
                              const AccountRoutingSnapshot& routing) {
  return {.controllerAddress = "127.0.0.1:19090",
          .controllerSecret = kSecret,
          .manifest = manifest,
          .mixedPort = 20260,
          .routingSnapshot = routing};
}

}  // namespace halvyn::test
