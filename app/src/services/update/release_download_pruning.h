#pragma once

// Pruning of the updates folder before each release download. Installers (final files and
// partial downloads) and finished hand-off folders older than seven days go; an installer that
// an unfinished hand-off still names stays, and when any hand-off folder cannot be judged no
// installer is removed at all. See DefaultWindowsReleaseInstaller::_pruneCompletedDownloads.

#include <cstdint>
#include <string>

namespace halvyn {

// Entries last modified this long before the prune are old.
constexpr std::int64_t kReleaseDownloadMaxAgeMs = 7LL * 24 * 60 * 60 * 1000;

// The text installer paths are compared by: the path made absolute, every "/" as "\" and
// lower-cased, so that the same file named with other separators or letter case matches.
std::string releaseInstallerKey(const std::string& path);

// Whether a file name is that of a final installer ("HALVYN-<identity>-setup.exe") or of a
// partial download (the same with ".part", or with "." and 64 hexadecimal digits and ".part").
bool isReleaseInstallerFileName(const std::string& name);

}  // namespace halvyn
