#pragma once

// What the update script recorded after the app had gone. The script runs the installer, starts
// the app again and waits for its receipt only once the app has ended, so a failure from then on
// ("the updated app did not confirm its start", an installer that failed) reaches the user only
// when the app reads it at a later start.

#include <string>
#include <vector>

namespace halvyn {

// The marker the app leaves in a job folder whose failure it has shown.
inline constexpr char kUpdateOutcomeShownMarker[] = "outcome-shown";

// The "detail" of each hand-off in `updatesFolder` whose "status.json" says "failed" and whose
// failure the app has not shown yet: a job with the "cancel" marker is left out (the app stayed
// and said so then), as is one marked shown. Each job given is marked shown, so it is given
// once. Folders and files that cannot be read are passed over.
std::vector<std::string> takeUnshownUpdateFailures(const std::string& updatesFolder);

}  // namespace halvyn
