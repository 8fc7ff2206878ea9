/*
 * Checks how API and website addresses are built, recognised and chosen, first from the built-in
 * domains alone and then with a signed endpoint list on top. The plain tests call free functions
 * on fixed strings. The fixture tests seed a signed list and a last good host into an in-memory
 * store, load a resolver from it, and read the result through ApiEndpoints. Seeding has to come
 * before load(), because each load() builds a new resolver that takes its state from the store.
 */
#include "services/api/api_endpoints.h"

#include <gtest/gtest.h>

#include "fixtures/fake_backend/endpoint_list_signer.h"
#include "services/api/endpoint_resolver.h"
#include "support/fake_stores.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using test::runTask;

TEST(ApiEndpointsTest, BuiltInValuesFitTogether) {
  ASSERT_EQ(builtInDomains().size(), 3u);
  EXPECT_EQ(builtInApiHosts()[1], "api." + builtInDomains()[1]);
  EXPECT_EQ(builtInApiBaseUrl(), "https://api." + builtInDomains()[0] + "/api/v1");
  EXPECT_EQ(defaultWebsiteBaseUrl(), "https://www." + builtInDomains()[0]);
  EXPECT_TRUE(isProductionApiBaseUrl(builtInApiBaseUrl()));
  EXPECT_EQ(builtInEndpointMirrorUrls().size(), 4u);
  // Outer spaces, upper case and the trailing root dot are all dropped before the scheme and path
  // are added.
  EXPECT_EQ(apiBaseUrlForHost(" API.Halvyn.NET. "), "https://api.halvyn.net/api/v1");
}

TEST(ApiEndpointsTest, ProductionBaseUrls) {
  const std::string host = builtInApiHosts()[0];
  // Differences in spelling pass: trailing slashes, scheme case, outer spaces and the default port
  // 443. A different scheme, port or path fails, as does a query, fragment or user part.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://" + host + "/api/v1", true},
      {"https://" + host + "/api/v1/", true},
      {"https://" + host + "/api/v1//", true},
      {"HTTPS://" + host + "/api/v1", true},
      {"https://" + host + ":443/api/v1", true},
      {"  https://" + host + "/api/v1  ", true},
      {"https://" + builtInApiHosts()[2] + "/api/v1", true},
      {"http://" + host + "/api/v1", false},
      {"https://" + host + ":8443/api/v1", false},
      {"https://" + host + "/api/v1?x=1", false},
      {"https://" + host + "/api/v1#top", false},
      {"https://user@" + host + "/api/v1", false},
      {"https://" + host + "/api/v2", false},
      {"https://" + host + "/api", false},
      {"https://api.signed.test/api/v1", false},
      {"not a url", false},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(isProductionApiBaseUrl(url), expected) << url;
  // The table above refuses this same URL; passing its host as an extra one admits it, whatever
  // the letter case.
  EXPECT_TRUE(isProductionApiBaseUrl("https://api.signed.test/api/v1", {"API.SIGNED.test"}));

  // A signed host shares the built-in scope, so a switch between accepted hosts keeps the same
  // scope, while an unknown URL stays its own.
  EXPECT_EQ(normalizeApiPersistenceScope("https://api.signed.test/api/v1/", {"api.signed.test"}),
            builtInApiBaseUrl());
  EXPECT_EQ(normalizeApiPersistenceScope("https://other.test/api/v1", {"api.signed.test"}),
            "https://other.test/api/v1");
}

TEST(ApiEndpointsTest, BuiltInFamilies) {
  const std::string domain = builtInDomains()[1];
  EXPECT_EQ(halvynBuiltInFamilyOf("cdn.download." + domain), domain);
  EXPECT_EQ(halvynBuiltInFamilyOf(domain + "."), domain);
  // Ends with the domain's text but has no dot before it, so a bare suffix comparison would
  // wrongly match.
  EXPECT_EQ(halvynBuiltInFamilyOf("evil" + domain), std::nullopt);
  EXPECT_EQ(halvynBuiltInFamilyOf(domain + ".evil.test"), std::nullopt);
}

