#pragma once

#include <string>
#include <string_view>

#include "models/release_install_progress.h"

namespace halvyn {

// The install button's label: "Update now" until an install reports where it is.
std::string releaseInstallLabel(std::string_view language, bool installing,
                                const ReleaseInstallProgress* progress);

// The release notes on one line: white space runs made one space, trimmed, and cut to 499
// user-perceived characters and "…" when longer than 500.
std::string releaseNotesSummary(std::string_view notes);

// The notes preview's button, by language code alone.
std::string releaseNotesViewMoreLabel(std::string_view languageCode);

// Whether the install may still be cancelled (not once the installer is being launched).
bool releaseInstallCancellable(bool installing, const ReleaseInstallProgress* progress);

// This build's version as the update views show it ("v1.6.59").
std::string currentVersionLabel();

}  // namespace halvyn
