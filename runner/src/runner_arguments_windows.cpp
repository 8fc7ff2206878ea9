// The runner's arguments from the wide command line: argv holds them in the ANSI code page,
// which cannot name every path.

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "runner_arguments.h"

namespace halvyn::runner {

namespace {

constexpr int kMaxArgumentUnits = 32767;

std::string strictUtf8(const wchar_t* text) {
  int units = static_cast<int>(wcsnlen(text, kMaxArgumentUnits));
  if (units == 0) return {};
  int bytes =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, units, out.data(), bytes, nullptr,
                          nullptr) != bytes) {
    return {};
  }
  return out;
}

}  // namespace

std::vector<std::string> runnerArguments(int, char**) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return {};
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(strictUtf8(wide[i]));
  LocalFree(wide);
  return arguments;
}

}  // namespace halvyn::runner
