/*
 * Tests how application routing rules are validated, read from JSON, built from an application
 * entry, normalized as a list and stored in preferences. Most checks name the platform's
 * executable naming explicitly, so both conventions are tested on whichever system runs them. The
 * store tests use an in-memory preferences object that the test and the store share: the test
 * seeds or inspects the raw value while the store loads and saves through it.
 */
#include "models/application_routing_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_stores.h"
#include "support/test_support.h"

namespace halvyn {
namespace {

using test::runTask;
using test::taskError;

// Builds the rule without validation, so tests can also hand normalize a bad one such as bad.txt.
ApplicationRoutingRule rule(std::string display, std::string process,
                            RoutingAction action = RoutingAction::proxy) {
  return {display, "C:\\Apps\\" + process, process, action};
}

// Surrounding blanks and the case of the extension do not matter, but the name must end in .exe:
// chrome.exe.bak fails. Commas and line breaks are refused anywhere in the name, and so are the
// application's own programs in any letter case.
TEST(ApplicationRoutingRuleTest, ProcessNameValidity) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"  Chrome.EXE ", true},    {"dir\\tool.exe", true},      {"a,b.exe", false},
      {"line\nbreak.exe", false}, {"cr\r.exe", false},          {"chrome", false},
      {"chrome.exe.bak", false},  {"HALVYNService.exe", false}, {"halvyn.exe", false},
      {"HalvynCore.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidWindowsProcessName(c.name), c.valid) << c.name;
}

// A POSIX program is named without ".exe" and its path keeps its "/"; what would break a rule
// line, a path separator in the name and our own programs are refused on both platforms.
TEST(ApplicationRoutingRuleTest, ProcessNamesOfEachPlatform) {
  constexpr auto windows = ExecutableNaming::windows;
  constexpr auto posix = ExecutableNaming::posix;
  // The two flags hold the expected result for each naming. dir\tool.exe passes for Windows and
  // fails for POSIX, while firefox does the opposite because it lacks the extension.
  struct Case {
    const char* name;
    bool windows;
    bool posix;
  } cases[] = {
      {"firefox", false, true},
      {"chrome.exe", true, true},
      {" Tool.sh ", false, true},
      {"a/b", false, false},
      {"dir\\tool.exe", true, false},
      {"a,b", false, false},
      {"", false, false},
      {"..", false, false},
      {"halvyn", false, false},
      {"HALVYNCore", false, false},
      {"halvynservice.exe", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidProcessName(c.name, windows), c.windows) << c.name;
    EXPECT_EQ(isValidProcessName(c.name, posix), c.posix) << c.name;
  }
  // Both namings trim the path, but only Windows naming turns "/" into "\".
  EXPECT_EQ(normalizeApplicationPath(" /usr/bin/firefox ", posix), "/usr/bin/firefox");
  EXPECT_EQ(normalizeApplicationPath("C:/a/b.exe", windows), "C:\\a\\b.exe");
  EXPECT_EQ(processNameFromPath("/usr/lib/firefox/firefox-bin", posix), "firefox-bin");
  EXPECT_EQ(processNameFromPath("C:/a/B.exe", windows), "B.exe");

  // A stored POSIX rule reads and keeps its place in a POSIX list.
  const auto rule = ApplicationRoutingRule::fromJson(
      Json::parse(R"({"executablePath": "/usr/bin/firefox", "action": "DIRECT"})"), posix);
  // With only a path and an action stored, the display and process names both come from the last
  // path component.
  EXPECT_EQ(rule, (ApplicationRoutingRule{"firefox", "/usr/bin/firefox", "firefox",
                                          RoutingAction::direct}));
  EXPECT_EQ(PreferencesApplicationRoutingRuleStore::normalize({rule}, posix).size(), 1u);
  // The same rule is dropped from a Windows list, because firefox is not a valid process name
  // there.
  EXPECT_TRUE(PreferencesApplicationRoutingRuleStore::normalize({rule}, windows).empty());
}

TEST(ApplicationRoutingRuleTest, ReadsStoredRulesLeniently) {
  constexpr auto windows = ExecutableNaming::windows;
  // Uses the snake_case key and a lower-case action, which the reader accepts as well. The process
  // name Tool.exe is taken from the path, and the display name is that without its extension.
  const auto fromPath = ApplicationRoutingRule::fromJson(
      Json::parse(R"({"executable_path": " C:/Program Files/App/Tool.exe ", "action": "direct"})"),
      windows);
  EXPECT_EQ(fromPath, (ApplicationRoutingRule{"Tool", "C:\\Program Files\\App\\Tool.exe",
                                              "Tool.exe", RoutingAction::direct}));

  // A stored process name is trimmed and kept rather than derived from the path, and a missing
  // action means proxy.
  const auto named = ApplicationRoutingRule::fromJson(
      Json::parse(
          R"({"displayName": " Editor ", "executablePath": "D:\\e.exe", "processName": " E.exe "})"),
      windows);
  EXPECT_EQ(named, (ApplicationRoutingRule{"Editor", "D:\\e.exe", "E.exe", RoutingAction::proxy}));
  // The identity is the process name in lower case, which is what makes B.EXE and b.exe one rule
  // in normalize.
  EXPECT_EQ(named.identity(), "e.exe");

  // In turn: not an object, no path, a path whose last component has no .exe, and one of the
  // application's own programs. They share one error message.
  for (const char* bad :
       {R"("x")", R"({"processName": "a.exe"})", R"({"executablePath": "C:\\a\\b"})",
        R"({"executablePath": "C:\\HALVYN.exe"})"}) {
    EXPECT_EQ(
        [&] {
          try {
            ApplicationRoutingRule::fromJson(Json::parse(bad), windows);
          } catch (const std::runtime_error& e) {
            return std::string(e.what());
          }
          // Reached only if the bad input was accepted, so the comparison fails with a readable
          // value instead of passing silently.
          return std::string("<read>");
        }(),
        "invalid application routing rule")
        << bad;
  }
  // Comparing the dumped text pins the key order and the upper-case action as well as the values.
  EXPECT_EQ(
      ApplicationRoutingRule::fromJson(named.toJson(), windows).toJson().dump(),
      R"({"displayName":"Editor","executablePath":"D:\\e.exe","processName":"E.exe","action":"PROXY"})");
}

TEST(ApplicationRoutingRuleTest, FromApplicationEntry) {
  // An unrelated local struct is enough, since fromApplication only needs matching member names.
  // The path and process name are trimmed, but the display name keeps its trailing blank.
  struct Entry {
    std::string displayName, executablePath, processName;
    bool running;
  } entry{"Game ", " C:/Games/g.exe", " g.exe ", true};
  EXPECT_EQ(ApplicationRoutingRule::fromApplication(entry, RoutingAction::direct,
                                                    ExecutableNaming::windows),
            (ApplicationRoutingRule{"Game ", "C:\\Games\\g.exe", "g.exe", RoutingAction::direct}));
  EXPECT_EQ(windowsProcessNameFromPath(""), "");
  EXPECT_EQ(windowsProcessNameFromPath("plain.exe"), "plain.exe");
}

TEST(ApplicationRoutingRuleStoreTest, NormalizeKeepsOnePerIdentitySortedAndCapped) {
  // A later rule replaces an earlier one with the same identity; invalid names are skipped.
  auto normalized = PreferencesApplicationRoutingRuleStore::normalize(
      {rule("Beta", "b.exe"), rule("alpha", "A.exe"), rule("bad", "bad.txt"),
       rule("Alpha", "c.exe"), rule("Beta 2", "B.EXE", RoutingAction::direct)},
      ExecutableNaming::windows);
  std::vector<std::string> order;
  for (const auto& r : normalized) order.push_back(r.displayName + "/" + r.processName);
  // Equal lower-cased display names are ordered by identity.
  EXPECT_EQ(order, (std::vector<std::string>{"alpha/A.exe", "Alpha/c.exe", "Beta 2/B.EXE"}));

  std::vector<ApplicationRoutingRule> many;
  // Four-digit numbers make text order equal numeric order, so app1000 to app1099 are the first
  // hundred both as given and as sorted.
  for (int i = 0; i < 150; ++i)
    many.push_back(rule("app" + std::to_string(1000 + i), "p" + std::to_string(i) + ".exe"));
  // Index 100 is the 101st place. By then the cap of 100 is reached, so this rule is not even used
  // to replace p0.exe, whose identity it shares.
  many.insert(many.begin() + 100, rule("replacement", "p0.exe"));
  normalized = PreferencesApplicationRoutingRuleStore::normalize(many);
  // Stops the test here on a wrong size, because front and back are undefined on an empty vector.
  ASSERT_EQ(normalized.size(), 100u);
  EXPECT_EQ(normalized.front().displayName, "app1000");  // the 101st rule did not replace p0
  EXPECT_EQ(normalized.back().displayName, "app1099");
}

TEST(ApplicationRoutingRuleStoreTest, LoadSkipsBadDataAndSaveRoundTrips) {
  test::MemoryPreferencesStore preferences;
  PreferencesApplicationRoutingRuleStore store(preferences);
  const std::string key(PreferencesApplicationRoutingRuleStore::kKey);

  EXPECT_TRUE(runTask(store.load()).empty());
  // Each value is a JSON string whose content is blank, malformed or an object instead of an
  // array. load answers each with an empty list rather than an error.
  for (Json stored : {Json("  "), Json("{not json"), Json(R"({"a": 1})")}) {
    preferences.seed(key, stored);
    EXPECT_TRUE(runTask(store.load()).empty()) << stored.dump();
  }
  // Bad entries are skipped one by one: the number and the object without a path go, and Zed.exe
  // stays.
  preferences.seed(key,
                   Json(R"([7, {"executablePath": "C:/x/Zed.exe"}, {"processName": "n.exe"}])"));
  auto loaded = runTask(store.load());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].processName, "Zed.exe");

  // Saved as B then A but stored as A then B, so save normalizes before it writes. The value is
  // one string of compact JSON, not a nested array.
  runTask(store.save({rule("B", "b.exe"), rule("A", "a.exe", RoutingAction::direct)}));
  EXPECT_EQ(
      preferences.get(key)->get<std::string>(),
      R"([{"displayName":"A","executablePath":"C:\\Apps\\a.exe","processName":"a.exe","action":"DIRECT"},)"
      R"({"displayName":"B","executablePath":"C:\\Apps\\b.exe","processName":"b.exe","action":"PROXY"}])");
  EXPECT_EQ(runTask(store.load()).size(), 2u);

  // A rejected write surfaces as the store's own message instead of "disk full", and the two rules
  // saved before are still there to load.
  preferences.failWrites("disk full");
  EXPECT_EQ(taskError(store.save({rule("C", "c.exe")})),
            "application routing preference write was rejected");
  EXPECT_EQ(runTask(store.load()).size(), 2u);
}

}  // namespace
}  // namespace halvyn
