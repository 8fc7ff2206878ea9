/*
 * Turns the account, guest grant, node and traffic state it is given into the words, colour
 * choices, node lists and grid shapes of the overview, without touching a widget. The functions
 * keep no state of their own, and the current time comes in as nowMs where a rule needs it.
 * Status, latency class and package rules are decided once and then phrased: the latency word and
 * its colour both start from latencyQualityOf, and overviewKpiFigures builds its four figures out
 * of the smaller helpers. Some results are translation keys rather than finished text, so a caller
 * has to know which side runs t().
 */
#include "pages/overview/overview_texts.h"

#include <QDateTime>
#include <QString>
#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdio>
#include <set>

#include "components/texts/node_texts.h"
#include "components/texts/plan_texts.h"
#include "components/texts/subscription_texts.h"
#include "l10n/translations.h"
#include "shell/compose_screen.h"

namespace halvyn {

namespace {

// The length is passed along because a string_view need not end in a null byte.
QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Text made only of white space becomes empty, which is what the empty() tests on names, cities
// and dates below rely on.
std::string trimmed(std::string_view text) { return qs(text).trimmed().toStdString(); }

// Lowers by Unicode rules, so accented letters fold as well; compareLowered uses it once a name
// leaves ASCII.
std::string lower(std::string_view text) { return qs(text).toLower().toStdString(); }

// Null when no user is present. The pointer refers into props, so it must not outlive them.
const UserInfo* userOf(const OverviewPageProps& props) {
  return props.authState.user ? &*props.authState.user : nullptr;
}

}  // namespace

// The order of the tests matters: with both flags set the connection is being closed, and testing
// connected alone first would show it as "Protected". The power button is disabled in both busy
// looks. The values fill HeroStatusLook by position, so moving a field there changes their meaning
// here.
HeroStatusLook heroStatusLook(bool connected, bool busy) {
  if (connected && busy) {
    return {HeroConnectionState::disconnecting, "Closing", "Closing", true, 1.0, true, false};
  }
  if (connected) {
    return {
        HeroConnectionState::connected, "Protected", "Secure connection", true, 0.82, false, true};
  }
  if (busy) {
    return {HeroConnectionState::connecting, "Connecting", "Connecting", false, 1.0, true, false};
  }
  return {HeroConnectionState::ready, "Ready", "Click to connect", false, 0.56, false, true};
}

bool overviewAccessBannerShown(const SubscriptionAccessState& access) {
  return access.kind == SubscriptionAccessKind::quotaExceeded ||
         access.kind == SubscriptionAccessKind::expired;
}

std::string overviewNoNodeMessage(std::string_view language,
                                  const SubscriptionAccessState& access) {
  if (overviewAccessBannerShown(access)) {
    return subscriptionNoNodesMessage(language, access);
  }
  // This is the untranslated key; heroNodeLine and overviewKpiFigures put the message they receive
  // through t() themselves.
  return "No available nodes";
}

// A city wins over the region; a blank one counts as missing and falls back to the region's label.
std::string overviewNodeLocation(std::string_view language, const NodeInfo& node) {
  const std::string city = trimmed(node.city);
  if (!city.empty()) return city;
  return regionLabel(language, node.region, node.countryCode);
}

// With a node the parts join as location, two spaces, name, dot, latency, for example "Oslo  N1 ·
// 42 ms". Without one the message is translated here, so it is expected to be a key.
std::string heroNodeLine(std::string_view language, const std::optional<NodeInfo>& node,
                         const std::string& noNodeMessage) {
  if (!node) return t(language, noNodeMessage);
  return overviewNodeLocation(language, *node) + "  " + node->name + " · " +
         overviewLatencyLabel(language, node->latencyMs, node->available);
}

// Hidden live traffic is tested first, so "**" shows even when a snapshot is at hand. A missing
// snapshot goes to the formatter as an empty optional instead of being passed off as a rate of
// zero.
std::string heroRateText(const std::optional<TrafficSnapshot>& snapshot, bool liveTraffic,
                         bool download) {
  if (!liveTraffic) return "**";
  if (!snapshot) return formatBytesPerSecond(std::nullopt);
  return formatBytesPerSecond(download ? snapshot->download : snapshot->upload);
}

// While not connected, durationLabel comes back as it is, with no translation, so it has to be
// ready to show.
std::string heroTimeText(std::string_view language, bool connected, Millis duration,
                         const std::string& durationLabel) {
  if (!connected) return durationLabel;
  return t(language, "Connected") + " · " + formatConnectionDuration(duration);
}

std::string liveTrafficLabel(std::string_view language, bool enabled) {
  return t(language, enabled ? "Hide live traffic" : "View live traffic");
}

std::string liveTrafficTooltip(std::string_view language, bool enabled) {
  return liveTrafficLabel(language, enabled) + " · " +
         t(language, enabled ? "Uses fewer resources when hidden" : "May increase resource usage");
}

// Needs an undismissed notice, a user and a queued plan with a non-blank name, and then either low
// traffic or a near expiry. CurrentPlanBanner applies the same conditions to its own notice, so a
// change to the rule belongs in both places.
bool overviewQueuedNoticeShown(const OverviewPageProps& props, std::int64_t nowMs) {
  if (props.queuedNoticeDismissed) return false;
  const UserInfo* user = userOf(props);
  if (!user) return false;
  if (trimmed(user->subscriptionAlertState().queuedPlanName).empty()) return false;
  return packageTrafficIsLow(user, props.plans) || packageExpiresSoon(user, nowMs);
}

namespace {

bool isAscii(std::string_view text) {
  // Where char is signed, a UTF-8 byte from 0x80 up is negative and would pass the test as ASCII
  // without the cast.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The order of two names once lowered, without making the lowered texts when both are ASCII
// (the common case, and the one the card meets for every untested node).
std::strong_ordering compareLowered(std::string_view a, std::string_view b) {
  if (!isAscii(a) || !isAscii(b)) return lower(a) <=> lower(b);
  // Shifts A to Z only, independent of the C locale. Both this path and the one above compare the
  // lowered bytes, so a list that mixes ASCII and other names still has one consistent order.
  const auto fold = [](char c) {
    return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  };
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const unsigned char x = fold(a[i]);
    const unsigned char y = fold(b[i]);
    if (x != y) return x <=> y;
  }
  // When one name is the start of the other, the shorter goes first: "Node" before "node 2".
  return a.size() <=> b.size();
}

// Measured nodes first, by latency; then by lowered name.
bool recommendedBefore(const NodeInfo& a, const NodeInfo& b) {
  // A latency of 0 means not measured yet. Compared as a plain number it would come before a node
  // at 40 ms, so measured or not is settled first.
  const bool am = a.latencyMs > 0;
  const bool bm = b.latencyMs > 0;
  if (am != bm) return am;
  // Equal latencies, and two unmeasured nodes, fall through to the name. The result must stay a
  // strict order, false for two equal nodes, because upper_bound depends on it.
  if (am && a.latencyMs != b.latencyMs) return a.latencyMs < b.latencyMs;
  return compareLowered(a.name, b.name) < 0;
}

}  // namespace

std::vector<NodeInfo> recommendedNodesForOverview(const std::vector<NodeInfo>& nodes) {
  // One pass keeping the best five in order: the card asks again at every rebuild during a
  // latency run, and a list of tens of thousands is not sorted for five. A node only goes before
  // a kept one it strictly precedes, so equal nodes keep the list's order.
  constexpr std::size_t kShown = 5;
  // Holds pointers into nodes, so that only the nodes finally kept are copied.
  std::vector<const NodeInfo*> best;
  // One slot more than is shown, since a node is inserted before the worst one is dropped.
  best.reserve(kShown + 1);
  for (const auto& node : nodes) {
    // Private nodes are left out here; privateNodesOf collects them for their own mode of the
    // card.
    if (node.nodeType == "private_node") continue;
    // A negative latency rules a node out, whereas 0 (unmeasured) stays in.
    if (!node.available || node.latencyMs < 0) continue;
    // Once five are kept, a node that does not beat the last of them is rejected after a single
    // comparison.
    if (best.size() == kShown && !recommendedBefore(node, *best.back())) continue;
    // With 20, 30, 40, 50 and 60 ms kept, a node at 35 goes in at index 2 and the 60 drops out.
    // upper_bound places a node after its equals, which keeps the list's order among them.
    const auto at = std::upper_bound(
        best.begin(), best.end(), &node,
        [](const NodeInfo* a, const NodeInfo* b) { return recommendedBefore(*a, *b); });
    best.insert(at, &node);
    if (best.size() > kShown) best.pop_back();
  }
  std::vector<NodeInfo> shown;
  shown.reserve(best.size());
  for (const NodeInfo* node : best) shown.push_back(*node);
  return shown;
}

// Takes the mode literally: the private mode with no private nodes gives an empty list. Callers
// that want the fallback pass the mode through effectiveHomeNodeCardMode first.
std::vector<NodeInfo> homeNodeCardNodes(const std::vector<NodeInfo>& favoriteNodes,
                                        const std::vector<NodeInfo>& frequentNodes,
                                        HomeNodeCardMode mode,
                                        const std::vector<NodeInfo>& privateNodes,
                                        const std::vector<NodeInfo>& recommendedNodes) {
  const std::vector<NodeInfo>* source = &recommendedNodes;
  switch (mode) {
    case HomeNodeCardMode::recommended:
      break;
    case HomeNodeCardMode::frequent:
      source = &frequentNodes;
      break;
    case HomeNodeCardMode::favorite:
      source = &favoriteNodes;
      break;
    case HomeNodeCardMode::privateNodes:
      source = &privateNodes;
      break;
  }
  std::vector<NodeInfo> taken;
  std::set<std::string> ids;
  for (const auto& node : *source) {
    // insert reports false for an id already seen, so the first occurrence wins and repeats do not
    // use up the five places: a, b, a, c gives a, b, c.
    if (!ids.insert(node.id).second) continue;
    taken.push_back(node);
    if (taken.size() == 5) break;
  }
  return taken;
}

std::vector<NodeInfo> privateNodesOf(const std::vector<NodeInfo>& nodes) {
  std::vector<NodeInfo> result;
  for (const auto& node : nodes) {
    if (node.nodeType == "private_node") result.push_back(node);
  }
  return result;
}

// Only the private mode falls back. An empty frequent or favorite list keeps its mode and gets its
// own line from homeNodeCardEmptyText.
HomeNodeCardMode effectiveHomeNodeCardMode(HomeNodeCardMode mode,
                                           const std::vector<NodeInfo>& privateNodes) {
  if (mode == HomeNodeCardMode::privateNodes && privateNodes.empty()) {
    return HomeNodeCardMode::recommended;
  }
  return mode;
}

// Offers the private mode under the same condition that effectiveHomeNodeCardMode uses to keep it,
// so an offered mode is not replaced while the private list is unchanged.
std::vector<HomeNodeCardMode> homeNodeCardModes(const std::vector<NodeInfo>& privateNodes) {
  std::vector<HomeNodeCardMode> modes = {HomeNodeCardMode::recommended, HomeNodeCardMode::frequent,
                                         HomeNodeCardMode::favorite};
  if (!privateNodes.empty()) modes.push_back(HomeNodeCardMode::privateNodes);
  return modes;
}

std::string homeNodeCardModeLabel(std::string_view language, HomeNodeCardMode mode) {
  // There is no default case, so a compiler that checks switches can point out a mode added later.
  // The last case breaks out to the final return, which also gives the function a result on every
  // path.
  switch (mode) {
    case HomeNodeCardMode::recommended:
      return t(language, "Recommended nodes");
    case HomeNodeCardMode::frequent:
      return t(language, "Frequent nodes");
    case HomeNodeCardMode::favorite:
      return t(language, "Favorite nodes");
    case HomeNodeCardMode::privateNodes:
      break;
  }
  return t(language, "Private nodes");
}

// Loading wins over the mode. The mode must be the effective one, or a private mode that has
// fallen back would report missing private nodes above a recommended list.
std::string homeNodeCardEmptyText(std::string_view language, HomeNodeCardMode effectiveMode,
                                  bool loading, const std::string& emptyRecommendedMessage) {
  if (loading) return t(language, "Loading...");
  switch (effectiveMode) {
    case HomeNodeCardMode::recommended:
      return t(language, emptyRecommendedMessage);
    case HomeNodeCardMode::frequent:
      return t(language, "No frequent nodes yet");
    case HomeNodeCardMode::favorite:
      return t(language, "No favorite nodes yet");
    case HomeNodeCardMode::privateNodes:
      break;
  }
  return t(language, "No private nodes yet");
}

std::string latencyQualityLabel(std::string_view language, std::int64_t latencyMs, bool available) {
  switch (latencyQualityOf(latencyMs, available)) {
    case LatencyQuality::excellent:
      return t(language, "Latency excellent");
    case LatencyQuality::good:
      return t(language, "Latency good");
    case LatencyQuality::fair:
      return t(language, "Latency fair");
    case LatencyQuality::slow:
      return t(language, "Latency slow");
    case LatencyQuality::failed:
      return t(language, "Latency failed");
    case LatencyQuality::cancelled:
      return t(language, "Latency cancelled");
    case LatencyQuality::unavailable:
      return t(language, "Latency unavailable");
    case LatencyQuality::untested:
      break;
  }
  return t(language, "Latency untested");
}

// Uses the same classification as latencyQualityLabel, so word and colour agree. The cancelled,
// unavailable and untested classes share the muted colour of the default case.
OverviewColor latencyQualityColor(std::int64_t latencyMs, bool available) {
  switch (latencyQualityOf(latencyMs, available)) {
    case LatencyQuality::excellent:
      return OverviewColor::green;
    case LatencyQuality::good:
      return OverviewColor::primary;
    case LatencyQuality::fair:
      return OverviewColor::orange;
    case LatencyQuality::slow:
    case LatencyQuality::failed:
      return OverviewColor::red;
    default:
      return OverviewColor::muted;
  }
}

std::string overviewLatencyLabel(std::string_view language, std::int64_t latencyMs,
                                 bool available) {
  return latencyLabel(language, latencyMs, available);
}

// Stops at the first device marked current, even if its name is blank. The empty result therefore
// covers no list, no current device and no name; overviewKpiFigures then writes a general line.
std::string currentDeviceDisplayName(const std::optional<DeviceSessionsInfo>& devices) {
  if (!devices) return "";
  for (const auto& device : devices->items) {
    if (device.isCurrent) return trimmed(device.privacySafeDisplayName());
  }
  return "";
}

std::string displayPlanName(std::string_view language, const UserInfo* user) {
  const std::string name = user ? trimmed(user->planName) : "";
  return name.empty() ? t(language, "No active package") : name;
}

// Rounds down to whole days, then to whole hours, and below two hours says 1 hour. 100,000 s gives
// 1 day, 86,399 s gives 23 hours, and ten minutes still reads as 1 hour; only a span that is used
// up reads as 0 days.
std::string guestTimeLeftText(std::string_view language, Millis left) {
  const std::int64_t seconds = left.count() / 1000;
  if (left.count() <= 0) return t(language, "{days} days", {{"days", 0}});
  if (seconds >= 86'400) return t(language, "{days} days", {{"days", seconds / 86'400}});
  const std::int64_t hours = seconds / 3600;
  if (hours >= 2) return t(language, "{count} hours", {{"count", hours}});
  return t(language, "{count} hour", {{"count", 1}});
}

