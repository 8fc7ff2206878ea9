/*
 * Checks how the API client builds its requests for release checks, feedback, usage reports, live
 * traffic and portal content, and how it reads the answers. Each test registers a canned answer on
 * the fixture's fake backend, runs the client's task, then compares the returned value, the error
 * text or the last recorded request. The answer must be registered before the call that needs it.
 * Expected addresses and bodies are whole strings, so parameter order and number formatting count
 * too.
 */
#include "services/api/client_operations.h"

#include <QUrlQuery>

#include "api_test_fixture.h"
#include "models/json_readers.h"
#include "services/telemetry/client_activation_reporter.h"

namespace halvyn {
namespace {

using test::FakeResponse;
using test::runTask;
using test::taskError;

class ClientOperationsTest : public test::ApiRoadFixture {
 protected:
  ClientOperationsTest() { makeApi(); }

  // A complete answer that mixes key styles and value types: the flag is padded text in capitals
  // and the build number is text, yet both must be read. It names no update level, so an available
  // update falls back to recommended until a row adds a level or force field.
  static Json release() {
    return {{"has_update", " YES "},
            {"version", "1.7.0"},
            {"latestBuild", "2027010101"},
            {"download_url", "https://dl.test/HALVYN-1.7.0.exe"},
            {"sha256", std::string(64, 'a')},
            {"file_size", 1234},
            {"reason", "Fixes"}};
  }
  // The build and version passed here reappear in the expected query string, so change them
  // together.
  ReleaseUpdateInfo check(const Json& data) {
    backend.on("GET", "*", "/api/releases/check-update", FakeResponse::envelope(data));
    return runTask(api->checkReleaseUpdate(2026112001, "1.6.59"));
  }
  std::string checkError(const FakeResponse& response) {
    backend.on("GET", "*", "/api/releases/check-update", response);
    return taskError(api->checkReleaseUpdate(2026112001, "1.6.59"));
  }
};

TEST_F(ClientOperationsTest, ReleaseCheckAddressAndLevels) {
  const ReleaseUpdateInfo info = check(release());
  const auto& request = backend.requests().back();
  EXPECT_EQ(request.path, "/api/releases/check-update");
  EXPECT_EQ(request.target, "/api/releases/check-update?app=halvyn&platform=windows&arch=" +
                                ClientActivationReporter::runtimeArch() +
                                "&channel=stable&currentVersion=1.6.59&currentBuild=2026112001");
  EXPECT_EQ(request.header("authorization"), std::nullopt);
  EXPECT_TRUE(info.hasUpdate);
  EXPECT_EQ(info.latestVersion, "1.7.0");
  EXPECT_EQ(info.latestBuild, 2027010101);
  EXPECT_EQ(info.downloadUrl, "https://dl.test/HALVYN-1.7.0.exe");
  EXPECT_EQ(info.fileSize, 1234);
  EXPECT_EQ(info.releaseNotes, "Fixes");
  EXPECT_EQ(info.updateLevel, "recommended");
  EXPECT_TRUE(info.hasInstallerDigest());

  const auto with = [](std::initializer_list<std::pair<const char*, Json>> members) {
    Json data = release();
    for (const auto& [key, value] : members) data[key] = value;
    return data;
  };
  struct Case {
    const char* what;
    Json data;
    const char* level;
  };
  // Level text is trimmed and compared without case, and an unknown word such as "soon" falls back
  // to recommended. The update flag comes first: with has_update false, forceUpdate true still
  // gives none.
  const std::vector<Case> cases = {
      {"level text in capitals", with({{"update_level", " REQUIRED "}}), "required"},
      {"mandatory 1", with({{"mandatory", 1}}), "required"},
      {"force_exit text", with({{"force_exit", "true"}}), "required"},
      {"other level text", with({{"updateLevel", "soon"}}), "recommended"},
      {"no update though forced", with({{"has_update", false}, {"forceUpdate", true}}), "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.data).updateLevel, c.level) << c.what;

  // A release without a digest is kept, but marked as one that cannot be installed.
  Json noDigest = release();
  noDigest.erase("sha256");
  const ReleaseUpdateInfo unverifiable = check(noDigest);
  EXPECT_TRUE(unverifiable.hasUpdate);
  EXPECT_FALSE(unverifiable.hasInstallerDigest());
  // A three-character digest counts as no digest rather than making the whole answer invalid.
  EXPECT_FALSE(check(with({{"sha256", "abc"}})).hasInstallerDigest());
  // A missing size reads as 0, while an explicit null is refused in the failure table below.
  Json noSize = release();
  noSize.erase("file_size");
  EXPECT_EQ(check(noSize).fileSize, 0);
}

TEST_F(ClientOperationsTest, ReleaseCheckFailures) {
  Json noFlag = release();
  noFlag.erase("has_update");
  const auto with = [](const char* key, Json value) {
    Json data = release();
    data[key] = std::move(value);
    return data;
  };
  struct Case {
    const char* what;
    FakeResponse response;
    const char* error;
  };
  // Wrong data in a success envelope gives the fixed text, and a refusal passes on the server's
  // own message. JSON with neither success nor an error gives just the status code, as in "503",
  // while an HTML body gives a sentence naming the status. A blank version counts as missing.
  const std::vector<Case> cases = {
      {"no update flag", FakeResponse::envelope(noFlag), "invalid release update response"},
      {"flag maybe", FakeResponse::envelope(with("has_update", "maybe")),
       "invalid release update response"},
      {"build 0", FakeResponse::envelope(with("latestBuild", 0)),
       "invalid release update response"},
      {"no version", FakeResponse::envelope(with("version", " ")),
       "invalid release update response"},
      {"size null", FakeResponse::envelope(with("file_size", nullptr)),
       "invalid release update response"},
      {"data not an object", FakeResponse::envelope("x"), "invalid release update response"},
      {"refusal message", FakeResponse::apiError(426, "CLIENT_TOO_OLD", "Update required"),
       "Update required"},
      {"503 without error", FakeResponse::json({{"success", false}}, 503), "503"},
      {"200 without success", FakeResponse::json({{"data", release()}}), "200"},
      {"HTML 502", FakeResponse::html(502, "<html>"), "API request failed (HTTP 502)"},
  };
  for (const auto& c : cases) EXPECT_EQ(checkError(c.response), c.error) << c.what;

  // The table compares only the text, so the exception type is checked here on its own.
  backend.on("GET", "*", "/api/releases/check-update",
             FakeResponse::apiError(500, "BROKEN", "Down for maintenance"));
  EXPECT_THROW(runTask(api->checkReleaseUpdate(1, "1")), ReleaseCheckError);
}

TEST_F(ClientOperationsTest, FeedbackAndUsageBodies) {
  backend.on("POST", "*", "/api/v1/client/feedback", FakeResponse::envelope(nullptr));
  backend.on("POST", "*", "/api/v1/client/usage/report", FakeResponse::envelope(nullptr));
  // 61'999 ms must be sent as 61: the part second is dropped, not rounded up.
  runTask(api->submitClientFeedback(
      "token-1", {4,
                  {"fast", "stable"},
                  "Great",
                  {"Tokyo 1", Millis(61'999), ProxyMode::global, ProtocolScene::game}}));
  EXPECT_EQ(backend.requests().back().body,
            R"({"platform":"windows","app_version":"1.6.59","app_build":2026112001,"rating":4,)"
            R"("reasons":["fast","stable"],"comment":"Great","node_name":"Tokyo 1",)"
            R"("session_duration_seconds":61,"proxy_mode":"global","protocol_scene":"game"})");
  EXPECT_EQ(backend.requests().back().header("authorization"), "Bearer token-1");

  const auto at = [](std::int64_t micros) {
    return RoutingTime(std::chrono::microseconds(micros));
  };
  // Read first because the row with a blank device id must fall back to this value.
  const std::string deviceId = runTask(api->deviceIdentity()).id();
  struct Case {
    UsageReportInput input;
    std::string body;
  };
  // The first row sends -5 downloaded bytes as 0, so the total is 10 + 0 = 10, and it leaves out
  // the empty nonce. Its time ends in 123'000 microseconds, which is whole milliseconds, and is
  // written .123; the second ends in 450 microseconds and needs six digits, .000450. The device id
  // " dev-9 " is trimmed.
  const std::vector<Case> cases = {
      {{"Tokyo 1", 10, -5, at(1'767'225'600'123'000), "", "  "},
       R"({"node_name":"Tokyo 1","source":"windows-client","device_id":")" + deviceId +
           R"(","upload_bytes":10,"download_bytes":0,"total_bytes":10,"recorded_at":"2026-01-01T00:00:00.123Z"})"},
      {{"", 1, 2, at(1'767'225'600'000'450), "ab12", " dev-9 "},
       R"({"node_name":"","source":"windows-client","device_id":"dev-9","upload_bytes":1,"download_bytes":2,"total_bytes":3,"recorded_at":"2026-01-01T00:00:00.000450Z","nonce":"ab12"})"},
  };
  for (const auto& c : cases) {
    runTask(api->reportUsage("token-1", c.input));
    EXPECT_EQ(backend.requests().back().body, c.body);
  }
}

TEST_F(ClientOperationsTest, LiveTrafficAndPortalContent) {
  struct Case {
    Json data;
    std::optional<TrafficSnapshot> snapshot;  // nothing: "invalid live traffic response"
  };
  // When several spellings are present, linkDownBytesPerSec wins over down, and down over
  // download. Blank text is skipped, so download 3 is used, but "fast" is refused instead of
  // passing on to the next key. 6.0 is accepted as a whole number and 1.5 is not; a negative or
  // missing rate is refused too.
  const std::vector<Case> cases = {
      {{{"down", 100}, {"download", 200}, {"up", "7"}}, TrafficSnapshot{100, 7}},
      {{{"linkDownBytesPerSec", 5}, {"down", 9}, {"link_up_bytes_per_sec", 6.0}},
       TrafficSnapshot{5, 6}},
      {{{"down", " "}, {"download", 3}, {"upload", 4}}, TrafficSnapshot{3, 4}},
      {{{"link_down_bytes_per_sec", 1.5}, {"up", 1}}, std::nullopt},
      {{{"down", "fast"}, {"download", 3}, {"up", 1}}, std::nullopt},
      {{{"down", -1}, {"up", 1}}, std::nullopt},
      {{{"down", 1}}, std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    backend.on("GET", "*", "/api/v1/client/live-traffic", FakeResponse::envelope(c.data));
    if (c.snapshot) {
      EXPECT_EQ(runTask(api->fetchLiveTraffic("token-1")), *c.snapshot) << c.data.dump();
    } else {
      EXPECT_EQ(taskError(api->fetchLiveTraffic("token-1")), "invalid live traffic response")
          << c.data.dump();
    }
  }

  backend.on("GET", "*", "/api/v1/portal-content",
             FakeResponse::envelope({{"announcement", " Hello "}}));
  EXPECT_EQ(runTask(api->fetchPortalContent()).announcement, "Hello");
  EXPECT_EQ(backend.requests().back().header("authorization"), std::nullopt);
  // An array gives empty content here, unlike live traffic, where it is an error.
  backend.on("GET", "*", "/api/v1/portal-content", FakeResponse::envelope(Json::array()));
  EXPECT_EQ(runTask(api->fetchPortalContent()), PortalContent::empty());
}

}  // namespace
}  // namespace halvyn
