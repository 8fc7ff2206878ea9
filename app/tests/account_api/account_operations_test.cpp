/*
 * Checks the account calls of the API client against a fake backend: messages, device sessions,
 * invitations and the wallet. Each test registers answers for a method and path, runs the client's
 * task to its end and compares the parsed result, the error text or the requests the backend
 * logged. The good answers mix camelCase with snake_case keys and numbers with numeric texts, to
 * pin down how tolerant the readers are. The tables of broken answers pin down where that
 * tolerance ends.
 */
#include "services/api/account_operations.h"

#include <functional>

#include "api_test_fixture.h"

namespace halvyn {
namespace {

using test::FakeResponse;
using test::runTask;
using test::taskError;

class AccountOperationsTest : public test::ApiRoadFixture {
 protected:
  // Makes the client before each test body, so the tests can use `api` at once.
  AccountOperationsTest() { makeApi(); }

  // Answers with a success envelope around `data`, so an error comes from reading the data and not
  // from a refusal by the backend. `path` is given without the "/api/v1" prefix. T cannot be
  // deduced from a lambda, so callers name it.
  template <typename T>
  std::string errorOf(const std::string& method, const std::string& path, const Json& data,
                      std::function<QCoro::Task<T>(HALVYNApi&)> run) {
    backend.on(method, "*", "/api/v1" + path, FakeResponse::envelope(data));
    return taskError(run(*api));
  }

  MessagesInfo messages(const Json& data) {
    backend.on("GET", "*", "/api/v1/me/messages", FakeResponse::envelope(data));
    return runTask(api->fetchMessages("token-1"));
  }

