// The entry's argument rules: the watchdog switch, the smoke switch, text checks and names.

#include "runner_arguments.h"

#include <gtest/gtest.h>

#include "proxy_watchdog.h"
#include "single_instance.h"

namespace halvyn::runner {
namespace {

// Checks how the runner reads its command line: the watchdog switch with its four handle numbers,
// the smoke-test switch, and the UTF-8 check applied to the arguments. The two switches follow
// different rules, since the watchdog form must match the whole list while the smoke switch may
// stand anywhere. The last test covers the lock name that a normal or a smoke start uses.
TEST(WatchdogArguments, AcceptsTheSwitchWithFourHandleNumbers) {
  EXPECT_EQ(parseWatchdogArguments({"--proxy-watchdog", "1", "22", "333", "18446744073709551614"}),
            (WatchdogHandles{1, 22, 333, 18446744073709551614ull}));
}

TEST(WatchdogArguments, RefusesEveryOtherList) {
  // Both ends of the number range are refused: 0 and 18446744073709551615, the largest 64-bit
  // value. One more, 18446744073709551616, would wrap to 0 if overflow went unnoticed. Signs,
  // spaces, a hex prefix and non-ASCII digits are refused too, so a number has to be plain decimal
  // digits.
  const std::vector<std::vector<std::string>> refused = {
      {"--proxy-watchdog", "1", "2", "3"},
      {"--proxy-watchdog", "1", "2", "3", "4", "5"},
      {"--proxy-watchdog", "0", "2", "3", "4"},
      {"--proxy-watchdog", "1", "18446744073709551615", "3", "4"},
      {"--proxy-watchdog", "1", "18446744073709551616", "3", "4"},
      {"--proxy-watchdog", "1", "2", "+3", "4"},
      {"--proxy-watchdog", "1", "2", "-3", "4"},
      {"--proxy-watchdog", "1", "2", " 3", "4"},
      {"--proxy-watchdog", "1", "2", "3 ", "4"},
      {"--proxy-watchdog", "1", "2", "0x3", "4"},
      {"--proxy-watchdog", "1", "2", "", "4"},
      {"--proxy-watchdog", "1", "2", "٣", "4"},
      {"--PROXY-WATCHDOG", "1", "2", "3", "4"},
      {"--smoke-test", "--proxy-watchdog", "1", "2", "3"},
      {},
  };
  for (const auto& arguments : refused) {
    std::string shown;
    // The brackets make empty arguments and stray spaces visible in a failure message.
    for (const auto& a : arguments) shown += "[" + a + "]";
    EXPECT_FALSE(parseWatchdogArguments(arguments).has_value()) << shown;
  }
}

TEST(SmokeTestSwitch, OnlyTheExactTextAnywhere) {
  EXPECT_TRUE(hasSmokeTestSwitch({"--smoke-test"}));
  EXPECT_TRUE(hasSmokeTestSwitch({"a", "--proxy-watchdog", "--smoke-test"}));
  EXPECT_FALSE(hasSmokeTestSwitch({"--smoke-tests", "--SMOKE-TEST", "--smoke-test=1", ""}));
  EXPECT_FALSE(hasSmokeTestSwitch({}));
}

TEST(RunnerArguments, InvalidTextBecomesEmptyInPlace) {
  std::string valid = "caf\xC3\xA9";
  std::string surrogate = "\xED\xA0\x80";  // an unpaired surrogate, as CESU-8 would write it
  std::string program = "halvyn";
  std::string smoke = "--smoke-test";
  char* argv[] = {program.data(), valid.data(), surrogate.data(), smoke.data()};
  // Four entries give three results because the program name is dropped. The invalid text leaves
  // an empty string behind, so the arguments after it keep their positions.
  EXPECT_EQ(runnerArguments(4, argv), (std::vector<std::string>{valid, "", "--smoke-test"}));
}

TEST(RunnerArguments, StrictUtf8) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The limits are tested from both sides: F4 8F BF BF is U+10FFFF, the last valid code point, and
  // F4 90 80 80 would be 0x110000, one past it.
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xE4\xB8\xAD\xE6\x96\x87", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xBF\xBF", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // stray continuation
      {"\xE4\xB8", false},          // cut short
      {"\xFF", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isStrictUtf8(c.text), c.valid) << c.text;
}

TEST(InstanceMutexName, SmokeStartsGetTheirOwn) {
  // The process id is ignored for a normal start, so all normal starts compete for one name, while
  // the id keeps smoke starts apart.
  EXPECT_EQ(instanceMutexName(false, 4242), "HALVYN.Windows.SingleInstance");
  EXPECT_EQ(instanceMutexName(true, 4242), "HALVYN.Windows.Smoke.4242");
}

}  // namespace
}  // namespace halvyn::runner
