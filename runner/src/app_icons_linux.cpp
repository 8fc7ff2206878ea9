// Application icons on Linux: the Icon of the desktop entry that starts the executable, looked up
// as an absolute file or by name in the XDG icon themes, and drawn into 32 x 32 BGRA.

#include "app_icons_linux.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QProcessEnvironment>
#include <QSet>
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "app_icons.h"

namespace halvyn::runner {

namespace {

// The order is the order of preference within one folder. iconLookupOrder also strips these
// endings from icon names.
const QStringList kExtensions{"png", "svg", "xpm"};

// Covers missing keys as well: they arrive as empty text, which does not parse as a number.
int intValue(const QString &text, int fallback) {
  bool ok = false;
  const int value = text.trimmed().toInt(&ok);
  return ok ? value : fallback;
}

// The groups of an ini-like file: group name -> key -> value.
std::map<QString, std::map<QString, QString>> readGroups(const QByteArray &text) {
  std::map<QString, std::map<QString, QString>> groups;
  QString group;
  for (const QByteArray &raw : text.split('\n')) {
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.isEmpty() || line.startsWith('#')) continue;
    if (line.startsWith('[') && line.endsWith(']')) {
      group = line.mid(1, line.size() - 2);
      continue;
    }
    const int equals = line.indexOf('=');
    // Drops a line without a key and anything before the first group header.
    if (equals <= 0 || group.isEmpty()) continue;
    // The cut is at the first '=', so "A=b=c" gives A the value "b=c". When a key repeats within a
    // group, emplace keeps the first value.
    groups[group].emplace(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
  }
  return groups;
}

QStringList listValue(const QString &text) {
  QStringList items;
  for (const QString &item : text.split(',', Qt::SkipEmptyParts)) {
    const QString trimmed = item.trimmed();
    if (!trimmed.isEmpty()) items << trimmed;
  }
  return items;
}

// A theme or icon name is one path element.
bool isPlainName(const QString &name) {
  return !name.isEmpty() && name != "." && name != ".." && !name.contains('/');
}

// Monotonic, so a change of the wall clock cannot make the loaded entries look older or younger to
// refresh().
std::int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// An index without an "Icon Theme" group gives a theme that has just its name, which adds no files
// to the lookup.
IconTheme parseIconThemeIndex(const QString &name, const QByteArray &indexText) {
  IconTheme theme;
  theme.name = name;
  const auto groups = readGroups(indexText);
  const auto main = groups.find("Icon Theme");
  if (main == groups.end()) return theme;
  const auto value = [](const std::map<QString, QString> &keys, const char *key) {
    const auto found = keys.find(key);
    return found == keys.end() ? QString() : found->second;
  };
  theme.inherits = listValue(value(main->second, "Inherits"));
  QStringList folders = listValue(value(main->second, "Directories"));
  folders << listValue(value(main->second, "ScaledDirectories"));
  QSet<QString> seen;
  for (const QString &folder : folders) {
    // A folder listed in both keys, or twice in one, is taken once, at its first place.
    if (seen.contains(folder)) continue;
    seen.insert(folder);
    const auto keys = groups.find(folder);
    if (keys == groups.end()) continue;
    IconThemeDirectory directory;
    directory.path = folder;
    directory.size = intValue(value(keys->second, "Size"), 0);
    if (directory.size <= 0) continue;  // a folder without a size is not valid
    directory.scale = std::max(1, intValue(value(keys->second, "Scale"), 1));
    // Missing limits fall back to Size, so a Scalable folder without them fits a single size.
    directory.minSize = intValue(value(keys->second, "MinSize"), directory.size);
    directory.maxSize = intValue(value(keys->second, "MaxSize"), directory.size);
    directory.threshold = intValue(value(keys->second, "Threshold"), 2);
    // A missing or unknown Type leaves the struct's default, Threshold.
    const QString type = value(keys->second, "Type");
    if (type == "Fixed") {
      directory.type = IconThemeDirectory::Type::Fixed;
    } else if (type == "Scalable") {
      directory.type = IconThemeDirectory::Type::Scalable;
    }
    theme.directories.push_back(directory);
  }
  return theme;
}

// Compares in real pixels, the nominal size times the scale. For size 32, a Fixed 16 at scale 2 is
// 0 away and a Fixed 48 at scale 1 is 16 away. A Threshold 24 with threshold 2 at scale 1 reaches
// up to 26, so it is 6 away.
int iconDirectorySizeDistance(const IconThemeDirectory &directory, int size) {
  const int scale = directory.scale;
  switch (directory.type) {
    case IconThemeDirectory::Type::Fixed:
      return std::abs(directory.size * scale - size);
    case IconThemeDirectory::Type::Scalable:
      if (size < directory.minSize * scale) return directory.minSize * scale - size;
      if (size > directory.maxSize * scale) return size - directory.maxSize * scale;
      return 0;
    case IconThemeDirectory::Type::Threshold:
      if (size < (directory.size - directory.threshold) * scale) {
        return (directory.size - directory.threshold) * scale - size;
      }
      if (size > (directory.size + directory.threshold) * scale) {
        return size - (directory.size + directory.threshold) * scale;
      }
      return 0;
  }
  return 0;
}

QStringList iconLookupOrder(const QString &iconName, const std::vector<IconTheme> &themes,
                            const QStringList &baseFolders, const QStringList &pixmapFolders,
                            int size) {
  QString name = iconName.trimmed();
  if (name.startsWith('/')) return {QDir::cleanPath(name)};
  // Entries that name the file ("app.png") are looked up by the name without it.
  for (const QString &extension : kExtensions) {
    if (name.endsWith("." + extension, Qt::CaseInsensitive)) {
      // The extra 1 is the dot: "app.png" loses four characters. One ending at most is removed,
      // and a bare ".png" ends up empty and is refused below.
      name.chop(extension.size() + 1);
      break;
    }
  }
  // The name is pasted into paths below, so one with a slash, such as "../x", would step out of
  // the theme's folder.
  if (!isPlainName(name)) return {};
  QStringList files;
  for (const IconTheme &theme : themes) {
    // Sorted as a copy, since the order depends on `size` while the theme itself keeps the order
    // of its index.
    std::vector<IconThemeDirectory> directories = theme.directories;
    // Nearest in size first; of two as near, the larger scales down better.
    std::stable_sort(directories.begin(), directories.end(),
                     [size](const IconThemeDirectory &a, const IconThemeDirectory &b) {
                       const int da = iconDirectorySizeDistance(a, size);
                       const int db = iconDirectorySizeDistance(b, size);
                       if (da != db) return da < db;
                       // Fixed folders of 24 and 40 are both 8 away from 32, and the 40 goes
                       // first. Folders that fit compare equal here, so the stable sort leaves
                       // them in index order.
                       return da > 0 && a.size * a.scale > b.size * b.scale;
                     });
    // Size outranks location: a nearer folder is tried in every base before a farther one is tried
    // in the first base.
    for (const IconThemeDirectory &directory : directories) {
      for (const QString &base : baseFolders) {
        for (const QString &extension : kExtensions) {
          files << base + "/" + theme.name + "/" + directory.path + "/" + name + "." + extension;
        }
      }
    }
  }
  for (const QString &folder : pixmapFolders) {
    for (const QString &extension : kExtensions) files << folder + "/" + name + "." + extension;
  }
  return files;
}

// An empty XDG variable counts as unset and gets its default. The order of the base folders
// matters: the user's own come first, so their copy of a theme or icon is found before the
// system's.
LinuxIconRoots LinuxIconRoots::fromEnvironment() {
  const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  LinuxIconRoots roots;
  roots.discovery = LinuxDiscoveryRoots::fromEnvironment();
  QString dataHome = environment.value("XDG_DATA_HOME");
  if (dataHome.isEmpty()) dataHome = QDir::homePath() + "/.local/share";
  QString dataDirs = environment.value("XDG_DATA_DIRS");
  if (dataDirs.isEmpty()) dataDirs = "/usr/local/share:/usr/share";
  roots.baseFolders << QDir::homePath() + "/.icons" << dataHome + "/icons";
  for (const QString &folder : dataDirs.split(':', Qt::SkipEmptyParts)) {
    roots.baseFolders << folder + "/icons";
  }
  roots.pixmapFolders << "/usr/share/pixmaps";
  // The icon theme is asked for only with a GUI application. Without one the name stays empty and
  // loadIconThemes is left with "hicolor" alone.
  if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
    roots.themeName = QIcon::themeName();
  }
  return roots;
}

std::vector<IconTheme> loadIconThemes(const QString &themeName, const QStringList &baseFolders) {
  std::vector<IconTheme> themes;
  QSet<QString> seen;
  const std::function<void(const QString &)> load = [&](const QString &name) {
    // "hicolor" is held back even when a theme inherits it, so that it is added once, after the
    // whole chain.
    if (!isPlainName(name) || seen.contains(name) || name == "hicolor") return;
    // Marked before the parents are loaded, so two themes that inherit each other end the
    // recursion.
    seen.insert(name);
    for (const QString &base : baseFolders) {
      QFile index(base + "/" + name + "/index.theme");
      if (!index.open(QIODevice::ReadOnly)) continue;
      IconTheme theme = parseIconThemeIndex(name, index.readAll());
      // Copied before the theme is moved away. A reference into `themes` would not do either, as
      // the recursive calls grow that vector and may move its elements.
      const QStringList inherits = theme.inherits;
      themes.push_back(std::move(theme));
      for (const QString &parent : inherits) load(parent);
      // The first base with an index settles the theme, parents included. A theme with no index in
      // any base adds nothing.
      return;
    }
  };
  load(themeName);
  for (const QString &base : baseFolders) {
    QFile index(base + "/hicolor/index.theme");
    if (!index.open(QIODevice::ReadOnly)) continue;
    themes.push_back(parseIconThemeIndex("hicolor", index.readAll()));
    break;
  }
  return themes;
}

std::vector<std::uint8_t> iconPixelsFromFile(const QString &file) {
  QImageReader reader(file);
  const QSize natural = reader.size();
  if (natural.isValid() && !natural.isEmpty()) {
    // Vector pictures are drawn at the size they are shown at.
    reader.setScaledSize(natural.scaled(kIconSide, kIconSide, Qt::KeepAspectRatio));
  }
  QImage image = reader.read();
  if (image.isNull()) return {};
  // Worked out again from the picture actually read: when the size was not known beforehand, no
  // scaling was requested and it arrives at its own size. A 64 x 16 picture becomes 32 x 8.
  const QSize shown = image.size().scaled(kIconSide, kIconSide, Qt::KeepAspectRatio);
  // A very thin picture can round to nothing: 1000 x 1 would become 32 x 0.
  if (shown.isEmpty()) return {};
  if (image.size() != shown) {
    image = image.scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  QImage canvas(kIconSide, kIconSide, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, and the margins around a picture that is not square keep
  // what is filled in here.
  canvas.fill(Qt::transparent);
  {
    // Lives in its own block so that painting has ended before the canvas is read.
    QPainter painter(&canvas);
    // Half of the free space goes before the picture: 32 x 8 is drawn at (0, 12).
    painter.drawImage(QPoint((kIconSide - shown.width()) / 2, (kIconSide - shown.height()) / 2),
                      image);
  }
  // The canvas format stores each pixel as a premultiplied 0xAARRGGBB value, as packBgra expects.
  // The stride is counted in pixels, hence the division by 4.
  return packBgra(reinterpret_cast<const std::uint32_t *>(canvas.constBits()), kIconSide, kIconSide,
                  std::size_t(canvas.bytesPerLine()) / 4);
}

DesktopIconLookup::DesktopIconLookup(LinuxIconRoots roots, Clock now)
    : _roots(std::move(roots)), _now(std::move(now)) {}

void DesktopIconLookup::refresh() {
  const std::int64_t now = _now();
  // The flag forces the first load even when the clock starts near 0, where the age alone would
  // pass as fresh. A load 4999 ms old still serves; at 5000 ms it is read again.
  if (_loaded && now - _loadedAtMs < kRefreshMs) return;
  _entryIcons = desktopEntryIcons(_roots.discovery);
  _themes = loadIconThemes(_roots.themeName, _roots.baseFolders);
  _loaded = true;
  _loadedAtMs = now;
}

QStringList DesktopIconLookup::iconFiles(const QString &executablePath) {
  if (!executablePath.startsWith('/')) return {};
  refresh();
  auto found = _entryIcons.find(QDir::cleanPath(executablePath));
  if (found == _entryIcons.end()) {
    // The path may be a link to the program the entry names, so the resolved target is tried
    // second. It is empty when the file does not exist.
    const QString target = QFileInfo(executablePath).canonicalFilePath();
    if (!target.isEmpty()) found = _entryIcons.find(target);
  }
  if (found == _entryIcons.end()) return {};
  QStringList files;
  for (const QString &file : iconLookupOrder(found->second, _themes, _roots.baseFolders,
                                             _roots.pixmapFolders, kIconSide)) {
    if (QFileInfo(file).isFile()) files << file;
  }
  return files;
}

std::vector<std::uint8_t> DesktopIconLookup::icon(const QString &executablePath) {
  // A file that is no readable picture (or of a format without a reader here) gives way to the
  // next one.
  for (const QString &file : iconFiles(executablePath)) {
    std::vector<std::uint8_t> pixels = iconPixelsFromFile(file);
    if (!pixels.empty()) return pixels;
  }
  return {};
}

std::vector<std::uint8_t> extractApplicationIcon(const std::u16string &path) {
  // The UI thread's own lookup, read from the environment once.
  static DesktopIconLookup lookup(LinuxIconRoots::fromEnvironment(), steadyMs);
  return lookup.icon(QString::fromStdU16String(path));
}

}  // namespace halvyn::runner
