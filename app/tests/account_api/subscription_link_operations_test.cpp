/*
 * Checks how subscription links are read from JSON and how the calls that list, create, change and
 * delete them talk to the server. Each test registers a canned answer on the fake backend, runs
 * the api task to its end, then looks at the parsed link, the error text or the logged request.
 * One shared sample object feeds the reader test directly and serves as the backend's answer in
 * the others. The last test skips the network and calls the body builder with a clock value of its
 * own, so its durations don't depend on the real time.
 */
#include "services/api/subscription_link_operations.h"

#include <functional>

#include "api_test_fixture.h"
#include "models/json_readers.h"

namespace halvyn {
namespace {

using test::FakeResponse;
using test::runTask;
using test::taskError;

// A deliberately untidy link: key spellings are mixed, the url and status carry blanks, the
// display name is only a blank, used_bytes is text, and usageCount is null beside a filled
// usage_count. The expectations on exact values below depend on these details, so a change here
// can break several tests.
Json linkObject() {
  return {{"id", 5},
          {"url", " https://sub.test/s/abc "},
          {"displayName", " "},
          {"deviceFriendlyName", "Tablet"},
          {"name", "plain"},
          {"share_alias", "Family"},
          {"remark", "note"},
          {"created_at", "2026-02-03"},
          {"startAt", "2026-02-03T10:00:00Z"},
          {"end_at", "2026-03-03T10:00:00Z"},
          {"trafficMode", "limited"},
          {"trafficLimitBytes", 1073741824},
          {"used_bytes", "1024"},
          {"bound_device_id", "dev-9"},
          {"status", " EXPIRED "},
          {"usageCount", nullptr},
          {"usage_count", 2}};
}

class SubscriptionLinkOperationsTest : public test::ApiRoadFixture {
 protected:
  SubscriptionLinkOperationsTest() { makeApi(); }

