/*
 * Checks how a program's icon becomes a block of 32 x 32 pixels, stored row by row as blue, green,
 * red and alpha bytes. One part recovers alpha from two drawings of an icon, packs pixels and
 * decides which Windows paths may be asked for an icon. The other follows the Linux route: a
 * desktop entry gives an icon name, the theme folders turn it into an ordered list of files, and
 * the first picture that can be read is scaled. An empty result means no icon throughout. The
 * lookup tests build their themes in a temporary folder and drive the refresh time by hand.
 */
#include "app_icons.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>

#include "app_icons_linux.h"
#include "support/test_support.h"

namespace halvyn::runner {
namespace {

using Pixel = std::array<std::uint8_t, 4>;  // blue, green, red, alpha

Pixel pixelAt(const std::vector<std::uint8_t>& icon, int x, int y) {
  // Row first, then column, four bytes a pixel: (31, 31) starts at byte 4092. The position is not
  // range-checked, so callers assert the buffer size first.
  const std::size_t at = (std::size_t(y) * kIconSide + x) * 4;
  return {icon[at], icon[at + 1], icon[at + 2], icon[at + 3]};
}

TEST(IconAlpha, FromDrawingsOnBlackAndWhite) {
  // Alpha is 255 minus the growth in blue from the black to the white drawing: 167 - 40 = 127
  // gives 128. A drop counts as no growth, so 200 to 100 is opaque. Green and red play no part,
  // which the last row shows, and neither do the alpha bytes of the drawings, such as the 9s. The
  // colour is taken unchanged from the black drawing.
  const struct {
    Pixel onBlack;
    Pixel onWhite;
    Pixel icon;
  } cases[] = {
      {{0, 0, 255, 0}, {0, 0, 255, 0}, {0, 0, 255, 255}},        // opaque: same on both
      {{0, 0, 0, 0}, {255, 255, 255, 0}, {0, 0, 0, 0}},          // transparent: background
      {{0, 0, 0, 0}, {128, 128, 128, 0}, {0, 0, 0, 127}},        // soft shadow
      {{40, 20, 10, 9}, {167, 147, 137, 9}, {40, 20, 10, 128}},  // colour stays as on black
      {{200, 10, 10, 0}, {100, 10, 10, 0}, {200, 10, 10, 255}},  // white darker: counts as 0
      {{0, 255, 255, 0}, {255, 0, 0, 0}, {0, 255, 255, 0}},      // only blue tells
  };
  // The buffers begin as the bare backgrounds, so a pixel that no case touches grows by 255 and
  // ends up fully transparent.
  std::vector<std::uint8_t> onBlack(kIconBytes, 0);
  std::vector<std::uint8_t> onWhite(kIconBytes, 255);
  int index = 0;
  for (const auto& c : cases) {
    std::copy(c.onBlack.begin(), c.onBlack.end(), onBlack.begin() + index * 4);
    std::copy(c.onWhite.begin(), c.onWhite.end(), onWhite.begin() + index * 4);
    ++index;
  }
  const std::vector<std::uint8_t> icon = iconFromDrawings(onBlack, onWhite);
  ASSERT_EQ(icon.size(), kIconBytes);
  index = 0;
  // The index has already moved on when the message is printed, so a failure shows the row number
  // counted from one.
  for (const auto& c : cases) EXPECT_EQ(pixelAt(icon, index++, 0), c.icon) << index;
  EXPECT_EQ(pixelAt(icon, 31, 31),
            (Pixel{0, 0, 0, 0}));  // untouched: black on black, white on white

  // Both drawings must have the full size; a missing or short one gives an empty result.
  EXPECT_TRUE(iconFromDrawings(onBlack, {}).empty());
  EXPECT_TRUE(iconFromDrawings(std::vector<std::uint8_t>(kIconBytes - 4), onWhite).empty());
}

TEST(IconBytes, PackedAsBgraRowByRow) {
  // Two rows of two pixels, three pixels apart: the third of each row is padding.
  const std::uint32_t pixels[] = {0x80402010, 0xFF0000FF, 0xDEADBEEF,
                                  0x00000000, 0x7F7F0000, 0xDEADBEEF};
  // The bytes of each pixel come out lowest first: 0x80402010 becomes 10 20 40 80. The row
  // distance is counted in pixels, so with a width of 2 and a distance of 3 the value 0xDEADBEEF
  // must not show up.
  EXPECT_EQ(packBgra(pixels, 2, 2, 3),
            (std::vector<std::uint8_t>{0x10, 0x20, 0x40, 0x80, 0xFF, 0x00, 0x00, 0xFF,  //
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7F, 0x7F}));
  EXPECT_TRUE(packBgra(nullptr, 2, 2, 2).empty());
}

TEST(IconPaths, OnlyLocalDriveLetterExecutables) {
  const auto u = [](const char* text) { return QString::fromUtf8(text).toStdU16String(); };
  const struct {
    const char* path;
    bool accepted;
  } cases[] = {
      {"C:\\App\\APP.EXE", true},
      {"c:\\app\\app.exe", true},
      {"C:/App/tool.Exe", true},
      {"C:app.exe", true},
      {"C:\\x\\halvyn.exe", true},     // the runner's own programs have icons too
      {"N:\\share\\tool.exe", false},  // a mapped network drive
      {"\\\\server\\share\\x.exe", false},
      {"App\\app.exe", false},
      {"app.exe", false},
      {"C:", false},
      {"C:\\App\\x.dll", false},
      {"C:\\App\\.exe", false},
      {"C:\\dir.exe\\file", false},
      {"1:\\x.exe", false},
  };
  for (const auto& c : cases) {
    std::vector<std::u16string> asked;
    // The callback answers whether a drive root is a network drive, here true for N: alone. That
    // answer is what refuses N:\share\tool.exe, whose text would otherwise pass.
    const bool accepted = isLocalExecutableIconPath(u(c.path), [&](std::u16string_view root) {
      asked.emplace_back(root);
      return root == u"N:\\";
    });
    EXPECT_EQ(accepted, c.accepted) << c.path;
    // The drive is asked about only for a path that is otherwise fit, and by its root alone.
    if (c.accepted) {
      ASSERT_EQ(asked.size(), 1u) << c.path;
      // Three characters, such as "C:\", also for "C:app.exe", which has no backslash of its own.
      EXPECT_EQ(asked[0].size(), 3u);
    }
  }
}

IconThemeDirectory fixed(const char* path, int size) {
  IconThemeDirectory directory;
  directory.path = path;
  // Equal limits make the directory fit a single size; the tests widen the limits or change the
  // type where they need more.
  directory.size = directory.minSize = directory.maxSize = size;
  directory.type = IconThemeDirectory::Type::Fixed;
  return directory;
}

TEST(IconThemeLookup, NearestSizeFirstThenInheritedThemesThenPixmaps) {
  IconThemeDirectory scalable = fixed("scalable/apps", 128);
  scalable.type = IconThemeDirectory::Type::Scalable;
  scalable.minSize = 16;
  scalable.maxSize = 512;
  const std::vector<IconTheme> themes = {
      {"Mine",
       {},
       {fixed("16x16/apps", 16), fixed("48x48/apps", 48), fixed("32x32/apps", 32), scalable}},
      {"hicolor", {}, {fixed("32x32/apps", 32)}},
  };
  // At size 32 the 32x32 folder and the scalable one, which covers 16 to 512, are both at distance
  // 0. The 48 and 16 folders are both 16 away, and the larger goes first although the theme lists
  // it later. Within a theme folder /b1 is tried before /b2, and the first theme is used up before
  // hicolor; plain pixmap folders come last.
  const QStringList order = iconLookupOrder("tool", themes, {"/b1", "/b2"}, {"/p"}, 32);
  QStringList folders;  // the distinct theme folders in the order tried
  for (const QString& file : order) {
    const QString folder = file.section('/', 0, -2);
    if (!folders.contains(folder)) folders << folder;
  }
  EXPECT_EQ(folders,
            (QStringList{"/b1/Mine/32x32/apps", "/b2/Mine/32x32/apps", "/b1/Mine/scalable/apps",
                         "/b2/Mine/scalable/apps", "/b1/Mine/48x48/apps", "/b2/Mine/48x48/apps",
                         "/b1/Mine/16x16/apps", "/b2/Mine/16x16/apps", "/b1/hicolor/32x32/apps",
                         "/b2/hicolor/32x32/apps", "/p"}));
  EXPECT_EQ(order.mid(0, 3),
            (QStringList{"/b1/Mine/32x32/apps/tool.png", "/b1/Mine/32x32/apps/tool.svg",
                         "/b1/Mine/32x32/apps/tool.xpm"}));
  EXPECT_EQ(order.last(), "/p/tool.xpm");

  // The extension in the icon name is dropped before the search, so the result equals that for
  // "tool". An absolute path skips the themes and is the one candidate.
  EXPECT_EQ(iconLookupOrder("tool.png", themes, {"/b1", "/b2"}, {"/p"}, 32), order);
  EXPECT_EQ(iconLookupOrder("/opt/app/icon.png", themes, {"/b1"}, {"/p"}, 32),
            QStringList{"/opt/app/icon.png"});
  // A relative name containing a slash or ".." could point outside the theme folders, so it yields
  // no files; neither does an empty name.
  for (const char* unsafe : {"", "../tool", "a/b", ".."}) {
    EXPECT_TRUE(iconLookupOrder(unsafe, themes, {"/b1"}, {"/p"}, 32).isEmpty()) << unsafe;
  }
}

TEST(IconThemeLookup, SizeDistance) {
  IconThemeDirectory threshold = fixed("24", 24);
  threshold.type = IconThemeDirectory::Type::Threshold;
  // With size 24 and a threshold of 4 the directory fits 20 to 28. Size 28 is therefore at
  // distance 0, while 32 and 16 are each 4 beyond an edge.
  threshold.threshold = 4;
  IconThemeDirectory doubled = fixed("16@2", 16);
  // The scale multiplies the size, so 16 at scale 2 matches 32 exactly.
  doubled.scale = 2;
  const struct {
    IconThemeDirectory directory;
    int size;
    int distance;
  } cases[] = {
      {fixed("32", 32), 32, 0}, {fixed("48", 48), 32, 16}, {fixed("16", 16), 32, 16},
      {threshold, 28, 0},       {threshold, 32, 4},        {threshold, 16, 4},
      {doubled, 32, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iconDirectorySizeDistance(c.directory, c.size), c.distance)
        << c.directory.path.toStdString() << " at " << c.size;
  }
}

TEST(IconThemeLookup, ParsesTheIndex) {
  const IconTheme theme = parseIconThemeIndex("Mine", R"(# a theme
[Icon Theme]
Name=Mine
Inherits=Parent, hicolor
Directories=32x32/apps,scalable/apps,broken
ScaledDirectories=32x32@2/apps

[32x32/apps]
Size=32
Type=Fixed

[scalable/apps]
Size=128
MinSize=8
MaxSize=512
Type=Scalable

[broken]
Type=Fixed

[32x32@2/apps]
Size=32
Scale=2
)");
  EXPECT_EQ(theme.inherits, (QStringList{"Parent", "hicolor"}));
  // Four directories are named but "broken" has no Size and is dropped, so the scaled directory
  // follows the two plain ones at index 2.
  ASSERT_EQ(theme.directories.size(), 3u);
  EXPECT_EQ(theme.directories[0].type, IconThemeDirectory::Type::Fixed);
  EXPECT_EQ(theme.directories[1].type, IconThemeDirectory::Type::Scalable);
  EXPECT_EQ(theme.directories[1].minSize, 8);
  EXPECT_EQ(theme.directories[1].maxSize, 512);
  // Its section has no Type line, and Threshold is the default.
  EXPECT_EQ(theme.directories[2].type, IconThemeDirectory::Type::Threshold);
  EXPECT_EQ(theme.directories[2].scale, 2);
}

// A 64 x 64 picture: the top half opaque red, the bottom half blue at half coverage.
QImage twoHalves(int width = 64, int height = 64) {
  QImage image(width, height, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  // Source mode writes colour and alpha as given, so the lower half keeps its alpha of 128 and is
  // not blended with what is already there.
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  painter.fillRect(0, 0, width, height / 2, QColor(255, 0, 0, 255));
  painter.fillRect(0, height / 2, width, height - height / 2, QColor(0, 0, 255, 128));
  return image;
}

TEST(IconPixels, ScaledInto32PremultipliedBgra) {
  halvyn::test::TempDir dir;
  ASSERT_TRUE(twoHalves().save(dir.file("square.png")));
  const std::vector<std::uint8_t> square = iconPixelsFromFile(dir.file("square.png"));
  ASSERT_EQ(square.size(), kIconBytes);
  EXPECT_EQ(pixelAt(square, 0, 0), (Pixel{0, 0, 255, 255}));
  // The result is premultiplied: blue 255 at alpha 128 is stored as 128. The opaque red above is
  // unchanged by that.
  EXPECT_EQ(pixelAt(square, 31, 31), (Pixel{128, 0, 0, 128}));

  // A wide picture keeps its aspect, centred with transparent rows above and below.
  ASSERT_TRUE(twoHalves(64, 32).save(dir.file("wide.png")));
  // 64 x 32 shrinks to 32 x 16, which leaves 16 free rows, 8 above and 8 below. The picture fills
  // rows 8 to 23, so 7 and 24 are the nearest transparent ones.
  const std::vector<std::uint8_t> wide = iconPixelsFromFile(dir.file("wide.png"));
  ASSERT_EQ(wide.size(), kIconBytes);
  EXPECT_EQ(pixelAt(wide, 10, 7), (Pixel{0, 0, 0, 0}));
  EXPECT_EQ(pixelAt(wide, 10, 8), (Pixel{0, 0, 255, 255}));
  EXPECT_EQ(pixelAt(wide, 10, 24), (Pixel{0, 0, 0, 0}));

  QFile svg(dir.file("vector.svg"));
  ASSERT_TRUE(svg.open(QIODevice::WriteOnly));
  svg.write(R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8">)"
            R"(<rect width="8" height="8" fill="#00ff00"/></svg>)");
  svg.close();
  // A vector drawing goes through the same function, and its 8 x 8 size still gives a full buffer.
  const std::vector<std::uint8_t> vector = iconPixelsFromFile(dir.file("vector.svg"));
  ASSERT_EQ(vector.size(), kIconBytes);
  EXPECT_EQ(pixelAt(vector, 16, 16), (Pixel{0, 255, 0, 255}));

  QFile junk(dir.file("junk.png"));
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write("not a picture");
  junk.close();
  // A file that cannot be decoded and one that does not exist both give an empty result and not a
  // transparent icon, so a caller can go on to the next file.
  EXPECT_TRUE(iconPixelsFromFile(dir.file("junk.png")).empty());
  EXPECT_TRUE(iconPixelsFromFile(dir.file("missing.png")).empty());
}

// Desktop entries, a user theme inheriting from a parent, hicolor and a pixmap folder, in files.
struct DesktopIcons : ::testing::Test {
  halvyn::test::TempDir dir;
  // The lookups read this through a callback, so a test moves time on by changing the number.
  std::int64_t nowMs = 0;
  LinuxIconRoots roots;

  void write(const QString& relative, const QByteArray& text) {
    const QString path = dir.file(relative);
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
  }
  QString program(const QString& name) {
    const QString path = dir.file("bin/" + name);
    write("bin/" + name, "#!/bin/sh\n");
    // The entries' programs need the execute permission to be accepted, which a newly written file
    // does not have.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
  }
  void entry(const QString& file, const QString& exec, const QString& icon,
             const char* extra = "") {
    // The extra text lands in the same group as the other keys, so it can add a line such as
    // NoDisplay. The %U after the program is a placeholder for arguments and must not become part
    // of the path.
    write("applications/" + file, ("[Desktop Entry]\nType=Application\nName=" + file +
                                   "\nExec=" + exec + " %U\nIcon=" + icon + "\n" + extra)
                                      .toUtf8());
  }
  void picture(const QString& relative, QColor colour) {
    const QString path = dir.file(relative);
    QDir().mkpath(QFileInfo(path).path());
    // The picture is 16 x 16 whatever size its folder is named for; the tests tell files apart by
    // colour.
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(colour);
    ASSERT_TRUE(image.save(path));
  }
  void SetUp() override {
    roots.discovery.procRoot = dir.file("proc");
    roots.discovery.applicationFolders = {dir.file("applications")};
    roots.discovery.searchPath = {dir.file("bin")};
    roots.baseFolders = {dir.file("home-icons"), dir.file("icons")};
    roots.pixmapFolders = {dir.file("pixmaps")};
    roots.themeName = "Mine";
    // Mine inherits from Parent and neither names hicolor, so finding a file there shows that
    // hicolor is searched without being asked for. Mine has just a 48x48 folder, the other two a
    // 32x32 one.
    write("icons/Mine/index.theme",
          "[Icon Theme]\nInherits=Parent\nDirectories=48x48/apps\n[48x48/apps]\nSize=48\n"
          "Type=Fixed\n");
    write("icons/Parent/index.theme",
          "[Icon Theme]\nDirectories=32x32/apps\n[32x32/apps]\nSize=32\nType=Fixed\n");
    write("icons/hicolor/index.theme",
          "[Icon Theme]\nDirectories=32x32/apps\n[32x32/apps]\nSize=32\nType=Fixed\n");
  }
};

TEST_F(DesktopIcons, FindsTheEntrysIconThroughTheThemes) {
  const QString tool = program("tool");
  const QString parentOnly = program("parent-only");
  const QString pixmapOnly = program("pixmap-only");
  const QString absolute = program("absolute");
  const QString hidden = program("hidden");
  const QString real = program("real");
  // The entry will name the link, while the lookup is asked about the file behind it, so both have
  // to resolve to the same path.
  ASSERT_TRUE(QFile::link(real, dir.file("bin/launcher")));
  entry("tool.desktop", tool, "tool");
  // Tests two things at once: a bare program name that is found through the search path, and an
  // icon name with an extension that has to be dropped before the theme search.
  entry("parent.desktop", "parent-only", "parent-icon.png");
  entry("pixmap.desktop", pixmapOnly, "pix");
  entry("absolute.desktop", absolute, dir.file("pictures/own.png"));
  entry("hidden.desktop", hidden, "tool", "NoDisplay=true\n");
  entry("launcher.desktop", "launcher", "tool");
  picture("icons/Mine/48x48/apps/tool.png", Qt::red);
  picture("icons/hicolor/32x32/apps/tool.png", Qt::blue);  // the user's theme comes first
  picture("icons/Parent/32x32/apps/parent-icon.png", Qt::green);
  picture("pixmaps/pix.png", Qt::yellow);
  picture("pictures/own.png", Qt::cyan);

  DesktopIconLookup lookup(roots, [this] { return nowMs; });
  // Paths are cleaned before comparing, so "bin/../bin/tool" finds the same icon. The hidden
  // entry, a program without an entry and a relative path give no file.
  const struct {
    QString executable;
    QString file;
  } cases[] = {
      {tool, dir.file("icons/Mine/48x48/apps/tool.png")},
      {dir.file("bin/../bin/tool"), dir.file("icons/Mine/48x48/apps/tool.png")},
      {parentOnly, dir.file("icons/Parent/32x32/apps/parent-icon.png")},
      {pixmapOnly, dir.file("pixmaps/pix.png")},
      {absolute, dir.file("pictures/own.png")},
      {real, dir.file("icons/Mine/48x48/apps/tool.png")},  // reached through the launcher link
      {hidden, {}},
      {dir.file("bin/unknown"), {}},
      {"bin/tool", {}},
  };
  for (const auto& c : cases) {
    const QStringList files = lookup.iconFiles(c.executable);
    // value(0) returns an empty string for an empty list, which is how the rows without a file are
    // compared.
    EXPECT_EQ(files.value(0), c.file) << c.executable.toStdString();
  }
  // Files that do not exist are left out of the list, so of the many places searched just the two
  // pictures remain.
  EXPECT_EQ(lookup.iconFiles(tool).size(), 2);  // the hicolor file is next

  const std::vector<std::uint8_t> pixels = lookup.icon(tool);
  ASSERT_EQ(pixels.size(), kIconBytes);
  // Red in blue, green, red, alpha order: the picture from Mine, not the blue one from hicolor.
  EXPECT_EQ(pixelAt(pixels, 5, 5), (Pixel{0, 0, 255, 255}));
}

TEST_F(DesktopIcons, AnUnreadablePictureGivesWayAndEntriesAreReadAgainAfter5s) {
  const QString tool = program("tool");
  entry("tool.desktop", tool, "tool");
  // The file exists under the preferred theme and is tried first, but its content is no picture,
  // so the blue hicolor file must be used.
  write("icons/Mine/48x48/apps/tool.png", "broken");
  picture("icons/hicolor/32x32/apps/tool.png", Qt::blue);
  DesktopIconLookup lookup(roots, [this] { return nowMs; });
  const std::vector<std::uint8_t> pixels = lookup.icon(tool);
  ASSERT_EQ(pixels.size(), kIconBytes);
  EXPECT_EQ(pixelAt(pixels, 0, 0), (Pixel{255, 0, 0, 255}));

  const QString later = program("later");
  entry("later.desktop", later, "tool");
  // The entries were read at time 0. One millisecond short of the interval the new program is
  // still unknown; at exactly kRefreshMs the entries are read again and it is found.
  nowMs += DesktopIconLookup::kRefreshMs - 1;
  EXPECT_TRUE(lookup.icon(later).empty());
  nowMs += 1;
  EXPECT_EQ(lookup.icon(later).size(), kIconBytes);
}

}  // namespace
}  // namespace halvyn::runner
