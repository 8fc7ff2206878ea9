/*
 * Calls the runtime channel by method name, as the app does, and compares each reply as text, with
 * fakes in place of the process launcher and the route inspector. A launch answers a process id,
 * and later queries and terminations must name the id of the one process the handler holds. The
 * fake launcher numbers its processes from 4242 and logs what is done to them. That log outlives
 * the processes, so tests can still read it after the handler has released one.
 */
#include "runtime_channel.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "host/host_fakes.h"
#include "support/test_support.h"

namespace halvyn::runner {
namespace {

using test::ChannelHarness;
using test::FakeLauncher;
using test::FakeRouteInspector;

// A runner folder holding the service beside the runner and in its bin folder.
struct RunnerFolder {
  // The files are empty because nothing is really run, but they must exist: canonicalFilePath()
  // gives an empty string for a missing file. The copy in "elsewhere" has the right name in the
  // wrong folder.
  RunnerFolder() {
    QDir(dir.path()).mkpath("bin");
    QDir(dir.path()).mkpath("elsewhere");
    for (const QString& path : {service(), binService(), dir.file("elsewhere/HALVYNService")}) {
      QFile file(path);
      file.open(QIODevice::WriteOnly);
    }
  }
  QString service() const { return dir.file(RuntimeChannelHandler::serviceProgramName()); }
  QString binService() const {
    return dir.file("bin/" + RuntimeChannelHandler::serviceProgramName());
  }

  halvyn::test::TempDir dir;
};

// The handler keeps using the launcher and routes, and the channel calls the handler, so the
// members are declared in that order.
struct RuntimeFixture : ::testing::Test {
  RunnerFolder folder;
  FakeLauncher launcher;
  FakeRouteInspector routes;
  // The false turns smoke-test mode off, and 777 is the parent process id that a monitored launch
  // passes on.
  RuntimeChannelHandler handler{{false, folder.dir.path(), 777}, launcher, routes};
  ChannelHarness channel{"halvyn/runtime", handler};

