#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "app_discovery_linux.h"

namespace halvyn::runner {

// One folder of an icon theme, as its index.theme describes it.
struct IconThemeDirectory {
  enum class Type { Fixed, Scalable, Threshold };
  QString path;
  int size = 0;
  int scale = 1;
  int minSize = 0;
  int maxSize = 0;
  int threshold = 2;
  Type type = Type::Threshold;
};

struct IconTheme {
  QString name;
  QStringList inherits;
  std::vector<IconThemeDirectory> directories;
};

IconTheme parseIconThemeIndex(const QString &name, const QByteArray &indexText);

// How far a theme folder's icons are from `size` pixels; 0 when they fit.
int iconDirectorySizeDistance(const IconThemeDirectory &directory, int size);

// The files to try, in order, for the icon `iconName` of a desktop entry at `size` pixels: an
// absolute path alone; otherwise each theme of `themes` in turn (its folders nearest in size
// first, each in every base folder, as png, svg and xpm), then the pixmap folders.
QStringList iconLookupOrder(const QString &iconName, const std::vector<IconTheme> &themes,
                            const QStringList &baseFolders, const QStringList &pixmapFolders,
                            int size);

// Where icons are looked up: the desktop entries that name them, the theme base folders, the
// pixmap folders and the user's theme (followed by the themes it inherits, then "hicolor").
struct LinuxIconRoots {
  LinuxDiscoveryRoots discovery;
  QStringList baseFolders;
  QStringList pixmapFolders;
  QString themeName;

  static LinuxIconRoots fromEnvironment();
};

// The theme chain of `themeName`: the theme, what it inherits depth first, "hicolor" last; each
// read from the first base folder that has its index.theme.
std::vector<IconTheme> loadIconThemes(const QString &themeName, const QStringList &baseFolders);

// The picture in `file`, scaled into 32 x 32 (its aspect kept, centred) as BGRA bytes; empty when
// the file cannot be read as an image.
std::vector<std::uint8_t> iconPixelsFromFile(const QString &file);

// The icon of an executable from the desktop entry that starts it. The entries and themes are
// read again when they are older than 5 s.
class DesktopIconLookup {
 public:
  static constexpr std::int64_t kRefreshMs = 5000;
  using Clock = std::function<std::int64_t()>;  // milliseconds

  DesktopIconLookup(LinuxIconRoots roots, Clock now);

  // The existing image files for `executablePath` (absolute), best first.
  QStringList iconFiles(const QString &executablePath);
  std::vector<std::uint8_t> icon(const QString &executablePath);

 private:
  void refresh();

  LinuxIconRoots _roots;
  Clock _now;
  bool _loaded = false;
  std::int64_t _loadedAtMs = 0;
  std::map<QString, QString> _entryIcons;
  std::vector<IconTheme> _themes;
};

}  // namespace halvyn::runner
