#pragma once

// UTF-8 text for the Windows API's wide-character calls, shared by the app and the runner.
// Windows sources only.

#include <string>

namespace halvyn {

// UTF-8 to UTF-16; empty for empty (or unreadable) text.
std::wstring windowsWideText(const std::string& text);

}  // namespace halvyn
