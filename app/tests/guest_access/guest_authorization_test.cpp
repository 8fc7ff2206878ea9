/*
 * Checks how a signed guest answer becomes a GuestAuthorization, and which message refuses a bad
 * one. Most tests take a fixture whose answer, header and claims agree, edit a copy, sign it with
 * signedAnswer() and pass it to fromJson() with the device identity and a verifier. The verifier
 * reads a virtual clock, so lifetimes are tested to the second. Edits made before signing mostly
 * reach the checks on content, while edits to the finished capability reach those on its form and
 * signature. The last test reads nodes from a plain manifest, with no signature involved.
 */
#include "services/guest/guest_authorization.h"

#include <gtest/gtest.h>

#include <functional>

#include "guest_grant_fixture.h"
#include "models/record_fields.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using Fixture = test::GuestGrantFixture;

class GuestAuthorizationTest : public ::testing::Test {
 protected:
  // Members are built in this order: grant reads identity and clock, and verifier takes its key
  // from grant, so moving one above what it uses would read an unbuilt object.
  test::VirtualClock clock;
  GuestAccessIdentity identity = test::makeTestIdentity();
  Fixture grant{identity.publicKey(), clock.nowMs()};
  GuestCapabilityVerifier verifier{&clock, grant.verificationKey()};

