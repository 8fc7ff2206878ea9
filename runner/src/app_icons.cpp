/*
 * Decides which Windows paths may have their icon read and turns drawn pixels into icon bytes. The
 * functions share no state and report unusable input by an empty result or false. The Windows
 * source checks the path first and later hands two drawings to iconFromDrawings, while the Linux
 * source sends its finished canvas through packBgra.
 */
#include "app_icons.h"

#include <algorithm>

#include "app_discovery.h"

namespace halvyn::runner {

bool isLocalExecutableIconPath(std::u16string_view path,
                               const std::function<bool(std::u16string_view root)> &isRemoteDrive) {
  if (path.size() < 3 || path[1] != u':') return false;
  const char16_t drive = path[0];
  if (!((drive >= u'A' && drive <= u'Z') || (drive >= u'a' && drive <= u'z'))) return false;
  const std::u16string name = asciiLower(windows_path::lastElement(path));
  // A stream suffix ("app.exe:stream") is no part of the extension.
  const std::u16string file = name.substr(0, name.find(u':'));
  const std::size_t dot = file.rfind(u'.');
  // A dot at position 0 leaves no name before the extension, so ".exe" is refused while "a.exe"
  // passes.
  if (dot == std::u16string::npos || dot == 0 || file.substr(dot) != u".exe") return false;
  const std::u16string root{path[0], u':', u'\\'};
  return !isRemoteDrive(root);
}

std::vector<std::uint8_t> iconFromDrawings(const std::vector<std::uint8_t> &onBlack,
                                           const std::vector<std::uint8_t> &onWhite) {
  if (onBlack.size() != kIconBytes || onWhite.size() != kIconBytes) return {};
  std::vector<std::uint8_t> icon(onBlack);
  for (std::size_t pixel = 0; pixel < kIconBytes; pixel += 4) {
    // A white background adds 255 times the transparent share: blue 100 on black and 227 on white
    // lets 127 through, so alpha is 128.
    const int through = std::clamp(int(onWhite[pixel]) - int(onBlack[pixel]), 0, 255);
    icon[pixel + 3] = std::uint8_t(255 - through);
  }
  return icon;
}

std::vector<std::uint8_t> packBgra(const std::uint32_t *pixels, int width, int height,
                                   std::size_t stride) {
  if (!pixels || width <= 0 || height <= 0) return {};
  std::vector<std::uint8_t> bytes;
  bytes.reserve(std::size_t(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    const std::uint32_t *row = pixels + std::size_t(y) * stride;
    for (int x = 0; x < width; ++x) {
      const std::uint32_t argb = row[x];
      // 0xFF102030 becomes the bytes 30, 20, 10, FF, since shifts work on the value and not on its
      // layout in memory.
      bytes.push_back(std::uint8_t(argb));
      bytes.push_back(std::uint8_t(argb >> 8));
      bytes.push_back(std::uint8_t(argb >> 16));
      bytes.push_back(std::uint8_t(argb >> 24));
    }
  }
  return bytes;
}

}  // namespace halvyn::runner
