/*
 * Checks the functions that turn app state into the words, colours, node lists and sizes shown by
 * the overview page, its mode menus and the navigation bar, without building a widget. Many tests
 * are tables: each row holds an input and its expected result, and a loop runs the function over
 * the rows, often printing the input on failure. Some expected texts are written out in English,
 * which fixes the wording, while others go through t() with the same key, which checks only that
 * the right key is chosen. The two small helpers build nodes and reduce node lists to ids, so that
 * order can be compared. The tests share no changing state, and those that depend on the current
 * time pass in a fixed one.
 */
#include "pages/overview/overview_texts.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <algorithm>

#include "l10n/translations.h"
#include "pages/navigation/navigation_texts.h"
#include "pages/overview/mode_menu_texts.h"

namespace halvyn {
namespace {

// The id doubles as the name, so tests that sort by name can be read from the ids alone. It is
// copied twice and not moved, because both fields need it.
NodeInfo node(std::string id, std::int64_t latency, bool available = true, std::string type = "") {
  NodeInfo n;
  n.id = id;
  n.name = id;
  n.latencyMs = latency;
  n.available = available;
  n.nodeType = std::move(type);
  return n;
}

// Comparing ids checks both the choice of nodes and their order, and a failure prints readable
// strings instead of whole nodes.
std::vector<std::string> ids(const std::vector<NodeInfo>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.id);
  return out;
}

TEST(HeroStatus, FourStatesFromConnectedAndBusy) {
  struct Case {
    bool connected, busy;
    HeroStatusLook look;
  };
  // One row for each combination of the two flags. Busy means a change is under way, and connected
  // tells its direction: busy while not connected is connecting, busy while connected is
  // disconnecting. The looks are filled by position, so a reordering of HeroStatusLook's fields
  // has to be followed here.
  const Case cases[] = {
      {false,
       false,
       {HeroConnectionState::ready, "Ready", "Click to connect", false, 0.56, false, true}},
      {false,
       true,
       {HeroConnectionState::connecting, "Connecting", "Connecting", false, 1.0, true, false}},
      {true,
       false,
       {HeroConnectionState::connected, "Protected", "Secure connection", true, 0.82, false, true}},
      {true,
       true,
       {HeroConnectionState::disconnecting, "Closing", "Closing", true, 1.0, true, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(heroStatusLook(c.connected, c.busy), c.look);
}

// Only quotaExceeded and expired bring the banner and the purchase message. An inactive or blocked
// access keeps the plain message without a banner.
TEST(HeroStatus, NoNodeMessageAndBannerFollowTheAccessKind) {
  struct Case {
    SubscriptionAccessKind kind;
    bool banner;
    std::string message;
  };
  const Case cases[] = {
      {SubscriptionAccessKind::available, false, "No available nodes"},
      {SubscriptionAccessKind::unknown, false, "No available nodes"},
      {SubscriptionAccessKind::inactive, false, "No available nodes"},
      {SubscriptionAccessKind::serverBlocked, false, "No available nodes"},
      {SubscriptionAccessKind::quotaExceeded, true, "Purchase a plan to restore nodes"},
      {SubscriptionAccessKind::expired, true, "Purchase a plan to restore nodes"},
  };
  for (const auto& c : cases) {
    SubscriptionAccessState access;
    access.kind = c.kind;
    EXPECT_EQ(overviewAccessBannerShown(access), c.banner) << int(c.kind);
    EXPECT_EQ(overviewNoNodeMessage("en", access), t("en", c.message)) << int(c.kind);
  }
}

TEST(HeroStatus, NodeLineRatesAndTime) {
  NodeInfo n = node("n1", 100);
  n.name = "Tokyo 1";
  // The city's outer spaces are trimmed before it is joined to the name with two spaces.
  n.city = "  Tokyo ";
  EXPECT_EQ(heroNodeLine("en", n, "No available nodes"), "Tokyo  Tokyo 1 · 100 ms");
  // The latency is still 100 here, but an unavailable node shows the maintenance word in its
  // place. The fallback message is used only when there is no node, and it is translated then.
  n.available = false;
  EXPECT_EQ(heroNodeLine("en", n, "x"), "Tokyo  Tokyo 1 · Maintenance");
  EXPECT_EQ(heroNodeLine("zh", std::nullopt, "No available nodes"), t("zh", "No available nodes"));

  TrafficSnapshot snapshot;
  // 1536 / 1024 = 1.5, shown with two decimals. A missing snapshot gives "--", while a false first
  // flag gives "**" even though the snapshot holds a rate.
  snapshot.download = 1536;
  snapshot.upload = 0;
  EXPECT_EQ(heroRateText(snapshot, true, true), "1.50 KB/s");
  EXPECT_EQ(heroRateText(snapshot, true, false), "--");
  EXPECT_EQ(heroRateText(std::nullopt, true, true), "--");
  EXPECT_EQ(heroRateText(snapshot, false, true), "**");

  // 59,000 ms is 59 seconds. The last argument is the text for the unconnected state, so it must
  // not appear while the flag is true.
  EXPECT_EQ(heroTimeText("en", true, Millis(59'000), "ignored"), "Connected · 00:00:59");
  EXPECT_EQ(heroTimeText("en", false, Millis(0), "Not connected"), "Not connected");

  EXPECT_EQ(liveTrafficTooltip("en", true), "Hide live traffic · Uses fewer resources when hidden");
  EXPECT_EQ(liveTrafficTooltip("en", false), "View live traffic · May increase resource usage");
}

TEST(TrafficRate, Units) {
  // Missing, zero and negative rates all show "--". The unit changes at exactly 1024, and the
  // decimals shrink as the number grows: 1.50, 15.0, 100. GB is the largest unit, so 5 * 1024 GB
  // stays 5120 GB. The LL makes the product 64-bit, since it would overflow an int.
  const std::pair<std::optional<std::int64_t>, std::string> cases[] = {
      {std::nullopt, "--"},
      {0, "--"},
      {-5, "--"},
      {512, "512 B/s"},
      {1023, "1023 B/s"},
      {1024, "1.00 KB/s"},
      {1536, "1.50 KB/s"},
      {15'360, "15.0 KB/s"},
      {102'400, "100 KB/s"},
      {5LL * 1024 * 1024 * 1024 * 1024, "5120 GB/s"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(formatBytesPerSecond(value), text);
}

TEST(HomeNodes, RecommendationOrderAndFilter) {
  const std::vector<NodeInfo> nodes = {
      node("beta", 0),          node("Alpha", 0),
      node("slow", 300),        node("fast", 40),
      node("tie-b", 90),        node("tie-a", 90),
      node("failed", -1),       node("cancel", -3),
      node("maint", 20, false), node("mine", 5, true, "private_node"),
  };
  // The failed, cancelled, unavailable and private nodes are left out, which leaves six. Measured
  // nodes come first by latency, with the tie at 90 settled by name; the untested ones (latency 0)
  // follow by name without regard to case. So "Alpha" is fifth and "beta" drops off.
  EXPECT_EQ(ids(recommendedNodesForOverview(nodes)),
            (std::vector<std::string>{"fast", "tie-a", "tie-b", "slow", "Alpha"}));
  EXPECT_TRUE(recommendedNodesForOverview({node("f", -1), node("m", 3, false)}).empty());
}

// The card keeps five without sorting the whole list: it must pick the very five, in the very
// order, that a stable sort of the whole list by (measured, latency, lowered name) puts first,
// with ties of name in any case and in other scripts, and equal nodes in list order.
TEST(HomeNodes, RecommendationKeepsTheFiveAFullStableSortPutsFirst) {
  const char* names[] = {"beta", "Beta", "alpha", "ALPHA", "Zulu", "Émile", "émile", "ß", "b"};
  // The repeated values and the small set of names make ties frequent. The 0 stands for untested,
  // and -1 has to be filtered out.
  const std::int64_t latencies[] = {0, 0, 40, 40, 90, 120, -1};
  // A fixed seed gives the same lists on every run of a build, so a failing round can be repeated.
  std::uint32_t seed = 7;
  // The comma expression first advances the seed, then returns its upper 16 bits, because the low
  // bits of such a generator repeat after short cycles. Unsigned overflow wraps by definition, so
  // the multiplication is well defined.
  const auto next = [&seed] { return seed = seed * 1'103'515'245u + 12'345u, seed >> 16; };
  for (int round = 0; round < 50; ++round) {
    std::vector<NodeInfo> nodes;
    // Between 1 and 40 nodes, so lists with fewer than five usable nodes come up as well as long
    // ones.
    const int count = 1 + static_cast<int>(next() % 40);
    for (int i = 0; i < count; ++i) {
      NodeInfo n =
          node("n" + std::to_string(i), latencies[next() % std::size(latencies)], next() % 8 != 0);
      // The name is drawn apart from the id. The ids stay unique and follow list order, so two
      // nodes with equal name and latency that come out swapped are noticed.
      n.name = names[next() % std::size(names)];
      nodes.push_back(std::move(n));
    }
    std::vector<NodeInfo> expected;
    for (const auto& n : nodes) {
      if (n.available && n.latencyMs >= 0) expected.push_back(n);
    }
    // QString lowers letters outside ASCII too, so "Émile" and "émile" become equal. The results
    // are then compared as UTF-8 bytes, which puts "émile" after "zulu".
    const auto lowered = [](const NodeInfo& n) {
      return QString::fromUtf8(n.name.data(), static_cast<qsizetype>(n.name.size()))
          .toLower()
          .toStdString();
    };
    std::stable_sort(expected.begin(), expected.end(), [&](const NodeInfo& a, const NodeInfo& b) {
      // Being measured is compared before the latency itself; otherwise an untested node, with its
      // 0, would sort as the fastest.
      if ((a.latencyMs > 0) != (b.latencyMs > 0)) return a.latencyMs > 0;
      if (a.latencyMs > 0 && a.latencyMs != b.latencyMs) return a.latencyMs < b.latencyMs;
      // Equal names give false both ways, so the stable sort leaves such nodes in list order.
      return lowered(a) < lowered(b);
    });
    // Without the check, resize would lengthen a short list with default nodes.
    if (expected.size() > 5) expected.resize(5);
    EXPECT_EQ(ids(recommendedNodesForOverview(nodes)), ids(expected)) << "round " << round;
  }
}

TEST(HomeNodes, ModesTakeTheirListOnceEachUpToFive) {
  // The second "a" has the same id as the first, so the card must show it once.
  const std::vector<NodeInfo> fav = {node("a", 0), node("a", 0), node("b", 0)};
  const std::vector<NodeInfo> many = {node("1", 0), node("2", 0), node("3", 0),
                                      node("4", 0), node("5", 0), node("6", 0)};
  const std::vector<NodeInfo> none;
  // The favorite mode reads the first list, the frequent mode the second and the recommended mode
  // the last. Six frequent nodes are cut to five, and duplicates are dropped from the recommended
  // list too.
  EXPECT_EQ(ids(homeNodeCardNodes(fav, many, HomeNodeCardMode::favorite, none, none)),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(homeNodeCardNodes(fav, many, HomeNodeCardMode::frequent, none, none).size(), 5u);
  EXPECT_EQ(ids(homeNodeCardNodes(fav, many, HomeNodeCardMode::recommended, none, fav)),
            (std::vector<std::string>{"a", "b"}));

  // The private mode without private nodes shows the recommended nodes and three modes.
  EXPECT_EQ(effectiveHomeNodeCardMode(HomeNodeCardMode::privateNodes, none),
            HomeNodeCardMode::recommended);
  EXPECT_EQ(homeNodeCardModes(none).size(), 3u);
  // Only the node type decides what is private. One such node is enough for the private mode to
  // stay in effect and for the fourth mode to be offered.
  const auto priv = privateNodesOf({node("p", 0, true, "private_node"), node("q", 0)});
  EXPECT_EQ(ids(priv), std::vector<std::string>{"p"});
  EXPECT_EQ(effectiveHomeNodeCardMode(HomeNodeCardMode::privateNodes, priv),
            HomeNodeCardMode::privateNodes);
  EXPECT_EQ(homeNodeCardModes(priv).size(), 4u);

  // Loading takes the place of the mode's own text. Once loaded, the recommended mode shows the
  // message passed in, while the frequent mode ignores it.
  EXPECT_EQ(homeNodeCardEmptyText("en", HomeNodeCardMode::favorite, true, "x"), "Loading...");
  EXPECT_EQ(homeNodeCardEmptyText("en", HomeNodeCardMode::recommended, false, "No available nodes"),
            "No available nodes");
  EXPECT_EQ(homeNodeCardEmptyText("en", HomeNodeCardMode::frequent, false, "x"),
            t("en", "No frequent nodes yet"));
}

TEST(LatencyQualityTexts, Buckets) {
  struct Case {
    std::int64_t ms;
    bool available;
    std::string label;
    OverviewColor color;
  };
  // The upper bounds 100, 200 and 400 belong to the better bucket, so each is tested beside the
  // next value up. Zero and the negative values are states and not speeds, and an unavailable node
  // ignores its latency: 50 would otherwise be excellent.
  const Case cases[] = {
      {0, true, "Latency untested", OverviewColor::muted},
      {1, true, "Latency excellent", OverviewColor::green},
      {100, true, "Latency excellent", OverviewColor::green},
      {101, true, "Latency good", OverviewColor::primary},
      {200, true, "Latency good", OverviewColor::primary},
      {201, true, "Latency fair", OverviewColor::orange},
      {400, true, "Latency fair", OverviewColor::orange},
      {401, true, "Latency slow", OverviewColor::red},
      {-1, true, "Latency failed", OverviewColor::red},
      {-2, true, "Latency cancelled", OverviewColor::muted},
      {50, false, "Latency unavailable", OverviewColor::muted},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(latencyQualityLabel("en", c.ms, c.available), t("en", c.label)) << c.ms;
    EXPECT_EQ(latencyQualityColor(c.ms, c.available), c.color) << c.ms;
  }
}

TEST(OverviewFigures, GuestTimeLeft) {
  // Time is rounded down: 90 minutes is 1 hour, and 2 days 23 hours is 2 days. Hours are used only
  // below 86,400 seconds, with a separate key for the singular. Zero and less give 0 days, not 0
  // hours.
  const std::pair<std::int64_t, std::string> cases[] = {
      {-1, t("en", "{days} days", {{"days", 0}})},
      {0, t("en", "{days} days", {{"days", 0}})},
      {90 * 60, t("en", "{count} hour", {{"count", 1}})},
      {2 * 3600, t("en", "{count} hours", {{"count", 2}})},
      {86'400, t("en", "{days} days", {{"days", 1}})},
      {2 * 86'400 + 23 * 3600, t("en", "{days} days", {{"days", 2}})},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(guestTimeLeftText("en", Millis(seconds * 1000)), text) << seconds;
  }
}

class OverviewKpiTest : public ::testing::Test {
 protected:
  // Passed to overviewKpiFigures as the present, so the time left does not depend on the machine's
  // clock.
  static constexpr std::int64_t kNow = 1'800'000'000'000;

  // Builds a guest's props with the access ending secondsLeft after kNow; a negative value gives
  // an access that has already ended. The quota's own limit is set only in limited mode, while
  // totalBytes is set in every mode.
  OverviewPageProps guest(TrafficMode mode, std::int64_t limit, std::int64_t used,
                          std::int64_t secondsLeft) {
    OverviewPageProps p;
    p.guestAccessActive = true;
    p.subscriptionAccess.kind = SubscriptionAccessKind::available;
    p.subscriptionAccess.trafficQuota.mode = mode;
    if (mode == TrafficMode::limited) p.subscriptionAccess.trafficQuota.trafficLimitBytes = limit;
    p.subscriptionAccess.totalBytes = limit;
    p.subscriptionAccess.usedBytes = used;
    // The end time travels as ISO text in UTC, so these tests also cover its parsing. 90 * 60
    // seconds, for example, becomes kNow + 5,400,000 ms.
    p.subscriptionAccess.endAt = QDateTime::fromMSecsSinceEpoch(kNow + secondsLeft * 1000, Qt::UTC)
                                     .toString(Qt::ISODateWithMs)
                                     .toStdString();
    return p;
  }
};

TEST_F(OverviewKpiTest, GuestTrafficAndExpiry) {
  // 1000 - 980 leaves 20 B, which is 2 percent and low enough for red and the highlight. The 90
  // minutes left show as 1 hour and are highlighted as well.
  auto low = overviewKpiFigures(guest(TrafficMode::limited, 1000, 980, 90 * 60), "x", kNow);
  EXPECT_EQ(low.remaining.value, "20 B");
  EXPECT_EQ(low.remaining.caption, t("en", "Traffic available percent", {{"percent", 2}}));
  EXPECT_EQ(low.remaining.captionColor, OverviewColor::red);
  EXPECT_EQ(low.remaining.valueColor, OverviewColor::red);
  EXPECT_TRUE(low.remaining.highlighted);
  EXPECT_EQ(low.expiry.value, t("en", "{count} hour", {{"count", 1}}));
  EXPECT_TRUE(low.expiry.highlighted);
  EXPECT_EQ(low.expiry.valueColor, OverviewColor::red);

  // The limit of 0 must not read as used up when the mode is unlimited. Three days left is not yet
  // close enough for a highlight.
  auto unlimited = overviewKpiFigures(guest(TrafficMode::unlimited, 0, 5, 3 * 86'400), "x", kNow);
  EXPECT_EQ(unlimited.remaining.value, t("en", "Unlimited traffic"));
  EXPECT_EQ(unlimited.remaining.caption, t("en", "Unlimited traffic benefit"));
  EXPECT_EQ(unlimited.remaining.captionColor, OverviewColor::green);
  EXPECT_FALSE(unlimited.remaining.highlighted);
  EXPECT_EQ(unlimited.expiry.value, t("en", "{days} days", {{"days", 3}}));
  EXPECT_FALSE(unlimited.expiry.highlighted);

  // With an unknown quota there is no figure and no colour. The end lies 10 seconds back, which
  // shows as 0 days but, unlike the last hours, is not highlighted.
  auto unknown = overviewKpiFigures(guest(TrafficMode::unknown, 0, 0, -10), "x", kNow);
  EXPECT_EQ(unknown.remaining.value, "--");
  EXPECT_EQ(unknown.remaining.caption, t("en", "Not signed in"));
  EXPECT_EQ(unknown.remaining.captionColor, OverviewColor::none);
  EXPECT_EQ(unknown.expiry.value, t("en", "{days} days", {{"days", 0}}));
  EXPECT_FALSE(unknown.expiry.highlighted);
}

// A signed-in account's traffic caption is green only while it has a plan with traffic left; one
// without a plan (no allowance at all) is not shown as healthy.
TEST_F(OverviewKpiTest, AnAccountWithoutAPlanIsNotShownAsHealthy) {
  struct Case {
    const char* what;
    const char* plan;
    SubscriptionAccessKind kind;
    std::int64_t total;
    std::int64_t used;
    OverviewColor color;
  };
  // The last row still has 10 of 1000 bytes, 1 percent, and that is already red. The first has a
  // total of 0, which must give neither red nor green.
  const Case cases[] = {
      {"no plan", "", SubscriptionAccessKind::inactive, 0, 0, OverviewColor::none},
      {"a plan with traffic left", "Pro", SubscriptionAccessKind::available, 1000, 100,
       OverviewColor::green},
      {"a plan used up", "Pro", SubscriptionAccessKind::available, 1000, 990, OverviewColor::red},
  };
  for (const Case& c : cases) {
    OverviewPageProps p;
    UserInfo user;
    user.email = "ada@example.com";
    user.planName = c.plan;
    user.subscription.kind = c.kind;
    user.totalTrafficBytes = c.total;
    user.usedTrafficBytes = c.used;
    // This takes the signed-in path: the figures come from the user's own totals and plan, not
    // from the guest's access as in the test above.
    p.authState.signedIn = true;
    p.authState.user = user;
    const OverviewKpis k = overviewKpiFigures(p, "x", kNow);
    EXPECT_EQ(k.remaining.captionColor, c.color) << c.what << ": " << k.remaining.caption;
  }
}

TEST_F(OverviewKpiTest, DevicesAndLatency) {
  // Default props have no devices, node or plan, so each figure shows its fallback; the latency
  // caption is the message passed in.
  OverviewPageProps p;
  auto k = overviewKpiFigures(p, "No available nodes", kNow);
  EXPECT_EQ(k.devices.value, "--");
  EXPECT_EQ(k.devices.caption, t("en", "Device data unavailable"));
  EXPECT_EQ(k.latency.value, "--");
  EXPECT_EQ(k.latency.caption, "No available nodes");
  EXPECT_EQ(k.latency.captionColor, OverviewColor::none);
  EXPECT_EQ(k.expiry.caption, t("en", "No active package"));

  DeviceSessionsInfo devices;
  devices.deviceCount = 2;
  // A limit of 0 gives no meaningful "2 / 0", so the value stays "--" although a count is known.
  devices.deviceLimit = 0;
  p.deviceSessions = devices;
  EXPECT_EQ(overviewKpiFigures(p, "x", kNow).devices.value, "--");
  devices.deviceLimit = 5;
  DeviceSessionInfo other;
  other.platform = "windows";
  devices.items = {other};
  // The props hold their own copy, so each change to devices has to be assigned again before the
  // next call.
  p.deviceSessions = devices;
  k = overviewKpiFigures(p, "x", kNow);
  EXPECT_EQ(k.devices.value, "2 / 5");
  EXPECT_EQ(k.devices.caption, t("en", "This device is active"));

  // 150 ms falls in the 101 to 200 bucket, so the caption and colour match those of the latency
  // quality functions.
  p.selectedNode = node("n", 150);
  k = overviewKpiFigures(p, "x", kNow);
  EXPECT_EQ(k.latency.value, "150 ms");
  EXPECT_EQ(k.latency.caption, t("en", "Latency good"));
  EXPECT_EQ(k.latency.captionColor, OverviewColor::primary);
}

TEST(OverviewFigures, PrivateNodeTexts) {
  NodeInfo n = node("p", 0, true, "private_node");
  n.status = "suspended";
  n.monthlyTrafficUsedBytes = 1536;
  n.expiresAt = " 2027-02-01T00:00:00Z ";
  EXPECT_EQ(privateNodeStatusWord("en", n), "Suspended");
  // A status the code does not know falls back to "Unavailable" and is not shown raw.
  n.status = "weird";
  EXPECT_EQ(privateNodeStatusWord("en", n), "Unavailable");
  // No limit has been set at this point, which reads as unlimited. Amounts carry one decimal here,
  // unlike the rates, which show 1536 as 1.50 KB/s.
  EXPECT_EQ(privateNodeTrafficText("en", n), "1.5 KB / Unlimited");
  n.monthlyTrafficLimitBytes = 1LL << 30;
  EXPECT_EQ(privateNodeTrafficText("en", n), "1.5 KB / 1.0 GB");
  // The spaces around the timestamp are trimmed and only its date part is kept.
  EXPECT_EQ(privateNodeExpiryDate(n), "2027-02-01");
  n.expiresAt = "";
  EXPECT_EQ(privateNodeExpiryDate(n), "--");
}

TEST(OverviewLayout, KpiGrid) {
  struct Case {
    int width;
    std::optional<int> height;
    bool fill;
    int columns;
    int rows;
    double ratio;
  };
  // Without a height, 360 is the first width with two columns, and the ratio is a fixed number.
  // With fill and a height, even 300 gets two columns and the ratio comes from the space: 282 / 2
  // = 141 wide by 100 high, or 1.41.
  const Case cases[] = {
      {359, std::nullopt, false, 1, 4, 3.2},
      {360, std::nullopt, false, 2, 2, 1.5},
      {300, 218, true, 2, 2, (282 / 2.0) / 100.0},
  };
  for (const auto& c : cases) {
    const auto shape = kpiGridShape(c.width, c.height, c.fill, 4);
    EXPECT_EQ(shape.columns, c.columns) << c.width;
    EXPECT_EQ(shape.rows, c.rows) << c.width;
    EXPECT_DOUBLE_EQ(shape.aspectRatio, c.ratio) << c.width;
  }
}

TEST(ModeMenus, TextsAndEnabling) {
  EXPECT_EQ(modeMenuDescription("en", ProxyMode::rule),
            "Based on Settings - Custom Rules, automatically choose proxy or direct");
  EXPECT_EQ(modeMenuDescription("en", ProxyMode::global),
            "Route browsers and apps that support the system proxy through HALVYN.");
  EXPECT_EQ(proxyModeBadge(ProxyMode::tunnel), "Advanced");
  EXPECT_EQ(proxyModeBadge(ProxyMode::rule), std::nullopt);
  EXPECT_EQ(modeTriggerLabel("en", ProxyMode::global, false), "Global Proxy");
  // While a switch is under way, the trigger shows the progress text instead of the mode's name.
  EXPECT_EQ(modeTriggerLabel("en", ProxyMode::global, true), "Switching mode...");
  EXPECT_EQ(sceneTriggerLabel("en", ProtocolScene::game, true), "Switching scene...");
  EXPECT_EQ(t("en", protocolSceneDescriptionKey(ProtocolScene::dedicated)),
            "Prioritizes the dedicated protocol for a stable connection.");
  // The three bits run through all eight combinations. Only mask 1, enabled and neither switching
  // nor current, leaves the option clickable.
  for (int mask = 0; mask < 8; ++mask) {
    const bool enabled = mask & 1, switching = mask & 2, current = mask & 4;
    EXPECT_EQ(menuOptionEnabled(enabled, switching, current), enabled && !switching && !current);
  }
}

TEST(ModeMenus, PanelPlacement) {
  // The width is 48 less than the window's, up to 390: 437 - 48 = 389, and 400 - 48 = 352.
  EXPECT_EQ(modeMenuWidth(1280), 390);
  EXPECT_EQ(modeMenuWidth(437), 389);
  EXPECT_EQ(modeMenuWidth(400), 352);
  // Below the trigger, left-aligned with it, moved in from the right edge where it is wide.
  EXPECT_EQ(menuPanelPosition({1100, 860}, {390, 270}, {857, 248, 190, 38}), QPoint(702, 290));
  // The top is 4 under the trigger: 390 + 38 + 4 = 432. Aligned at 237, the panel would pass the
  // right edge, so it moves in to leave 8 there: 660 - 612 - 8 = 40.
  EXPECT_EQ(menuPanelPosition({660, 860}, {612, 270}, {237, 390, 190, 38}), QPoint(40, 432));
  // No room below: above it, its bottom 4 over the trigger's top.
  EXPECT_EQ(menuPanelPosition({660, 600}, {612, 270}, {237, 390, 190, 38}), QPoint(40, 116));
  // Room on neither side: the side with more, inside the window.
  EXPECT_EQ(menuPanelPosition({660, 400}, {612, 270}, {237, 100, 190, 38}), QPoint(40, 142));
  // There is more room above (250) than below (112), but 250 - 4 - 270 = -24 lies outside the
  // window, so the top is held at 8.
  EXPECT_EQ(menuPanelPosition({660, 400}, {612, 270}, {237, 250, 190, 38}), QPoint(40, 8));
}

TEST(Navigation, ProfileNameAvatarAndBadge) {
  AuthState signedOut;
  EXPECT_EQ(profileDisplayName("en", signedOut), "Guest");
  EXPECT_EQ(profileAvatarLetter(profileDisplayName("en", signedOut)), "G");
  AuthState a;
  a.signedIn = true;
  // The user has to exist before its fields are set through the arrow below.
  a.user = UserInfo{};
  a.user->email = "zoe@example.com";
  // A nickname of spaces counts as none, so the name falls back to the part of the email before
  // the @.
  a.user->nickname = "  ";
  EXPECT_EQ(profileDisplayName("en", a), "zoe");
  EXPECT_EQ(profileAvatarLetter("zoe"), "Z");
  // With neither nickname nor email the name is empty, and the avatar then uses the letter P.
  a.user->email = "";
  EXPECT_EQ(profileDisplayName("en", a), "");
  EXPECT_EQ(profileAvatarLetter(""), "P");
  a.user->nickname = "éclair";
  EXPECT_EQ(profileDisplayName("en", a), "éclair");
  // Here the accent is a separate code point after the e. The letter has to be taken as one
  // visible character, since the first code unit alone would lose the accent.
  EXPECT_EQ(profileAvatarLetter("e\u0301clair"), QString::fromUtf8("E\u0301"));

  // Zero gives an empty text, and counts above 99 are capped so that the badge stays short.
  const std::pair<std::int64_t, QString> badges[] = {
      {0, ""}, {1, "1"}, {99, "99"}, {100, "99+"}, {250, "99+"}};
  for (const auto& [count, text] : badges) EXPECT_EQ(unreadBadgeText(count), text) << count;
  // 1400 is the first width with the full layout.
  EXPECT_TRUE(topNavCompact(1399));
  EXPECT_FALSE(topNavCompact(1400));
}

}  // namespace
}  // namespace halvyn
