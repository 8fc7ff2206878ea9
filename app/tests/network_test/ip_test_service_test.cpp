/*
 * Runs the IP lookup service against three fake HTTPS hosts, then checks its body readers and
 * country codes on their own. The fixture joins a fake backend and a virtual clock to the service;
 * a test registers answers first, replaces some of them if it needs a failure, and only then runs
 * queryAll, which gives one row per provider in a fixed order. The readers turn a body and an
 * elapsed time into such a row, or throw an IpTestFormatError. The last tests cover the
 * normalising of country codes and the table of assigned codes.
 */
#include "services/network_test/ip_test_service.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <set>
#include <sstream>

#include "fixtures/fake_backend/fake_backend.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using test::FakeBackend;
using test::FakeHostBehaviour;
using test::FakeResponse;
using test::runTask;
using test::spinUntil;
using test::VirtualClock;

// Stands between the parts of a location in the expected texts. The blank after the second escape
// also ends it, as a hex escape takes in any hex digits that follow.
const std::string kDot = " \xC2\xB7 ";

// The three providers as loopback HTTPS hosts behind the test CA.
class IpTestServiceTest : public ::testing::Test {
 protected:
  IpTestServiceTest() {
    for (const char* host : {"ipinfo.test", "geo.test", "trace.test"}) backend.addHost(host);
  }

  // The service keeps pointers into the fixture, so it must not outlive the test. Its own timers
  // and those of the HTTP client get the same virtual clock, which lets a test run out a time
  // limit without waiting.
  DefaultIpTestService service() {
    IpTestSettings settings;
    settings.timers = &clock;
    settings.ipInfoHost = "ipinfo.test";
    settings.geoLookupHost = "geo.test";
    settings.cloudflareHost = "trace.test";
    settings.client = backend.clientOptions(&clock);
    settings.useEnvironmentProxy = false;  // the machine's proxy settings must not matter here
    return DefaultIpTestService(std::move(settings));
  }

  // The bodies are uneven on purpose: blanks around an address, a lower-case country, a number for
  // the ASN, an empty organisation field and CRLF line ends. A later registration for the same
  // route replaces the one made here.
  void answerAll() {
    backend.on("GET", "ipinfo.test", "/json",
               FakeResponse::json({{"ip", " 203.0.113.7 "},
                                   {"country", "us"},
                                   {"region", "California"},
                                   {"city", "San Jose"},
                                   {"org", "AS13335 Example"}}));
    // The empty asn_organization has to be passed over in favour of organization, which supplies
    // "Example Net".
    backend.on("GET", "geo.test", "/geoip",
               FakeResponse::json({{"ip", "2001:db8::1"},
                                   {"country_code", "DE"},
                                   {"region", "Hesse"},
                                   {"city", "Frankfurt"},
                                   {"asn", 13335},
                                   {"asn_organization", ""},
                                   {"organization", "Example Net"}}));
    // The carriage returns must not end up in the values, or the address would not compare equal.
    backend.on("GET", "trace.test", "/cdn-cgi/trace",
               FakeResponse::text(200, "fl=1\r\nip=198.51.100.9\r\nloc=JP\r\ncolo=NRT\r\n"));
  }

  VirtualClock clock;
  FakeBackend backend;
};

