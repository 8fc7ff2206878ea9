#include "services/api/manifest_operations.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSemaphore>
#include <QThreadPool>
#include <map>

#include "../models/record_fixtures.h"
#include "fixtures/fake_backend/fake_backend.h"
#include "services/api/halvyn_api.h"
#include "support/fake_stores.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using test::FakeExchange;
using test::FakeResponse;
using test::RecordedRequest;
using test::runTask;
using test::taskError;

Json pageOf(std::vector<std::string> ids, Json paging = Json::object()) {
  Json nodes = Json::array();
  for (const auto& id : ids) nodes.push_back({{"id", id}, {"name", "Node " + id}});
  Json page = {{"groups", Json::array({{{"groupName", "G"}, {"nodes", nodes}}})}};
  for (auto it = paging.begin(); it != paging.end(); ++it) page[it.key()] = it.value();
  return page;
}

std::vector<std::string> idsOf(const std::vector<NodeInfo>& nodes) {
  std::vector<std::string> ids;
  for (const auto& node : nodes) ids.push_back(node.id);
  return ids;
}

// The real API client against one loopback host.
class ManifestOperationsTest : public ::testing::Test {
 protected:
  ManifestOperationsTest() {
    backend.addHost("api.a.test");
    api = makeApi();
  }

  std::shared_ptr<HALVYNApi> makeApi(int maxNodePages = HALVYNApiOptions().maxNodePages,
                                     QThreadPool* bulkWork = nullptr) {
    HALVYNApiOptions options;
    options.bulkWork = bulkWork;
    options.timers = &clock;
    options.http = backend.clientOptions(&clock);
    options.loadDeviceIdentity = [this] {
      return ClientDeviceIdentity::load(&prefs, "10.0.22631");
    };
    options.builtInBaseUrl = "https://api.a.test/api/v1";
    options.maxNodePages = maxNodePages;
    return HALVYNApi::create(std::move(options));
  }
  ~ManifestOperationsTest() override {
    api->close();
    runTask(api->background().idle());
  }

  // Answers node pages by the query the client sent ("" for the first request).
  void servePages(std::map<std::string, Json> pages) {
    backend.onHandler(
        "GET", "*", "/api/v1/client/nodes",
        [pages](const RecordedRequest& request, std::shared_ptr<FakeExchange> ex) {
          const auto q = request.target.find('?');
          const std::string query = q == std::string::npos ? "" : request.target.substr(q + 1);
          const auto found = pages.find(query);
          ex->respond(found == pages.end() ? FakeResponse::apiError(404, "NOT_FOUND", query)
                                           : FakeResponse::envelope(found->second));
        });
  }

  std::vector<std::string> sentTargets() const {
    std::vector<std::string> targets;
    for (const auto& request : backend.requests()) targets.push_back(request.target);
    return targets;
  }

  test::VirtualClock clock;
  test::FakeBackend backend;
  test::MemoryPreferencesStore prefs;
  std::shared_ptr<HALVYNApi> api;
};

TEST_F(ManifestOperationsTest, FetchManifestReadsAUsablePayload) {
  Json payload = test::fixtureJson("manifest/client_manifest.json");
  payload["proxyGroups"] = payload["proxy_groups"];
  backend.on("GET", "*", "/api/v1/client/manifest", FakeResponse::envelope(payload));
  const ClientManifest manifest = runTask(api->fetchManifest("token-1"));
  EXPECT_EQ(manifest, ClientManifest::fromJson(payload));
  EXPECT_EQ(manifest.mixedPort, 7890);
  EXPECT_EQ(backend.requests().back().header("authorization"), "Bearer token-1");
}

TEST_F(ManifestOperationsTest, FetchManifestRefusesUnusableAnswers) {
  Json zeroPort = test::fixtureJson("manifest/client_manifest.json");
  zeroPort["defaults"]["mixed_port"] = "0";
  const std::vector<std::pair<const char*, FakeResponse>> cases = {
      // The shared fixture names its groups under "proxy_groups" but has a "proxyGroups" that is
      // no list: not a usable manifest answer.
      {"groups not a list",
       FakeResponse::envelope(test::fixtureJson("manifest/client_manifest.json"))},
      {"mixed port 0", FakeResponse::envelope(zeroPort)},
      {"not an object", FakeResponse::envelope(Json::array())},
      {"no data", FakeResponse::json({{"success", true}})},
  };
  for (const auto& [name, response] : cases) {
    backend.on("GET", "*", "/api/v1/client/manifest", response);
    EXPECT_EQ(taskError(api->fetchManifest("t")), "invalid client manifest response") << name;
  }
  backend.on("GET", "*", "/api/v1/client/manifest",
             FakeResponse::apiError(401, "AUTH_401", "Session expired"));
  try {
    runTask(api->fetchManifest("t"));
    FAIL();
  } catch (const HALVYNApiError& e) {
    EXPECT_TRUE(e.isUnauthorized());
  }
}

