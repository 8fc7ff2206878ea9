// A stand-in for the proxy core in the service's tests. It writes what it was started with into
// the report file named by "--report" ("key=value" lines), then does what its options ask: print
// lines, start a child, exit with a code, or wait to be killed. It also reports the descriptors it
// was started with.

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of the first "external-controller:" line, as the core would read it.
std::string controllerOf(const std::string& config) {
  std::istringstream lines(config);
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line.compare(at, 20, "external-controller:") != 0) continue;
    std::string value = line.substr(at + 20);
    value.erase(0, value.find_first_not_of(" \t"));
    return value;
  }
  return {};
}

// The descriptors this process was started with, in order, joined by ",".
std::string openDescriptors() {
  std::vector<int> numbers;
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return "?";
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != dirfd(folder)) numbers.push_back(fd);
  }
  closedir(folder);
  std::sort(numbers.begin(), numbers.end());
  std::string text;
  for (int fd : numbers) text += (text.empty() ? "" : ",") + std::to_string(fd);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string configPath;
  std::string home;
  std::string reportPath;
  int exitCode = -1;
  bool spawnChild = false;
  std::vector<std::pair<int, std::string>> prints;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool hasNext = i + 1 < args.size();
    if (arg == "-f" && hasNext) {
      configPath = args[++i];
    } else if (arg == "-d" && hasNext) {
      home = args[++i];
    } else if (arg == "--report" && hasNext) {
      reportPath = args[++i];
    } else if (arg == "--exit" && hasNext) {
      exitCode = std::atoi(args[++i].c_str());
    } else if (arg == "--print" && hasNext) {
      prints.emplace_back(1, args[++i]);
    } else if (arg == "--print-err" && hasNext) {
      prints.emplace_back(2, args[++i]);
    } else if (arg == "--spawn-child") {
      spawnChild = true;
    }
  }

  std::ostringstream report;
  for (const std::string& arg : args) report << "arg=" << arg << "\n";
  report << "config=" << configPath << "\n";
  report << "home=" << home << "\n";
  report << "controller=" << controllerOf(readFile(configPath)) << "\n";
  char cwd[4096] = {};
  report << "cwd=" << (getcwd(cwd, sizeof cwd) ? cwd : "") << "\n";
  report << "pid=" << getpid() << "\n";
  report << "fds=" << openDescriptors() << "\n";
  if (spawnChild) {
    pid_t child = fork();
    if (child == 0) {
      while (true) pause();
    }
    report << "child=" << child << "\n";
  }
  if (!reportPath.empty()) {
    std::string temporary = reportPath + ".part";
    std::ofstream(temporary) << report.str();
    std::rename(temporary.c_str(), reportPath.c_str());
  }

  for (const auto& [stream, text] : prints) {
    (stream == 1 ? std::cout : std::cerr) << text << std::flush;
  }
  if (exitCode >= 0) return exitCode;
  while (true) pause();
}