TEST_F(IpTestServiceTest, QueriesTheThreeProvidersWithTheirHeadersAndKeepsTheirOrder) {
  answerAll();
  auto ipTest = service();
  // Without a port the queries go straight to the hosts.
  const auto rows = runTask(ipTest.queryAll(std::nullopt));

  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].providerLabel, "IPinfo");
  EXPECT_EQ(rows[0].ip, "203.0.113.7");
  // The location keeps the country as the provider wrote it, "us", while countryCode holds the
  // normalised "US".
  EXPECT_EQ(rows[0].location,
            "us" + kDot + "California" + kDot + "San Jose" + kDot + "AS13335 Example");
  EXPECT_EQ(rows[0].countryCode, "US");
  EXPECT_EQ(rows[1].providerLabel, "GeoLookup");
  // The number 13335 gains the prefix "AS" and is joined to the organisation by a plain space, so
  // the two form one part of the location.
  EXPECT_EQ(rows[1].location,
            "DE" + kDot + "Hesse" + kDot + "Frankfurt" + kDot + "AS13335 Example Net");
  EXPECT_EQ(rows[1].countryCode, "DE");
  EXPECT_EQ(rows[2].providerLabel, "Cloudflare");
  EXPECT_EQ(rows[2].ip, "198.51.100.9");
  EXPECT_EQ(rows[2].location, "JP" + kDot + "NRT");
  for (const auto& row : rows) {
    EXPECT_TRUE(row.succeeded()) << row.providerLabel;
    EXPECT_FALSE(row.error) << row.providerLabel;
  }

  // Exactly one request is expected, so a repeated query would fail here even if its row were
  // right.
  const auto geo = backend.requestsTo("geo.test", "/geoip");
  ASSERT_EQ(geo.size(), 1u);
  EXPECT_EQ(geo[0].header("cache-control"), "no-cache");
  EXPECT_EQ(geo[0].header("accept"), "application/json");
  EXPECT_EQ(geo[0].header("user-agent"), "HALVYN/1.0");
  for (const char* host : {"ipinfo.test", "trace.test"}) {
    const auto sent = backend.requestsTo(host);
    ASSERT_EQ(sent.size(), 1u) << host;
    // The header asks caches on the way not to answer with a stored reply, which could name an
    // address from an earlier connection.
    EXPECT_EQ(sent[0].header("cache-control"), "no-cache") << host;
  }
}

// Two kinds of failure are mixed with one good answer: an HTTP error status, and a 200 whose body
// has no ip line. The failed rows keep their place and label, so callers can still tell which
// provider failed.
TEST_F(IpTestServiceTest, AFailingProviderIsConfinedToItsRow) {
  answerAll();
  backend.on("GET", "geo.test", "/geoip", FakeResponse::html(503, "<html>busy</html>"));
  backend.on("GET", "trace.test", "/cdn-cgi/trace", FakeResponse::text(200, "loc=JP\n"));
  auto ipTest = service();
  const auto rows = runTask(ipTest.queryAll(std::nullopt));

  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].succeeded());
  EXPECT_EQ(rows[1].error, "HTTP 503");
  // A failed row carries no partial data; its text fields stay empty.
  EXPECT_EQ(rows[1].ip, "");
  EXPECT_EQ(rows[1].location, "");
  EXPECT_EQ(rows[1].countryCode, "");
  EXPECT_FALSE(rows[1].succeeded());
  EXPECT_EQ(rows[2].error, "Missing IP address");
  EXPECT_EQ(rows[2].providerLabel, "Cloudflare");
}

TEST_F(IpTestServiceTest, AProviderSilentForTenSecondsTimesOut) {
  answerAll();
  FakeResponse parked = FakeResponse::json({{"ip", "203.0.113.7"}});
  // The backend receives the request but keeps the answer back, so only the time limit can end
  // this query.
  parked.hold = true;
  backend.on("GET", "ipinfo.test", "/json", parked);
  auto ipTest = service();
  // The query is started but not awaited yet, because the clock has to be moved while it is under
  // way.
  auto running = ipTest.queryAll(std::nullopt);
  // The other two answer in full before the time runs out: only the parked query's time-limit
  // timer is left.
  ASSERT_TRUE(spinUntil([&] { return backend.heldCount() == 1 && clock.activeTimers() == 1; }));
  clock.advance(Millis(10000));
  const auto rows = runTask(std::move(running));

  EXPECT_EQ(rows[0].error, "Request timed out");
  // Elapsed time is taken from the virtual clock, so it is exactly the 10000 ms advanced, not an
  // approximate value.
  EXPECT_EQ(rows[0].elapsedMs, 10000);
  EXPECT_EQ(rows[0].ip, "");
  EXPECT_TRUE(rows[1].succeeded()) << rows[1].error.value_or("");
  EXPECT_TRUE(rows[2].succeeded()) << rows[2].error.value_or("");
  // The parked answer is still held after its row was given up, so it is let go before the fixture
  // is torn down.
  backend.releaseHeld();
}

