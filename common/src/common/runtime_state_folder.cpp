/*
 * Builds the state folder's path from an environment lookup passed in by the caller, leaving the
 * separator and the fallback folders to the platform sources.
 */
#include "common/runtime_state_folder.h"

#include <string_view>

namespace halvyn {

namespace {

std::string trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto begin = text.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return {};
  // Can't fail here, because begin already found a non-blank character.
  const auto end = text.find_last_not_of(kBlank);
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

std::string joinNativePath(const std::string& directory, const std::string& name) {
  std::string joined = directory;
  // A forward slash counts as a separator on every system, so "C:/x/" gets no backslash added.
  if (!joined.empty() && joined.back() != nativePathSeparator() && joined.back() != '/') {
    joined += nativePathSeparator();
  }
  return joined + name;
}

std::string runtimeStateDirectory(const EnvironmentLookup& environment) {
  std::string base = trimmed(environment("APPDATA").value_or(""));
  // Each fallback is asked only while base is empty, so an APPDATA of blanks counts as unset.
  if (base.empty()) base = userConfigurationFallback(environment);
  if (base.empty()) base = systemTemporaryFolder(environment);
  return joinNativePath(joinNativePath(base, "HALVYN"), "HALVYNService");
}

std::string runtimePidPath(const EnvironmentLookup& environment) {
  return joinNativePath(runtimeStateDirectory(environment), "runtime.pid");
}

}  // namespace halvyn