  // The identity the fixture's client loads: Windows with the version it passes.
  ClientDeviceIdentity identity() { return runTask(api->deviceIdentity()); }
};

// Bodies are compared as exact text, so key order and spacing count too. An empty id list is still
// sent as "ids":[], which is how all messages are marked read.
TEST_F(AccountOperationsTest, RequestsCarryTokenMethodPathAndBody) {
  struct Case {
    const char* what;
    std::function<QCoro::Task<void>(HALVYNApi&)> run;
    const char* method;
    const char* path;
    const char* body;
  };
  // The revoke cases show what is left out of the body: a blank device id, a missing session id
  // and session id 0. A device id that is not blank goes out unchanged, with its spaces. With
  // neither value usable the request is still sent, with an empty object.
  const std::vector<Case> cases = {
      {"mark all read", [](HALVYNApi& a) { return a.markMessagesRead("token-1", {}); }, "POST",
       "/api/v1/me/messages/read", R"({"ids":[]})"},
      {"mark some read",
       [](HALVYNApi& a) {
         return a.markMessagesRead("token-1", {3, 9});
       },
       "POST", "/api/v1/me/messages/read", R"({"ids":[3,9]})"},
      {"revoke by device",
       [](HALVYNApi& a) { return a.revokeDeviceSession("token-1", " dev-1 ", std::nullopt); },
       "POST", "/api/v1/me/sessions", R"({"device_id":" dev-1 "})"},
      {"revoke by both", [](HALVYNApi& a) { return a.revokeDeviceSession("token-1", "d", 5); },
       "POST", "/api/v1/me/sessions", R"({"device_id":"d","session_id":5})"},
      {"revoke by session", [](HALVYNApi& a) { return a.revokeDeviceSession("token-1", "  ", 5); },
       "POST", "/api/v1/me/sessions", R"({"session_id":5})"},
      {"revoke with nothing", [](HALVYNApi& a) { return a.revokeDeviceSession("token-1", "", 0); },
       "POST", "/api/v1/me/sessions", R"({})"},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so that the count of one below speaks of this call alone.
    backend.clearLog();
    backend.on(c.method, "*", c.path, FakeResponse::envelope(nullptr));
    runTask(c.run(*api));
    ASSERT_EQ(backend.requests().size(), 1u) << c.what;
    const auto& request = backend.requests().front();
    EXPECT_EQ(request.method, c.method) << c.what;
    EXPECT_EQ(request.target, c.path) << c.what;
    EXPECT_EQ(request.body, c.body) << c.what;
    EXPECT_EQ(request.header("authorization"), "Bearer token-1") << c.what;
  }
}

// The first half reads an answer full of loose but acceptable values; the second checks that one
// unusable part fails the whole answer.
TEST_F(AccountOperationsTest, MessagesReadStrictly) {
  const MessagesInfo read = messages({{"unread", "2"},
                                      {"items",
                                       {{{"id", 7},
                                         {"title", " 标题 "},
                                         {"content", nullptr},
                                         {"title_en", "Title"},
                                         {"contentEn", " null "},
                                         {"content_en", "Body"},
                                         {"level", "info"},
                                         {"kind", "alert:traffic"},
                                         {"created_at", "2026-01-02T03:04:05Z"},
                                         {"updatedAt", 5},
                                         {"read", "yes"}},
                                        {{"id", "8"}, {"content", "only body"}}}}});
  // The count came as the text "2" and is read as a number, as is the second item's id "8".
  EXPECT_EQ(read.unreadCount, 2);
  ASSERT_EQ(read.items.size(), 2u);
  const MessageInfo& first = read.items[0];
  EXPECT_EQ(first.id, 7);
  // Texts are trimmed, and a null content becomes an empty text.
  EXPECT_EQ(first.title, "标题");
  EXPECT_EQ(first.content, "");
  EXPECT_EQ(first.titleEn, "Title");
  // The text " null " under contentEn counts as no value, so the reader goes on to content_en.
  EXPECT_EQ(first.contentEn, "Body");
  EXPECT_EQ(first.kind, "alert:traffic");
  EXPECT_EQ(first.createdAt, "2026-01-02T03:04:05Z");
  // A number where a text is expected is taken over as its digits.
  EXPECT_EQ(first.updatedAt, "5");
  EXPECT_TRUE(first.read);
  EXPECT_EQ(read.items[1].id, 8);
  // The second item has no "read" key, which means unread; it also shows that content without a
  // title is enough.
  EXPECT_FALSE(read.items[1].read);

  const Json good = {{"id", 1}, {"title", "t"}};
  // The list cases put a good message beside the bad one: a single bad element is not skipped but
  // fails the list. A title of one blank counts as missing, so that message has neither title nor
  // content.
  const std::vector<std::pair<const char*, Json>> broken = {
      {"not an object", Json::array()},
      {"no items", {{"unread", 0}}},
      {"items not a list", {{"unread", 0}, {"items", "x"}}},
      {"no unread", {{"items", {good}}}},
      {"unread not a number", {{"unread", "many"}, {"items", {good}}}},
      {"message id 0", {{"unread", 0}, {"items", {good, {{"id", 0}, {"title", "t"}}}}}},
      {"no title and content", {{"unread", 0}, {"items", {{{"id", 2}, {"title", " "}}}}}},
      {"element not an object", {{"unread", 0}, {"items", {good, "text"}}}},
  };
  for (const auto& [what, data] : broken) {
    EXPECT_EQ(errorOf<MessagesInfo>("GET", "/me/messages", data,
                                    [](HALVYNApi& a) { return a.fetchMessages("t"); }),
              "invalid messages response")
        << what;
  }
}

// Fetching the list can send a second request: when the current device's stored name differs from
// this computer's, the client puts the right one. Names are compared without surrounding blanks,
// so the second case sends nothing more.
TEST_F(AccountOperationsTest, DeviceListRenamesThisComputerOnlyWhenItsNameDiffers) {
  const ClientDeviceIdentity me = identity();
  const Json other = {{"id", 1}, {"deviceId", "dev-a"}, {"name", "Phone"}, {"platform", "android"}};
  struct Case {
    const char* what;
    Json currentName;
    bool rename;
  };
  for (const auto& c :
       std::vector<Case>{{"other name", "MY-PC", true},
                         {"same name with blanks", " " + me.deviceName() + " ", false}}) {
    backend.clearLog();
    // The first entry is another device and must come back as it was sent. The second is this
    // computer: is_current is null, so isCurrent with the text "true" decides.
    backend.on("GET", "*", "/api/v1/me/sessions",
               FakeResponse::envelope({{"device_count", 2},
                                       {"deviceLimit", "3"},
                                       {"items",
                                        {other,
                                         {{"id", 2},
                                          {"device_id", "dev-b"},
                                          {"device_name", c.currentName},
                                          {"last_seen_at", "yesterday"},
                                          {"ip", "10.0.0.2"},
                                          {"is_current", nullptr},
                                          {"isCurrent", "true"},
                                          {"os", "linux"}}}}}));
    backend.on("PUT", "*", "/api/v1/me/sessions", FakeResponse::envelope(nullptr));
    const DeviceSessionsInfo sessions = runTask(api->fetchDeviceSessions("token-1"));
    EXPECT_EQ(sessions.deviceCount, 2) << c.what;
    EXPECT_EQ(sessions.deviceLimit, 3) << c.what;
    ASSERT_EQ(sessions.items.size(), 2u);
    EXPECT_EQ(sessions.items[0].deviceName, "Phone");
    EXPECT_EQ(sessions.items[0].platform, "android");
    // The current device's name, platform and system version come from the local identity in both
    // cases: "linux" from the backend turns into "windows".
    EXPECT_EQ(sessions.items[1], (DeviceSessionInfo{2, "dev-b", me.deviceName(), "yesterday",
                                                    "10.0.0.2", true, "windows", me.osVersion()}))
        << c.what;
    // The list and the rename share one path, so this holds the GET first and then the PUT, if
    // there was one: two requests with a rename, one without.
    const auto puts = backend.requestsTo(hostA, "/api/v1/me/sessions");
    ASSERT_EQ(puts.size(), c.rename ? 2u : 1u) << c.what;
    if (c.rename) {
      EXPECT_EQ(puts[1].method, "PUT");
      EXPECT_EQ(puts[1].json(), (Json{{"device_name", me.deviceName()}}));
    }
  }
}

// The rename is a side effect of reading the list, so its 500 must not reach the caller. The item
// still shows the local name although the backend refused it.
TEST_F(AccountOperationsTest, AFailedRenameDoesNotFailTheDeviceList) {
  backend.on("GET", "*", "/api/v1/me/sessions",
             FakeResponse::envelope(
                 {{"deviceLimit", 5},
                  {"items", {{{"deviceId", "dev-b"}, {"is_current", true}}, {{"id", 4}}}}}));
  backend.on("PUT", "*", "/api/v1/me/sessions",
             FakeResponse::apiError(500, "INTERNAL", "rename failed"));
  const DeviceSessionsInfo sessions = runTask(api->fetchDeviceSessions("token-1"));
  EXPECT_EQ(sessions.deviceCount, 2);  // counted from the items
  // This entry came with neither an id nor a name; a device id is enough to read it, and the local
  // name fills the gap.
  EXPECT_EQ(sessions.items[0].deviceName, identity().deviceName());
  // An entry that is not the current device gets no substitute: with only an id, its name stays
  // empty.
  EXPECT_EQ(sessions.items[1].deviceName, "");
  EXPECT_EQ(sessions.items[1].id, 4);
}

// The good item is the current device under the name "Old", which would call for a rename. The
// single logged request proves that the answer is checked as a whole before anything is sent back.
TEST_F(AccountOperationsTest, MalformedDeviceListsFailWithoutRenaming) {
  const Json item = {{"id", 1}, {"is_current", true}, {"name", "Old"}};
  // A count that is present but null is an error, while a missing one is counted from the items,
  // as the test above shows. An item with id 0 and no device id fails the list.
  const std::vector<std::pair<const char*, Json>> broken = {
      {"no limit", {{"items", {item}}}},
      {"null count", {{"deviceCount", nullptr}, {"deviceLimit", 3}, {"items", {item}}}},
      {"unreadable item", {{"deviceLimit", 3}, {"items", {item, {{"id", 0}}}}}},
      {"items missing", {{"deviceLimit", 3}}},
  };
  for (const auto& [what, data] : broken) {
    backend.clearLog();
    EXPECT_EQ(errorOf<DeviceSessionsInfo>("GET", "/me/sessions", data,
                                          [](HALVYNApi& a) { return a.fetchDeviceSessions("t"); }),
              "invalid device sessions response")
        << what;
    EXPECT_EQ(backend.requests().size(), 1u) << what;
  }
}

// A refused sign-in carries the devices in its error detail. Here entries that cannot be read are
// skipped, unlike in the device list, where one of them fails the whole answer.
TEST_F(AccountOperationsTest, DeviceLimitRefusalCarriesTheActiveDevices) {
  // Of the four entries two survive: the text and the one with id 0 are dropped. The detail
  // travels as JSON text inside the error object, hence the dump() below.
  const Json detail = {{"device_limit", 2},
                       {"active_devices",
                        {{{"id", 11}, {"device_id", "a"}, {"device_name", "Laptop"}},
                         "junk",
                         {{"id", 0}},
                         {{"deviceId", "b"}, {"isCurrent", 1}}}}};
  backend.on("POST", "*", "/api/v1/auth/login",
             FakeResponse::json({{"success", false},
                                 {"error",
                                  {{"code", "AUTH_DEVICE_LIMIT"},
                                   {"message", "Too many devices"},
                                   {"detail", detail.dump()}}}},
                                403));
  HALVYNApi::RequestOptions post;
  post.method = "POST";
  post.body = Json::object();
  try {
    runTask(api->_request("/auth/login", post));
    // Without this the test would pass silently if the request succeeded.
    FAIL() << "no refusal";
  } catch (const HALVYNApiError& e) {
    EXPECT_TRUE(e.isDeviceLimit());
    EXPECT_EQ(e.deviceLimit(), 2);
    const auto devices = e.activeDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].id, 11);
    EXPECT_EQ(devices[0].deviceName, "Laptop");
    // No name was sent for this device, so its device id stands in.
    EXPECT_EQ(devices[1].deviceName, "b");
    EXPECT_TRUE(devices[1].isCurrent);
  }
  // A detail that is empty, not JSON, not an object or without a proper list gives no devices and
  // must not throw, since this runs while another error is being handled.
  for (const char* detailText : {"", "not json", "[1]", R"({"active_devices":"x"})"}) {
    EXPECT_TRUE(HALVYNApiError("AUTH_DEVICE_LIMIT", "m", detailText, 403).activeDevices().empty())
        << detailText;
  }
}

