/*
 * Builds a thin bar that shows a known download share and otherwise runs without a value. It is a
 * snapshot: later progress needs a new bar or a new value from the caller.
 */
#include "pages/update/release_progress_bar.h"

#include "components/component_style.h"

namespace halvyn {

QProgressBar* makeReleaseProgressBar(const ReleaseInstallProgress* progress,
                                     const HalvynColorScheme& colors, int height, QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setTextVisible(false);
  bar->setFixedHeight(height);
  bar->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; "
                                    "border-radius: %3px; } QProgressBar::chunk { "
                                    "background: %2; border-radius: %3px; }")
                         .arg(cssColor(colors.outline), cssColor(colors.primary))
                         .arg(height / 2));
  const auto fraction = progress && progress->stage == ReleaseInstallStage::downloading
                            ? progress->fraction()
                            : std::nullopt;
  // The share is scaled to thousandths, so 0.425 becomes 425 of 1000. A missing progress, another
  // stage or an unknown share falls to the busy bar.
  if (fraction) {
    bar->setRange(0, 1000);
    bar->setValue(static_cast<int>(*fraction * 1000));
  } else {
    bar->setRange(0, 0);  // runs without a value
  }
  return bar;
}

}  // namespace halvyn
