/*
 * Checks the reading, writing, sorting and matching of account routing rules, together with the
 * text and time helpers they depend on. JSON becomes a snapshot with cleaned-up domains, and a
 * host is normalized before it is compared with the rules. Most tests walk a table of inputs and
 * print the failing input with the message. The edge cases matter most here: malformed rules, far
 * years, label boundaries and non-ASCII text.
 */
#include "models/routing_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace halvyn {
namespace {

std::vector<std::string> domainsOf(const std::vector<AccountDomainRule>& rules) {
  std::vector<std::string> out;
  for (const auto& rule : rules) out.push_back(rule.domain);
  return out;
}

// Numbers the rules from 1 in the given order and leaves other fields at their defaults. Domains
// are stored as given, without normalization, so callers pass them in lower-case ASCII form.
AccountRoutingSnapshot snapshotOf(std::vector<std::string> domains) {
  AccountRoutingSnapshot snapshot;
  std::int64_t id = 1;
  for (auto& domain : domains) {
    snapshot.rules.push_back({.id = id++, .domain = domain, .displayDomain = domain});
  }
  return snapshot;
}

// Text counts as direct only if it equals "direct" after trimming and ignoring case. Numbers,
// null, empty text and near misses such as "directly" fall back to proxy.
TEST(RoutingActionTest, OnlyDirectReadsAsDirect) {
  struct Case {
    Json value;
    RoutingAction expected;
  } cases[] = {
      {" direct ", RoutingAction::direct}, {"DIRECT", RoutingAction::direct},
      {"Proxy", RoutingAction::proxy},     {1, RoutingAction::proxy},
      {Json(), RoutingAction::proxy},      {"", RoutingAction::proxy},
      {"directly", RoutingAction::proxy},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseRoutingAction(c.value), c.expected) << c.value.dump();
  }
  EXPECT_EQ(apiValue(RoutingAction::direct), "DIRECT");
  EXPECT_EQ(apiValue(RoutingAction::proxy), "PROXY");
}

TEST(AccountRoutingSnapshotTest, ReadsTheBackendShapes) {
  // Settings inside "preferences"; the value's own revision wins; rules only at the top level.
  const auto snapshot = AccountRoutingSnapshot::fromJson(Json::parse(R"({
    "revision": "7",
    "preferences": {"default_action": "direct", "revision": 3, "rules": [{"domain": "x.com"}]},
    "rules": [{"id": 5, "domain": "  Example.COM ", "action": "direct"}]
  })"));
  EXPECT_EQ(snapshot.defaultAction, RoutingAction::direct);
  // The text "7" is read as a number and beats the 3 inside "preferences". The x.com rule in there
  // is ignored, which leaves one rule.
  EXPECT_EQ(snapshot.revision, 7);
  ASSERT_EQ(snapshot.rules.size(), 1u);
  EXPECT_EQ(snapshot.rules[0].id, 5);
  EXPECT_EQ(snapshot.rules[0].domain, "example.com");
  // Without a display name in the JSON, the rule shows the normalized domain, not the raw "
  // Example.COM ".
  EXPECT_EQ(snapshot.rules[0].displayDomain, "example.com");
  EXPECT_EQ(snapshot.rules[0].action, RoutingAction::direct);

  // Revision from the settings when the value has none; "defaultAction" wins over the snake form.
  const auto fromSettings = AccountRoutingSnapshot::fromJson(Json::parse(
      R"({"preferences": {"defaultAction": "PROXY", "default_action": "DIRECT", "revision": 3},
          "rules": {"not": "a list"}})"));
  EXPECT_EQ(fromSettings.defaultAction, RoutingAction::proxy);
  EXPECT_EQ(fromSettings.revision, 3);
  // A "rules" value that is not a list reads as no rules, whereas a bad entry inside a list is an
  // error.
  EXPECT_TRUE(fromSettings.rules.empty());

  EXPECT_EQ(AccountRoutingSnapshot::fromJson(Json::array()), AccountRoutingSnapshot::empty());
  EXPECT_EQ(AccountRoutingSnapshot::fromJson(Json::object()), AccountRoutingSnapshot::empty());
}

TEST(AccountRoutingSnapshotTest, OneBadRuleFailsTheWholeRead) {
  // The first list opens with a valid rule, which must not survive on its own. The others lack a
  // domain or hold a plain string where an object is expected.
  for (const char* rules :
       {R"([{"domain": "a.com"}, {"domain": "   "}])", R"([{"id": 1}])", R"(["a.com"])"}) {
    try {
      AccountRoutingSnapshot::fromJson(Json::parse(std::string(R"({"rules": )") + rules + "}"));
      FAIL() << rules;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "invalid routing rule");
    }
  }
}

