// Linux sources of the application list: the images of running processes
// (/proc/<pid>/exe) and the desktop entries of the XDG application folders,
// which play the part of the registered paths and the menu shortcuts.

#include "app_discovery_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

namespace halvyn::runner {

namespace {

std::u16string utf16(const QString &text) { return text.toStdU16String(); }

// Folders usually carry execute bits too, hence the regular file test. One execute bit of owner,
// group or others is enough; whether the current user may start the file is not asked.
bool isExecutableFile(const std::u16string &path) {
  const QByteArray local = QFile::encodeName(QString::fromStdU16String(path));
  struct stat status {};
  return ::stat(local.constData(), &status) == 0 && S_ISREG(status.st_mode) &&
         (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

void collectRunningProcesses(const QString &procRoot, ApplicationCandidates &table,
                             const std::atomic<bool> &cancelled) {
  QDir proc(procRoot);
  const QStringList entries = proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString &entry : entries) {
    if (cancelled) return;
    bool numeric = false;
    // Called for its success flag alone: "1234" is a process folder, while "self" and "sys" are
    // not.
    entry.toULongLong(&numeric);
    if (!numeric) continue;
    // The link's target; a process of another user whose image cannot be read
    // is passed over.
    const QString image = QFile::symLinkTarget(proc.filePath(entry + "/exe"));
    if (image.isEmpty()) continue;
    // An image deleted since the start reads as "/path/app (deleted)", which normally names no
    // file, so add drops it. The empty label makes add use the file name.
    table.add(utf16(image), u"", true);
  }
}

// The first word of an Exec line: quoted words keep their blanks, "\" escapes
// the next character.
QString firstCommandWord(const QString &exec) {
  QString word;
  bool quoted = false;
  for (int i = 0; i < exec.size(); ++i) {
    const QChar c = exec[i];
    if (quoted) {
      // The closing quote ends the word even if text follows directly: "/opt/my app/run"x gives
      // /opt/my app/run.
      if (c == '"') return word;
      if (c == '\\' && i + 1 < exec.size()) {
        word += exec[++i];
        continue;
      }
      word += c;
    } else if (c == '"' && word.isEmpty()) {
      quoted = true;
    } else if (c == ' ' || c == '\t') {
      // Blanks before the first word are skipped; the first blank after it ends the scan, which
      // drops arguments such as %U.
      if (!word.isEmpty()) return word;
    } else {
      word += c;
    }
  }
  // A quote that never closes gives a null string, which resolveCommand passes on as empty and the
  // callers skip.
  return quoted ? QString() : word;
}

// What the two collectors need from one .desktop file. `command` is still unresolved: a bare name
// or a path.
struct DesktopEntry {
  QString name;
  QString command;
  QString icon;
  bool listed = true;
};

DesktopEntry readDesktopEntry(const QString &path) {
  DesktopEntry entry;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    entry.listed = false;
    return entry;
  }
  bool inMainGroup = false;
  QString exec;
  QString tryExec;
  QString type;
  while (!file.atEnd()) {
    const QString line = QString::fromUtf8(file.readLine()).trimmed();
    if (line.isEmpty() || line.startsWith('#')) continue;
    if (line.startsWith('[')) {
      // Each group header sets this anew, so the Name and Exec of a "[Desktop Action ...]" group
      // do not replace those of the main group.
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    const int equals = line.indexOf('=');
    // Drops lines with no "=" and lines with an empty key. The first "=" splits, so "Exec=env A=1"
    // keeps "env A=1" as its value.
    if (equals <= 0) continue;
    const QString key = line.left(equals).trimmed();
    const QString value = line.mid(equals + 1).trimmed();
    // Keys must match exactly, so a translated "Name[de]" is ignored. If a key is repeated, the
    // last value stays.
    if (key == "Name") {
      entry.name = value;
    } else if (key == "Exec") {
      exec = value;
    } else if (key == "TryExec") {
      tryExec = value;
    } else if (key == "Type") {
      type = value;
    } else if (key == "Icon") {
      entry.icon = value;
    } else if ((key == "Hidden" || key == "NoDisplay") && value == "true") {
      entry.listed = false;
    }
  }
  // A missing Type is treated like a wrong one, which also leaves out links and directories.
  if (type != "Application") entry.listed = false;
  // TryExec names just a program, so it is taken whole and not split into words.
  entry.command = tryExec.isEmpty() ? firstCommandWord(exec) : tryExec;
  return entry;
}

QString resolveCommand(const QString &command, const QStringList &searchPath) {
  // An absolute path comes back untested; for the application list, add checks the file later.
  if (command.isEmpty() || command.startsWith('/')) return command;
  // A relative path with a folder in it would depend on the working folder, so it is refused.
  if (command.contains('/')) return {};
  for (const QString &folder : searchPath) {
    if (!folder.startsWith('/')) continue;  // never the working folder
    const QString candidate = QDir(folder).filePath(command);
    // The first match wins, as in a shell: with /usr/local/bin before /usr/bin, a program in both
    // resolves to the former.
    if (isExecutableFile(utf16(candidate))) return candidate;
  }
  return {};
}

void collectDesktopEntries(const QString &folder, const QStringList &searchPath,
                           ApplicationCandidates &table, const std::atomic<bool> &cancelled) {
  if (!QFileInfo(folder).isDir()) return;
  QDirIterator walk(folder, {"*.desktop"}, QDir::Files | QDir::Readable,
                    QDirIterator::Subdirectories);
  while (walk.hasNext()) {
    if (cancelled) return;
    const QString path = walk.next();
    const DesktopEntry entry = readDesktopEntry(path);
    if (!entry.listed) continue;
    const QString executable = resolveCommand(entry.command, searchPath);
    if (executable.isEmpty()) continue;
    // Never marks a program as running; if its process was added before under the same path, that
    // entry keeps its flag.
    table.add(utf16(executable), utf16(entry.name), false);
  }
}

}  // namespace

std::map<QString, QString> desktopEntryIcons(const LinuxDiscoveryRoots &roots) {
  std::map<QString, QString> icons;
  // Only normalize is used, so that the keys are spelled like executablePath in the application
  // list.
  const ApplicationPathRules rules = posixPathRules(isExecutableFile);
  for (const QString &folder : roots.applicationFolders) {
    if (!QFileInfo(folder).isDir()) continue;
    QDirIterator walk(folder, {"*.desktop"}, QDir::Files | QDir::Readable,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
      const DesktopEntry entry = readDesktopEntry(walk.next());
      if (!entry.listed || entry.icon.isEmpty()) continue;
      const QString executable = resolveCommand(entry.command, roots.searchPath);
      if (executable.isEmpty()) continue;
      const QString path = QString::fromStdU16String(rules.normalize(utf16(executable)));
      // emplace leaves an existing key alone, which is what lets earlier folders win.
      icons.emplace(path, entry.icon);
      // A launcher in a bin folder is often a link to the program that then runs.
      const QString target = QFileInfo(path).canonicalFilePath();
      // The canonical path is empty if the file does not exist. If no link is involved it equals
      // `path`, and this adds nothing.
      if (!target.isEmpty()) icons.emplace(target, entry.icon);
    }
  }
  return icons;
}

LinuxDiscoveryRoots LinuxDiscoveryRoots::fromEnvironment() {
  const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  LinuxDiscoveryRoots roots;
  QString dataHome = environment.value("XDG_DATA_HOME");
  // An empty variable counts as unset, as the XDG rules ask. With both unset the order is
  // ~/.local/share, /usr/local/share, /usr/share, each with "/applications" added.
  if (dataHome.isEmpty()) dataHome = QDir::homePath() + "/.local/share";
  QString dataDirs = environment.value("XDG_DATA_DIRS");
  if (dataDirs.isEmpty()) dataDirs = "/usr/local/share:/usr/share";
  roots.applicationFolders << dataHome + "/applications";
  for (const QString &folder : dataDirs.split(':', Qt::SkipEmptyParts)) {
    roots.applicationFolders << folder + "/applications";
  }
  // An empty PATH element traditionally means the working folder, so it is dropped.
  roots.searchPath = environment.value("PATH").split(':', Qt::SkipEmptyParts);
  return roots;
}

std::vector<ApplicationEntry> enumerateLinuxApplications(const LinuxDiscoveryRoots &roots,
                                                         const std::atomic<bool> &cancelled) {
  ApplicationCandidates table(posixPathRules(isExecutableFile));
  // Processes go first, so a desktop entry for the same path merges into the running one.
  collectRunningProcesses(roots.procRoot, table, cancelled);
  for (const QString &folder : roots.applicationFolders) {
    if (cancelled) break;
    collectDesktopEntries(folder, roots.searchPath, table, cancelled);
  }
  // After a cancel this is a partial list; the result does not show it, so the caller has to look
  // at the flag.
  return table.sorted();
}

std::vector<ApplicationEntry> enumerateApplications(const std::atomic<bool> &cancelled) {
  return enumerateLinuxApplications(LinuxDiscoveryRoots::fromEnvironment(), cancelled);
}

}  // namespace halvyn::runner
