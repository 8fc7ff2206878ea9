#pragma once

// Names of the four channels between the runner and the app, and the text helpers their
// handlers share.

#include <QString>
#include <string>

namespace halvyn::runner {

inline constexpr char kTrayChannel[] = "halvyn/tray";
inline constexpr char kRuntimeChannel[] = "halvyn/runtime";
inline constexpr char kApplicationsChannel[] = "halvyn/applications";
inline constexpr char kSystemSettingsChannel[] = "halvyn/systemSettings";

inline constexpr char kSmokeTestDisabled[] = "smoke-test-disabled";
inline constexpr char kInvalidArguments[] = "invalid-arguments";

// A path the app sent, read strictly: a text that is not valid UTF-8, or that holds a NUL, gives
// the empty text; nothing is replaced or dropped.
QString strictUtf8Path(const std::string& text);

}  // namespace halvyn::runner
