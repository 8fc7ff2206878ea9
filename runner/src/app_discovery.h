#pragma once

// The application list as it is built: candidates from running processes,
// registered application paths and menu shortcuts, one entry per executable
// file, running programs first. Plain UTF-16 text and functions, free of Qt,
// shared by the Windows and Linux sources. Windows paths are handled as text:
// "\" and "/" both separate, letter case does not tell files apart.

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace halvyn::runner {

struct ApplicationEntry {
  std::u16string displayName;
  std::u16string executablePath;
  std::u16string processName;
  bool running = false;

  friend bool operator==(const ApplicationEntry &, const ApplicationEntry &) = default;
};

// "A" to "Z" become "a" to "z"; every other unit stays.
std::u16string asciiLower(std::u16string_view text);
std::u16string trimWhitespace(std::u16string_view text);

// Windows path rules, on text alone.
namespace windows_path {
// "/" becomes "\", separator runs collapse, "." and "name\.." go, ".." right
// after the root goes; letter case stays. An empty result is ".".
std::u16string normalize(std::u16string_view path);
// The last element: after the drive or server prefix and the last "\" or "/".
std::u16string lastElement(std::u16string_view path);
// The last element without its extension.
std::u16string stem(std::u16string_view path);
// An ".exe" that is not one of our own programs.
bool isListableExecutable(std::u16string_view path);
}  // namespace windows_path

// A registered command: trimmed, a leading quoted path taken alone (arguments
// after it dropped, nothing when the quote does not close), environment
// references expanded by `expand`.
std::u16string cleanCommandPath(std::u16string_view value,
                                const std::function<std::u16string(std::u16string_view)> &expand);

// True when `a` is listed before `b`: running first, then by display name, then
// by process name, letter case ignored.
bool compareApplicationEntries(const ApplicationEntry &a, const ApplicationEntry &b);

// How one system names and finds its executables.
struct ApplicationPathRules {
  std::function<std::u16string(std::u16string_view)> normalize;
  std::function<std::u16string(std::u16string_view)> key;  // normalized path -> identity
  std::function<std::u16string(std::u16string_view)> lastElement;
  std::function<std::u16string(std::u16string_view)> stem;
  std::function<bool(std::u16string_view)> isListable;
  std::function<std::u16string(std::u16string_view)> expandEnvironment;
  // The path names an existing file that can be started (links followed).
  std::function<bool(const std::u16string &)> isExecutableFile;
};

ApplicationPathRules windowsPathRules(
    std::function<std::u16string(std::u16string_view)> expandEnvironment,
    std::function<bool(const std::u16string &)> isExecutableFile);
ApplicationPathRules posixPathRules(std::function<bool(const std::u16string &)> isExecutableFile);

// The candidate table: one entry per key, the first source fixing name, path
// and process name.
class ApplicationCandidates {
 public:
  explicit ApplicationCandidates(ApplicationPathRules rules);

  void add(std::u16string_view path, std::u16string_view display, bool running);
  // The entries, sorted for the user.
  std::vector<ApplicationEntry> sorted() const;
  std::size_t size() const { return _entries.size(); }

 private:
  ApplicationPathRules _rules;
  std::map<std::u16string, ApplicationEntry> _entries;
};

// Collects the system's applications (processes, registered paths, menu
// shortcuts), stopping early when `cancelled` is set. Implemented per platform.
std::vector<ApplicationEntry> enumerateApplications(const std::atomic<bool> &cancelled);

}  // namespace halvyn::runner