  // Only for objects the reader accepts, since value() needs a link to be there; refused input is
  // tested on the reader itself.
  static SubscriptionLinkInfo read(const Json& value) {
    return HALVYNApi::_subscriptionLinkFromJson(value).value();
  }
};

TEST_F(SubscriptionLinkOperationsTest, LinkReader) {
  const SubscriptionLinkInfo link = read(linkObject());
  EXPECT_EQ(link.id, 5);
  EXPECT_EQ(link.url, "https://sub.test/s/abc");
  // The blank displayName is passed over and the device's name wins over the plain "name" key.
  EXPECT_EQ(link.name, "Tablet");
  EXPECT_EQ(link.shareAlias, "Family");
  EXPECT_EQ(link.remark, "note");
  EXPECT_EQ(link.createdAt, "2026-02-03");
  EXPECT_EQ(link.displayName, "");
  EXPECT_EQ(link.deviceFriendlyName, "Tablet");
  EXPECT_EQ(link.endAt, "2026-03-03T10:00:00Z");
  EXPECT_EQ(link.trafficLimitBytes, 1073741824);
  EXPECT_EQ(link.trafficQuota.mode, TrafficMode::limited);
  EXPECT_EQ(link.usedBytes, 1024);
  EXPECT_EQ(link.boundDeviceId, "dev-9");
  EXPECT_EQ(link.status, "expired");
  // An expired link still counts as active when no "active" flag was sent.
  EXPECT_TRUE(link.active);
  // A null usageCount doesn't count as an answer: the reader goes on to usage_count.
  EXPECT_EQ(link.usageCount, 2);

  // A null in the first two fields means that the key is left out of the object, not sent as null.
  struct Case {
    Json active;
    Json status;
    bool expected;
  };
  // A boolean flag beats the status, both ways: true with "revoked" is active, false with "active"
  // is not. Without a flag the status decides, and a missing status gives inactive.
  for (const auto& c : std::vector<Case>{{nullptr, " expired ", true},
                                         {nullptr, "REVOKED", false},
                                         {nullptr, "Invalid", false},
                                         {nullptr, nullptr, false},
                                         {true, "revoked", true},
                                         {false, "active", false},
                                         {"true", "disabled", false}}) {
    Json value = {{"id", 1}, {"url", "u"}};
    if (!c.active.is_null()) value["active"] = c.active;
    if (!c.status.is_null()) value["status"] = c.status;
    EXPECT_EQ(read(value).active, c.expected) << value.dump();
  }
  // Refused outright: an id of 0, a missing url, a url of blanks only, and a value that isn't an
  // object.
  for (const Json& value : {Json{{"id", 0}, {"url", "u"}}, Json{{"id", 3}},
                            Json{{"id", 3}, {"url", " "}}, Json("link")}) {
    EXPECT_FALSE(HALVYNApi::_subscriptionLinkFromJson(value)) << value.dump();
  }
}

TEST_F(SubscriptionLinkOperationsTest, ListingNeedsWholeTrafficTotals) {
  Json listed = linkObject();
  backend.on("GET", "*", "/api/v1/me/subscription/links",
             FakeResponse::envelope({{"items", {listed, listed}}}));
  // Both entries have id 5 and both are kept: the listing doesn't merge duplicates.
  EXPECT_EQ(runTask(api->fetchSubscriptionLinks("token-1")).size(), 2u);

  // Takes the object by value, so that each broken case starts from an intact sample.
  const auto withoutKey = [](Json value, const char* key) {
    value.erase(key);
    return value;
  };
  const auto withKey = [](Json value, const char* key, Json v) {
    value[key] = std::move(v);
    return value;
  };
  const std::vector<std::pair<const char*, Json>> broken = {
      {"no limit", {{"items", {withoutKey(listed, "trafficLimitBytes")}}}},
      {"negative used", {{"items", {withKey(listed, "used_bytes", -1)}}}},
      {"fractional limit", {{"items", {withKey(listed, "trafficLimitBytes", 1.5)}}}},
      {"no url", {{"items", {withoutKey(listed, "url")}}}},
      {"id 0", {{"items", {withKey(listed, "id", 0)}}}},
      {"items missing", Json::object()},
      {"not an object", Json::array()},
  };
  // A bad entry fails the whole call instead of being dropped from the list. The loop relies on
  // the newest answer registered for a route being the one served.
  for (const auto& [what, data] : broken) {
    backend.on("GET", "*", "/api/v1/me/subscription/links", FakeResponse::envelope(data));
    EXPECT_EQ(taskError(api->fetchSubscriptionLinks("t")), "invalid subscription links response")
        << what;
  }

  // The same link as a single answer reads with missing totals as 0.
  backend.on(
      "POST", "*", "/api/v1/me/subscription/links",
      FakeResponse::envelope(withoutKey(withoutKey(listed, "trafficLimitBytes"), "used_bytes")));
  const SubscriptionLinkInfo created = runTask(api->createSubscriptionLink("token-1", "x"));
  EXPECT_EQ(created.trafficLimitBytes, 0);
  EXPECT_EQ(created.usedBytes, 0);
  // The leniency covers the totals only: a single answer without a url is still an error, with its
  // own message.
  backend.on("POST", "*", "/api/v1/me/subscription/links",
             FakeResponse::envelope(withoutKey(listed, "url")));
  EXPECT_EQ(taskError(api->createSubscriptionLink("token-1", "x")), "invalid share link response");
}

TEST_F(SubscriptionLinkOperationsTest, ChangesSendTheirBodies) {
  // The typed end times carry no zone while the link's start is in UTC, so another local zone
  // would shift the expected minutes.
  test::ScopedTimeZone utc("UTC");
  SubscriptionLinkInfo link = read(linkObject());
  // The trimmed alias goes out under five keys. Bodies are compared as text, so the order of the
  // keys matters too.
  const std::string alias =
      R"("remark":"Kids","shareAlias":"Kids","share_alias":"Kids","displayName":"Kids","display_name":"Kids")";
  struct Case {
    const char* what;
    std::function<QCoro::Task<SubscriptionLinkInfo>(HALVYNApi&)> run;
    const char* path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"create", [](HALVYNApi& a) { return a.createSubscriptionLink("token-1", "  Kids "); },
       "/api/v1/me/subscription/links", "{" + alias + "}"},
      {"alias-only edit",
       [link](HALVYNApi& a) {
         // The two closing flags say whether the end and the traffic are sent; with both false,
         // the empty end and the 0 stay out of the body.
         return a.updateSubscriptionLink("token-1", link, {" Kids ", "", 0, "GB", false, false});
       },
       "/api/v1/me/subscription/links/5", R"({"action":"update",)" + alias + "}"},
      {"end a minute after the start",
       [link](HALVYNApi& a) {
         return a.updateSubscriptionLink("token-1", link,
                                         {"Kids", " 2026-02-03 10:01 ", 0, "GB", true, false});
       },
       "/api/v1/me/subscription/links/5",
       R"({"action":"update",)" + alias +
           R"(,"endAt":"2026-02-03 10:01","end_at":"2026-02-03 10:01","durationUnit":"minute","durationValue":1})"},
      {"end a day later with traffic",
       [link](HALVYNApi& a) {
         // From 10:00 on the 3rd to 10:30 on the 4th is 1440 + 30 = 1470 minutes. The unit is
         // trimmed and put in capitals.
         return a.updateSubscriptionLink("token-1", link,
                                         {"Kids", "2026-02-04 10:30", 500, " mb ", true, true});
       },
       "/api/v1/me/subscription/links/5",
       R"({"action":"update",)" + alias +
           R"(,"endAt":"2026-02-04 10:30","end_at":"2026-02-04 10:30","durationUnit":"minute","durationValue":1470,"trafficUnit":"MB","trafficValue":500})"},
      {"end before the start: no duration",
       [link](HALVYNApi& a) {
         // The end is still sent as typed; only the duration, which would be negative, is left
         // out.
         return a.updateSubscriptionLink("token-1", link,
                                         {"Kids", "2026-01-01 00:00", 0, "GB", true, false});
       },
       "/api/v1/me/subscription/links/5",
       R"({"action":"update",)" + alias +
           R"(,"endAt":"2026-01-01 00:00","end_at":"2026-01-01 00:00"})"},
      {"unreadable end: no duration",
       [link](HALVYNApi& a) {
         return a.updateSubscriptionLink("token-1", link, {"Kids", "soon", 0, "GB", true, false});
       },
       "/api/v1/me/subscription/links/5",
       R"({"action":"update",)" + alias + R"(,"endAt":"soon","end_at":"soon"})"},
      {"regenerate", [link](HALVYNApi& a) { return a.regenerateSubscriptionLink("token-1", link); },
       "/api/v1/me/subscription/links/5", R"({"action":"regenerate"})"},
      {"enable",
       [link](HALVYNApi& a) { return a.setSubscriptionLinkActive("token-1", link, true); },
       "/api/v1/me/subscription/links/5", R"({"action":"enable"})"},
      {"disable",
       [link](HALVYNApi& a) { return a.setSubscriptionLinkActive("token-1", link, false); },
       "/api/v1/me/subscription/links/5", R"({"action":"disable"})"},
  };
  for (const auto& c : cases) {
    // Without this the count of one request below would include those of the earlier cases.
    backend.clearLog();
    backend.on("POST", "*", c.path, FakeResponse::envelope(linkObject()));
    EXPECT_EQ(runTask(c.run(*api)).id, 5) << c.what;
    ASSERT_EQ(backend.requests().size(), 1u) << c.what;
    EXPECT_EQ(backend.requests()[0].body, c.body) << c.what;
    EXPECT_EQ(backend.requests()[0].header("authorization"), "Bearer token-1") << c.what;
  }

