#include "title_bar_theme.h"

namespace halvyn::runner {

// The desktop draws the title bar in its own theme.
void applyTitleBarTheme(std::uintptr_t) {}

}  // namespace halvyn::runner
