#pragma once

#include <QProgressBar>

#include "models/release_install_progress.h"
#include "theme/halvyn_theme.h"

namespace halvyn {

// The install's thin progress bar: the download's share while it downloads, else a bar that runs
// without a value. `height` in pixels; the ends are rounded.
QProgressBar* makeReleaseProgressBar(const ReleaseInstallProgress* progress,
                                     const HalvynColorScheme& colors, int height, QWidget* parent);

}  // namespace halvyn