OverviewKpis overviewKpiFigures(const OverviewPageProps& props, const std::string& noNodeMessage,
                                std::int64_t nowMs) {
  const std::string& lang = props.languageCode;
  const UserInfo* user = userOf(props);
  // A signed-in account switches the guest rules off, even while guest access is active.
  const bool guest = props.guestAccessActive && !props.authState.signedIn;
  const SubscriptionAccessState& access = props.subscriptionAccess;

  // A guest's figures come from its grant.
  std::int64_t limit = 0;
  std::int64_t remaining = 0;
  double share = 0;
  if (guest) {
    // The quota's own limit comes first; the access total stands in when the quota has none.
    limit = access.trafficQuota.trafficLimitBytes.value_or(access.totalBytes);
    // Use beyond the limit is held at 0: a limit of 100 with 120 used leaves 0, not -20.
    remaining = std::max<std::int64_t>(0, limit - access.usedBytes);
    share = limit > 0 ? static_cast<double>(remaining) / static_cast<double>(limit) : 0;
  }
  const bool guestTrafficKnown = guest && access.trafficQuota.mode != TrafficMode::unknown;
  const bool guestUnlimited = access.trafficQuota.mode == TrafficMode::unlimited;
  // Low means strictly under 3 percent. With a limit of 1000, 980 used leaves a share of 0.02 and
  // counts as low, while 970 used leaves 0.03 and does not. The limit test keeps a grant without a
  // limit, whose share is 0, from showing red.
  const bool guestTrafficLow = guestTrafficKnown && !guestUnlimited && limit >= 1 && share < 0.03;
  std::optional<Millis> guestTimeLeft;
  std::optional<QDateTime> guestEnd;
  if (guest) {
    // Qt reads a text without a UTC offset as local time. An empty or malformed text gives an
    // invalid date; both optionals then stay empty and the expiry card takes its general texts.
    const QDateTime end = QDateTime::fromString(qs(trimmed(access.endAt)), Qt::ISODateWithMs);
    if (end.isValid()) {
      guestEnd = end;
      guestTimeLeft = Millis(end.toMSecsSinceEpoch() - nowMs);
    }
  }
  // The upper bound is three days in milliseconds (3 x 86,400,000), itself excluded. A grant that
  // has already ended has a span of 0 or less and is not marked as expiring.
  const bool guestExpiringSoon =
      guestTimeLeft && guestTimeLeft->count() > 0 && guestTimeLeft->count() < 259'200'000;
  const bool userTrafficLow = packageTrafficIsLow(user, props.plans);
  const bool userExpiringSoon = packageExpiresSoon(user, nowMs);
  const bool trafficLow = userTrafficLow || guestTrafficLow;

  OverviewKpis k;
  k.remaining.label = t(lang, "Remaining traffic");
  // The account's figures go before a guest's; with neither, the card shows "--".
  if (user) {
    k.remaining.value = _hasUnlimitedPackageTraffic(user) ? t(lang, "Unlimited traffic")
                                                          : remainingTrafficSummary(lang, *user);
    k.remaining.caption = trafficAvailabilityLabel(lang, *user, props.plans);
  } else if (guestTrafficKnown) {
    k.remaining.value = guestUnlimited ? t(lang, "Unlimited traffic") : _formatBytes(remaining);
    if (guestUnlimited) {
      k.remaining.caption = t(lang, "Unlimited traffic benefit");
    } else if (limit < 1) {
      k.remaining.caption = t(lang, "Guest access in progress");
    } else {
      // The share is a fraction, so 0.256 is shown as 26 percent.
      k.remaining.caption =
          t(lang, "Traffic available percent", {{"percent", std::llround(share * 100)}});
    }
  } else {
    k.remaining.value = "--";
    k.remaining.caption = t(lang, "Not signed in");
  }
  // A colour is set only where there is a figure to judge; the "--" card keeps none.
  if (user || guestTrafficKnown) {
    k.remaining.captionColor = trafficLow ? OverviewColor::red : OverviewColor::green;
  }
  // An account without a plan has no allowance: its "0% Available" is not a healthy figure.
  if (user && !trafficLow && trimmed(user->planName).empty()) {
    k.remaining.captionColor = OverviewColor::none;
  }
  k.remaining.valueColor = trafficLow ? OverviewColor::red : OverviewColor::none;
  k.remaining.highlighted = trafficLow;

  k.expiry.label = t(lang, "Plan expiry");
  if (guest && guestTimeLeft) {
    k.expiry.value = guestTimeLeftText(lang, *guestTimeLeft);
  } else {
    k.expiry.value = packageExpiryValue(lang, user, nowMs);
  }
  if (user) {
    k.expiry.caption = displayPlanName(lang, user);
  } else if (guest && guestEnd) {
    k.expiry.caption = _formatDateTime(trimmed(access.endAt));
  } else {
    k.expiry.caption = t(lang, "No active package");
  }
  const bool expiring = userExpiringSoon || guestExpiringSoon;
  k.expiry.valueColor = expiring ? OverviewColor::red : OverviewColor::none;
  k.expiry.highlighted = expiring;

  k.devices.label = t(lang, "Online devices");
  // A device limit of 0 counts as no data, which avoids a figure such as "1 / 0".
  if (props.deviceSessions && props.deviceSessions->deviceLimit > 0) {
    k.devices.value = std::to_string(props.deviceSessions->deviceCount) + " / " +
                      std::to_string(props.deviceSessions->deviceLimit);
    const std::string current = currentDeviceDisplayName(props.deviceSessions);
    k.devices.caption = current.empty() ? t(lang, "This device is active") : current;
  } else {
    k.devices.value = "--";
    k.devices.caption = t(lang, "Device data unavailable");
  }

  k.latency.label = t(lang, "Current latency");
  if (props.selectedNode) {
    const NodeInfo& node = *props.selectedNode;
    k.latency.value = overviewLatencyLabel(lang, node.latencyMs, node.available);
    k.latency.caption = latencyQualityLabel(lang, node.latencyMs, node.available);
    k.latency.captionColor = latencyQualityColor(node.latencyMs, node.available);
  } else {
    k.latency.value = "--";
    k.latency.caption = t(lang, noNodeMessage);
  }
  return k;
}