  // Reduces a call of fromJson() to one string, either the word accepted or the text of the
  // exception, so that the tables below compare success and refusal in the same way.
  std::string outcome(const Json& answer) {
    try {
      GuestAuthorization::fromJson(answer, identity, verifier);
      return "accepted";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

TEST_F(GuestAuthorizationTest, VerifiedAnswerBecomesTheGrant) {
  const auto result = GuestAuthorization::fromJson(grant.signedAnswer(), identity, verifier);
  const std::int64_t now = clock.nowMs() / 1000;

  EXPECT_EQ(Json::parse(result.responseText()), grant.signedAnswer());
  EXPECT_EQ(result.capabilityExpiresAt(), QDateTime::fromSecsSinceEpoch(now + 300, Qt::UTC));
  EXPECT_EQ(result.entitlementExpiresAt(), QDateTime::fromSecsSinceEpoch(now + 86400, Qt::UTC));
  EXPECT_EQ(result.trafficUsedBytes(), 1024);
  EXPECT_EQ(result.trafficLimitBytes(), 1073741824);
  EXPECT_EQ(result.bandwidthLimitBps(), 5000000);
  EXPECT_EQ(result.configVersion(), 7);
  EXPECT_EQ(result.meteringIntervalSeconds(), 45);
  EXPECT_EQ(result.trafficQuota(), (TrafficQuota{TrafficMode::limited, 1073741824}));
  // The locked node has no address, so the connectable manifest holds the other two.
  ASSERT_EQ(result.manifest().nodes.size(), 2u);
  EXPECT_EQ(result.manifest().nodes[1].port, 8443);

  ASSERT_EQ(result.nodes().size(), 3u);
  const NodeInfo& tokyo = result.nodes()[0];
  EXPECT_EQ(tokyo.id, "jp-1");
  EXPECT_EQ(tokyo.region, "Japan");
  EXPECT_EQ(tokyo.countryCode, "JP");
  EXPECT_EQ(tokyo.level, "hysteria2");
  EXPECT_EQ(tokyo.protocol, "hysteria2");
  EXPECT_EQ(tokyo.server, "jp1.example.net");
  EXPECT_EQ(tokyo.port, 443);
  EXPECT_EQ(tokyo.loadPercent, 42);
  EXPECT_TRUE(tokyo.available);
  EXPECT_EQ(result.nodes()[1].id, "Frankfurt 2");  // no "id": the name stands in
  EXPECT_EQ(result.nodes()[1].port, 8443);
  EXPECT_EQ(result.nodes()[1].loadPercent, -1);

  const NodeInfo& locked = result.nodes()[2];
  EXPECT_EQ(locked.name, "New York 9");
  EXPECT_EQ(locked.countryCode, "US");
  EXPECT_FALSE(locked.available);
  EXPECT_EQ(locked.server, "");
  EXPECT_EQ(locked.port, 0);
  EXPECT_EQ(locked.loadPercent, -1);
  EXPECT_EQ(locked.tags, (std::vector<std::string>{"premium", "guest-locked"}));

  // The end is exclusive: with 300 s to live the grant is usable at 299 s and no longer at exactly
  // 300 s.
  EXPECT_TRUE(result.isLocallyUsable(clock.nowUtc().addSecs(299)));
  EXPECT_FALSE(result.isLocallyUsable(clock.nowUtc().addSecs(300)));

  // The shell, the renewal and the cache each hold the grant: copies share what it carries.
  const GuestAuthorization copy = result;
  EXPECT_TRUE(copy.nodes().sharesWith(result.nodes()));
  EXPECT_EQ(&copy.manifest(), &result.manifest());
  EXPECT_EQ(&copy.responseText(), &result.responseText());
}

// Every signed binding in turn: one change, one message.
TEST_F(GuestAuthorizationTest, EachBrokenBindingHasItsOwnMessage) {
  using Change = std::function<void(Fixture&)>;
  struct Case {
    const char* name;
    Change change;
    std::string expected;
  };
  const std::int64_t now = clock.nowMs() / 1000;
  const auto otherKey = crypto::ed25519Generate();
  // Some entries also fix the order of the checks. Setting only the claim exp to now makes it
  // differ from capability_expires_at too, yet the expiry message is expected, so lifetime is
  // judged before the claims are compared with the answer.
  const std::vector<Case> cases = {
      {"not enabled", [](Fixture& f) { f.answer["enabled"] = false; },
       "invalid guest authorization"},
      {"enabled as text", [](Fixture& f) { f.answer["enabled"] = "true"; },
       "invalid guest authorization"},
      {"not active", [](Fixture& f) { f.answer["status"] = "suspended"; },
       "invalid guest authorization"},
      {"header alg", [](Fixture& f) { f.header["alg"] = "HS256"; },
       "invalid guest capability claims"},
      {"header kid", [](Fixture& f) { f.header["kid"] = "guest-20250101-01"; },
       "invalid guest capability claims"},
      {"answer key id", [](Fixture& f) { f.answer["capability_key_id"] = "guest-20250101-01"; },
       "invalid guest capability claims"},
      {"claims typ", [](Fixture& f) { f.claims["typ"] = "account_access"; },
       "invalid guest capability claims"},
      {"claims iss", [](Fixture& f) { f.claims["iss"] = "someone-else"; },
       "invalid guest capability claims"},
      {"claims not an object", [](Fixture& f) { f.claims = Json::array({1}); },
       "invalid guest capability claims"},
      {"signed by another key", [&otherKey](Fixture& f) { f.capabilityKey = otherKey; },
       "invalid guest capability signature"},
      {"device thumbprint",
       [](Fixture& f) { f.claims["device_key_thumbprint"] = crypto::sha256Hex("other device"); },
       "guest capability is bound to another device key"},
      {"device thumbprint in upper case",
       [](Fixture& f) {
         f.claims["device_key_thumbprint"] =
             fields::upperCased(f.claims["device_key_thumbprint"].get<std::string>());
       },
       "guest capability is bound to another device key"},
      {"manifest not an object", [](Fixture& f) { f.answer["manifest"] = "[]"; },
       "invalid guest manifest"},
      {"manifest changed", [](Fixture& f) { f.answer["manifest"]["nodes"][0]["port"] = 8080; },
       "guest manifest integrity check failed"},
      {"capability ended", [now](Fixture& f) { f.claims["exp"] = now; },
       "guest authorization has expired"},
      {"entitlement ended",
       [now](Fixture& f) {
         f.answer["expires_at"] = Fixture::isoSeconds(now - 1);
         f.claims["entitlement_expires_at"] = now - 1;
       },
       "guest authorization has expired"},
      {"entitlement unreadable", [](Fixture& f) { f.answer["expires_at"] = "tomorrow"; },
       "guest authorization has expired"},
      {"issued 61 s ahead",
       [now](Fixture& f) {
         // Only the issue time is at fault: 61 s ahead is one more than the 60 s accepted further
         // down, while the life from now + 61 to now + 200 is just 139 s.
         f.claims["iat"] = now + 61;
         f.claims["exp"] = f.answer["capability_expires_at"] = now + 200;
       },
       "guest authorization has expired"},
      {"living 301 s",
       [now](Fixture& f) {
         f.claims["iat"] = now - 1;
         f.claims["exp"] = f.answer["capability_expires_at"] = now + 300;
       },
       "guest authorization has expired"},
      {"unknown quota mode",
       [](Fixture& f) { f.answer["traffic_mode"] = f.claims["traffic_mode"] = "metered"; },
       "Invalid guest traffic quota"},
      {"claims quota mode", [](Fixture& f) { f.claims["traffic_mode"] = "unlimited"; },
       "Invalid guest traffic quota"},
      {"claims traffic limit", [](Fixture& f) { f.claims["traffic_limit_bytes"] = 2048; },
       "Invalid guest traffic quota"},
      {"capability_expires_at",
       [now](Fixture& f) { f.answer["capability_expires_at"] = now + 299; },
       "guest authorization claims do not match the response"},
      {"entitlement_expires_at",
       [now](Fixture& f) { f.claims["entitlement_expires_at"] = now + 86399; },
       "guest authorization claims do not match the response"},
      {"traffic_used_bytes", [](Fixture& f) { f.claims["traffic_used_bytes"] = 1025; },
       "guest authorization claims do not match the response"},
      {"bandwidth_limit_bps", [](Fixture& f) { f.claims["bandwidth_limit_bps"] = 10000000; },
       "guest authorization claims do not match the response"},
      {"node_limit", [](Fixture& f) { f.claims["node_limit"] = 3; },
       "guest authorization claims do not match the response"},
      {"config_version", [](Fixture& f) { f.claims["config_version"] = 8; },
       "guest authorization claims do not match the response"},
      {"metering_interval_seconds", [](Fixture& f) { f.claims["metering_interval_seconds"] = 30; },
       "guest authorization claims do not match the response"},
      {"metering 29 s on both sides",
       [](Fixture& f) {
         // Both sides say 29, so they match each other; the refusal comes from the range of 30 to
         // 60 s, which has no message of its own.
         f.answer["metering_interval_seconds"] = f.claims["metering_interval_seconds"] = 29;
       },
       "guest authorization claims do not match the response"},
      {"metering 61 s on both sides",
       [](Fixture& f) {
         f.answer["metering_interval_seconds"] = f.claims["metering_interval_seconds"] = 61;
       },
       "guest authorization claims do not match the response"},
      {"locked node allowed",
       [](Fixture& f) {
         // The allowed names must be exactly those of the unlocked nodes: one name too many fails
         // here, and one too few fails in the next case.
         f.claims["allowed_node_names"] = Json::array({"Tokyo 1", "Frankfurt 2", "New York 9"});
       },
       "guest node authorization does not match the manifest"},
      {"unlocked node missing",
       [](Fixture& f) { f.claims["allowed_node_names"] = Json::array({"Tokyo 1"}); },
       "guest node authorization does not match the manifest"},
      {"no usable nodes",
       [](Fixture& f) {
         // Without a server no node can be connected to. The hash is redone after the edit, since
         // otherwise the integrity check would refuse the manifest first, as in the changed port
         // case above.
         for (auto& node : f.answer["manifest"]["nodes"]) node.erase("server");
         f.rehashManifest();
       },
       "guest authorization contains no usable nodes"},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, so changes don't add up. signedAnswer() runs after the change
    // and signs the edited claims, which is why a wrong claim is refused by its own check and not
    // as a bad signature.
    Fixture changed = grant;
    c.change(changed);
    EXPECT_EQ(outcome(changed.signedAnswer()), c.expected) << c.name;
  }
}

// Cuts and rejoins the finished capability, three segments of header, claims and signature joined
// by dots, so that a case can break one segment and leave the others as signed.
TEST_F(GuestAuthorizationTest, CapabilityFormAndIntegrity) {
  const Json good = grant.signedAnswer();
  const std::string capability = good["capability"];
  const auto firstDot = capability.find('.');
  const auto lastDot = capability.rfind('.');
  const std::string signature = capability.substr(lastDot + 1);

  auto with = [&good](Json capabilityValue) {
    Json answer = good;
    answer["capability"] = std::move(capabilityValue);
    return answer;
  };
  // Claims changed after signing, keeping the received signature.
  Json raised = grant.claims;
  // 1099511627776 is 1024 times the granted 1073741824. The answer still holds the smaller figure,
  // so the quota comparison would fail as well; expecting the signature message shows that the
  // signature is checked first.
  raised["traffic_limit_bytes"] = 1099511627776;
  const std::string forged =
      capability.substr(0, firstDot) + "." + Fixture::segment(raised) + "." + signature;

  struct Case {
    const char* name;
    Json answer;
    std::string expected;
  };
  // An Ed25519 signature has 64 bytes, or 86 base64url characters without padding. Cutting to 84
  // leaves 63 bytes. Adding == gives 88, a multiple of 4, and passes, while a single = gives 87
  // and is refused. The broken headers yield decoding errors, so the header is read before the
  // signature is checked.
  const std::vector<Case> cases = {
      {"not an object", Json::array(), "invalid guest authorization"},
      {"absent capability",
       [&] {
         Json a = good;
         a.erase("capability");
         return a;
       }(),
       "invalid guest capability"},
      {"two parts", with(capability.substr(0, lastDot)), "invalid guest capability"},
      {"four parts", with(capability + ".x"), "invalid guest capability"},
      {"claims changed after signing", with(forged), "invalid guest capability signature"},
      {"short signature", with(capability.substr(0, lastDot + 1) + signature.substr(0, 84)),
       "invalid guest capability signature"},
      {"signature not base64url", with(capability.substr(0, lastDot + 1) + "*"),
       "invalid guest capability signature"},
      {"header not base64url", with("!!." + capability.substr(firstDot + 1)),
       "Invalid base64url data"},
      {"header not JSON", with(base64UrlEncode("{alg") + capability.substr(firstDot)),
       "Invalid JSON data"},
      {"surrounding blanks", with("  " + capability + "\n"), "accepted"},
      {"padded signature", with(capability + "=="), "accepted"},
      {"signature with wrong padding", with(capability + "="),
       "invalid guest capability signature"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(c.answer);
    // Only the start of the message is compared, so a decoding error may add detail at its end.
    // substr() stops at the end of a shorter text and doesn't throw here.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
  }
}

TEST_F(GuestAuthorizationTest, BoundariesAndEquivalentFormsPass) {
  using Change = std::function<void(Fixture&)>;
  const std::int64_t now = clock.nowMs() / 1000;
  const std::vector<std::pair<const char*, Change>> cases = {
      {"issued 60 s ahead, living 300 s",
       [now](Fixture& f) {
         // Both limits are met exactly. The life is counted from iat, so now + 60 to now + 360 is
         // 300 s, although the end lies 360 s from the present.
         f.claims["iat"] = now + 60;
         f.claims["exp"] = f.answer["capability_expires_at"] = now + 360;
       }},
      {"metering 30 s",
       [](Fixture& f) {
         f.answer["metering_interval_seconds"] = f.claims["metering_interval_seconds"] = 30;
       }},
      {"metering 60 s",
       [](Fixture& f) {
         f.answer["metering_interval_seconds"] = f.claims["metering_interval_seconds"] = 60;
       }},
      {"figures as text or real",
       [](Fixture& f) {
         // The text "2" counts as 2, and 7.9 counts as 7, equal to the config_version of the
         // answer. Rounding would give 8 and a mismatch.
         f.answer["node_limit"] = "2";
         f.claims["config_version"] = 7.9;
       }},
      {"allowed names in other case, with blanks, empty and repeated",
       [](Fixture& f) {
         // Four entries come down to the two unlocked names once blanks are trimmed, case is
         // ignored, and the empty and the repeated entry are dropped.
         f.claims["allowed_node_names"] = Json::array({" TOKYO 1 ", "frankfurt 2", "", "Tokyo 1"});
       }},
      {"entitlement with an offset and fraction",
       [now](Fixture& f) {
         const QDateTime end = QDateTime::fromSecsSinceEpoch(now + 3600, Qt::UTC);
         // This is the same instant in another offset: an end at 12:00:00 UTC is written as
         // 20:00:00.250+08:00. It matches the claim once the offset is applied and the quarter
         // second is dropped.
         f.answer["expires_at"] =
             end.toOffsetFromUtc(8 * 3600).toString("yyyy-MM-ddTHH:mm:ss.250+08:00").toStdString();
         f.claims["entitlement_expires_at"] = now + 3600;
       }},
      // The claim names the end in whole seconds: a fraction never rounds into the next one.
      {"entitlement with six fraction digits just below the next second",
       [now](Fixture& f) {
         const QDateTime end = QDateTime::fromSecsSinceEpoch(now + 3600, Qt::UTC);
         // Rounding .9999 to milliseconds would reach 1.000 and give now + 3601, which the claim
         // of now + 3600 would no longer match.
         f.answer["expires_at"] = end.toString("yyyy-MM-ddTHH:mm:ss.999900Z").toStdString();
         f.claims["entitlement_expires_at"] = now + 3600;
       }},
      {"manifest members reordered after signing",
       [](Fixture& f) {
         Json& manifest = f.answer["manifest"];
         Json reordered = Json::object();
         for (auto it = manifest.rbegin(); it != manifest.rend(); ++it)
           reordered[it.key()] = it.value();
         manifest = reordered;
       }},
  };
  for (const auto& [name, change] : cases) {
    Fixture changed = grant;
    change(changed);
    EXPECT_EQ(outcome(changed.signedAnswer()), "accepted") << name;
  }

  // Padding on the segments is optional.
  Json padded = grant.signedAnswer();
  std::string capability = padded["capability"];
  const auto firstDot = capability.find('.');
  std::string header = capability.substr(0, firstDot);
  while (header.size() % 4 != 0) header += '=';
  // The signature covers the segments as received, so sign the padded form.
  const std::string input = header + capability.substr(firstDot, capability.rfind('.') - firstDot);
  // input is the padded header followed by the claims segment with its leading dot; the last dot
  // is added here. A signature over the unpadded header wouldn't cover this text.
  padded["capability"] =
      input + "." + base64UrlEncode(crypto::ed25519Sign(grant.capabilityKey.privateSeed, input));
  ASSERT_NE(header.back(), header.front());
  EXPECT_EQ(outcome(padded), "accepted");
}

TEST_F(GuestAuthorizationTest, EntitlementWithoutOffsetIsLocalTime) {
  test::ScopedTimeZone shanghai("Asia/Shanghai");
  const std::int64_t now = clock.nowMs() / 1000;
  Fixture changed = grant;
  // Shanghai's wall clock is 8 hours ahead of UTC, so an end at 12:00:00 UTC is written as
  // 20:00:00. Read as UTC it would lie 8 hours too late and miss the claim set below.
  changed.answer["expires_at"] = QDateTime::fromSecsSinceEpoch(now + 3600, Qt::UTC)
                                     .addSecs(8 * 3600)
                                     .toString("yyyy-MM-dd HH:mm:ss")
                                     .toStdString();
  changed.claims["entitlement_expires_at"] = now + 3600;
  const auto result = GuestAuthorization::fromJson(changed.signedAnswer(), identity, verifier);
  EXPECT_EQ(result.entitlementExpiresAt(), QDateTime::fromSecsSinceEpoch(now + 3600, Qt::UTC));
}

TEST_F(GuestAuthorizationTest, GrantPastItsLifetimeIsRefused) {
  const Json answer = grant.signedAnswer();
  EXPECT_EQ(outcome(answer), "accepted");
  // The verifier was given a pointer to this clock, so the same answer ages between calls: it
  // passes at 299 s and is refused one second later.
  clock.advance(std::chrono::seconds(299));
  EXPECT_EQ(outcome(answer), "accepted");
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(outcome(answer), "guest authorization has expired");
}

TEST_F(GuestAuthorizationTest, BuildWithoutProvisionedKeyVerifiesNothing) {
  GuestCapabilityVerifier unprovisioned(&clock, GuestCapabilityKey{});
  try {
    GuestAuthorization::fromJson(grant.signedAnswer(), identity, unprovisioned);
    FAIL() << "accepted without a key";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "invalid guest capability signature");
  }
  EXPECT_EQ(
      GuestCapabilityKey::fromBase64Url(base64UrlEncode(grant.capabilityKey.publicKey)).publicKey,
      grant.capabilityKey.publicKey);
  // Text too short for a 32-byte key gives an empty publicKey and no exception, so a normal return
  // isn't proof of a usable key.
  EXPECT_EQ(GuestCapabilityKey::fromBase64Url("short").publicKey, "");
}

TEST(GuestNodesTest, ReadsTheGuestNodeForm) {
  const Json manifest = Json::parse(R"({"nodes": [
    {"name": "  A  ", "id": 17, "countryCode": "sg", "port": "8443", "load": "130",
     "route_categories": "video, games", "created_at": " 2026-01-01 ", "starts_at": "x"},
    {"name": "B", "load_percent": 12.9, "routeCategories": ["work"], "route_categories": "x"},
    {"name": "C", "loadPercent": "  ", "load": 5},
    {"name": "D", "loadPercent": "busy"},
    {"name": "E", "locked": "true", "server": "e.example"},
    {"name": "   "}, {"id": "no-name"}, "text", null
  ]})");
  const auto nodes = GuestAuthorization::guestNodes(manifest);
  // Nine entries go in and five come out, in the same order: the blank name, the object without a
  // name, the text and the null are skipped without an error.
  ASSERT_EQ(nodes.size(), 5u);
  EXPECT_EQ(nodes[0].id, "17");
  EXPECT_EQ(nodes[0].name, "A");
  EXPECT_EQ(nodes[0].countryCode, "SG");
  EXPECT_EQ(nodes[0].port, 8443);
  // With no loadPercent given, load is read; its text 130 is capped at 100.
  EXPECT_EQ(nodes[0].loadPercent, 100);
  EXPECT_EQ(nodes[0].routeCategories, (std::vector<std::string>{"video", "games"}));
  EXPECT_EQ(nodes[0].createdAt, "2026-01-01");
  EXPECT_EQ(nodes[1].loadPercent, 12);
  EXPECT_EQ(nodes[1].routeCategories, (std::vector<std::string>{"work"}));
  EXPECT_EQ(nodes[2].loadPercent, -1);  // the first present load is blank
  EXPECT_EQ(nodes[3].loadPercent, 0);   // present but unreadable
  // Only a JSON true locks a node.
  EXPECT_TRUE(nodes[4].available);
  EXPECT_EQ(nodes[4].server, "e.example");
  // An object where the node array belongs gives an empty list and no exception.
  EXPECT_TRUE(GuestAuthorization::guestNodes(Json::parse(R"({"nodes": {}})")).empty());
}

}  // namespace
}  // namespace halvyn
