// The developer switches of non-release builds: what they accept and refuse, what they change in
// the app's environment, and that a client started with the demo backend's switches talks to
// the demo (and verifies its endpoint list with the demo's keys).

#include <gtest/gtest.h>

#include <QFile>

#include "app/dev_switch_gate.h"
#include "fixtures/demo_backend/demo_backend.h"
#include "services/api/endpoint_resolver.h"
#include "support/fake_app_host.h"
#include "support/test_support.h"

namespace halvyn {
namespace {

// Feeds developer switches through the stages a start takes them through and checks what comes out
// of each. Two tests look at parseDevBackendSwitches alone, as values and as error texts. Two more
// go through takeDevBackendSwitches, which takes the switches out of the argument vector, writes
// their effect into a RunningAppEnvironment and returns the errors. The last hands the leftover
// arguments and the environment to a RunningApp and watches it reach the demo backend. The
// switches file is named by a process-wide environment variable, so the test that sets it unsets
// it again at its end.
const std::string kKey = "rsfGbS6wjUGrjU9XsRsvsWhYkcy1tFbRJd26CTBgqbU=";
// The guest key is 43 characters of base64url without padding, while kKey is 44 characters with
// its "=". The two forms are not interchangeable: the malformed cases pass kKey as a guest key and
// expect a refusal.
const std::string kGuestKey = "YvOCalPiwOC0BKSdhGpAWNcAy31xqYYKRD96dp2nsLc";

TEST(DevSwitchesTest, ParsesEverySwitchAndKeepsTheOtherArgumentsInOrder) {
  static_assert(kDevSwitchesBuilt);
  // The two arguments that are no developer switches stand first and last, so the check of what
  // remains also shows their order.
  const DevSwitchParse parsed = parseDevBackendSwitches(
      {"--smoke-test", "--dev-api-host=API.Halvyn.COM=127.0.0.1:4443",
       "--dev-api-host=api.halvyn.net=[::1]:8443", "--dev-extra-ca=/tmp/ca.pem",
       "--dev-endpoint-key=k1:" + kKey, "--dev-endpoint-key=k2:" + kKey,
       "--dev-guest-key=" + kGuestKey, "--dev-data-dir=/tmp/demo/client",
       "--dev-controller-port=19191", "--dev-health-probe-url= 127.0.0.1:8080/204 ",
       "halvyn://channel-attribution?channel_id=x"});
  // The streamed text is evaluated only when the check fails, that is when there is an error, so
  // front() never runs on an empty list.
  EXPECT_TRUE(parsed.errors.empty()) << parsed.errors.front();
  EXPECT_EQ(parsed.remaining, (std::vector<std::string>{
                                  "--smoke-test", "halvyn://channel-attribution?channel_id=x"}));
  const DevBackendSwitches& s = parsed.switches;
  ASSERT_EQ(s.hosts.size(), 2u);
  // The host name was given as API.Halvyn.COM; the parser lowercases it.
  EXPECT_EQ(s.hosts[0].host, "api.halvyn.com");
  EXPECT_EQ(s.hosts[0].address, "127.0.0.1");
  EXPECT_EQ(s.hosts[0].port, 4443);
  // The brackets of [::1]:8443 only keep the address's colons apart from the port's, and are gone
  // from the parsed address.
  EXPECT_EQ(s.hosts[1].address, "::1");
  EXPECT_EQ(s.extraCaFiles, std::vector<std::string>{"/tmp/ca.pem"});
  // The switch may be repeated, and the ID tells the entries apart: the same key under k1 and k2
  // makes two.
  EXPECT_EQ(s.endpointKeys, (EndpointKeyTable{{"k1", kKey}, {"k2", kKey}}));
  EXPECT_EQ(s.guestKey, kGuestKey);
  EXPECT_EQ(s.dataDirectory, "/tmp/demo/client");
  EXPECT_EQ(s.controllerPort, 19191);
  EXPECT_EQ(s.healthProbeUrl, "http://127.0.0.1:8080/204");
  EXPECT_TRUE(parseDevBackendSwitches({"--smoke-test"}).switches.empty());
}

TEST(DevSwitchesTest, MalformedSwitchesAreErrorsNamingTheSwitch) {
  // Each argument is paired with its exact error text. Ports 0 and 70000 lie on either side of the
  // valid 1 to 65535, and --dev-api-hosts shows that a name must match whole, not just begin like
  // a known switch.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--dev-api-host", "--dev-api-host: needs a value (--dev-api-host=...)"},
      {"--dev-api-host=", "--dev-api-host: needs a value (--dev-api-host=...)"},
      {"--dev-api-host=api.halvyn.com", "--dev-api-host: expected NAME=IP:PORT"},
      {"--dev-api-host=api.halvyn.com=localhost:443",
       "--dev-api-host: not an IP address: localhost"},
      {"--dev-api-host=api.halvyn.com=127.0.0.1:0", "--dev-api-host: not a port: 0"},
      {"--dev-api-host=api.halvyn.com=127.0.0.1:70000", "--dev-api-host: not a port: 70000"},
      {"--dev-api-base-url=https://api.example.net/api/v1",
       "--dev-api-base-url: unknown developer switch"},
      {"--dev-endpoint-key=" + kKey,
       "--dev-endpoint-key: expected ID:BASE64 of a 32-byte Ed25519 public key"},
      {"--dev-endpoint-key=k1:c2hvcnQ=",
       "--dev-endpoint-key: expected ID:BASE64 of a 32-byte Ed25519 public key"},
      {"--dev-guest-key=" + kKey,
       "--dev-guest-key: expected 43 characters of base64url (a 32-byte Ed25519 public key)"},
      {"--dev-data-dir=relative/dir", "--dev-data-dir: expected an absolute folder"},
      {"--dev-controller-port=http", "--dev-controller-port: not a port: http"},
      {"--dev-health-probe-url=ftp://127.0.0.1/",
       "--dev-health-probe-url: expected an http or https URL"},
      {"--dev-api-hosts=api.halvyn.com=127.0.0.1:1", "--dev-api-hosts: unknown developer switch"},
  };
  for (const auto& [argument, error] : cases) {
    const DevSwitchParse parsed = parseDevBackendSwitches({argument, "--smoke-test"});
    // Fatal on a mismatch, because the next line reads errors[0].
    ASSERT_EQ(parsed.errors.size(), 1u) << argument;
    EXPECT_EQ(parsed.errors[0], error) << argument;
    EXPECT_TRUE(parsed.switches.empty()) << argument;
  }
}

TEST(DevSwitchesTest, GateAppliesTheSwitchesOrStopsAtTheFirstBadOne) {
  test::TempDir dir;
  const demo::DemoState state = demo::DemoState::open(dir.file("state").toStdString());
  std::vector<std::string> arguments = {"--dev-api-host=api.halvyn.com=127.0.0.1:4443",
                                        "--dev-extra-ca=" + state.caFile(),
                                        "--dev-endpoint-key=k1:" + kKey,
                                        "--dev-guest-key=" + kGuestKey,
                                        "--dev-data-dir=" + dir.file("client").toStdString(),
                                        "--smoke-test"};
  RunningAppEnvironment environment;
  EXPECT_TRUE(takeDevBackendSwitches(arguments, environment).empty());
  EXPECT_EQ(arguments, std::vector<std::string>{"--smoke-test"});
  const auto route = environment.backendHosts.find("api.halvyn.com");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->port, 4443);
  EXPECT_FALSE(environment.backendHosts.strict());
  ASSERT_EQ(environment.extraBackendRoots.size(), 1);
  // The switch carried only a path; the environment holds the certificate read from that file.
  EXPECT_EQ(environment.extraBackendRoots[0], state.ca().caCertificate());
  EXPECT_EQ(environment.endpointListKeys, (EndpointKeyTable{{"k1", kKey}}));
  ASSERT_TRUE(environment.guestCapabilityKey);
  // Here the key is held decoded, 43 characters having become 32 bytes, whereas the endpoint keys
  // above stay base64 text.
  EXPECT_EQ(environment.guestCapabilityKey->publicKey.size(), 32u);
  EXPECT_EQ(environment.supportDirectory, dir.file("client").toStdString());

