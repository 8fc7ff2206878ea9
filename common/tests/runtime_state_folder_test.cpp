// The service's state folder, which the app, the service and the runner all find by one rule.

#include "common/runtime_state_folder.h"

#include <gtest/gtest.h>

#include <map>

namespace halvyn {
namespace {

// The lookup holds its own copy of the map, so it outlives the argument. A name that is not in the
// map gives no value, which differs from one set to blanks.
EnvironmentLookup environment(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(RuntimeStateFolder, AppDataElseTheUsersConfigurationElseTheTemporaryFolder) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::string folder;
  };
  // Each row turns on one rule. Blanks around a value are trimmed, and a trailing slash is not
  // doubled: " /home/u/ \n" gives "/home/u/HALVYN/HALVYNService". A blank APPDATA counts as unset,
  // and a relative XDG_CONFIG_HOME or HOME is passed over for the next choice.
  const Case cases[] = {
      {{{"APPDATA", "/home/u/.appdata"}, {"HOME", "/home/u"}},
       "/home/u/.appdata/HALVYN/HALVYNService"},
      {{{"APPDATA", " /home/u/ \n"}}, "/home/u/HALVYN/HALVYNService"},
      {{{"APPDATA", "  "}, {"XDG_CONFIG_HOME", "/home/u/.cfg"}, {"HOME", "/home/u"}},
       "/home/u/.cfg/HALVYN/HALVYNService"},
      {{{"XDG_CONFIG_HOME", "relative/cfg"}, {"HOME", "/home/u"}},
       "/home/u/.config/HALVYN/HALVYNService"},
      {{{"HOME", " /home/u "}}, "/home/u/.config/HALVYN/HALVYNService"},
      {{{"HOME", "relative"}, {"TMPDIR", "/var/tmp/u/"}}, "/var/tmp/u/HALVYN/HALVYNService"},
      {{}, "/tmp/HALVYN/HALVYNService"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runtimeStateDirectory(environment(c.environment)), c.folder) << c.folder;
    EXPECT_EQ(runtimePidPath(environment(c.environment)), c.folder + "/runtime.pid") << c.folder;
  }
}

TEST(RuntimeStateFolder, JoinsWithOneSeparator) {
  EXPECT_EQ(joinNativePath("/a", "b"), "/a/b");
  EXPECT_EQ(joinNativePath("/a/", "b"), "/a/b");
  // An empty folder adds no separator, as "/b" would turn a relative name into an absolute one.
  EXPECT_EQ(joinNativePath("", "b"), "b");
}

}  // namespace
}  // namespace halvyn
