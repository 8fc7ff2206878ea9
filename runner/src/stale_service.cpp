/*
 * Finds a leftover service through its pid file and has it ended. stopStaleServiceProcess reads
 * the number and passes it to the platform's stopServiceProcess unless it is 0, the value for
 * every unusable file. On Windows that stop calls isServiceImagePath before it ends the process.
 */
#include "stale_service.h"

#include <filesystem>
#include <fstream>

namespace halvyn::runner {

namespace {

#ifdef _WIN32
constexpr const char* kServiceImage = "HALVYNService.exe";
#else
constexpr const char* kServiceImage = "HALVYNService";
#endif

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string runtimePidPath(const EnvironmentLookup& environment) {
  return halvyn::runtimePidPath(environment);
}

std::uint32_t readRuntimePid(const std::string& path) {
  if (path.empty()) return 0;
  // The path is UTF-8; on Windows the file is opened by its wide name.
  std::ifstream file(std::filesystem::path(std::u8string(path.begin(), path.end())));
  if (!file) return 0;
  char c = 0;
  while (file.get(c) &&
         (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f')) {
  }
  // An empty or all-blank file ends the loop with the stream failed; a sign such as "-5" is
  // refused here too.
  if (!file || c < '0' || c > '9') return 0;
  std::uint64_t value = 0;
  do {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot wrap: "4294967296" gives 0, while
    // "123abc" ends at the letter and gives 123.
    if (value > UINT32_MAX) return 0;
  } while (file.get(c) && c >= '0' && c <= '9');
  return static_cast<std::uint32_t>(value);
}

bool isServiceImagePath(const std::string& path) {
  std::size_t slash = path.find_last_of("\\/");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string expected = kServiceImage;
  if (name.size() != expected.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (lower(name[i]) != lower(expected[i])) return false;
  }
  return true;
}

void stopStaleServiceProcess() {
  std::uint32_t pid = readRuntimePid(runtimePidPath());
  if (pid != 0) stopServiceProcess(pid);
}

}  // namespace halvyn::runner
