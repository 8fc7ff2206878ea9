/*
 * Feeds proxy share links of several schemes to _parseShareUri and compares the node that comes
 * back with fixed expectations. A table drives the main test: a row holds a link, an import name,
 * the expected display name and id, and a check of the parsed variant, with an empty display name
 * standing for a refusal. The other tests take the id apart, from variant to JSON fingerprint to
 * digest, and then run parsed nodes through _deduplicateNodes. Because an id is a digest of that
 * JSON text, a changed default, member order or normalisation shows up here as a different id.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "services/own_nodes/own_node_builder.h"
#include "services/own_nodes/own_node_links.h"

namespace halvyn {
namespace {

const std::string kRealityKey = "DauLGHw_FHW8aYrdjzlMBw1KJ9_nI1t5uWqHRM7Tt3k";
const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

using Check = std::function<void(const ManifestProtocolVariant&)>;

// One row of the table. A refused link leaves name and id empty and check null, which works
// because the loop moves on before it would call check.
struct LinkCase {
  std::string line;
  // Passed as the second argument of _parseShareUri. When it is empty, the name has to come from
  // the "#" part of the link or, failing that, from the type and server.
  std::string importName;
  std::string name;  // "" when the link is refused
  // The full id, "own:" and 20 hex digits. It is written out so that a change in how ids are made
  // can't go unnoticed.
  std::string id;
  Check check;
};

// Rows differ in what they may leave out: a vless link without a port is refused, while trojan and
// WireGuard fall back to a default port. Names are expected with the "Own · " prefix, which the
// parser adds itself.
TEST(ShareLinkTest, EachSchemeReadsItsFieldsAndGetsAFixedId) {
  const std::vector<LinkCase> cases = {
      {"vless://" + kUuid + "@203.0.113.7:443?security=reality&pbk=" + kRealityKey +
           "&sid=ab12&fp=firefox&type=grpc&serviceName=svc&flow=xtls-rprx-vision"
           "&sni=www.example.com#Tokyo%201",
       "", "Own · Tokyo 1", "own:5e49676102bb8a0d7555",
       [](const ManifestProtocolVariant& v) {
         EXPECT_EQ(v.type, "vless");
         EXPECT_EQ(v.uuid, kUuid);
         // security=reality counts as TLS too, although the value is not "tls".
         EXPECT_TRUE(v.tls);
         EXPECT_TRUE(v.sceneEligible);
         EXPECT_EQ(v.network, "grpc");
         EXPECT_EQ(v.grpcServiceName, "svc");
         EXPECT_EQ(v.realityShortId, "ab12");
         EXPECT_EQ(v.clientFingerprint, "firefox");
         // The link names no spider path, so this is the default; it enters the fingerprint like a
         // value that was given.
         EXPECT_EQ(v.realitySpiderX, "/");
         EXPECT_EQ(v.serverName, "www.example.com");
       }},
      // The scheme in capitals reads too; "TLS" in capitals is not TLS.
      {"VLESS://" + kUuid + "@Edge.Example.NET:8443?security=TLS&alpn=h2,http/1.1", "Mine",
       "Own · Mine", "own:0201720ae026e1d4ce75",
       [](const ManifestProtocolVariant& v) {
         // The host is lowercased. The server is part of the fingerprint, so keeping the written
         // case would give the same host another id.
         EXPECT_EQ(v.server, "edge.example.net");
         EXPECT_FALSE(v.tls);
         EXPECT_FALSE(v.sceneEligible);
         // The comma-separated list is split and keeps the order of the link.
         EXPECT_EQ(v.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
       }},
      {"vless://" + kUuid + "@203.0.113.7?security=tls", "", "", "", nullptr},
      // VMess: the remark is not read, the "#" part names the node; sni falls back to host.
      {"vmess://"
       "eyJ2IjoiMiIsInBzIjoiaWdub3JlZCByZW1hcmsiLCJhZGQiOiIxOTguNTEuMTAwLjQiLCJwb3J0IjoiNDQzIiwia"
       "WQiOiJiODMxMzgxZC02MzI0LTRkNTMtYWQ0Zi04Y2RhNDhiMzA4MTEiLCJhaWQiOjAsIm5ldCI6IndzIiwicGF0aC"
       "I6Ii93cyIsImhvc3QiOiJjZG4uZXhhbXBsZS5jb20iLCJ0bHMiOiJUTFMiLCJhbGxvd0luc2VjdXJlIjoieWVzIn0"
       "=#HK",
       "", "Own · HK", "own:601919c6031380204be5",
       [](const ManifestProtocolVariant& v) {
         EXPECT_EQ(v.type, "vmess");
         EXPECT_EQ(v.server, "198.51.100.4");
         EXPECT_EQ(v.port, 443);
         EXPECT_EQ(v.security, "tls");
         EXPECT_TRUE(v.tls);
         EXPECT_EQ(v.network, "ws");
         EXPECT_EQ(v.serverName, "cdn.example.com");
         EXPECT_EQ(v.transportHost, "cdn.example.com");
         EXPECT_EQ(v.transportPath, "/ws");
         EXPECT_TRUE(v.skipCertVerify);
       }},
      // Shadowsocks with the credentials in base64 and in plain text with a plugin.
      {"ss://YWVzLTI1Ni1nY206c2VjcmV0@192.0.2.10:8388#Home", "", "Own · Home",
       "own:9b5389d16e4cb6e5653c",
       [](const ManifestProtocolVariant& v) {
         EXPECT_EQ(v.cipher, "aes-256-gcm");
         EXPECT_EQ(v.password, "secret");
         EXPECT_FALSE(v.tls);
       }},
      {"ss://chacha20-ietf-poly1305:p%40ss@192.0.2.11:8389/"
       "?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dexample.com",
       "", "Own · SS 192.0.2.11", "own:b3eaf8dd5e5540d99a30",
       [](const ManifestProtocolVariant& v) {
         // Percent-decoding turns "p%40ss" into "p@ss"; the escape keeps this "@" apart from the
         // one that ends the credentials.
         EXPECT_EQ(v.password, "p@ss");
         EXPECT_EQ(v.port, 8389);
         // Unescaped, the parameter reads "obfs-local;obfs=http;obfs-host=example.com". The first
         // piece is the plugin and each later piece is split at "=" into an option, in link order.
         EXPECT_EQ(v.plugin, "obfs-local");
         EXPECT_EQ(v.pluginOptions, (std::vector<std::pair<std::string, std::string>>{
                                        {"obfs", "http"}, {"obfs-host", "example.com"}}));
       }},
      {"ssr://"
       "MTkyLjAuMi4xMjo4NDQzOmF1dGhfYWVzMTI4X21kNTphZXMtMjU2LWNmYjp0bHMxLjJfdGlja2V0X2F1dGg6Y0hjLz"
       "9vYmZzcGFyYW09WTJSdUxtVjRZVzF3YkdVdVkyOXQmcHJvdG9wYXJhbT1Nekk2WVdKag",
       "Office", "Own · Office", "own:bdc1dd1d928faeff1edb",
       [](const ManifestProtocolVariant& v) {
         EXPECT_EQ(v.type, "ssr");
         EXPECT_EQ(v.server, "192.0.2.12");
         EXPECT_EQ(v.port, 8443);
         EXPECT_EQ(v.ssrProtocol, "auth_aes128_md5");
         EXPECT_EQ(v.cipher, "aes-256-cfb");
         EXPECT_EQ(v.obfs, "tls1.2_ticket_auth");
         EXPECT_EQ(v.password, "pw");
         EXPECT_EQ(v.obfsParam, "cdn.example.com");
         EXPECT_EQ(v.protocolParam, "32:abc");
       }},
      // Trojan without a port gets 443 and, without any name, the type and server.
      {"trojan://pass@192.0.2.9?type=ws&path=%2Fws&host=h.example.com&alpn=h2", "",
       "Own · TROJAN 192.0.2.9", "own:3f7fb36ef66a11a2b2e8",
       [](const ManifestProtocolVariant& v) {
         EXPECT_EQ(v.port, 443);
         // Without an sni the server stands in, even though the link has a host parameter; the
         // VMess row above does take its host.
         EXPECT_EQ(v.serverName, "192.0.2.9");
         // Trojan is TLS without a security parameter asking for it.
         EXPECT_TRUE(v.tls);
         EXPECT_EQ(v.network, "ws");
         EXPECT_EQ(v.transportPath, "/ws");
       }},
      // hy2 is Hysteria2; query keys are read in any case.
      {"hy2://secret@[2001:db8::1]:8443?Insecure=1&obfs=salamander&obfs-password=op"
       "&pinSHA256=ab&SNI=x.example.com",
       "", "Own · HYSTERIA2 2001:db8::1", "own:ab3c6b58e912ed3fc0ef",
       [](const ManifestProtocolVariant& v) {
         EXPECT_EQ(v.type, "hysteria2");
         // The brackets belong to the URI syntax and are dropped, while the colons inside them are
         // not taken for the port separator.
         EXPECT_EQ(v.server, "2001:db8::1");
         EXPECT_EQ(v.password, "secret");
         EXPECT_TRUE(v.skipCertVerify);
         EXPECT_EQ(v.obfsPassword, "op");
         EXPECT_EQ(v.certificateSHA256, "ab");
         EXPECT_EQ(v.serverName, "x.example.com");
         EXPECT_FALSE(v.sceneEligible);
       }},
      // WireGuard: 51820 by default; a "+" in a key stays a "+".
      {"wg://cHJpdmF0ZQ%3D%3D@198.51.100.20?publickey=ab+c/d=&address=10.0.0.2/32,fd00::2/128"
       "&dns=1.1.1.1&mtu=1420&reserved=1,2,3",
       "", "Own · WIREGUARD 198.51.100.20", "own:5e2d04d985e314562c50",
       [](const ManifestProtocolVariant& v) {
         EXPECT_EQ(v.port, 51820);
         // "%3D%3D" becomes "==" and the key stays in its base64 text form.
         EXPECT_EQ(v.privateKey, "cHJpdmF0ZQ==");
         EXPECT_EQ(v.publicKey, "ab+c/d=");
         // The prefix lengths "/32" and "/128" are cut off, for IPv4 and IPv6 alike.
         EXPECT_EQ(v.addresses, (std::vector<std::string>{"10.0.0.2", "fd00::2"}));
         EXPECT_EQ(v.dns, (std::vector<std::string>{"1.1.1.1"}));
         EXPECT_EQ(v.mtu, 1420);
         EXPECT_EQ(v.reserved, (std::vector<std::int64_t>{1, 2, 3}));
         EXPECT_FALSE(v.tls);
       }},
      // A broken escape keeps that one value as written instead of losing the link.
      {"trojan://p%zz@192.0.2.30:443#bad%zzname", "", "Own · bad%zzname",
       "own:be60edd044528c24f3cf",
       [](const ManifestProtocolVariant& v) { EXPECT_EQ(v.password, "p%zz"); }},
      {"http://example.com/sub", "", "", "", nullptr},
      {"trojan://@192.0.2.9:443", "", "", "", nullptr},  // no password
      {"vmess://not-base64#x", "", "", "", nullptr},
      {"ssr:", "", "", "", nullptr},
      {"wg://198.51.100.20?publickey=k", "", "", "", nullptr},  // no private key or address
  };
  for (const auto& c : cases) {
    // Puts the link into the failure message, since the rows share the assertions below.
    SCOPED_TRACE(c.line);
    const auto node = _parseShareUri(c.line, c.importName);
    if (c.name.empty()) {
      EXPECT_FALSE(node.has_value());
      continue;
    }
    // Stops the test here on a refused link, because the lines below dereference the node.
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->name, c.name);
    EXPECT_EQ(node->id, c.id);
    ASSERT_EQ(node->protocols.size(), 1u);
    // Node and variant carry the same id, and the node repeats its variant's server.
    EXPECT_EQ(node->protocols[0].id, node->id);
    EXPECT_EQ(node->server, node->protocols[0].server);
    c.check(node->protocols[0]);
  }
}

// The base64 may cover just the credentials or the server and port as well. One link has a "#"
// name and the other has none, so equal ids also show that the name is not part of the id.
TEST(ShareLinkTest, BothShadowsocksFormsGiveTheSameVariantAndId) {
  const auto userForm = _parseShareUri("ss://YWVzLTI1Ni1nY206c2VjcmV0@192.0.2.10:8388#Home", "");
  const auto wholeForm =
      _parseShareUri("ss://YWVzLTI1Ni1nY206c2VjcmV0QDE5Mi4wLjIuMTA6ODM4OA==", "");
  ASSERT_TRUE(userForm && wholeForm);
  EXPECT_EQ(userForm->id, wholeForm->id);
  EXPECT_EQ(userForm->protocols[0], wholeForm->protocols[0]);
  EXPECT_EQ(userForm->name, "Own · Home");
  EXPECT_EQ(wholeForm->name, "Own · SS 192.0.2.10");
}

// Pins the fingerprint text itself, including the members the link never mentions. Renaming,
// reordering or adding an unconditional member, or changing a default, changes the ids of nodes
// that did not change.
TEST(ShareLinkTest, IdIsTheHashOfTheFingerprintOfTheVariantAsParsed) {
  const auto variant = _variantFromExtendedUri("trojan://pass@192.0.2.9:443?sni=a.example");
  ASSERT_TRUE(variant);
  // The id is still empty at this point: it is derived from this text and so can't be part of it.
  const std::string fingerprint = _variantToJson(*variant);
  EXPECT_EQ(fingerprint,
            R"({"id":"","type":"trojan","server":"192.0.2.9","port":443,"uuid":"","username":"",)"
            R"("password":"pass","alterId":0,"cipher":"auto","udp":true,"tls":true,)"
            R"("security":"tls","flow":"","serverName":"a.example","network":"tcp","alpn":[],)"
            R"("certificateSHA256":"","realityPublicKey":"","realityShortId":"",)"
            R"("clientFingerprint":"chrome","realitySpiderX":"/","path":"","host":"",)"
            R"("serviceName":"","skipCertVerify":false,"plugin":"","pluginOpts":{},)"
            R"("privateKey":"","publicKey":"","preSharedKey":"","addresses":[],"dns":[],"mtu":0,)"
            R"("reserved":[],"sceneEligible":false})");
  // The digest of that exact text, worked out apart from the code under test.
  EXPECT_EQ(ownNodeId(*variant), "own:33d302b621d9c7b26e2d");

  // Optional SSR members appear only when set; text is escaped as JSON.
  auto ssr = *variant;
  // Holds a real line break, two quotes and a backslash; the raw string below expects each as its
  // two-character JSON escape.
  ssr.obfs = "tls\n\"x\"\\";
  EXPECT_NE(_variantToJson(ssr).find(R"("obfs":"tls\n\"x\"\\")"), std::string::npos);
  // Looks for the bare word, so any member whose name starts with "obfs" would fail this too.
  EXPECT_EQ(_variantToJson(*variant).find("obfs"), std::string::npos);
}

TEST(ShareLinkTest, NamesAndDeduplication) {
  // Dereferences the result unchecked, so the link must parse. Password and port are fixed, which
  // leaves the server alone to decide the id.
  auto node = [](const std::string& server, const std::string& name) {
    return *_parseShareUri("trojan://pw@" + server + ":443", name);
  };
  // Three different nodes named A, a and A; the same link twice under two names.
  const auto kept =
      _deduplicateNodes({node("192.0.2.1", "A"), node("192.0.2.2", "a"), node("192.0.2.1", "B"),
                         node("192.0.2.3", "A"), node("192.0.2.4", "Own · Already")});
  // Five go in and four stay: "B" has the same server as the first "A", hence the same id, and the
  // earlier node wins.
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].name, "Own · A");
  // Names are compared without regard to case, so "a" collides with "A" but keeps its own spelling
  // in front of the counter.
  EXPECT_EQ(kept[1].name, "Own · a (2)");
  // "(2)" is taken by "Own · a (2)", again ignoring case, so this one gets 3.
  EXPECT_EQ(kept[2].name, "Own · A (3)");
  // A name that already has the prefix does not get it twice.
  EXPECT_EQ(kept[3].name, "Own · Already");
  EXPECT_EQ(kept[2].protocols[0].server, "192.0.2.3");

  // A name the counter would take is already there: it moves on.
  const auto taken = _deduplicateNodes(
      {node("192.0.2.1", "A"), node("192.0.2.2", "A (2)"), node("192.0.2.3", "A")});
  EXPECT_EQ(taken[2].name, "Own · A (3)");
}

}  // namespace
}  // namespace halvyn