TEST_F(ManifestOperationsTest, NodePagesAreFetchedInTurnAndMergedById) {
  servePages({{"", test::fixtureJson("manifest/client_nodes_page1.json")},
              {"page=2&page_size=4", test::fixtureJson("manifest/client_nodes_page2.json")}});
  const auto nodes = runTask(api->fetchNodes("token-2"));
  EXPECT_EQ(sentTargets(), (std::vector<std::string>{"/api/v1/client/nodes",
                                                     "/api/v1/client/nodes?page=2&page_size=4"}));
  EXPECT_EQ(backend.requests()[1].header("authorization"), "Bearer token-2");
  EXPECT_EQ(idsOf(nodes), (std::vector<std::string>{"jp-1", "jp-2", "jp-3", "pn-1", "sg-1"}));
  // jp-1 keeps its first place with page 2's record.
  EXPECT_EQ(nodes[0].latencyMs, 95);
  EXPECT_EQ(nodes[0].region, "Japan");
  EXPECT_EQ(nodes[1].server, "2001:db8::1");
  EXPECT_EQ(nodes[1].port, 443);
  EXPECT_EQ(nodes[2].port, 9443);
  EXPECT_FALSE(nodes[2].available);
  EXPECT_EQ(nodes[3].region, "Private");
  EXPECT_EQ(nodes[3].port, 0);
  EXPECT_EQ(nodes[4].region, "Singapore");
}

// The pages are read on the bulk pool, not on the event loop's thread: while the pool's one
// thread is held, the walk waits after the first answer; the client closed meanwhile ends it at
// its next request once the reading is done.
TEST_F(ManifestOperationsTest, NodePagesAreReadOffTheEventLoopThread) {
  QThreadPool pool;
  pool.setMaxThreadCount(1);
  api->close();
  api = makeApi(HALVYNApiOptions().maxNodePages, &pool);
  servePages({{"", test::fixtureJson("manifest/client_nodes_page1.json")},
              {"page=2&page_size=4", test::fixtureJson("manifest/client_nodes_page2.json")}});
  QSemaphore held;
  const auto holdPool = [&] { pool.start([&held] { held.acquire(); }); };
  const auto waitAWhile = [] {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 300) test::drainEvents();
  };

  holdPool();
  std::optional<std::vector<NodeInfo>> nodes;
  auto fetching = [](std::shared_ptr<HALVYNApi> api,
                     std::optional<std::vector<NodeInfo>>* out) -> QCoro::Task<void> {
    *out = co_await api->fetchNodes("t");
  }(api, &nodes);
  ASSERT_TRUE(test::spinUntil([&] { return backend.requests().size() == 1; }));
  waitAWhile();
  EXPECT_EQ(backend.requests().size(), 1u);
  EXPECT_FALSE(nodes);
  held.release();
  ASSERT_TRUE(test::spinUntil([&] { return nodes.has_value(); }));
  EXPECT_EQ(idsOf(*nodes), (std::vector<std::string>{"jp-1", "jp-2", "jp-3", "pn-1", "sg-1"}));

  backend.clearLog();
  holdPool();
  std::string failure;
  auto closing = [](std::shared_ptr<HALVYNApi> api, std::string* out) -> QCoro::Task<void> {
    try {
      co_await api->fetchNodes("t");
      *out = "<no exception>";
    } catch (const std::exception& e) {
      *out = e.what();
    }
  }(api, &failure);
  ASSERT_TRUE(test::spinUntil([&] { return backend.requests().size() == 1; }));
  // The server has the request; the answer has yet to reach the client, and a close before it
  // does aborts the exchange instead. Nothing outside shows the reading queued behind the held
  // thread, so the answer is given two seconds of the event loop (a busy machine needs more than
  // the first round's 300 ms).
  const auto waitLonger = [] {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 2000) test::drainEvents();
  };
  waitLonger();
  EXPECT_EQ(backend.requests().size(), 1u);
  api->close();
  held.release();
  ASSERT_TRUE(test::spinUntil([&] { return !failure.empty(); }));
  EXPECT_EQ(failure, "API client is closed");
  EXPECT_EQ(backend.requests().size(), 1u);
  pool.waitForDone();
}