TEST(AccountRoutingSnapshotTest, WriteAndReadKeepsRulesToTheMicrosecond) {
  // Mixes snake-case and camel-case keys, since both spellings are accepted on reading; writing
  // uses camel case alone.
  const auto original = AccountRoutingSnapshot::fromJson(Json::parse(R"({
    "defaultAction": "DIRECT", "revision": 12,
    "rules": [
      {"id": 2, "domain": "b.com", "display_domain": "B.com", "action": "direct",
       "created_at": "2026-03-04T05:06:07.123456Z", "updatedAt": "2026-03-04T13:06:07.12+08:00"},
      {"id": 1, "domain": "a.com", "createdAt": "not a date"}
    ]})"));
  const Json written = original.toJson();
  // Comparing text also fixes the key order. 13:06:07.12 at +08:00 becomes 05:06:07.120Z, with
  // three fraction digits where those suffice and six for .123456. The unreadable "not a date" is
  // dropped, so the second rule is written without times.
  EXPECT_EQ(written.dump(),
            R"({"defaultAction":"DIRECT","revision":12,"rules":[)"
            R"({"id":2,"domain":"b.com","displayDomain":"B.com","action":"DIRECT",)"
            R"("createdAt":"2026-03-04T05:06:07.123456Z","updatedAt":"2026-03-04T05:06:07.120Z"},)"
            R"({"id":1,"domain":"a.com","displayDomain":"a.com","action":"PROXY"}]})");

  auto withApps = original.withApplicationRules(
      {{"Chrome", "C:\\chrome.exe", "chrome.exe", RoutingAction::direct}});
  EXPECT_EQ(withApps.applicationRules.size(), 1u);
  // Application rules are not part of the written JSON, so reading it back equals the original,
  // which has none. This also shows that the original was not changed by adding them to the new
  // snapshot.
  EXPECT_EQ(AccountRoutingSnapshot::fromJson(withApps.toJson()), original);
}

TEST(AccountRoutingSnapshotTest, TimeWithoutZoneIsLocalTime) {
  test::ScopedTimeZone zone("Asia/Shanghai");
  const auto time = parseRoutingTime("2026-01-01T08:00:00");
  ASSERT_TRUE(time);
  // Shanghai is eight hours ahead of UTC, so 08:00 local time is midnight UTC. Fixing the zone
  // keeps the result independent of the machine.
  EXPECT_EQ(formatRoutingTime(*time), "2026-01-01T00:00:00.000Z");
  // Leading space is refused, not trimmed, and an impossible day such as 30 February is not rolled
  // over into March.
  EXPECT_FALSE(parseRoutingTime(" 2026-01-01"));
  EXPECT_FALSE(parseRoutingTime("2026-02-30T00:00:00Z"));
}

// Years beyond four digits are written with a sign and six digits. An offset can push a time over
// that edge: 9999-12-31T23:59:59 at -01:00 is one hour later in UTC and becomes
// +010000-01-01T00:59:59. Year 100000 is a leap year and 100001 is not, so 29 February is accepted
// in the first and refused in the second.
TEST(AccountRoutingSnapshotTest, FarYearsAreCarriedOrRefusedNeverWrapped) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: refused
  } cases[] = {
      {"202026-01-01T00:00:00Z", "+202026-01-01T00:00:00.000Z"},
      {"+100000-02-29T12:00:00.5+01:00", "+100000-02-29T11:00:00.500Z"},
      {"-010000-03-01T00:00:00Z", "-010000-03-01T00:00:00.000Z"},
      {"9999-12-31T23:59:59-01:00", "+010000-01-01T00:59:59.000Z"},
      {"100001-02-29T00:00:00Z", nullptr},
      {"999999-01-01T00:00:00Z", nullptr},
      {"-999999-01-01T00:00:00Z", nullptr},
  };
  for (const auto& c : cases) {
    const auto time = parseRoutingTime(c.text);
    if (!c.written) {
      EXPECT_FALSE(time) << c.text;
      continue;
    }
    ASSERT_TRUE(time) << c.text;
    EXPECT_EQ(formatRoutingTime(*time), c.written) << c.text;
  }
}

TEST(AccountRoutingSnapshotTest, SubdomainRulesComeFirst) {
  const auto snapshot = snapshotOf({"a.io", "example.com", "a.example.com", "zz.example.com"});
  // The expected order is the exact reverse of the input, so returning the rules unsorted would
  // fail. What matters to matching is that a.example.com stands ahead of example.com.
  EXPECT_EQ(domainsOf(snapshot.sortedRules()),
            (std::vector<std::string>{"zz.example.com", "a.example.com", "example.com", "a.io"}));
  // The stored order is left alone.
  EXPECT_EQ(snapshot.rules.front().domain, "a.io");
}

