#pragma once

// Application icons as the applications channel sends them: 32 x 32 pixels, the top row first,
// 4 bytes per pixel in the order blue, green, red, alpha, the colour already multiplied by the
// alpha (as drawn on black). Plain functions, free of Qt, shared by the platform sources.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace halvyn::runner {

inline constexpr int kIconSide = 32;
inline constexpr std::size_t kIconBytes = std::size_t(kIconSide) * kIconSide * 4;

// A Windows path whose icon may be read: a drive letter path ("X:" and at least one more
// character) on a drive that `isRemoteDrive` (given "X:\") does not call remote, naming an ".exe"
// in any letter case. Relative, UNC and network drive paths are refused before any file is opened.
bool isLocalExecutableIconPath(std::u16string_view path,
                               const std::function<bool(std::u16string_view root)> &isRemoteDrive);

// The icon from two drawings of it, one on black and one on white, each `kIconBytes` of BGRA.
// Colour comes from the black drawing; alpha is 255 minus how much more blue the white background
// let through (limited to 0..255). Empty when either drawing is not of icon size.
std::vector<std::uint8_t> iconFromDrawings(const std::vector<std::uint8_t> &onBlack,
                                           const std::vector<std::uint8_t> &onWhite);

// Packs `height` rows of `width` premultiplied 0xAARRGGBB pixels, `stride` pixels apart, into
// BGRA bytes, whatever the byte order of the machine.
std::vector<std::uint8_t> packBgra(const std::uint32_t *pixels, int width, int height,
                                   std::size_t stride);

// The icon of the executable at `path`, or empty when it has none. Windows: the file's first
// large icon. Linux: the icon of the desktop entry that starts it, from the icon theme.
std::vector<std::uint8_t> extractApplicationIcon(const std::u16string &path);

}  // namespace halvyn::runner