  // A CA file that cannot be used stops the start, and so does any malformed switch.
  QFile notPem(dir.file("not.pem"));
  ASSERT_TRUE(notPem.open(QIODevice::WriteOnly));
  notPem.write("hello");
  // Closing flushes the text to disk, so the gate finds a file that exists but holds no
  // certificate.
  notPem.close();
  for (const std::string& bad :
       {"--dev-extra-ca=" + dir.file("missing.pem").toStdString(),
        "--dev-extra-ca=" + dir.file("not.pem").toStdString(), std::string("--dev-guest-key=x")}) {
    // Fresh arguments and a fresh environment each round, so the single error can come only from
    // this round's switch.
    std::vector<std::string> args = {bad};
    RunningAppEnvironment env;
    EXPECT_EQ(takeDevBackendSwitches(args, env).size(), 1u) << bad;
  }
}

// The switches file of the environment: what a client started again by the update script (with
// no switches on its command line) still gets. The command line's switches come after the
// file's and win.
TEST(DevSwitchesTest, TheSwitchesFileComesBeforeTheCommandLine) {
  test::TempDir dir;
  // Opening with WriteOnly truncates, and the QFile closes as the lambda returns, so each call
  // replaces the whole file before the gate next reads it.
  const auto write = [&](const char* text) {
    QFile file(dir.file("switches"));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
  };
  ::setenv(kDevSwitchesFileVariable, dir.file("switches").toLocal8Bit().constData(), 1);
  // The empty line between the two switches is skipped, not reported.
  write("--dev-api-host=api.halvyn.com=127.0.0.1:4443\n\n--dev-data-dir=/tmp/from-file\n");
  std::vector<std::string> arguments = {"--halvyn-update-readiness=abc"};
  RunningAppEnvironment environment;
  EXPECT_TRUE(takeDevBackendSwitches(arguments, environment).empty());
  EXPECT_EQ(arguments, std::vector<std::string>{"--halvyn-update-readiness=abc"});
  ASSERT_TRUE(environment.backendHosts.find("api.halvyn.com"));
  EXPECT_EQ(environment.supportDirectory, "/tmp/from-file");

  // The file still says /tmp/from-file, so this value can show only if the command line is applied
  // after it.
  arguments = {"--dev-data-dir=/tmp/from-command-line"};
  EXPECT_TRUE(takeDevBackendSwitches(arguments, environment).empty());
  EXPECT_EQ(environment.supportDirectory, "/tmp/from-command-line");

  // A line that is not a developer switch, or a file that cannot be read, stops the start.
  write("--dev-data-dir=/tmp/a\n--smoke-test\n");
  // With no arguments left, the error can come only from the file.
  arguments = {};
  const auto errors = takeDevBackendSwitches(arguments, environment);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "HALVYN_DEV_SWITCHES_FILE: not a developer switch: --smoke-test");
  ::setenv(kDevSwitchesFileVariable, dir.file("missing").toLocal8Bit().constData(), 1);
  EXPECT_EQ(takeDevBackendSwitches(arguments, environment).size(), 1u);
  ::unsetenv(kDevSwitchesFileVariable);
}

