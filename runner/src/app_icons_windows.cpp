// Application icons on Windows: the executable's first large icon, drawn on black and on white
// into a 32 x 32 top-down bitmap, its alpha taken from the difference of the two drawings.

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstring>

#include "app_icons.h"

namespace halvyn::runner {

namespace {

bool isRemoteDrive(std::u16string_view root) {
  const std::u16string text(root);
  return GetDriveTypeW(reinterpret_cast<const wchar_t *>(text.c_str())) == DRIVE_REMOTE;
}

// Draws `icon` over the bitmap's pixels filled with `background`; the drawing, or empty when it
// failed.
std::vector<std::uint8_t> drawOn(HDC context, HICON icon, std::uint8_t *pixels,
                                 std::uint8_t background) {
  std::memset(pixels, background, kIconBytes);
  GdiFlush();
  if (!DrawIconEx(context, 0, 0, icon, kIconSide, kIconSide, 0, nullptr, DI_NORMAL)) return {};
  GdiFlush();
  return std::vector<std::uint8_t>(pixels, pixels + kIconBytes);
}

std::vector<std::uint8_t> renderIcon(HICON icon) {
  std::vector<std::uint8_t> result;
  HDC context = CreateCompatibleDC(nullptr);
  if (!context) return result;
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = kIconSide;
  info.bmiHeader.biHeight = -kIconSide;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void *bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(context, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap && bits) {
    HGDIOBJ previous = SelectObject(context, bitmap);
    auto *pixels = static_cast<std::uint8_t *>(bits);
    const std::vector<std::uint8_t> onBlack = drawOn(context, icon, pixels, 0);
    const std::vector<std::uint8_t> onWhite =
        onBlack.empty() ? std::vector<std::uint8_t>() : drawOn(context, icon, pixels, 255);
    result = iconFromDrawings(onBlack, onWhite);
    SelectObject(context, previous);
  }
  if (bitmap) DeleteObject(bitmap);
  DeleteDC(context);
  return result;
}

}  // namespace

std::vector<std::uint8_t> extractApplicationIcon(const std::u16string &path) {
  if (!isLocalExecutableIconPath(path, isRemoteDrive)) return {};
  HICON large = nullptr;
  const UINT extracted =
      ExtractIconExW(reinterpret_cast<const wchar_t *>(path.c_str()), 0, &large, nullptr, 1);
  if (extracted != 1 || !large) {
    if (large) DestroyIcon(large);
    return {};
  }
  std::vector<std::uint8_t> icon = renderIcon(large);
  DestroyIcon(large);
  return icon;
}

}  // namespace halvyn::runner