// The wording of a refused connection comes from the network layer, so the test asks only that an
// error is present and not empty.
TEST_F(IpTestServiceTest, EveryProviderUnreachableGivesThreeFailedRows) {
  for (const char* host : {"ipinfo.test", "geo.test", "trace.test"}) {
    backend.setBehaviour(host, FakeHostBehaviour::refuse);
  }
  auto ipTest = service();
  const auto rows = runTask(ipTest.queryAll(std::nullopt));

  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    EXPECT_FALSE(row.succeeded()) << row.providerLabel;
    // The error is optional, so its presence must be settled before the next line dereferences it.
    ASSERT_TRUE(row.error) << row.providerLabel;
    EXPECT_FALSE(row.error->empty());
  }
  EXPECT_EQ(rows[0].providerLabel, "IPinfo");
  EXPECT_EQ(rows[2].providerLabel, "Cloudflare");
}

TEST_F(IpTestServiceTest, WithAMixedPortTheQueriesGoThroughTheLocalProxy) {
  answerAll();
  // A port nobody listens on: direct queries would succeed, proxied ones cannot.
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  const int port = probe.serverPort();
  probe.close();
  auto ipTest = service();
  const auto rows = runTask(ipTest.queryAll(port));

  for (const auto& row : rows) EXPECT_FALSE(row.succeeded()) << row.providerLabel;
  // No request at the backend shows that the service did not fall back to a direct connection when
  // the proxy failed.
  EXPECT_TRUE(backend.requests().empty());
}

// Each reader over its provider's body forms.
struct ReaderCase {
  const char* name;
  // The three readers share one signature, so a single loop can run them all.
  IpTestResult (*reader)(std::string_view, std::int64_t);
  std::string body;
  const char* error;  // nullptr: the body reads
  // This and the two fields below are left empty in error rows, where there is no result to
  // compare.
  std::string ip;
  std::string location;
  std::string countryCode;
};