// Matches the status exactly, case included; an empty or unknown one reads as "Unavailable".
std::string privateNodeStatusWord(std::string_view language, const NodeInfo& node) {
  if (node.status == "active") return t(language, "Active");
  if (node.status == "suspended") return t(language, "Suspended");
  if (node.status == "expired") return t(language, "Expired");
  return t(language, "Unavailable");
}

std::string privateNodeTrafficText(std::string_view language, const NodeInfo& node) {
  const auto& limit = node.monthlyTrafficLimitBytes;
  // A missing limit and one below 1 byte both mean unlimited.
  const std::string total = !limit || *limit < 1 ? t(language, "Unlimited") : _formatBytes(*limit);
  return _formatBytes(node.monthlyTrafficUsedBytes) + " / " + total;
}

std::string privateNodeExpiryDate(const NodeInfo& node) {
  const std::string text = trimmed(node.expiresAt);
  if (text.empty()) return "--";
  // Keeps the part before the T of an ISO time. Without a T, find returns npos and substr returns
  // the whole text.
  return text.substr(0, text.find('T'));
}

KpiGridShape kpiGridShape(int width, std::optional<int> height, bool fillHeight, int cards) {
  KpiGridShape shape;
  // A single column is used only on a narrow grid that is free to grow; a grid that fills a given
  // height stays at two.
  shape.columns = !fillHeight && width < 360 ? 1 : 2;
  // Rounds up, so 5 cards in 2 columns give (5 + 1) / 2 = 3 rows. At least one row is kept, which
  // also keeps the division below away from zero when there are no cards.
  shape.rows = std::max(1, (cards + shape.columns - 1) / shape.columns);
  if (fillHeight && height) {
    // Takes the 18 px gaps out before sharing the space. For 518 x 418 and 4 cards a cell is (418
    // - 18) / 2 = 200 high and (518 - 18) / 2 = 250 wide, a ratio of 1.25.
    const double cellHeight =
        static_cast<double>(*height - (shape.rows - 1) * 18) / static_cast<double>(shape.rows);
    const double cellWidth = (width - 18) / 2.0;
    // A height that the gaps use up entirely would give a zero or negative ratio, so the usual 1.5
    // is taken.
    shape.aspectRatio = cellHeight > 0 ? cellWidth / cellHeight : 1.5;
  } else {
    // Also reached when the height should be filled but is not known; the two columns then give
    // 1.5.
    shape.aspectRatio = shape.columns == 1 ? 3.2 : 1.5;
  }
  return shape;
}

}  // namespace halvyn
