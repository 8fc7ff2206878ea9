/*
 * Turns parsed proxy settings into manifest nodes with stable ids and distinct names.
 * _nodeFromNullableVariant turns unusable input away and passes the rest to _nodeFromVariant,
 * which hashes the variant into an id, settles the display name and copies the settings into the
 * node; _deduplicateNodes works on a finished batch. The id rests on the exact bytes of
 * _variantToJson, so a change to its keys, their order or the escaping gives the same settings a
 * new id. It must also be taken before the variant receives that id, since the id field is hashed
 * too.
 */
#include "services/own_nodes/own_node_builder.h"

#include <QLoggingCategory>
#include <unordered_map>
#include <unordered_set>

#include "base/crypto/crypto.h"
#include "models/json_readers.h"
#include "models/record_fields.h"
#include "services/runtime/config/core_config_proxies.h"

namespace halvyn {

Q_LOGGING_CATEGORY(lcOwnNodes, "halvyn.own_nodes")

namespace {

// Compact JSON written by hand: the fingerprint is hashed for every imported node, and its bytes
// must never change with a library's formatting.
class FingerprintWriter {
 public:
  explicit FingerprintWriter(std::string& out) : _out(out) {}

  void text(std::string_view key, std::string_view value) {
    name(key);
    quoted(value);
  }
  void integer(std::string_view key, std::int64_t value) {
    name(key);
    _out += std::to_string(value);
  }
  void boolean(std::string_view key, bool value) {
    name(key);
    _out += value ? "true" : "false";
  }
  // The order of the values is kept, so the same values in another order give another fingerprint.
  void texts(std::string_view key, const std::vector<std::string>& values) {
    name(key);
    _out.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) _out.push_back(',');
      quoted(values[i]);
    }
    _out.push_back(']');
  }
  void integers(std::string_view key, const std::vector<std::int64_t>& values) {
    name(key);
    _out.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) _out.push_back(',');
      _out += std::to_string(values[i]);
    }
    _out.push_back(']');
  }
  void pairs(std::string_view key, const std::vector<std::pair<std::string, std::string>>& values) {
    name(key);
    _out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : values) {
      if (!first) _out.push_back(',');
      first = false;
      quoted(k);
      _out.push_back(':');
      quoted(v);
    }
    _out.push_back('}');
  }

 private:
  void name(std::string_view key) {
    // The first member opens the object and later ones add a comma. Nothing here closes it:
    // whoever uses the writer appends the final brace.
    _out.push_back(_first ? '{' : ',');
    _first = false;
    quoted(key);
    _out.push_back(':');
  }

  // Copies unescaped stretches in one piece and stops only at a quote, a backslash or a control
  // byte below 0x20. Bytes from 0x80 up pass unchanged, so UTF-8 text is not escaped.
  void quoted(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    _out.push_back('"');
    std::size_t run = 0;  // start of the characters not yet written
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Unsigned, because with a signed char the bytes from 0x80 up would be negative and be taken
      // for control bytes.
      const auto u = static_cast<unsigned char>(value[i]);
      if (u >= 0x20 && u != '"' && u != '\\') continue;
      _out.append(value.data() + run, i - run);
      run = i + 1;
      switch (u) {
        case '"':
          _out += "\\\"";
          break;
        case '\\':
          _out += "\\\\";
          break;
        case '\b':
          _out += "\\b";
          break;
        case '\f':
          _out += "\\f";
          break;
        case '\n':
          _out += "\\n";
          break;
        case '\r':
          _out += "\\r";
          break;
        case '\t':
          _out += "\\t";
          break;
        default:
          _out += "\\u00";
          _out.push_back(kHex[u >> 4]);
          _out.push_back(kHex[u & 0xf]);
      }
    }
    // Writes what follows the last escaped byte, or the whole value if nothing was escaped.
    _out.append(value.data() + run, value.size() - run);
    _out.push_back('"');
  }

  std::string& _out;
  bool _first = true;
};

