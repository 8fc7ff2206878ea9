#pragma once

// The runner's arguments, without the program path, in command-line order. An argument that is
// not valid text becomes the empty text at the same place.
//
// Windows: split from the wide command line and converted from UTF-16 strictly (at most 32,767
// units each); when the line cannot be split the list is empty (runner_arguments_windows.cpp).
// Linux: argv, each checked as strict UTF-8 (runner_arguments_linux.cpp).
//
// This header uses the standard library only: the Windows sources include it.

#include <string>
#include <string_view>
#include <vector>

namespace halvyn::runner {

std::vector<std::string> runnerArguments(int argc, char** argv);

// Whether `text` is well-formed UTF-8: no stray or missing continuation bytes, no overlong
// forms, no surrogates, nothing above U+10FFFF.
bool isStrictUtf8(std::string_view text);

inline constexpr const char* kSmokeTestSwitch = "--smoke-test";

// True when any argument is exactly "--smoke-test".
bool hasSmokeTestSwitch(const std::vector<std::string>& arguments);

}  // namespace halvyn::runner