TEST(IpTestReaders, ReadEachProvidersBodyForm) {
  const std::string d = kDot;
  const std::vector<ReaderCase> cases = {
      {"ipinfo lower-case country", &parseIpInfoResult,
       R"({"ip":"1.2.3.4","country":"us","city":"X"})", nullptr, "1.2.3.4", "us" + d + "X", "US"},
      {"ipinfo unassigned country", &parseIpInfoResult, R"({"ip":"1.2.3.4","country":"XK"})",
       nullptr, "1.2.3.4", "XK", ""},
      {"ipinfo region code", &parseIpInfoResult, R"({"ip":"1.2.3.4","country":"EU"})", nullptr,
       "1.2.3.4", "EU", ""},
      {"ipinfo no ip", &parseIpInfoResult, R"({"ip":"  ","country":"US"})", "Missing IP address"},
      {"ipinfo not an object", &parseIpInfoResult, R"(["1.2.3.4"])", "Invalid IPinfo response"},
      {"ipinfo not json", &parseIpInfoResult, "<html>", "Invalid IPinfo response"},
      {"ipinfo too deep", &parseIpInfoResult, std::string(100, '[') + std::string(100, ']'),
       "Invalid IPinfo response"},
      {"geo asn text with prefix", &parseGeoLookupResult,
       R"({"ip":"1.2.3.4","country_code":"fr","asn":"AS64500","isp":"Isp"})", nullptr, "1.2.3.4",
       "fr" + d + "AS64500 Isp", "FR"},
      {"geo country name only", &parseGeoLookupResult,
       R"({"ip":"1.2.3.4","country":"Germany","city":"Berlin"})", nullptr, "1.2.3.4",
       "Germany" + d + "Berlin", ""},
      {"geo organisation without asn", &parseGeoLookupResult,
       R"({"ip":" ::1 ","country_code":"NL","organization":"Org"})", nullptr, "::1",
       "NL" + d + "Org", "NL"},
      {"geo ip no address", &parseGeoLookupResult, R"({"ip":"localhost"})",
       "Missing or invalid IP address"},
      {"geo ip a number", &parseGeoLookupResult, R"({"ip":16909060})",
       "Missing or invalid IP address"},
      {"geo not json", &parseGeoLookupResult, "nope", "Invalid GeoLookup response"},
      {"trace keys among others", &parseCloudflareResult,
       "=skip\nnoequals\nh=x\nip = 9.9.9.9 \nloc=gb\ncolo=LHR\nip=8.8.8.8", nullptr, "8.8.8.8",
       "gb" + d + "LHR", "GB"},
      {"trace without loc", &parseCloudflareResult, "ip=9.9.9.9\ncolo=LHR", nullptr, "9.9.9.9",
       "LHR", ""},
      {"trace without ip", &parseCloudflareResult, "loc=US\n=9.9.9.9", "Missing IP address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error) {
      try {
        c.reader(c.body, 5);
        // Reached only if the reader returned; an exception of another type is not caught here and
        // fails the test as well.
        ADD_FAILURE() << "no error";
      } catch (const IpTestFormatError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
      continue;
    }
    const IpTestResult row = c.reader(c.body, 5);
    EXPECT_EQ(row.ip, c.ip);
    EXPECT_EQ(row.location, c.location);
    EXPECT_EQ(row.countryCode, c.countryCode);
    // The elapsed time is handed through unchanged, in this case the 5 passed in above.
    EXPECT_EQ(row.elapsedMs, 5);
    EXPECT_TRUE(row.succeeded());
  }
}

// The value is trimmed first and must then be two letters that form an assigned code. " gb "
// becomes "GB", but "S " shrinks to one letter and is dropped. Values that are not text give an
// empty code, not an error.
TEST(IpTestCountryCodes, NormaliseOnlyAssignedCodes) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json("us"), "US"}, {Json(" gb "), "GB"}, {Json("XK"), ""},    {Json("EU"), ""},
      {Json("USA"), ""},  {Json(""), ""},       {Json(nullptr), ""}, {Json(12), ""},
      {Json("U"), ""},    {Json("zw"), "ZW"},   {Json("AD"), "AD"},  {Json("S "), ""},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(normalizeIpTestCountryCode(value), expected) << value.dump();
  }
}

TEST(IpTestCountryCodes, TableHoldsTheAssignedCodesOnceEach) {
  std::istringstream words{std::string(kIsoCountryCodes)};
  std::set<std::string> codes;
  for (std::string code; words >> code;) {
    EXPECT_EQ(code.size(), 2u) << code;
    // The second member of the result is false when the set already holds the code, which reveals
    // a duplicate.
    EXPECT_TRUE(codes.insert(code).second) << "twice: " << code;
  }
  EXPECT_EQ(codes.size(), 249u);
  // With a blank at both ends, the first and last codes are delimited like the others, so a search
  // for a code with its blanks, such as " US ", cannot match across two neighbours.
  EXPECT_EQ(kIsoCountryCodes.front(), ' ');
  EXPECT_EQ(kIsoCountryCodes.back(), ' ');

  // Where the system carries the ISO list, the table matches it exactly.
  QFile iso("/usr/share/iso-codes/json/iso_3166-1.json");
  // On systems without this file the test ends here and rests on the checks above.
  if (!iso.open(QIODevice::ReadOnly)) return;
  std::set<std::string> system;
  for (const auto& entry :
       QJsonDocument::fromJson(iso.readAll()).object().value("3166-1").toArray()) {
    system.insert(entry.toObject().value("alpha_2").toString().toStdString());
  }
  // Comparing sets ignores the order but finds both missing and surplus codes.
  EXPECT_EQ(codes, system);
}

}  // namespace
}  // namespace halvyn