TEST(DevSwitchesTest, AppStartedWithTheDemoSwitchesUsesTheDemoBackend) {
  test::TempDir dir;
  const demo::DemoState state = demo::DemoState::open(dir.file("state").toStdString());
  test::FakeBackend backend(state.ca());
  demo::DemoBackend demo(state, backend, demo::DemoOptions{});

  std::vector<std::string> arguments = demo.clientArguments();
  // Puts the client's preferences.json inside the test's own folder, where the wait below looks
  // for it.
  arguments.push_back("--dev-data-dir=" + dir.file("client").toStdString());
  RunningAppEnvironment environment;
  environment.executableDirectory = dir.path().toStdString();
  ASSERT_TRUE(takeDevBackendSwitches(arguments, environment).empty());

  test::FakeAppHost host;
  // The answer must be in place before the app starts. The inner block then ends the app while the
  // host and backend it uses still exist.
  host.runner.answer(test::FakeRunner::kTray, "setTrayState");
  {
    RunningApp app(arguments, &host, environment);
    // Endpoint maintenance fetches the signed list from a demo host and keeps it: it verified
    // with the demo's keys, over the demo's CA, through the host map.
    ASSERT_TRUE(test::spinUntil([&] {
      // Opened anew on every poll, since the file may not exist yet; a failed open just means
      // waiting on.
      QFile preferences(dir.file("client/preferences.json"));
      return preferences.open(QIODevice::ReadOnly) &&
             preferences.readAll().contains(ApiEndpointResolver::kSignedListKey);
    }));
    // The stored list alone does not tell where it came from; this shows that the demo's first API
    // host was asked for it.
    EXPECT_FALSE(
        backend.requestsTo(demo.options().apiHosts[0], "/api/v1/client/endpoints").empty());
  }
}

}  // namespace
}  // namespace halvyn
