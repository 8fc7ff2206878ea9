/*
 * Builds the command that opens a web address in the system's browser, and its text form for
 * Windows. Both builders pass the address through checkBrowserAddress first, which throws
 * BrowserLaunchError, so no command exists for a rejected address. windowsCommandLine then joins
 * program and arguments into one quoted line.
 */
#include <string_view>

#include "services/platform/browser_launcher.h"

namespace halvyn {

namespace {

constexpr const char* kXdgOpen = "/usr/bin/xdg-open";

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

void checkBrowserAddress(const std::string& address) {
  std::string_view rest = address;
  if (startsWithNoCase(rest, "https://")) {
    rest.remove_prefix(8);
  } else if (startsWithNoCase(rest, "http://")) {
    rest.remove_prefix(7);
  } else {
    throw BrowserLaunchError("refusing to open a non-web address");
  }
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') {
    throw BrowserLaunchError("refusing to open an address without a host");
  }
  for (const char c : address) {
    const auto u = static_cast<unsigned char>(c);
    // Leaves the printable ASCII characters 0x21 to 0x7e except the double quote; blanks and
    // non-ASCII text must arrive percent-encoded.
    if (u <= 0x20 || u >= 0x7f || c == '"') {
      throw BrowserLaunchError("refusing to open an address that is not fully encoded");
    }
  }
}

LaunchCommand windowsBrowserCommand(const std::string& address,
                                    const EnvironmentLookup& environment) {
  checkBrowserAddress(address);
  return {windowsSystem32Executable("rundll32.exe", environment),
          {"url.dll,FileProtocolHandler", address}};
}

LaunchCommand linuxBrowserCommand(const std::string& address) {
  checkBrowserAddress(address);
  return {kXdgOpen, {address}};
}

std::string windowsCommandLine(const LaunchCommand& command) {
  std::string line;
  const auto append = [&line](const std::string& part) {
    if (!line.empty()) line.push_back(' ');
    // Backslashes alone need no quoting. An empty part does, or it would vanish from the line; it
    // becomes "".
    if (!part.empty() && part.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += part;
      return;
    }
    line.push_back('"');
    std::size_t backslashes = 0;
    for (const char c : part) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes count only before a quote: there they are doubled, and the quote escaped.
      line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      line.push_back(c);
    }
    line.append(backslashes * 2, '\\');
    line.push_back('"');
  };
  append(command.program);
  for (const auto& argument : command.arguments) append(argument);
  return line;
}

}  // namespace halvyn
