#include <windows.h>

#include "services/platform/motion_preference.h"

namespace halvyn {

// Asked each time: the user may change it while the client runs, and the question is cheap.
bool systemReducesMotion() {
  BOOL enabled = TRUE;
  if (!SystemParametersInfoW(SPI_GETCLIENTAREAANIMATION, 0, &enabled, 0)) return false;
  return enabled == FALSE;
}

}  // namespace halvyn
