#pragma once

namespace halvyn {

// Whether the user asked the system to cut animations down. Windows: the "Show animations in
// Windows" setting (client-area animations, SystemParametersInfo). Linux: GTK's
// "gtk-enable-animations" in the user's GTK 3 settings, read once (GTK gives a changed setting to
// programs started after it); off by default.
bool systemReducesMotion();

}  // namespace halvyn