TEST(AccountRoutingSnapshotTest, MatchesOnLabelBoundaries) {
  const auto snapshot = snapshotOf({"example.com", "deep.a.example.com", "om", "le.com"});
  const auto matched = [&](const char* host) {
    auto rule = snapshot.match(host);
    return rule ? rule->domain : std::string("<none>");
  };
  // Case and the trailing dot are removed from the host before comparing.
  EXPECT_EQ(matched("WWW.Example.COM."), "example.com");
  EXPECT_EQ(matched("example.com"), "example.com");
  // The more specific rule wins although example.com comes earlier in the stored list and matches
  // as well.
  EXPECT_EQ(matched("x.deep.a.example.com"), "deep.a.example.com");
  EXPECT_EQ(matched("ample.com"), "<none>");  // "le.com" is only the tail of a label
  EXPECT_EQ(matched("  "), "<none>");
  // The empty label makes the whole host invalid, so it matches nothing even though it ends in
  // ".example.com".
  EXPECT_EQ(matched("a..example.com"), "<none>");
}

// International names come out in their "xn--" form, in lower case and without a trailing dot.
// Blank text, a lone dot, an empty label or a leading hyphen gives an empty string, which callers
// must treat as no host.
TEST(NormalizeRoutingHostTest, GivesTheAsciiFormOrNothing) {
  struct Case {
    const char* host;
    const char* expected;
  } cases[] = {
      {"Bücher.Example.", "xn--bcher-kva.example"},
      {" MAIL.Example.com ", "mail.example.com"},
      {"例子.测试", "xn--fsqu00a.xn--0zwm56d"},
      {"   ", ""},
      {".", ""},
      {"a..b", ""},
      {"-lead.example", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeRoutingHost(c.host), c.expected) << c.host;
}

TEST(SystemSafetyHostTest, LocalNamesAndPrivateAddresses) {
  struct Case {
    const char* host;
    bool safety;
  } cases[] = {
      {"localhost", true},    {"printer.local", true},
      {"lan", true},          {"x.cn", true},
      {"cn", true},           {"127.8.0.1", true},
      {"10.1.2.3", true},     {"100.100.1.1", true},
      {"169.254.3.4", true},  {"172.31.0.1", true},
      {"192.168.1.1", true},  {"::1", true},
      {"fd12::1", true},      {"fe80::1", true},
      {"febf::1", true},      {"100.128.0.1", false},
      {"172.32.0.1", false},  {"8.8.8.8", false},
      {"2001:db8::1", false}, {"fec0::1", false},
      {"example.com", false}, {"localhost.com", false},
      {"mycn", false},
  };
  for (const auto& c : cases) EXPECT_EQ(_isSystemSafetyHost(c.host), c.safety) << c.host;
}

TEST(RoutingDomainPreviewTest, ReadsDomainAndDisplay) {
  const auto preview = RoutingDomainPreview::fromJson(Json::parse(
      R"({"registrableDomain": " example.com ", "displayDomain": " Example ", "exactDomain": "x"})"));
  EXPECT_EQ(preview, (RoutingDomainPreview{"example.com", "Example"}));
  // Missing keys read as empty strings; a value that is not an object is an error.
  EXPECT_EQ(RoutingDomainPreview::fromJson(Json::object()), (RoutingDomainPreview{"", ""}));
  EXPECT_THROW(
      {
        try {
          RoutingDomainPreview::fromJson(Json("example.com"));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "invalid routing preview");
          // Rethrown so that EXPECT_THROW sees the exception after its text has been checked.
          throw;
        }
      },
      std::runtime_error);
}

// Case mapping can change the length of the text: "Straße" grows to "STRASSE" in upper case. It
// also reaches full-width letters and the µ sign, and leaves emoji and Chinese characters as they
// are.
TEST(CaseMappingTest, FullUnicodeMappingWhereNeeded) {
  struct Case {
    const char* text;
    const char* upper;
    const char* lower;
  } cases[] = {
      {"Tokyo 01 · VLESS", "TOKYO 01 · VLESS", "tokyo 01 · vless"},
      {"东京 🚀 a", "东京 🚀 A", "东京 🚀 a"},
      {"Straße", "STRASSE", "straße"},
      {"Ｔｏｋｙｏ", "ＴＯＫＹＯ", "ｔｏｋｙｏ"},
      {"ÉCOLE µ", "ÉCOLE Μ", "école µ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upperText(c.text), c.upper) << c.text;
    EXPECT_EQ(lowerText(c.text), c.lower) << c.text;
  }
}

TEST(Utf16OrderTest, SupplementaryCharactersSortBeforeTheTopOfTheBasicPlane) {
  const std::string emoji = "\U0001F680";  // surrogate pair D83D DE80
  const std::string fullwidth = "\uFF21";  // FF21
  // By code point, or by comparing UTF-8 bytes, U+1F680 would come after U+FF21. In UTF-16 units
  // the first comparison is D83D against FF21, which puts the emoji first.
  EXPECT_TRUE(utf16Less(emoji, fullwidth));
  EXPECT_FALSE(utf16Less(fullwidth, emoji));
  EXPECT_TRUE(utf16Less("\u4E2D", emoji));  // CJK (4E2D) before D83D
  EXPECT_TRUE(utf16Less("ab", "abc"));
  // Equal strings are not less than each other, as sorting algorithms require of a comparison.
  EXPECT_FALSE(utf16Less("abc", "abc"));
}

}  // namespace
}  // namespace halvyn