TEST_F(ManifestOperationsTest, PagingDecisions) {
  std::vector<std::string> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back("n" + std::to_string(i));
  struct Case {
    const char* name;
    std::map<std::string, Json> pages;
    std::vector<std::string> targets;  // queries sent after the first request
    std::string outcome;               // ids joined by ",", or the failure
  };
  const std::vector<Case> cases = {
      {"no paging fields", {{"", pageOf({"a", "b"})}}, {}, "a,b"},
      {"first page names next page 1", {{"", pageOf({"a"}, {{"nextPage", 1}})}}, {}, "a"},
      {"size taken from a first page that announces more",
       {{"", pageOf(fifty, {{"totalPages", 3}})},
        {"page=2&page_size=50", pageOf({"x"}, {{"page", 2}})}},
       {"page=2&page_size=50"},
       ""},
      // A first page that announces more pages without a size gives its own count as the size.
      {"next page from has_more in the paging object",
       {{"", pageOf({"a"}, {{"meta", {{"page", 1}, {"has_more", "yes"}}}})},
        {"page=2&page_size=1", pageOf({"b"}, {{"meta", {{"page", 2}, {"has_more", false}}}})}},
       {"page=2&page_size=1"},
       "a,b"},
      {"page going backwards",
       {{"", pageOf({"a"}, {{"page", 1}, {"nextPage", 2}})},
        {"page=2&page_size=20", pageOf({"b"}, {{"page", 1}, {"nextPage", 2}})}},
       {"page=2&page_size=20"},
       "invalid client nodes pagination"},
      {"a bad later page fails the whole call",
       {{"", pageOf({"a"}, {{"nextPage", 2}})}, {"page=2&page_size=20", {{"groups", 1}}}},
       {"page=2&page_size=20"},
       "invalid client nodes response"},
      {"page not an object", {{"", Json::array()}}, {}, "invalid client nodes response"},
      // No page can come after the largest page number.
      {"last possible page announcing more",
       {{"", pageOf({"a"}, {{"page", "9223372036854775807"}, {"hasMore", true}})}},
       {},
       "invalid client nodes pagination"},
      {"last possible page without more", {{"", pageOf({"a"}, {{"page", INT64_MAX}})}}, {}, "a"},
  };
  for (const auto& c : cases) {
    backend.clearLog();
    servePages(c.pages);
    std::string outcome;
    try {
      const auto nodes = runTask(api->fetchNodes("t"));
      for (const auto& id : idsOf(nodes)) outcome += (outcome.empty() ? "" : ",") + id;
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    if (std::string(c.name).rfind("size taken", 0) == 0) {
      EXPECT_EQ(outcome.substr(0, 7), "n0,n1,n") << c.name;
      EXPECT_EQ(outcome.substr(outcome.size() - 5), "n49,x") << c.name;
    } else {
      EXPECT_EQ(outcome, c.outcome) << c.name;
    }
    std::vector<std::string> expected = {"/api/v1/client/nodes"};
    for (const auto& t : c.targets) expected.push_back("/api/v1/client/nodes?" + t);
    EXPECT_EQ(sentTargets(), expected) << c.name;
  }
}

TEST_F(ManifestOperationsTest, EndlessPagingStopsAtTheSafeLimit) {
  EXPECT_EQ(HALVYNApiOptions().maxNodePages, 1000);
  // The walk with a lower limit (a thousand real requests would only measure the machine): the
  // listing fails after exactly that many pages.
  api->close();
  api = makeApi(12);
  // Every page announces one more.
  backend.onHandler("GET", "*", "/api/v1/client/nodes",
                    [](const RecordedRequest& request, std::shared_ptr<FakeExchange> ex) {
                      const auto at = request.target.find("page=");
                      const int page =
                          at == std::string::npos ? 1 : std::stoi(request.target.substr(at + 5));
                      ex->respond(FakeResponse::envelope(pageOf(
                          {"n" + std::to_string(page)}, {{"page", page}, {"hasMore", true}})));
                    });
  EXPECT_EQ(taskError(api->fetchNodes("t")), "client nodes pagination exceeds safe limit");
  EXPECT_EQ(sentTargets().size(), 12u);
  EXPECT_EQ(sentTargets().back(), "/api/v1/client/nodes?page=12&page_size=1");
}

}  // namespace
}  // namespace halvyn