// Covers a full answer, the smallest valid one and the broken ones in turn.
TEST_F(AccountOperationsTest, InvitationSummary) {
  backend.on("GET", "*", "/api/v1/me/invite",
             FakeResponse::envelope(
                 {{"total_referrals", "4"},
                  {"totalRewards", "12.5"},
                  {"invite_url", " https://x.test/i/abc "},
                  {"reward_currency", "USD"},
                  {"invite_code", "abc"},
                  {"settledReferrals", nullptr},
                  {"claimed_referrals", 3},
                  {"reward_rate_percent", "10"},
                  {"recent",
                   {{{"email", "a@b.test"}, {"amountCents", 1250}, {"reward", 99}},
                    {{"name", "Bo"}, {"amount", 3}, {"order_id", 0}},
                    {{"nickname", "Cy"}, {"registered_at", "2026-01-01"}},
                    "skipped"}},
                  {"rewardTotals",
                   {{{"currency", "USD"}, {"settledCents", 1000}, {"pendingCents", "250"}}, 5}}}));
  const InviteInfo invite = runTask(api->fetchInvite("token-1"));
  EXPECT_EQ(invite.totalReferrals, 4);
  EXPECT_DOUBLE_EQ(invite.totalRewards, 12.5);
  EXPECT_EQ(invite.inviteUrl, "https://x.test/i/abc");
  EXPECT_EQ(invite.currency, "USD");
  EXPECT_EQ(invite.inviteCode, "abc");
  // settledReferrals is null and gets passed over; claimed_referrals supplies the 3.
  EXPECT_EQ(invite.settledReferrals, 3);
  // Neither spelling was sent, which stays distinct from a count of zero.
  EXPECT_EQ(invite.unsettledReferrals, std::nullopt);
  EXPECT_EQ(invite.rewardRatePercent, 10.0);
  ASSERT_TRUE(invite.recent.has_value());
  // Four entries were sent; the plain text among them is dropped.
  ASSERT_EQ(invite.recent->size(), 3u);
  EXPECT_EQ((*invite.recent)[0].invitee, "a@b.test");
  // Cents win over a plain reward: 1250 / 100 = 12.5, and the 99 is ignored. The next entry has
  // only "amount", which is taken in whole units.
  EXPECT_EQ((*invite.recent)[0].reward, 12.5);
  EXPECT_EQ((*invite.recent)[1].reward, 3.0);
  // An order id of 0 is kept as text rather than treated as missing.
  EXPECT_EQ((*invite.recent)[1].claimedOrder, "0");
  EXPECT_EQ((*invite.recent)[2].reward, std::nullopt);
  EXPECT_EQ((*invite.recent)[2].createdAt, "2026-01-01");
  // Amounts in cents become units, from a number or a numeric text: 1000 gives 10.0 and "250"
  // gives 2.5. The stray 5 in the list is skipped.
  EXPECT_EQ(invite.rewardTotals, (std::vector<InviteRewardTotal>{{"USD", 10.0, 2.5}}));

  // The two totals are all that an answer must have. A missing "recent" stays without a value
  // instead of becoming an empty list.
  backend.on("GET", "*", "/api/v1/me/invite",
             FakeResponse::envelope({{"totalReferrals", 0}, {"totalRewards", 0}}));
  const InviteInfo bare = runTask(api->fetchInvite("token-1"));
  EXPECT_FALSE(bare.recent.has_value());
  EXPECT_FALSE(bare.settledReferrals.has_value());
  EXPECT_TRUE(bare.rewardTotals.empty());

  const Json base = {{"totalReferrals", 0}, {"totalRewards", 0}};
  // Changes one key of a valid answer, so each case fails for that key alone.
  const auto with = [&](const char* key, Json value) {
    Json data = base;
    data[key] = std::move(value);
    return data;
  };
  // An optional field may be absent, but one that is present has to be readable: claimedReferrals
  // as null fails when no other spelling gives a value. A "recent" that is no list fails as well,
  // though a stray element inside a list does not.
  const std::vector<std::pair<const char*, Json>> broken = {
      {"recent is a text", with("recent", "none")},
      {"claimed referrals null", with("claimedReferrals", nullptr)},
      {"pending referrals not a number", with("pending_referrals", "some")},
      {"reward cents not a number", with("recent", {{{"rewardCents", "lots"}}})},
      {"reward total without cents", with("rewardTotals", {{{"currency", "USD"}}})},
      {"no total referrals", {{"totalRewards", 0}}},
      {"no total rewards", {{"totalReferrals", 0}}},
      {"not an object", "invite"},
  };
  for (const auto& [what, data] : broken) {
    EXPECT_EQ(errorOf<InviteInfo>("GET", "/me/invite", data,
                                  [](HALVYNApi& a) { return a.fetchInvite("t"); }),
              "invalid invite response")
        << what;
  }
}

