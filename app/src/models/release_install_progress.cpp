/*
 * Derives a download's clamped fraction and its percent from the byte counts; percent() works from
 * fraction(), so the two are absent together.
 */
#include "models/release_install_progress.h"

#include <algorithm>
#include <cmath>

namespace halvyn {

std::optional<double> ReleaseInstallProgress::fraction() const {
  if (totalBytes <= 0) return std::nullopt;
  return std::clamp(static_cast<double>(receivedBytes) / static_cast<double>(totalBytes), 0.0, 1.0);
}

std::optional<int> ReleaseInstallProgress::percent() const {
  const auto value = fraction();
  if (!value) return std::nullopt;
  // Rounded to the nearest percent, not cut: 2 of 3 bytes gives 67.
  return static_cast<int>(std::lround(*value * 100));
}

}  // namespace halvyn
