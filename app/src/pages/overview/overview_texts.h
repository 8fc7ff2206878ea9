#pragma once

// The overview's texts and rules, free of widgets: the status card's states and lines, the node
// lists of the home card, the four figures, the latency quality words and the layout thresholds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "components/texts/traffic_texts.h"
#include "models/app_enums.h"
#include "models/device_session_info.h"
#include "models/json_readers.h"
#include "models/node_info.h"
#include "models/plan_info.h"
#include "models/subscription_access.h"
#include "models/traffic_snapshot.h"
#include "models/user_info.h"
#include "shell/screen_props.h"

namespace halvyn {

// A colour that the view maps onto its theme; the fixed ones are the same in both themes.
enum class OverviewColor { none, green, red, orange, primary, muted };

// The four looks of the status card.
enum class HeroConnectionState { ready, connecting, connected, disconnecting };

struct HeroStatusLook {
  HeroConnectionState state = HeroConnectionState::ready;
  std::string statusLine;  // translation key
  std::string headline;    // translation key
  bool green = false;      // button colour: green, else the theme's primary
  double ringTarget = 0.56;
  bool spinner = false;
  bool powerEnabled = true;

  bool operator==(const HeroStatusLook&) const = default;
};

HeroStatusLook heroStatusLook(bool connected, bool busy);

// Whether the access kind is one the overview answers with the banner and the access's own
// no-node line (traffic used up, plan expired).
bool overviewAccessBannerShown(const SubscriptionAccessState& access);
// The line shown in place of a node.
std::string overviewNoNodeMessage(std::string_view language, const SubscriptionAccessState& access);

std::string overviewNodeLocation(std::string_view language, const NodeInfo& node);
// The node line of the status card (already translated).
std::string heroNodeLine(std::string_view language, const std::optional<NodeInfo>& node,
                         const std::string& noNodeMessage);
// A rate of the meta line: "**" while live traffic is hidden.
std::string heroRateText(const std::optional<TrafficSnapshot>& snapshot, bool liveTraffic,
                         bool download);
// The time item of the meta line.
std::string heroTimeText(std::string_view language, bool connected, Millis duration,
                         const std::string& durationLabel);
// The live-traffic switch's tooltip and its accessible name.
std::string liveTrafficTooltip(std::string_view language, bool enabled);
std::string liveTrafficLabel(std::string_view language, bool enabled);

// The queued-plan notice under the status card.
bool overviewQueuedNoticeShown(const OverviewPageProps& props, std::int64_t nowMs);

// At most five nodes to recommend: measured ones by latency, then the rest by name.
std::vector<NodeInfo> recommendedNodesForOverview(const std::vector<NodeInfo>& nodes);
// The nodes of one mode of the home card, at most five, each id once.
std::vector<NodeInfo> homeNodeCardNodes(const std::vector<NodeInfo>& favoriteNodes,
                                        const std::vector<NodeInfo>& frequentNodes,
                                        HomeNodeCardMode mode,
                                        const std::vector<NodeInfo>& privateNodes,
                                        const std::vector<NodeInfo>& recommendedNodes);
std::vector<NodeInfo> privateNodesOf(const std::vector<NodeInfo>& nodes);
// The private mode falls back to the recommended nodes while there are no private nodes.
HomeNodeCardMode effectiveHomeNodeCardMode(HomeNodeCardMode mode,
                                           const std::vector<NodeInfo>& privateNodes);
std::vector<HomeNodeCardMode> homeNodeCardModes(const std::vector<NodeInfo>& privateNodes);
std::string homeNodeCardModeLabel(std::string_view language, HomeNodeCardMode mode);
// The line of an empty home card (translated).
std::string homeNodeCardEmptyText(std::string_view language, HomeNodeCardMode effectiveMode,
                                  bool loading, const std::string& emptyRecommendedMessage);

std::string latencyQualityLabel(std::string_view language, std::int64_t latencyMs, bool available);
OverviewColor latencyQualityColor(std::int64_t latencyMs, bool available);
// "128 ms", "Maintenance", "Timeout"... as the node tiles write it.
std::string overviewLatencyLabel(std::string_view language, std::int64_t latencyMs, bool available);

std::string currentDeviceDisplayName(const std::optional<DeviceSessionsInfo>& devices);
std::string displayPlanName(std::string_view language, const UserInfo* user);
// A guest grant's time left as the expiry figure.
std::string guestTimeLeftText(std::string_view language, Millis left);

// One figure card.
struct KpiFigure {
  std::string label;
  std::string value;
  std::string caption;
  OverviewColor captionColor = OverviewColor::none;
  OverviewColor valueColor = OverviewColor::none;
  bool highlighted = false;

  bool operator==(const KpiFigure&) const = default;
};

struct OverviewKpis {
  KpiFigure remaining;
  KpiFigure expiry;
  KpiFigure devices;
  KpiFigure latency;

  bool operator==(const OverviewKpis&) const = default;
};

OverviewKpis overviewKpiFigures(const OverviewPageProps& props, const std::string& noNodeMessage,
                                std::int64_t nowMs);

// The private node card's texts.
std::string privateNodeStatusWord(std::string_view language, const NodeInfo& node);
std::string privateNodeTrafficText(std::string_view language, const NodeInfo& node);
std::string privateNodeExpiryDate(const NodeInfo& node);

// Layout rules of the dashboard.
inline constexpr int kDashboardSideBySideWidth = 860;
struct KpiGridShape {
  int columns = 2;
  int rows = 2;
  double aspectRatio = 1.5;  // cell width over cell height
};
KpiGridShape kpiGridShape(int width, std::optional<int> height, bool fillHeight, int cards);

}  // namespace halvyn