  // Gives a valid argument map by default. The parameters are ChannelValue rather than string and
  // bool so that tests can put a wrong type in one field.
  ChannelMap launchArguments(ChannelValue config = "/data/core.yaml", ChannelValue monitor = true) {
    return {{"executable", folder.service()}, {"config", config}, {"monitorParent", monitor}};
  }
};

TEST(RuntimeChannel, RefusesEverythingInSmokeTestMode) {
  RunnerFolder folder;
  FakeLauncher launcher;
  FakeRouteInspector routes;
  RuntimeChannelHandler handler({true, folder.dir.path(), 1}, launcher, routes);
  ChannelHarness channel("halvyn/runtime", handler);
  // Even "unknownMethod" gets the smoke-test error instead of "not implemented", so the mode is
  // checked before the method name.
  for (const char* method : {"launchElevated", "inspectNetworkRoutes", "queryElevatedExit",
                             "terminateElevated", "unknownMethod"}) {
    EXPECT_EQ(channel.call(method, ChannelMap{{"pid", 1}}),
              "error smoke-test-disabled | Runtime is disabled during startup verification | null")
        << method;
  }
  EXPECT_TRUE(launcher.launches.empty());
}

TEST_F(RuntimeFixture, LaunchStartsTheServiceWithItsArguments) {
  EXPECT_EQ(channel.call("launchElevated", launchArguments()), "value 4242L");
  EXPECT_EQ(channel.call("launchElevated", launchArguments("/data/core.yaml", false)),
            "value 4243L");
  ASSERT_EQ(launcher.launches.size(), 2u);
  // The launcher receives the resolved path, not the text the app sent.
  EXPECT_EQ(launcher.launches[0].executable,
            QFileInfo(folder.service()).canonicalFilePath().toStdString());
  EXPECT_EQ(launcher.launches[0].arguments,
            (std::vector<std::string>{"--halvyn-protected-runtime", "-f", "/data/core.yaml",
                                      "--halvyn-parent-pid", "777"}));
  // Without monitorParent both the parent option and its number are left out.
  EXPECT_EQ(launcher.launches[1].arguments,
            (std::vector<std::string>{"--halvyn-protected-runtime", "-f", "/data/core.yaml"}));
}

TEST_F(RuntimeFixture, LaunchRefusesBadArguments) {
  // The byte 0xC3 opens a two-byte UTF-8 sequence, but "(" cannot continue one, so the text is
  // malformed.
  const std::string invalidUtf8("/data/\xc3(.yaml");
  struct Case {
    ChannelValue argument;
    const char* message;
  };
  // The messages tell the stages apart: an argument that is no map, a key that is absent, a value
  // of the wrong type (1 is no boolean), and a config text that cannot be used. The last row
  // passes the length 9 because "/data/a", the zero byte and "b" make nine bytes; without it the
  // string would stop at the zero.
  const Case cases[] = {
      {ChannelList{"x"}, "Runtime arguments are missing"},
      {{}, "Runtime arguments are missing"},
      {ChannelMap{{"executable", folder.service()}, {"config", "/c.yaml"}},
       "Runtime paths are missing"},
      {ChannelMap{{"config", "/c.yaml"}, {"monitorParent", true}}, "Runtime paths are missing"},
      {launchArguments("/c.yaml", 1), "Runtime paths are invalid"},
      {launchArguments(ChannelValue::int64(1)), "Runtime paths are invalid"},
      {ChannelMap{{"executable", 5}, {"config", "/c.yaml"}, {"monitorParent", true}},
       "Runtime paths are invalid"},
      {launchArguments("/data/co\"re.yaml"), "Runtime config path is invalid"},
      {launchArguments(""), "Runtime config path is invalid"},
      {launchArguments(invalidUtf8), "Runtime config path is invalid"},
      {launchArguments(std::string("/data/a\0b", 9)), "Runtime config path is invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(channel.call("launchElevated", c.argument),
              std::string("error invalid-arguments | ") + c.message + " | null")
        << c.argument.debugText();
  }
  EXPECT_TRUE(launcher.launches.empty());
}

// The service starts only from the runner's folder or its bin folder, whatever path the app sends.
TEST_F(RuntimeFixture, LaunchStartsOnlyTheServiceBesideTheRunner) {
  const std::string notAllowed =
      "error invalid-arguments | Runtime executable is not allowed | null";
  auto withExecutable = [&](const QString& executable) {
    ChannelMap argument = launchArguments();
    argument.set("executable", executable);
    return argument;
  };
  QFile other(folder.dir.file("other-program"));
  other.open(QIODevice::WriteOnly);
  // These cover the right name in a wrong folder, a wrong name in the right folder, a file that
  // does not exist, relative paths, an empty path and the folder itself.
  for (const QString& path :
       {folder.dir.file("elsewhere/HALVYNService"), folder.dir.file("other-program"),
        folder.dir.file("bin/../missing/HALVYNService"), QString("HALVYNService"),
        QString("bin/HALVYNService"), QString(), folder.dir.path()}) {
    EXPECT_EQ(channel.call("launchElevated", withExecutable(path)), notAllowed)
        << path.toStdString();
  }
  EXPECT_TRUE(launcher.launches.empty());

  EXPECT_EQ(channel.call("launchElevated", withExecutable(folder.binService())), "value 4242L");
  // This is allowed because the path resolves to the service beside the runner; the decision rests
  // on where a path leads, not on how it is spelled.
  EXPECT_EQ(
      channel.call("launchElevated", withExecutable(folder.dir.file("elsewhere/../HALVYNService"))),
      "value 4243L");
  ASSERT_EQ(launcher.launches.size(), 2u);
  EXPECT_EQ(launcher.launches[0].executable,
            QFileInfo(folder.binService()).canonicalFilePath().toStdString());
}

TEST_F(RuntimeFixture, AFailedStartReportsTheSystemError) {
  // The launcher's error number comes back as the details of the reply.
  launcher.failWith = 1223;
  EXPECT_EQ(channel.call("launchElevated", launchArguments()),
            "error elevation-failed | Windows rejected runtime elevation | 1223");
}

TEST_F(RuntimeFixture, OnlyTheHeldProcessIsKnown) {
  const std::string unknown = "error unknown-runtime | Elevated runtime is not owned | null";
  EXPECT_EQ(channel.call("queryElevatedExit", ChannelMap{{"pid", 4242}}), unknown);
  ASSERT_EQ(channel.call("launchElevated", launchArguments()), "value 4242L");
  // Each of these must fail to match the held 4242: ids out of range (4294967296 is 2^32, one past
  // the largest 32-bit id), the right digits as text, another id, a wrong key, and arguments that
  // are no map.
  for (const ChannelValue& argument :
       {ChannelValue(ChannelMap{{"pid", -5}}), ChannelValue(ChannelMap{{"pid", 0}}),
        ChannelValue(ChannelMap{{"pid", ChannelValue::int64(4294967296LL)}}),
        ChannelValue(ChannelMap{{"pid", "4242"}}), ChannelValue(ChannelMap{{"pid", 4243}}),
        ChannelValue(ChannelMap{{"id", 4242}}), ChannelValue(4242), ChannelValue()}) {
    EXPECT_EQ(channel.call("queryElevatedExit", argument), unknown) << argument.debugText();
    EXPECT_EQ(channel.call("terminateElevated", argument), unknown) << argument.debugText();
  }
  // Null means the process has not ended. The id is accepted in either integer width.
  EXPECT_EQ(channel.call("queryElevatedExit", ChannelMap{{"pid", 4242}}), "value null");
  EXPECT_EQ(channel.call("queryElevatedExit", ChannelMap{{"pid", ChannelValue::int64(4242)}}),
            "value null");

  // A second launch replaces the first, which keeps running but is no longer the runner's.
  ASSERT_EQ(channel.call("launchElevated", launchArguments()), "value 4243L");
  EXPECT_EQ(channel.call("queryElevatedExit", ChannelMap{{"pid", 4242}}), unknown);
  // The replaced process is released without a "terminate" entry before it.
  EXPECT_EQ(launcher.log->events, (std::vector<std::string>{"release 4242"}));
}

TEST_F(RuntimeFixture, TerminateThenQueryReportsExitCodeOneOnce) {
  ASSERT_EQ(channel.call("launchElevated", launchArguments()), "value 4242L");
  EXPECT_EQ(channel.call("terminateElevated", ChannelMap{{"pid", 4242}}), "value true");
  // Reporting the exit also releases the process, which is why the same query fails the second
  // time. The 1 is the code that terminateElevated passed to the process.
  EXPECT_EQ(channel.call("queryElevatedExit", ChannelMap{{"pid", 4242}}), "value 1L");
  EXPECT_EQ(channel.call("queryElevatedExit", ChannelMap{{"pid", 4242}}),
            "error unknown-runtime | Elevated runtime is not owned | null");
  EXPECT_EQ(launcher.log->events, (std::vector<std::string>{"terminate 4242 1", "release 4242"}));
}

TEST_F(RuntimeFixture, QueryReportsExitCodesUnsignedAndQueryFailures) {
  ASSERT_EQ(channel.call("launchElevated", launchArguments()), "value 4242L");
  // A failed query does not release the process: the calls below still reach it. The pointer in
  // launcher.last is valid only while the handler holds the process.
  launcher.last->status = {ElevatedProcess::State::QueryFailed, 0, 6};
  EXPECT_EQ(channel.call("queryElevatedExit", ChannelMap{{"pid", 4242}}),
            "error runtime-query-failed | Unable to inspect elevated runtime | 6");
  // A refused termination answers false and is not an error, and the process stays held.
  launcher.last->terminateAccepted = false;
  EXPECT_EQ(channel.call("terminateElevated", ChannelMap{{"pid", 4242}}), "value false");
  // 0xC0000005 is 3221225477, above the signed 32-bit limit of 2147483647; read as signed it would
  // come out as -1073741819.
  launcher.last->status = {ElevatedProcess::State::Exited, 0xC0000005u, 0};
  EXPECT_EQ(channel.call("queryElevatedExit", ChannelMap{{"pid", 4242}}), "value 3221225477L");
}

TEST_F(RuntimeFixture, TeardownEndsTheHeldServiceWithExitCodeZero) {
  handler.endHeldProcess();  // nothing held: nothing happens
  ASSERT_EQ(channel.call("launchElevated", launchArguments()), "value 4242L");
  // Unlike terminateElevated, teardown passes exit code 0 and waits up to 2000 ms before releasing
  // the process. The log pins that order.
  handler.endHeldProcess();
  EXPECT_EQ(handler.heldPid(), 0u);
  EXPECT_EQ(launcher.log->events,
            (std::vector<std::string>{"terminate 4242 0", "wait 4242 2000", "release 4242"}));
}

TEST_F(RuntimeFixture, RouteInspection) {
  routes.result = {0, ChannelMap{{"outboundInterfaceName", "Ethernet"}, {"routes", ChannelList{}}}};
  EXPECT_EQ(channel.call("inspectNetworkRoutes", "ignored"),
            "value {\"outboundInterfaceName\": \"Ethernet\", \"routes\": []}");
  // A non-zero first field turns the reply into an error with that number as details; with 0 the
  // map is the answer.
  routes.result = {1168, {}};
  EXPECT_EQ(channel.call("inspectNetworkRoutes"),
            "error route-inspection-failed | Unable to inspect Windows network routes | 1168");
  // One letter short of the real name: methods are matched exactly.
  EXPECT_EQ(channel.call("inspectNetworkRoute"), "not implemented");
}

}  // namespace
}  // namespace halvyn::runner