// The balance is read from a text with blanks around it. The null review flag gives way to the
// snake_case key, whose "1" means true.
TEST_F(AccountOperationsTest, Wallet) {
  backend.on("GET", "*", "/api/v1/me/wallet",
             FakeResponse::envelope({{"balance", " 12.34 "},
                                     {"currency", "EUR"},
                                     {"currencyReviewRequired", nullptr},
                                     {"currency_review_required", "1"}}));
  EXPECT_EQ(runTask(api->fetchWallet("token-1")), (WalletInfo{12.34, "EUR", true}));

  // The balance is required and must be a number; the last case is no object at all.
  for (const Json& data : {Json{{"currency", "EUR"}}, Json{{"balance", "much"}}, Json(3)}) {
    EXPECT_EQ(errorOf<WalletInfo>("GET", "/me/wallet", data,
                                  [](HALVYNApi& a) { return a.fetchWallet("t"); }),
              "invalid wallet response")
        << data.dump();
  }
}

// An error sent by the backend keeps its own status and meaning; it must not turn into the
// "invalid wallet response" of an unreadable answer, or callers could not tell an ended session
// from bad data.
TEST_F(AccountOperationsTest, BackendRefusalsPassThrough) {
  backend.on("GET", "*", "/api/v1/me/wallet",
             FakeResponse::apiError(401, "AUTH_SESSION_REVOKED", "Session revoked"));
  try {
    runTask(api->fetchWallet("token-1"));
    FAIL() << "no refusal";
  } catch (const HALVYNApiError& e) {
    EXPECT_TRUE(e.isUnauthorized());
    EXPECT_EQ(e.statusCode(), 401);
  }
}

}  // namespace
}  // namespace halvyn
