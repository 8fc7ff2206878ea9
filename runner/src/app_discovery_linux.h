#pragma once

#include <QString>
#include <QStringList>
#include <map>

#include "app_discovery.h"

namespace halvyn::runner {

// Where the Linux sources look: running processes under `procRoot`, desktop
// entries in `applicationFolders` (walked recursively, earlier folders first),
// bare Exec names in `searchPath`.
struct LinuxDiscoveryRoots {
  QString procRoot = "/proc";
  QStringList applicationFolders;
  QStringList searchPath;

  // The user's and the system's XDG application folders and PATH.
  static LinuxDiscoveryRoots fromEnvironment();
};

// The Icon value of every listed desktop entry by the executable it starts (its path as the
// list shows it, and the file a link there leads to); earlier folders win.
std::map<QString, QString> desktopEntryIcons(const LinuxDiscoveryRoots &roots);

std::vector<ApplicationEntry> enumerateLinuxApplications(const LinuxDiscoveryRoots &roots,
                                                         const std::atomic<bool> &cancelled);

}  // namespace halvyn::runner
