// The texts the runtime control reads and writes: core log lines, controller failures, traffic
// and usage answers.

#include <gtest/gtest.h>

#include "base/async/with_timeout.h"
#include "models/json_readers.h"
#include "models/runtime_connection_info.h"
#include "models/runtime_errors.h"
#include "models/runtime_usage_counters.h"
#include "models/traffic_snapshot.h"
#include "services/http/http_errors.h"
#include "services/runtime/connection_events.h"
#include "services/runtime/controller_errors.h"
#include "support/test_support.h"

namespace halvyn::test {
namespace {

using Chains = std::vector<std::string>;

// A row lists just what its line should yield, and the defaults expect the remaining fields to be
// empty.
struct LogLineCase {
  const char* line;
  bool event;
  const char* host = "";
  const char* ip = "";
  std::int64_t port = 0;
  Chains chains = {};
  const char* rule = "";
  const char* payload = "";
  const char* error = "";
};

TEST(CoreLogLines, ShapesOfConnectionLines) {
  const LogLineCase cases[] = {
      {"[TCP] 127.0.0.1:5000 --> Example.COM:443 match DomainSuffix(example.com) using "
       "PROXY[Tokyo]",
       true,
       "example.com",
       "",
       443,
       {"Tokyo", "PROXY"},
       "DomainSuffix",
       "example.com"},
      {"  [UDP] 10.0.0.2:5 --> 8.8.8.8:53 doesn't match any rule using DIRECT  ",
       true,
       "",
       "8.8.8.8",
       53,
       {"DIRECT"}},
      {"[TCP] a --> [2001:DB8::1]:8443 match GeoIP/CN using DIRECT",
       true,
       "",
       "2001:db8::1",
       8443,
       {"DIRECT"},
       "GeoIP",
       "CN"},
      {"[TCP] a --> 2001:db8::1 using DIRECT", true, "", "2001:db8::1", 0, {"DIRECT"}},
      // A colon makes the target count as an address, also when no port follows it.
      {"[TCP] a --> host:http using DIRECT", true, "", "host:http", 0, {"DIRECT"}},
      {"[TCP] a --> plainhost using DIRECT", true, "plainhost", "", 0, {"DIRECT"}},
      {"[TCP] a --> 1.2.3.256:80 using DIRECT", true, "1.2.3.256", "", 80, {"DIRECT"}},
      {"[TCP] a --> x.test:1 match Final/ using P", true, "x.test", "", 1, {"P"}, "Final", ""},
      {"[TCP] dial PROXY via x (match GeoIP/CN) 127.0.0.1:5 --> y.test:443 error: "
       "connect refused ",
       true,
       "y.test",
       "",
       443,
       {"PROXY"},
       "GeoIP",
       "CN",
       "connect refused"},
      {"[TCP] dial Node A --> z.test:1 error: eof", true, "z.test", "", 1, {"Node"}, "", "", "eof"},
      {"[TCP] something --> z.test:1 error: eof", true, "z.test", "", 1, {}, "", "", "eof"},
      {"[tcp] a --> x.test:1 using DIRECT", false},
      {"[TCP] a -> x.test:1 using DIRECT", false},
      {"[TCP] a --> x.test:1 match Final", false},
      {"[TCP] a -->  using DIRECT", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto event = RuntimeConnectionInfo::fromMihomoLog(c.line, "event-1-0");
    // Stops the whole test on a mismatch, so the fields below are not read from an empty result.
    ASSERT_EQ(event.has_value(), c.event);
    if (!event) continue;
    EXPECT_EQ(event->id, "event-1-0");
    EXPECT_EQ(event->host, c.host);
    EXPECT_EQ(event->ip, c.ip);
    EXPECT_EQ(event->port, c.port);
    EXPECT_EQ(event->chains, c.chains);
    EXPECT_EQ(event->rule, c.rule);
    EXPECT_EQ(event->rulePayload, c.payload);
    EXPECT_EQ(event->error, c.error);
    // The source line is kept, without its outer blanks, beside the parsed fields.
    EXPECT_EQ(event->metadata["runtimeLog"], trimText(c.line));
    // A log line carries neither byte counts nor a start time, so the first stays zero and the
    // second unset.
    EXPECT_EQ(event->upload, 0);
    EXPECT_FALSE(event->timeMs.has_value());
  }
}

TEST(CoreLogLines, ChainPieces) {
  // The member comes before its group, so a chain reads from the exit node outwards.
  EXPECT_EQ(_parseMihomoChains("Group[Member]"), (Chains{"Member", "Group"}));
  // A blank member is dropped and the group kept, but brackets without a group in front are not
  // split at all.
  EXPECT_EQ(_parseMihomoChains("Group[ ]"), (Chains{"Group"}));
  EXPECT_EQ(_parseMihomoChains("[Member]"), (Chains{"[Member]"}));
  EXPECT_EQ(_parseMihomoChains("  "), Chains{});
}

TEST(ControllerFailureText, KindsAndWords) {
  // Known exception types decide first. For others the text does: the word TimeoutException means
  // a time-out, and a mention of the loopback address means the service is not running, with or
  // without a URL around it. Text that matches neither is shown after trimming and after removing
  // both nested prefixes, so "Bad state: Exception: the message" becomes "the message".
  const std::pair<std::exception_ptr, std::string> cases[] = {
      {std::make_exception_ptr(TimeoutError("x")), "HALVYNService request timed out"},
      {std::make_exception_ptr(HttpSocketError("Connection refused", 111)),
       "HALVYNService is not running"},
      {std::make_exception_ptr(HttpClientClosedError()), "HALVYNService is not running"},
      {std::make_exception_ptr(std::runtime_error("TimeoutException after 0:00:03")),
       "HALVYNService request timed out"},
      {std::make_exception_ptr(std::runtime_error("GET http://127.0.0.1:7/configs failed")),
       "HALVYNService is not running"},
      {std::make_exception_ptr(std::runtime_error("refused by 127.0.0.1")),
       "HALVYNService is not running"},
      {std::make_exception_ptr(std::runtime_error("  Bad state: Exception: the message ")),
       "the message"},
      {std::make_exception_ptr(RuntimeStateError("invalid traffic snapshot response")),
       "invalid traffic snapshot response"},
  };
  for (const auto& [failure, text] : cases) EXPECT_EQ(formatControllerRuntimeError(failure), text);
}

TEST(TrafficAndUsageAnswers, LenientRatesAndStrictTotals) {
  // TrafficSnapshot takes download first and upload second, the reverse of RuntimeUsageCounters
  // further down.
  EXPECT_EQ(TrafficSnapshot::fromJson(Json::parse(R"({"up":10,"down":20})")),
            (TrafficSnapshot{20, 10}));
  // Rates accept the long key names, numbers sent as text and fractions, which are rounded: 7.6
  // becomes 8.
  EXPECT_EQ(TrafficSnapshot::fromJson(Json::parse(R"({"upload":"5","download":7.6})")),
            (TrafficSnapshot{8, 5}));
  // Missing rates read as zero, but an answer that is not an object is an error.
  EXPECT_EQ(TrafficSnapshot::fromJson(Json::object()), (TrafficSnapshot{0, 0}));
  // Wrapped in a coroutine because taskError takes a task; the co_return is what makes the lambda
  // one.
  EXPECT_EQ(taskError([]() -> QCoro::Task<void> {
              TrafficSnapshot::fromJson(Json::array());
              co_return;
            }()),
            "invalid traffic snapshot response");

  EXPECT_EQ(RuntimeUsageCounters::fromJson(
                Json::parse(R"({"uploadTotal":100,"downloadTotal":200,"connections":[]})")),
            (RuntimeUsageCounters{100, 200, 0}));
  // Totals get no such leniency: a negative number, a fraction, a missing key or a number sent as
  // text is refused, and the message names the key. Reading any of them as zero would distort the
  // differences taken from these totals.
  const std::pair<const char*, const char*> bad[] = {
      {R"([])", "Invalid runtime usage counters"},
      {R"({"uploadTotal":-1,"downloadTotal":0})", "Invalid runtime usage counter: uploadTotal"},
      {R"({"uploadTotal":1.5,"downloadTotal":0})", "Invalid runtime usage counter: uploadTotal"},
      {R"({"downloadTotal":0})", "Invalid runtime usage counter: uploadTotal"},
      {R"({"uploadTotal":0,"downloadTotal":"7"})", "Invalid runtime usage counter: downloadTotal"},
  };
  for (const auto& [text, message] : bad) {
    try {
      RuntimeUsageCounters::fromJson(Json::parse(text));
      ADD_FAILURE() << text;
    } catch (const RuntimeStateError& e) {
      EXPECT_STREQ(e.what(), message) << text;
    }
  }

  const RuntimeUsageCounters later{130, 250, 1};
  // Upload and download are subtracted (130 - 100 and 250 - 200), while the third field is carried
  // over from the later value.
  EXPECT_EQ(later.since({100, 200, 1}), (RuntimeUsageCounters{30, 50, 1}));
  // With a different third field the two values are not comparable, so the later one is returned
  // whole.
  EXPECT_EQ(later.since({100, 200, 2}), later);
  // A total that went down, 140 to 130, is treated the same way, so no negative usage comes out.
  EXPECT_EQ(later.since({140, 200, 1}), later);
}

TEST(RuntimeLogEntries, LocalTimeOfDay) {
  // Fixes the zone so that the expected text does not depend on the machine running the test.
  ScopedTimeZone zone("Asia/Shanghai");
  // 01:05:03 UTC is 09:05:03 in Shanghai.
  const auto entry = RuntimeLogEntry::at(1'767'229'503'000, "Info", "Connected");
  EXPECT_EQ(entry.time, "09:05:03");
  EXPECT_EQ(entry.level, "Info");
  EXPECT_FALSE(entry.detailedOnly);
}

TEST(ConnectionEventStreamUrl, FromTheControllerBase) {
  // The scheme follows the base, http to ws and https to wss, so an encrypted controller gets an
  // encrypted stream.
  EXPECT_EQ(ConnectionEventStream::logsUrl(QUrl("http://127.0.0.1:19090")).toString(),
            "ws://127.0.0.1:19090/logs?level=info");
  // A path in the base is kept, and a trailing slash does not lead to a double one before "logs".
  EXPECT_EQ(ConnectionEventStream::logsUrl(QUrl("https://h:1/api/")).toString(),
            "wss://h:1/api/logs?level=info");
  EXPECT_EQ(ConnectionEventStream::logsUrl(QUrl("http://h:1/")).toString(),
            "ws://h:1/logs?level=info");
}

}  // namespace
}  // namespace halvyn::test
