/*
 * Renders the proxy core's YAML configuration as one string. Each manifest node is first turned
 * into an entry whose proxy bodies go into a shared text; entries without proxies are dropped, and
 * the selected node and its scene are resolved among the rest. The sections are then written in
 * order, with proxies copied from the shared text and groups left to renderProxyGroups. The rules
 * come last, and their order matters because the core takes the first one that matches. A
 * selection or scene that cannot be served throws before a line is written.
 */
#include "services/runtime/config/core_config.h"

#include <algorithm>
#include <unordered_set>

#include "base/codec/ip_literal.h"
#include "models/application_routing_rule.h"
#include "models/json_readers.h"
#include "models/lan_sharing_credentials.h"

namespace halvyn {
namespace {

using core_config::NodeEntry;
using core_config::ProxyRef;
using Q = LineWriter::Quoted;
using I = LineWriter::Int;
using B = LineWriter::Bool;

// Written ahead of the account's rules, so local names and private ranges stay direct whatever
// those say. With no-resolve, a connection to a domain is not looked up in DNS just to test an
// address range.
constexpr std::string_view kFixedDirectRules[] = {
    "  - PROCESS-NAME,HALVYNCore.exe,DIRECT",
    "  - PROCESS-NAME,HALVYNService.exe,DIRECT",
    "  - DOMAIN-SUFFIX,local,DIRECT",
    "  - DOMAIN-SUFFIX,localhost,DIRECT",
    "  - DOMAIN-SUFFIX,lan,DIRECT",
    "  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve",
    "  - IP-CIDR,100.64.0.0/10,DIRECT,no-resolve",
    "  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve",
    "  - IP-CIDR,169.254.0.0/16,DIRECT,no-resolve",
    "  - IP-CIDR,172.16.0.0/12,DIRECT,no-resolve",
    "  - IP-CIDR,192.168.0.0/16,DIRECT,no-resolve",
    "  - IP-CIDR6,::1/128,DIRECT,no-resolve",
    "  - IP-CIDR6,fc00::/7,DIRECT,no-resolve",
    "  - IP-CIDR6,fe80::/10,DIRECT,no-resolve",
};

bool isAscii(std::string_view text) {
  // The cast is needed where char is signed: the bytes of "é" would be negative there and pass as
  // below 0x80.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  // The sizes are compared first, because std::equal would otherwise read past the end of a
  // shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return upper(x) == upper(y); });
}

// The first match wins when several candidates differ only in case or outer blanks. The stored
// form is returned untrimmed, so " tokyo " finds "Tokyo " and gives back "Tokyo ", which callers
// can compare exactly with the node's name.
template <typename Names>
std::string canonicalName(std::string_view name, const Names& candidates) {
  const std::string trimmed = trimText(name);
  if (trimmed.empty()) return {};
  const std::string wanted = upperText(trimmed);
  const bool wantedAscii = isAscii(trimmed);
  // Reused for each candidate; a trimmed view may point into it and is valid only until the next
  // one.
  std::string storage;
  for (const auto& candidate : candidates) {
    const std::string_view text = trimmedView(candidate, storage);
    // ASCII texts compare without building their upper-case forms.
    const bool same = wantedAscii && isAscii(text) ? equalsIgnoringAsciiCase(text, trimmed)
                                                   : upperText(text) == wanted;
    if (same) return std::string(candidate);
  }
  throw CoreConfigError("selected node " + trimmed + " is missing from manifest");
}

// A node with neither protocol keeps the requested scene. Otherwise dedicated needs VLESS and game
// needs Hysteria2, or it throws; automatic stays automatic with both protocols and narrows to the
// one present, so a node with just VLESS gives dedicated.
ProtocolScene effectiveScene(std::string_view nodeName, bool vless, bool hysteria,
                             ProtocolScene scene) {
  if (!vless && !hysteria) return scene;
  switch (scene) {
    case ProtocolScene::dedicated:
      if (vless) return scene;
      throw CoreConfigError("HALVYNService node " + std::string(nodeName) +
                            " does not support dedicated");
    case ProtocolScene::game:
      if (hysteria) return scene;
      throw CoreConfigError("HALVYNService node " + std::string(nodeName) +
                            " does not support game");
    case ProtocolScene::automatic:
      break;
  }
  if (vless && hysteria) return ProtocolScene::automatic;
  return vless ? ProtocolScene::dedicated : ProtocolScene::game;
}

// True when `field` can stand between the commas of a rule line that begins with `head`: no
// comma, no control character, and the whole line's text reads back as written.
bool isRuleField(std::string_view field, std::string_view head) {
  // A comma would shift the fields after it, so that "a,b" would make b the rule's action.
  if (field.empty() || field.find(',') != std::string_view::npos || hasControlCharacter(field)) {
    return false;
  }
  // The line is tested whole because YAML reads a plain text by its context; a blank followed by #
  // would start a comment, for example. DIRECT takes the place of the action written later.
  std::string text(head);
  text += field;
  text += ",DIRECT";
  return yamlPlainReadsBack(text);
}

// Servers given as domain names are skipped, since a route needs an address. Two proxies on one
// IPv4 server yield a single /32 entry, at the place of the first. The serverOf callback lets
// manifest proxies and rendered ones share this code.
template <typename Proxies, typename ServerOf>
std::vector<std::string> routeExcludes(const Proxies& proxies, ServerOf serverOf) {
  std::vector<std::string> result;
  std::unordered_set<std::string> seen;
  for (const auto& proxy : proxies) {
    // The address as the server line dials it (full-width digits and stops in ASCII).
    std::string server = configServerHost(serverOf(proxy));
    const auto ip = parseIpLiteral(server);
    // Loopback never leaves the machine and needs no exception from the TUN routes.
    if (!ip || ip->isLoopback()) continue;
    server += ip->v6 ? "/128" : "/32";
    if (seen.insert(server).second) result.push_back(std::move(server));
  }
  return result;
}

}  // namespace

std::string_view coreMode(ProxyMode mode) { return mode == ProxyMode::global ? "global" : "rule"; }

std::string _canonicalSelectedNodeName(std::string_view name,
                                       const std::vector<std::string>& candidates) {
  return canonicalName(name, candidates);
}

ProtocolScene _effectiveProtocolScene(const NodeProtocolPhysicalProxies& entry,
                                      ProtocolScene scene) {
  return effectiveScene(entry.node.name, entry.vlessReality() != nullptr,
                        entry.hysteria2() != nullptr, scene);
}

std::vector<std::string> _proxyEndpointRouteExcludeAddresses(
    const std::vector<PhysicalManifestProxy>& proxies) {
  return routeExcludes(proxies, [](const PhysicalManifestProxy& p) -> const RecordText& {
    return p.variant.server;
  });
}

std::string renderHALVYNServiceConfig(const ServiceConfigInputs& in) {
  const AccountRoutingSnapshot& routing = in.routingSnapshot;
  // Tunnel mode turns the TUN on even when the separate switch is off.
  const bool tunOn = in.tunEnabled || in.mode == ProxyMode::tunnel;
  const bool applicationRulesPresent = !routing.applicationRules.empty();
  // The core ignores rules in its global mode, so application rules force rule mode. The closing
  // MATCH line then sends the remaining traffic to GLOBAL: global with one application rule gives
  // "mode: rule" and "MATCH,GLOBAL".
  const std::string_view mode = in.mode == ProxyMode::global && applicationRulesPresent
                                    ? coreMode(ProxyMode::rule)
                                    : coreMode(in.mode);

  // Every usable entry's lines are checked once and kept here for the "proxies:" section.
  std::string bodies;
  // An estimate to save reallocations. The text may still grow, because proxies refer to their
  // bodies by offset and length and not by pointer.
  bodies.reserve(in.manifest.nodes.size() * 1024);
  std::vector<NodeEntry> entries;
  entries.reserve(in.manifest.nodes.size());
  for (const auto& node : in.manifest.nodes) {
    entries.push_back(core_config::buildNodeEntry(node, bodies));
  }

  std::vector<std::string_view> allNames;
  allNames.reserve(entries.size());
  for (const auto& node : in.manifest.nodes) allNames.push_back(node.name);
  // Searches the unusable nodes too, so that a selected node without a working protocol gets its
  // own message below and not the one about a missing node.
  const std::string selectedInManifest = canonicalName(in.selectedNodeName, allNames);
  if (!selectedInManifest.empty()) {
    for (const auto& entry : entries) {
      if (entry.node->name != selectedInManifest) continue;
      if (entry.proxies.empty()) {
        const auto issues = core_config::nodeRuntimeIssues(*entry.node);
        throw CoreConfigError("HALVYNService node " + entry.node->name + " " +
                              (issues.empty() ? "has no supported runtime protocol" : issues[0]));
      }
      break;
    }
  }

  // These lists point into entries, which must not grow or be reordered from here on.
  std::vector<NodeEntry*> usable;
  std::vector<std::string_view> usableNames;
  std::vector<const ProxyRef*> allProxies;
  for (auto& entry : entries) {
    if (entry.proxies.empty()) continue;
    usable.push_back(&entry);
    usableNames.push_back(entry.node->name);
    for (const auto& proxy : entry.proxies) allProxies.push_back(&proxy);
  }
  // With the TUN on, the core's own connections to its servers would otherwise be routed back into
  // it.
  const std::vector<std::string> exclusions =
      tunOn
          ? routeExcludes(allProxies,
                          [](const ProxyRef* p) -> const RecordText& { return p->variant->server; })
          : std::vector<std::string>{};

  // A selection that passed the check above is found again here, as its entry has proxies. No
  // selection leaves the name empty and the pointer null.
  const std::string selectedName = canonicalName(in.selectedNodeName, usableNames);
  const NodeEntry* selected = nullptr;
  if (!selectedName.empty()) {
    for (const NodeEntry* entry : usable) {
      if (entry->node->name == selectedName) {
        selected = entry;
        break;
      }
    }
  }
  // Throws if the selected node cannot serve the requested scene; without a selection the request
  // passes through unchanged.
  const ProtocolScene scene =
      selected ? effectiveScene(selected->node->name, selected->vlessReality() != nullptr,
                                selected->hysteria2() != nullptr, in.scene)
               : in.scene;
  const std::string outboundInterface = trimText(in.outboundInterfaceName);

  std::string text;
  text.reserve(8192 + allProxies.size() * 700);
  LineWriter out(text);
  out.line("mixed-port: ", I{in.mixedPort});
  out.line("allow-lan: ", B{in.allowLan});
  std::vector<std::string> lanLines;
  // Turned into the error type that callers of the renderer are promised.
  try {
    lanLines = LanSharingCredentials::configLines(in.allowLan, in.lanPassword);
  } catch (const std::runtime_error& e) {
    throw CoreConfigError(e.what());
  }
  for (const auto& line : lanLines) out.line(line);
  out.line("mode: ", mode);
  out.line("log-level: info");
  if (applicationRulesPresent) out.line("find-process-mode: strict");
  out.line("external-controller: ", in.controllerAddress);
  out.line("secret: ", in.controllerSecret);
  if (!outboundInterface.empty()) out.line("interface-name: ", Q{outboundInterface});
  out.line("tun:");
  out.line("  enable: ", B{tunOn});
  out.line("  device: HALVYN");
  out.line("  stack: gvisor");
  out.line("  auto-route: true");
  out.line("  auto-detect-interface: true");
  out.line("  dns-hijack:");
  out.line("    - any:53");
  out.line("    - tcp://any:53");
  // The key is left out when there are no routes, since a key with nothing below it would be null
  // and not a list.
  if (!exclusions.empty()) {
    out.line("  route-exclude-address:");
    for (const auto& exclusion : exclusions) out.line("    - ", exclusion);
  }
  out.line("dns:");
  out.line("  enable: ", B{in.manifest.dnsEnabled});
  out.line("  ipv6: ", B{in.manifest.preferIpv6});
  out.line("  enhanced-mode: fake-ip");
  out.line("  nameserver:");
  out.line("    - 223.5.5.5");
  out.line("    - 1.1.1.1");
  out.line("sniffer:");
  out.line("  enable: true");
  out.line("  force-dns-mapping: true");
  out.line("  parse-pure-ip: true");
  out.line("  sniff:");
  out.line("    HTTP:");
  out.line("      ports: [80, 8080-8880]");
  out.line("      override-destination: true");
  out.line("    TLS:");
  out.line("      ports: [443, 8443]");
  out.line("      override-destination: true");
  out.line("    QUIC:");
  out.line("      ports: [443, 8443]");
  out.line("      override-destination: true");

  out.line("proxies:");
  for (const ProxyRef* proxy : allProxies) {
    out.line("  - name: ", Q{proxy->name});
    // The body follows its name line and completes the same list item, so the two must stay
    // together.
    out.block(std::string_view(bodies).substr(proxy->bodyOffset, proxy->bodyLength), 0);
  }
  // An explicit empty list keeps the section from reading as null.
  if (allProxies.empty()) out.line("  []");

  out.line("proxy-groups:");
  core_config::renderProxyGroups(
      out, {usable, in.manifest.proxyGroups, selected, selectedName, scene, in.mode});

  out.line("rules:");
  // First in the list, so that no later rule, such as a DIRECT default, can take these hosts.
  for (auto host : {kIpInfoHost, kGeoLookupHost, kCloudflareTraceHost}) {
    out.line("  - DOMAIN,", host, ",PROXY");
  }
  for (auto rule : kFixedDirectRules) out.line(rule);
  // Left out in global and tunnel mode, where such names go on to the final GLOBAL rule unless an
  // earlier match takes them.
  if (in.mode == ProxyMode::rule) out.line("  - DOMAIN-SUFFIX,cn,DIRECT");
  std::string serverStorage;
  // Connections to the proxy servers go out directly and not through a proxy again. A domain
  // matches exactly, and an address becomes a range of one host.
  for (const ProxyRef* proxy : allProxies) {
    // Every usable proxy's server was checked; the check stands here too, as a rule line holds
    // the host as it is.
    const std::string host = configServerHost(proxy->variant->server);
    if (host.empty()) continue;
    // The view may point into serverStorage and holds until the next proxy.
    const std::string_view server = lowerTrimmedView(host, serverStorage);
    const auto ip = parseIpLiteral(server);
    if (!ip) {
      out.line("  - DOMAIN,", server, ",DIRECT");
    } else if (ip->v6) {
      out.line("  - IP-CIDR6,", server, "/128,DIRECT,no-resolve");
    } else {
      out.line("  - IP-CIDR,", server, "/32,DIRECT,no-resolve");
    }
  }
  // A process name or domain that could break its rule line never reaches the document.
  for (const auto& rule : routing.applicationRules) {
    if (!isValidProcessName(rule.processName) || !isRuleField(rule.processName, "PROCESS-NAME,")) {
      continue;
    }
    out.line("  - PROCESS-NAME,", rule.processName, ",", apiValue(rule.action));
  }
  if (in.mode == ProxyMode::rule) {
    // The sorted order is also the matching order, since the first rule that fits decides.
    for (const auto& rule : routing.sortedRules()) {
      if (!isRuleField(rule.domain, "DOMAIN-SUFFIX,")) continue;
      out.line("  - DOMAIN-SUFFIX,", rule.domain, ",", apiValue(rule.action));
    }
  }
  // Catches what no rule above took: the account's default in rule mode, the GLOBAL group in
  // global and tunnel mode.
  out.line("  - MATCH,", in.mode == ProxyMode::rule ? apiValue(routing.defaultAction)
                                                    : std::string_view("GLOBAL"));
  out.finish();
  return text;
}

}  // namespace halvyn
