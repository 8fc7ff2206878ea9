/*
 * Linux answers for the shared path rule: a slash as separator, the user's configuration folder,
 * and the temporary folder.
 */
#include "common/runtime_state_folder.h"

namespace halvyn {

namespace {

bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

std::string trimmed(const std::optional<std::string>& value) {
  constexpr const char* kBlank = " \t\r\n\v\f";
  const std::string text = value.value_or("");
  const auto begin = text.find_first_not_of(kBlank);
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(kBlank) - begin + 1);
}

}  // namespace

char nativePathSeparator() { return '/'; }

std::string userConfigurationFallback(const EnvironmentLookup& environment) {
  const std::string config = trimmed(environment("XDG_CONFIG_HOME"));
  // A relative value is ignored, not resolved, so the result can't depend on the working
  // directory.
  if (absolute(config)) return config;
  const std::string home = trimmed(environment("HOME"));
  // A HOME of "/" gives "/.config", without a doubled slash.
  if (absolute(home)) return home + (home.back() == '/' ? ".config" : "/.config");
  return {};
}

std::string systemTemporaryFolder(const EnvironmentLookup& environment) {
  // Trailing slashes are cut below, so "/var/tmp//" becomes "/var/tmp", while a lone "/" stays.
  std::string folder = environment("TMPDIR").value_or("");
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder.empty() ? "/tmp" : folder;
}

}  // namespace halvyn
