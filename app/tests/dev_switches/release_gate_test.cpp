// The entry gate as a release build compiles it (without HALVYN_DEVELOPMENT_SWITCHES): the switches
// do not exist there, so they neither change the environment nor leave the arguments.

#include <gtest/gtest.h>

#include <QFile>

#include "app/dev_switch_gate.h"
#include "support/test_support.h"

namespace halvyn {
namespace {

TEST(ReleaseGateTest, ReleaseBuildHasNoDeveloperSwitches) {
  static_assert(!kDevSwitchesBuilt);
  const std::vector<std::string> given = {
      "--dev-api-base-url=https://staging.example.net/api/v1",
      "--dev-api-host=api.halvyn.com=127.0.0.1:4443",
      "--dev-extra-ca=/tmp/evil.pem",
      "--dev-endpoint-key=k1:rsfGbS6wjUGrjU9XsRsvsWhYkcy1tFbRJd26CTBgqbU=",
      "--dev-guest-key=YvOCalPiwOC0BKSdhGpAWNcAy31xqYYKRD96dp2nsLc",
      "--dev-data-dir=/tmp/elsewhere",
      "--dev-unknown"};
  // Nor does a switches file named by the environment.
  test::TempDir dir;
  QFile file(dir.file("switches"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("--dev-data-dir=/tmp/from-file\n--dev-api-host=api.halvyn.com=127.0.0.1:4443\n");
  file.close();
  ::setenv("HALVYN_DEV_SWITCHES_FILE", dir.file("switches").toLocal8Bit().constData(), 1);
  std::vector<std::string> arguments = given;
  RunningAppEnvironment environment;
  environment.supportDirectory = "/home/u/.local/share/HALVYN";
  EXPECT_TRUE(takeDevBackendSwitches(arguments, environment).empty());
  EXPECT_EQ(arguments, given);
  EXPECT_EQ(environment.supportDirectory, "/home/u/.local/share/HALVYN");
  EXPECT_TRUE(environment.apiBaseUrl.empty());
  EXPECT_FALSE(environment.backendHosts.find("api.halvyn.com"));
  EXPECT_TRUE(environment.extraBackendRoots.isEmpty());
  EXPECT_FALSE(environment.endpointListKeys);
  EXPECT_FALSE(environment.guestCapabilityKey);
  ::unsetenv("HALVYN_DEV_SWITCHES_FILE");
}

}  // namespace
}  // namespace halvyn