// Names compared without regard to case. Most are ASCII apart from the middle dot of "Own · ",
// which has no case; only other texts need the full case mapping.
std::string lowerName(const std::string& name) {
  std::string out = name;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto u = static_cast<unsigned char>(out[i]);
    if (u >= 0x80) {
      // 0xc2 0xb7 is the middle dot in UTF-8; both bytes are skipped and stay as they are.
      if (u == 0xc2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) == 0xb7) {
        ++i;
        continue;
      }
      // Starts again from the untouched name, so the partly lowered copy is dropped.
      return fields::lowerCased(name);
    }
    if (u >= 'A' && u <= 'Z') out[i] = static_cast<char>(u - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Both flags are set outright, so a parser starts from false whatever defaults the struct has.
ManifestProtocolVariant parsedVariant(std::string type) {
  ManifestProtocolVariant variant;
  variant.type = std::move(type);
  variant.tls = false;
  variant.sceneEligible = false;
  return variant;
}

std::string _variantToJson(const ManifestProtocolVariant& v) {
  std::string out;
  out.reserve(1024);
  FingerprintWriter w(out);
  // The keys are part of the hashed bytes and some differ from the field names, such as "path" for
  // transportPath; renaming a field must leave its key alone.
  w.text("id", v.id);
  w.text("type", v.type);
  w.text("server", v.server);
  w.integer("port", v.port);
  w.text("uuid", v.uuid);
  w.text("username", v.username);
  w.text("password", v.password);
  w.integer("alterId", v.alterId);
  w.text("cipher", v.cipher);
  w.boolean("udp", v.udp);
  w.boolean("tls", v.tls);
  w.text("security", v.security);
  w.text("flow", v.flow);
  w.text("serverName", v.serverName);
  w.text("network", v.network);
  w.texts("alpn", v.alpn);
  w.text("certificateSHA256", v.certificateSHA256);
  w.text("realityPublicKey", v.realityPublicKey);
  w.text("realityShortId", v.realityShortId);
  w.text("clientFingerprint", v.clientFingerprint);
  w.text("realitySpiderX", v.realitySpiderX);
  w.text("path", v.transportPath);
  w.text("host", v.transportHost);
  w.text("serviceName", v.grpcServiceName);
  w.boolean("skipCertVerify", v.skipCertVerify);
  w.text("plugin", v.plugin);
  w.pairs("pluginOpts", v.pluginOptions);
  // These five are written only when set, so a variant without them has the same bytes as if the
  // keys did not exist. The other fields are written even when empty.
  if (!v.ssrProtocol.empty()) w.text("ssrProtocol", v.ssrProtocol);
  if (!v.protocolParam.empty()) w.text("protocolParam", v.protocolParam);
  if (!v.obfs.empty()) w.text("obfs", v.obfs);
  if (!v.obfsParam.empty()) w.text("obfsParam", v.obfsParam);
  if (!v.obfsPassword.empty()) w.text("obfsPassword", v.obfsPassword);
  w.text("privateKey", v.privateKey);
  w.text("publicKey", v.publicKey);
  w.text("preSharedKey", v.preSharedKey);
  w.texts("addresses", v.addresses);
  w.texts("dns", v.dns);
  w.integer("mtu", v.mtu);
  w.integers("reserved", v.reserved);
  w.boolean("sceneEligible", v.sceneEligible);
  out.push_back('}');
  return out;
}

ManifestProtocolVariant _variantWithId(ManifestProtocolVariant variant, std::string id) {
  variant.id = std::move(id);
  return variant;
}

std::string ownNodeId(const ManifestProtocolVariant& variant) {
  // The first 20 hex digits of the hash are kept, which is 80 bits. The display name is no part of
  // the input, so renaming a node leaves its id unchanged.
  return std::string(kOwnNodeIdPrefix) + crypto::sha256Hex(_variantToJson(variant)).substr(0, 20);
}

ManifestNode _nodeFromVariant(const ManifestProtocolVariant& parsed, std::string_view name) {
  // The explicit copy is a temporary and so selects the overload below; passing parsed itself
  // would call this function again without end.
  return _nodeFromVariant(ManifestProtocolVariant(parsed), name);
}

ManifestNode _nodeFromVariant(ManifestProtocolVariant&& parsed, std::string_view name) {
  // Taken first, while the variant is still whole and has its original id field.
  std::string id = ownNodeId(parsed);
  std::string display = trimText(name);
  // A nameless node is shown by its type and server: "vless" and "a.example" give "VLESS
  // a.example" before the prefix.
  if (display.empty()) display = fields::upperCased(parsed.type) + " " + parsed.server;
  // A name that already begins this way is left alone, so importing an exported name does not
  // stack prefixes.
  if (display.rfind("Own ·", 0) != 0) display = std::string(kOwnNodeNamePrefix) + display;

  ManifestNode node;
  node.name = std::move(display);
  node.type = parsed.type;
  node.server = parsed.server;
  node.port = parsed.port;
  node.uuid = parsed.uuid;
  node.alterId = parsed.alterId;
  node.cipher = parsed.cipher;
  node.udp = parsed.udp;
  node.tls = parsed.tls;
  node.security = parsed.security;
  node.flow = parsed.flow;
  node.serverName = parsed.serverName;
  node.network = parsed.network;
  node.publicKey = parsed.realityPublicKey;
  node.shortId = parsed.realityShortId;
  node.clientFingerprint = parsed.clientFingerprint;
  node.spiderX = parsed.realitySpiderX;
  node.id = id;
  // Comes last because it empties both parsed and id; every read of them must stand above.
  node.protocols.push_back(_variantWithId(std::move(parsed), std::move(id)));
  return node;
}

std::optional<ManifestNode> _nodeFromNullableVariant(std::optional<ManifestProtocolVariant> variant,
                                                     std::string_view name) {
  // The cheap checks come first, and a missing, blank-server or out-of-range variant is dropped
  // without a log line; only a protocol issue is logged.
  if (!variant || trimText(variant->server).empty() || variant->port < 1 || variant->port > 65535) {
    return std::nullopt;
  }
  if (const auto issue = _protocolRuntimeIssue(*variant)) {
    logSkippedOwnNode(*issue);
    return std::nullopt;
  }
  return _nodeFromVariant(std::move(*variant), name);
}

// Keeps the input order. A repeated id drops the later node, even if its name differs; a repeated
// name keeps the node and adds a counter. Nodes named "A", "A" and "a" with different ids become
// "A", "A (2)" and "a (3)".
std::vector<ManifestNode> _deduplicateNodes(std::vector<ManifestNode> nodes) {
  std::vector<ManifestNode> kept;
  kept.reserve(nodes.size());
  std::unordered_set<std::string> ids;
  std::unordered_set<std::string> names;
  // Where the counter of a repeated name goes on: every lower counter was found taken before,
  // and taken names stay taken, so a batch of one name costs no rescans.
  std::unordered_map<std::string, int> nextCounter;
  for (auto& node : nodes) {
    // This stands before the name check so that a dropped node does not use up a name.
    if (!ids.insert(node.id).second) continue;
    std::string lower = lowerName(node.name);
    if (!names.insert(lower).second) {
      // The counter is kept per lower-cased name and begins at 2, the unnumbered node being the
      // first.
      int& counter = nextCounter.try_emplace(lower, 2).first->second;
      for (;; ++counter) {
        std::string candidate = node.name + " (" + std::to_string(counter) + ")";
        // The numbered name is tested as well, because an earlier node may already be called "A
        // (2)"; the insertion reserves it at once.
        if (names.insert(lowerName(candidate)).second) {
          node.name = std::move(candidate);
          // Moves past the number just used, since the break skips the loop's own increment.
          ++counter;
          break;
        }
      }
    }
    kept.push_back(std::move(node));
  }
  return kept;
}

void logSkippedOwnNode(std::string_view issue) {
  // The issue is one of the renderer's own texts; nothing of the imported text is logged.
  qCWarning(lcOwnNodes).noquote() << "Imported node skipped: node"
                                  << QString::fromUtf8(issue.data(), issue.size());
}

// Applies the same server and port limits as the import, but asks for the issues of the whole node
// instead of one variant, and logs nothing.
bool ownNodeIsUsable(const ManifestNode& node) {
  return !trimText(node.server).empty() && node.port >= 1 && node.port <= 65535 &&
         _protocolRuntimeIssues(node).empty();
}

}  // namespace halvyn
