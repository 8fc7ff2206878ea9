/*
 * Looks up one key in the user's GTK 3 settings file and keeps the answer for the life of the
 * process; a missing file or key means motion is not reduced.
 */
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>

#include "services/platform/motion_preference.h"

namespace halvyn {

namespace {

std::string trimmed(const std::string& text) {
  std::size_t from = 0;
  std::size_t to = text.size();
  while (from < to && std::isspace(static_cast<unsigned char>(text[from]))) ++from;
  while (to > from && std::isspace(static_cast<unsigned char>(text[to - 1]))) --to;
  return text.substr(from, to - from);
}

bool readSetting() {
  std::string folder;
  // An unset, empty or relative XDG_CONFIG_HOME falls through to HOME, which must be absolute as
  // well.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
    folder = config;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    folder = std::string(home) + "/.config";
  } else {
    return false;
  }
  std::ifstream file(folder + "/gtk-3.0/settings.ini");
  std::string line;
  bool reduce = false;
  while (std::getline(file, line)) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    if (trimmed(line.substr(0, equals)) != "gtk-enable-animations") continue;
    const std::string value = trimmed(line.substr(equals + 1));
    // Assigned on each match, so the last one wins: "gtk-enable-animations = 0" followed by the
    // same key with 1 gives false.
    reduce = value == "false" || value == "0" || value == "FALSE";
  }
  return reduce;
}

}  // namespace

bool systemReducesMotion() {
  static const bool reduce = readSetting();
  return reduce;
}

}  // namespace halvyn
