/*
 * Checks how a device gets a lasting id and a name that can be shown without giving away what its
 * owner called it. Loads run through runTask against an in-memory preferences store, which a case
 * can seed, close or make refuse writes; the id read back from the store must match the one in the
 * loaded identity. The parsers of version texts, the rule for shown names and the lookup of system
 * programs are called directly with tables of input.
 */
#include "models/device_identity.h"

#include <gtest/gtest.h>

#include "services/platform/system_paths.h"
#include "support/fake_stores.h"
#include "support/test_support.h"

namespace halvyn {
namespace {

using test::MemoryPreferencesStore;
using test::runTask;

TEST(DeviceIdentityTest, MakesStoresAndKeepsAnId) {
  MemoryPreferencesStore prefs;
  auto first = runTask(ClientDeviceIdentity::load(&prefs, "10.0.22631"));
  EXPECT_TRUE(isUuidV4(first.id()));
  EXPECT_EQ(prefs.getString("halvyn.device.id"), first.id());
  EXPECT_EQ(first.platform(), "windows");
  EXPECT_EQ(first.osVersion(), "10.0.22631");
  EXPECT_EQ(first.deviceName(), "Windows 11 (10.0.22631)");
  auto second = runTask(ClientDeviceIdentity::load(&prefs, "10.0.22631"));
  EXPECT_EQ(second.id(), first.id());
  EXPECT_EQ(prefs.log.size(), 1u) << "a valid id is never rewritten";
}

TEST(DeviceIdentityTest, NormalisesOrReplacesStoredIds) {
  MemoryPreferencesStore upper;
  // Blanks and capitals are cleaned off rather than the id being thrown away, and the cleaned text
  // is written back, so the stored id and the one in use stay equal.
  upper.seed("halvyn.device.id", " 9F1C2D3E-4B5A-4C6D-8E7F-0A1B2C3D4E5F ");
  auto kept = runTask(ClientDeviceIdentity::load(&upper, ""));
  EXPECT_EQ(kept.id(), "9f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f");
  EXPECT_EQ(upper.getString("halvyn.device.id"), kept.id());
  EXPECT_EQ(kept.deviceName(), "Windows");

  MemoryPreferencesStore v1;
  // The third group starts with 1, which marks a version 1 UUID and not the random version 4 that
  // isUuidV4 asks for, so a new id is made and stored over it.
  v1.seed("halvyn.device.id", "9f1c2d3e-4b5a-1c6d-8e7f-0a1b2c3d4e5f");
  auto replaced = runTask(ClientDeviceIdentity::load(&v1, ""));
  EXPECT_NE(replaced.id(), "9f1c2d3e-4b5a-1c6d-8e7f-0a1b2c3d4e5f");
  EXPECT_EQ(v1.getString("halvyn.device.id"), replaced.id());
}

TEST(DeviceIdentityTest, StoreFailures) {
  MemoryPreferencesStore closed;
  // A store that can't be opened still gives an identity, though not a lasting one; a store that
  // opens but refuses the write, as below, makes the load itself fail with the store's message.
  closed.failOpen("no profile");
  auto a = runTask(ClientDeviceIdentity::load(&closed, ""));
  auto b = runTask(ClientDeviceIdentity::load(&closed, ""));
  EXPECT_TRUE(isUuidV4(a.id()));
  EXPECT_NE(a.id(), b.id()) << "without a store every load makes a new id";

  MemoryPreferencesStore failing;
  failing.failWrites("disk full");
  EXPECT_EQ(test::taskError(ClientDeviceIdentity::load(&failing, "")), "disk full");
}

TEST(DeviceIdentityTest, UuidShape) {
  for (int i = 0; i < 50; ++i) {
    const auto id = _randomUuidV4();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(isUuidV4(id)) << id;
  }
  EXPECT_FALSE(isUuidV4("9F1C2D3E-4B5A-4C6D-8E7F-0A1B2C3D4E5F"));
  // The fourth group starts with 7, outside the 8, 9, a or b that the UUID variant allows.
  EXPECT_FALSE(isUuidV4("9f1c2d3e-4b5a-4c6d-7e7f-0a1b2c3d4e5f"));
  EXPECT_FALSE(isUuidV4("9f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f\n")) << "the whole text";
}

TEST(DeviceIdentityTest, VersionsAndProductNames) {
  // A build named apart from the version becomes its third part, so 10.0 with build 19045 gives
  // 10.0.19045. Without a build the result is empty, not 10.0.
  const std::vector<std::pair<std::string, std::string>> versions = {
      {"10.0.22631.4460", "10.0.22631.4460"},
      {"Microsoft Windows 10.0 (Build 19045)", "10.0.19045"},
      {"Windows 10.0 build 22631.4460", "10.0.22631.4460"},
      {"Windows 10.0", ""},
      {"no version", ""},
  };
  for (const auto& [text, version] : versions) EXPECT_EQ(_windowsVersion(text), version) << text;
  // Build 22000 is where the name changes to Windows 11. Without a build, or for another major
  // version, only the bare name is given.
  const std::vector<std::pair<std::string, std::string>> products = {
      {"10.0.21999", "Windows 10"},
      {"10.0.22000", "Windows 11"},
      {"6.3.9600", "Windows"},
      {"10.0", "Windows"},
  };
  for (const auto& [version, name] : products) EXPECT_EQ(_windowsProductName(version), name);
}

TEST(DeviceIdentityTest, PrivacySafeNames) {
  struct Case {
    std::string name, platform, version, shown;
  };
  // A name already in the system form is kept when the version can't be used, as with "10.0 beta";
  // a personal one on a known desktop platform gives way to the product name.
  const std::vector<Case> cases = {
      {"Johns-Laptop", "windows", "10.0.19045", "Windows 10 (10.0.19045)"},
      {"Windows 11 (10.0.22631)", "windows", "", "Windows 11 (10.0.22631)"},
      {"Johns-Laptop", "Windows ", "", "Windows"},
      {"Chrome-Ext", "chrome_extension", "", "Chrome-Ext"},
      {"Device", "toaster", "", "Device"},
      {"Toaster", "toaster", "", "Device"},
      {"Windows 11 (10.0.22631)", "windows", "10.0 beta", "Windows 11 (10.0.22631)"},
      {"macOS (14)", "darwin", "", "macOS (14)"},
      {"Linux (6)", "linux", "", "Linux"},
      {"Pixel", "android", "14", "Android (14)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(privacySafeDeviceDisplayName(c.name, c.platform, c.version), c.shown) << c.name;
  }
  // The whole name must match, a final line feed included.
  EXPECT_TRUE(_isPrivacySafeSystemName("windows", "Windows 10 (10.0.19045)"));
  EXPECT_FALSE(_isPrivacySafeSystemName("windows", "Windows 10 (10.0.19045)\n"));
  EXPECT_FALSE(_isPrivacySafeSystemName("toaster", "Device\n"));
}

TEST(SystemPathsTest, System32Executable) {
  // The map is captured by copy, so the returned lookup does not depend on the argument still
  // being alive.
  auto env = [](std::map<std::string, std::string> values) {
    return [values](const std::string& name) -> std::optional<std::string> {
      auto found = values.find(name);
      if (found == values.end()) return std::nullopt;
      return found->second;
    };
  };
  EXPECT_EQ(windowsSystem32Executable("reg.exe", env({{"SystemRoot", " D:\\Win\\ "}})),
            "D:\\Win\\System32\\reg.exe");
  EXPECT_EQ(windowsSystem32Executable("net.exe", env({{"SYSTEMROOT", "C:\\WINDOWS"}})),
            "C:\\WINDOWS\\System32\\net.exe");
  // A blank value counts as unset and leads to the same default folder as a missing one.
  EXPECT_EQ(windowsSystem32Executable("reg.exe", env({{"SystemRoot", "  "}})),
            "C:\\Windows\\System32\\reg.exe");
  EXPECT_EQ(windowsSystem32Executable("reg.exe", env({})), "C:\\Windows\\System32\\reg.exe");
}

}  // namespace
}  // namespace halvyn