  backend.clearLog();
  backend.on("DELETE", "*", "/api/v1/me/subscription/links/5", FakeResponse::envelope(nullptr));
  runTask(api->deleteSubscriptionLink("token-1", 5));
  ASSERT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(backend.requests()[0].method, "DELETE");
  EXPECT_EQ(backend.requests()[0].body, "");
}

TEST_F(SubscriptionLinkOperationsTest, EditReferenceFallsBackToCreationThenTheClock) {
  test::ScopedTimeZone utc("UTC");
  SubscriptionLinkInfo link;
  link.id = 1;
  // There is no start time here, so the creation date is the reference, read as midnight: from
  // 00:00 to 02:00 is 120 minutes.
  link.createdAt = "2026-02-03";
  const SubscriptionLinkUpdateInput edit{"a", "2026-02-03 02:00", 0, "GB", true, false};
  EXPECT_EQ(subscriptionLinkUpdateBody(link, edit, 0)["durationValue"], 120);
  // With neither a start nor a creation date, the duration counts from the clock value passed in,
  // in milliseconds: from 01:00 to 02:00 is 60 minutes.
  link.createdAt = "";
  const std::int64_t oneHourBefore = 1770080400000;  // 2026-02-03T01:00:00Z
  EXPECT_EQ(subscriptionLinkUpdateBody(link, edit, oneHourBefore)["durationValue"], 60);
  // An hour later the clock stands exactly at the end, and a duration of zero is left out like a
  // negative one.
  EXPECT_FALSE(
      subscriptionLinkUpdateBody(link, edit, oneHourBefore + 3'600'000).contains("durationValue"));
}

}  // namespace
}  // namespace halvyn