class ApiEndpointsWithResolverTest : public ::testing::Test {
 protected:
  std::shared_ptr<ApiEndpointResolver> load() {
    ApiEndpointResolverOptions options;
    options.timers = &clock;
    options.preferences = &prefs;
    options.keys = signer.keyTable();
    // The country decides which region's website hosts apply in the fallback case below.
    options.detectDeviceCountry = [] { return std::optional<std::string>("CN"); };
    auto resolver = ApiEndpointResolver::create(std::move(options));
    runTask(resolver->ensureLoaded());
    return resolver;
  }
  // Top-level keys in extra replace those of the base payload, and this must happen before
  // signer.document() produces the stored form.
  void storeList(Json extra) {
    Json payload = test::EndpointListSigner::payload(3, clock.nowMs(), {"api.x.test"});
    for (auto& [key, value] : extra.items()) payload[key] = value;
    prefs.seed(ApiEndpointResolver::kSignedListKey, signer.document(payload));
  }

  test::VirtualClock clock;
  test::MemoryPreferencesStore prefs;
  test::EndpointListSigner signer;
};

TEST_F(ApiEndpointsWithResolverTest, WebsiteBaseUrlFollowsTheActiveHost) {
  EXPECT_EQ(ApiEndpoints().websiteBaseUrl(), defaultWebsiteBaseUrl());
  EXPECT_EQ(ApiEndpoints().activeApiHost(), builtInApiHosts()[0]);
  EXPECT_TRUE(ApiEndpoints().signedApiHosts().empty());

  prefs.seed(ApiEndpointResolver::kLastGoodHostKey, builtInApiHosts()[1]);
  EXPECT_EQ(ApiEndpoints(load()).websiteBaseUrl(), "https://www." + builtInDomains()[1]);

  // A signed host whose "www." twin is not a signed website host: the country's website hosts.
  storeList({{"website_hosts", {"web.x.test"}},
             {"regions",
              {{"CN", {{"api_hosts", {"api.cn.test"}}, {"website_hosts", {"web.cn.test"}}}}}}});
  prefs.seed(ApiEndpointResolver::kLastGoodHostKey, "api.x.test");
  ApiEndpoints endpoints(load());
  EXPECT_EQ(endpoints.activeApiHost(), "api.x.test");
  EXPECT_EQ(endpoints.websiteBaseUrl(), "https://web.cn.test");
  // The list-wide host comes first, then the regional one.
  EXPECT_EQ(endpoints.signedWebsiteHosts(),
            (std::vector<std::string>{"web.x.test", "web.cn.test"}));

  // ... and its "www." twin when the list signs it.
  storeList({{"website_hosts", {"www.x.test"}}});
  // The last good host is still api.x.test from the earlier seed; only the list has changed.
  EXPECT_EQ(ApiEndpoints(load()).websiteBaseUrl(), "https://www.x.test");
}

TEST_F(ApiEndpointsWithResolverTest, OfficialDownloadHosts) {
  // The region is US while the fixture reports CN, so these hosts count whatever the device's
  // country.
  storeList(
      {{"regions", {{"US", {{"api_hosts", {"api.us.test"}}, {"website_hosts", {"dl.us.test"}}}}}}});
  ApiEndpoints endpoints(load());
  EXPECT_FALSE(endpoints.isOfficialDownloadHost(""));
  EXPECT_TRUE(endpoints.isOfficialDownloadHost("Downloads." + builtInDomains()[2]));
  EXPECT_TRUE(endpoints.isOfficialDownloadHost("dl.us.test"));  // named only in a region
  EXPECT_TRUE(endpoints.isOfficialDownloadHost("api.us.test"));
  EXPECT_FALSE(endpoints.isOfficialDownloadHost("dl.evil.test"));
  // With no resolver there is no signed list, so the host accepted above is refused.
  EXPECT_FALSE(ApiEndpoints().isOfficialDownloadHost("dl.us.test"));
  EXPECT_EQ(endpoints.persistenceScope("https://api.us.test/api/v1"), builtInApiBaseUrl());
}

}  // namespace
}  // namespace halvyn
