#pragma once

#include <cstdint>
#include <optional>

namespace halvyn {

// The steps of an install, in the order they run; views compare them by this order.
enum class ReleaseInstallStage { downloading, verifying, launchingInstaller };

// Where a running install is.
class ReleaseInstallProgress {
 public:
  ReleaseInstallStage stage = ReleaseInstallStage::downloading;
  std::int64_t receivedBytes = 0;
  std::int64_t totalBytes = 0;

  // received / total within 0..1, or nothing while the total is not known.
  std::optional<double> fraction() const;
  // The fraction in whole percent, or nothing.
  std::optional<int> percent() const;

  bool operator==(const ReleaseInstallProgress&) const = default;
};

}  // namespace halvyn
