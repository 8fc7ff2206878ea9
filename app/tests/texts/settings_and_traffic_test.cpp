/*
 * Pins the default client settings and checks that copies change only the named fields, that a
 * traffic point takes over its snapshot's numbers, and that curve segments compare exactly.
 */
#include <gtest/gtest.h>

#include "models/client_settings.h"
#include "models/traffic_point.h"

namespace halvyn {
namespace {

TEST(ClientSettings, FreshInstallDefaultsAndCopies) {
  // These are the values a user has before changing any setting, so a changed default must be
  // changed here too.
  const ClientSettings defaults;
  EXPECT_EQ(defaults.mixedPort, 20260);
  EXPECT_FALSE(defaults.tunEnabled);
  EXPECT_FALSE(defaults.startOnBoot);
  EXPECT_FALSE(defaults.autoConnect);
  EXPECT_TRUE(defaults.autoCheckUpdate);
  EXPECT_FALSE(defaults.lanSharing);
  EXPECT_FALSE(defaults.showLogs);
  EXPECT_TRUE(defaults.telemetryEnabled);
  EXPECT_TRUE(defaults.healthProbeUrl.starts_with("https://"));

  const ClientSettings withLogs = defaults.copyWith({.showLogs = true});
  ClientSettings expected;
  expected.showLogs = true;
  EXPECT_EQ(withLogs, expected);

  // The copy is made from withLogs, not from the defaults, so showLogs must still be true
  // afterwards.
  const ClientSettings changed = withLogs.copyWith(
      {.mixedPort = 7890, .tunEnabled = true, .healthProbeUrl = "https://probe.test/"});
  EXPECT_EQ(changed.mixedPort, 7890);
  EXPECT_TRUE(changed.tunEnabled);
  EXPECT_TRUE(changed.showLogs);
  EXPECT_EQ(changed.healthProbeUrl, "https://probe.test/");
  EXPECT_EQ(changed.copyWith({}), changed);
}

TEST(Traffic, PointFromSnapshotAndExactCurveEquality) {
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(1'000);
  // The snapshot lists download before upload: 2048 is the download.
  const TrafficPoint point = TrafficPoint::fromSnapshot(at, TrafficSnapshot{2048, 512});
  EXPECT_EQ(point.time, at);
  EXPECT_EQ(point.download, 2048);
  EXPECT_EQ(point.upload, 512);

  const TrafficCurveSegment segment{{0, 1}, {2, 3}, {4, 5}};
  EXPECT_EQ(segment, (TrafficCurveSegment{{0, 1}, {2, 3}, {4, 5}}));
  EXPECT_NE(segment, (TrafficCurveSegment{{0, 1}, {2, 9}, {4, 5}}));
  // Exact: a difference that QPointF's fuzzy comparison would hide still counts.
  EXPECT_NE(segment, (TrafficCurveSegment{{0, 1 + 1e-13}, {2, 3}, {4, 5}}));
}

}  // namespace
}  // namespace halvyn
