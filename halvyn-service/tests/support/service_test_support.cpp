/*
 * Gives the tests temporary folders, whole-file text access, polling, and lookups of processes and
 * report lines.
 */
#include "support/service_test_support.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace halvyn::service::test {

TempDirectory::TempDirectory() {
  const char* base = std::getenv("HALVYN_TEST_TMP");
  std::filesystem::path root = base != nullptr && *base != '\0'
                                   ? std::filesystem::path(base)
                                   : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(root);
  std::string pattern = (root / "service-XXXXXX").string();
  // mkdtemp fills in the X's inside pattern itself, so it holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  _path = pattern;
}

TempDirectory::~TempDirectory() {
  std::error_code ignored;
  // A destructor must not throw, so errors are dropped.
  std::filesystem::remove_all(_path, ignored);
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool fileExists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is checked before the deadline, so even a zero limit gets one try.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool processRunning(long pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The command name stands in parentheses and may contain some itself, so the last one counts: in
  // "42 (a) b) Z 1" the state is two characters on, Z. Text that cannot be parsed counts as
  // running.
  std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

std::string reportValue(const std::string& report, const std::string& key) {
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    // Including the '=' keeps key "pid" from matching "pids=7". A missing key and an empty value
    // both give an empty string.
    if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
  }
  return {};
}

bool runningAsRoot() { return ::geteuid() == 0; }

}  // namespace halvyn::service::test
