// The runner's Windows resources, read back from a program built as the runner is on Windows
// (cmake/HalvynRunnerResources.cmake): a GUI-subsystem program with the runner's resource script.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

constexpr int kApplicationIcon = 101;

// The colour of one pixel of an icon drawn at `size`, as 0xAARRGGBB.
DWORD iconPixel(HICON icon, int size, int x, int y) {
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = size;
  info.bmiHeader.biHeight = -size;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(dc, bitmap);
  std::fill_n(static_cast<DWORD*>(bits), size * size, 0u);
  DrawIconEx(dc, 0, 0, icon, size, size, 0, nullptr, DI_NORMAL);
  GdiFlush();
  const DWORD pixel = static_cast<DWORD*>(bits)[y * size + x];
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  return pixel;
}

TEST(RunnerResources, TheApplicationIconIsResource101AtEverySizeTheShellAsksFor) {
  for (int size : {16, 24, 32, 48, 256}) {
    SCOPED_TRACE(size);
    HICON icon =
        static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kApplicationIcon),
                                      IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
    ASSERT_NE(icon, nullptr);
    ICONINFO parts{};
    ASSERT_TRUE(GetIconInfo(icon, &parts));
    BITMAP colour{};
    ASSERT_NE(GetObjectW(parts.hbmColor, sizeof colour, &colour), 0);
    EXPECT_EQ(colour.bmWidth, size) << "an image of its own at this size, not a scaled one";
    DeleteObject(parts.hbmColor);
    DeleteObject(parts.hbmMask);
    // The logo: the accent-coloured frame near its top edge, the corners left transparent.
    const DWORD frame = iconPixel(icon, size, size / 2 - size / 8, size / 8);
    EXPECT_EQ(frame, 0xFF2563EBu) << std::hex << frame;
    EXPECT_EQ(iconPixel(icon, size, 0, 0) >> 24, 0u) << "a transparent corner";
    DestroyIcon(icon);
  }
}

std::string manifest() {
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  if (!found) return {};
  HGLOBAL loaded = LoadResource(nullptr, found);
  const char* data = static_cast<const char*>(LockResource(loaded));
  return data ? std::string(data, SizeofResource(nullptr, found)) : std::string();
}

// The text of the first element `name`, or of its attribute `attribute`.
std::string elementText(const std::string& xml, const std::string& name) {
  const std::size_t open = xml.find("<" + name);
  if (open == std::string::npos) return {};
  const std::size_t start = xml.find('>', open) + 1;
  return xml.substr(start, xml.find("</" + name + ">", start) - start);
}
std::string attributeOf(const std::string& xml, const std::string& name,
                        const std::string& attribute) {
  const std::size_t open = xml.find("<" + name);
  if (open == std::string::npos) return {};
  const std::string element = xml.substr(open, xml.find('>', open) - open);
  const std::size_t at = element.find(" " + attribute + "=\"");
  if (at == std::string::npos) return {};
  const std::size_t start = at + attribute.size() + 3;
  return element.substr(start, element.find('"', start) - start);
}

TEST(RunnerResources, TheManifestAsksForTheInvokersRightsAndPerMonitorDpiAwareness) {
  const std::string xml = manifest();
  ASSERT_FALSE(xml.empty()) << "no manifest resource";
  EXPECT_EQ(attributeOf(xml, "requestedExecutionLevel", "level"), "asInvoker");
  EXPECT_EQ(attributeOf(xml, "requestedExecutionLevel", "uiAccess"), "false");
  // Newer systems read the list, the first they know wins; older ones the per-monitor flag.
  EXPECT_EQ(elementText(xml, "dpiAwareness"), "PerMonitorV2, PerMonitor");
  EXPECT_EQ(elementText(xml, "dpiAware"), "true/pm");
}

TEST(RunnerResources, TheProgramIsAGuiSubsystemProgram) {
  // No console window comes up when the runner starts from the desktop.
  const auto* base = reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

}  // namespace
