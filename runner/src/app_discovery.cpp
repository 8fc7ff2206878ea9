/*
 * Turns raw paths and labels into a list with one entry per key, working on text alone; the file
 * check and environment expansion are passed in as functions. A rule set from windowsPathRules or
 * posixPathRules is moved into an ApplicationCandidates table. Its add expands, filters,
 * normalizes and keys a path, then inserts an entry or merges into the one already under that key;
 * sorted copies the entries out and orders them. Callers choose the order in which sources are
 * added, and that order decides whose name and path stay.
 */
#include "app_discovery.h"

#include <algorithm>
#include <cwctype>

namespace halvyn::runner {

namespace {

bool isSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool isAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// Length of the drive ("C:") or server ("\\server") prefix.
std::size_t rootNameLength(std::u16string_view path) {
  // "C:app.exe" also has this prefix, with no root directory after it.
  if (path.size() >= 2 && isAsciiLetter(path[0]) && path[1] == u':') return 2;
  // "\\srv\share\a.exe" gives 5, the length of "\\srv". A third separator in a row means there is
  // no server name, so the path counts as merely rooted.
  if (path.size() > 2 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
    std::size_t end = 2;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    return end;
  }
  return 0;
}

// Shared by both rule sets: `separator` joins, `isSep` splits.
std::u16string normalizeWith(std::u16string_view path, std::size_t rootName, char16_t separator,
                             bool (*isSep)(char16_t)) {
  std::u16string result(path.substr(0, rootName));
  // The prefix is copied, not split, so its slashes are turned here; "//srv" and "\\srv" then give
  // the same text.
  if (separator == u'\\') std::replace(result.begin(), result.end(), u'/', u'\\');
  std::size_t at = rootName;
  // Keeps "C:a.exe" apart from "C:\a.exe": only a separator right after the prefix makes the path
  // rooted.
  const bool rootDirectory = at < path.size() && isSep(path[at]);
  if (rootDirectory) result.push_back(separator);
  std::vector<std::u16string> elements;
  // Remembers whether the result ends in a separator: "a\b\" and "a\b\." both become "a\b\".
  bool trailing = false;
  while (at < path.size()) {
    while (at < path.size() && isSep(path[at])) ++at;
    if (at >= path.size()) {
      trailing = !elements.empty();
      break;
    }
    std::size_t end = at;
    while (end < path.size() && !isSep(path[end])) ++end;
    const std::u16string_view element = path.substr(at, end - at);
    at = end;
    if (element == u".") {
      trailing = !elements.empty();
      continue;
    }
    if (element == u"..") {
      // A ".." cancels the element before it but not another "..", so the relative "a\..\..\b"
      // becomes "..\b".
      if (!elements.empty() && elements.back() != u"..") {
        elements.pop_back();
        trailing = !elements.empty();
        continue;
      }
      // Nothing lies above the root: "C:\..\a" becomes "C:\a".
      if (rootDirectory) continue;
    }
    elements.emplace_back(element);
    trailing = false;
  }
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) result.push_back(separator);
    result += elements[i];
  }
  // No separator is added after a final "..", so "..\" becomes "..".
  if (trailing && !elements.empty() && elements.back() != u"..") result.push_back(separator);
  if (result.empty()) result = u".";
  return result;
}

bool isBackslashOrSlash(char16_t c) { return isSeparator(c); }
bool isSlash(char16_t c) { return c == u'/'; }

// Starting at the prefix makes "C:a.exe" yield "a.exe". A path that ends in a separator yields an
// empty string.
std::u16string lastElementAfter(std::u16string_view path, std::size_t rootName,
                                bool (*isSep)(char16_t)) {
  std::size_t start = rootName;
  for (std::size_t i = rootName; i < path.size(); ++i) {
    if (isSep(path[i])) start = i + 1;
  }
  return std::u16string(path.substr(start));
}

}  // namespace

std::u16string asciiLower(std::u16string_view text) {
  std::u16string lower(text);
  for (char16_t &c : lower) {
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  }
  return lower;
}

std::u16string trimWhitespace(std::u16string_view text) {
  // Which units count as blank follows the C locale in force.
  const auto space = [](char16_t c) { return std::iswspace(wint_t(c)) != 0; };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && space(text[begin])) ++begin;
  while (end > begin && space(text[end - 1])) --end;
  return std::u16string(text.substr(begin, end - begin));
}

namespace windows_path {

std::u16string normalize(std::u16string_view path) {
  return normalizeWith(path, rootNameLength(path), u'\\', isBackslashOrSlash);
}

std::u16string lastElement(std::u16string_view path) {
  return lastElementAfter(path, rootNameLength(path), isBackslashOrSlash);
}

std::u16string stem(std::u16string_view path) {
  const std::u16string name = lastElement(path);
  if (name == u"." || name == u"..") return name;
  const std::size_t dot = name.rfind(u'.');
  // A leading dot starts a name, not an extension: ".exe" stays whole, while "a.b.exe" becomes
  // "a.b".
  if (dot == std::u16string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

bool isListableExecutable(std::u16string_view path) {
  if (path.empty()) return false;
  const std::u16string name = asciiLower(lastElement(path));
  // A stream suffix ("app.exe:stream") is no part of the extension.
  const std::u16string file = name.substr(0, name.find(u':'));
  if (file == u"." || file == u"..") return false;
  const std::size_t dot = file.rfind(u'.');
  if (dot == std::u16string::npos || dot == 0 || file.substr(dot) != u".exe") return false;
  // The name is already in lower case here, so this catches our programs in whatever case the path
  // spells them.
  return name != u"halvyn.exe" && name != u"halvyncore.exe" && name != u"halvynservice.exe";
}

}  // namespace windows_path

std::u16string cleanCommandPath(std::u16string_view value,
                                const std::function<std::u16string(std::u16string_view)> &expand) {
  const std::u16string trimmed = trimWhitespace(value);
  if (trimmed.empty()) return {};
  // Without quotes, blanks may belong to the path, as in C:\Program Files\a.exe, so the text is
  // kept whole.
  if (trimmed[0] != u'"') return expand(trimmed);
  const std::size_t close = trimmed.find(u'"', 1);
  if (close == std::u16string::npos) return {};
  // For "C:\A B\a.exe" /s the closing quote is at 13, and the 12 units between the quotes are
  // expanded.
  return expand(std::u16string_view(trimmed).substr(1, close - 1));
}

bool compareApplicationEntries(const ApplicationEntry &a, const ApplicationEntry &b) {
  if (a.running != b.running) return a.running;
  const std::u16string nameA = asciiLower(a.displayName);
  const std::u16string nameB = asciiLower(b.displayName);
  if (nameA != nameB) return nameA < nameB;
  // Entries equal in all three comparisons count as equivalent, as std::sort requires; their
  // relative order is then unspecified.
  return asciiLower(a.processName) < asciiLower(b.processName);
}

ApplicationPathRules windowsPathRules(
    std::function<std::u16string(std::u16string_view)> expandEnvironment,
    std::function<bool(const std::u16string &)> isExecutableFile) {
  ApplicationPathRules rules;
  rules.normalize = windows_path::normalize;
  // Only ASCII case is folded, so paths differing in the case of an accented letter get separate
  // entries.
  rules.key = asciiLower;
  rules.lastElement = windows_path::lastElement;
  rules.stem = windows_path::stem;
  rules.isListable = windows_path::isListableExecutable;
  rules.expandEnvironment = std::move(expandEnvironment);
  rules.isExecutableFile = std::move(isExecutableFile);
  return rules;
}

ApplicationPathRules posixPathRules(std::function<bool(const std::u16string &)> isExecutableFile) {
  ApplicationPathRules rules;
  // With no prefix, "//usr/bin/x" becomes "/usr/bin/x", and a backslash is an ordinary character
  // of a name.
  rules.normalize = [](std::u16string_view path) { return normalizeWith(path, 0, u'/', isSlash); };
  // File names are case-sensitive here: the path itself is the identity.
  rules.key = [](std::u16string_view path) { return std::u16string(path); };
  rules.lastElement = [](std::u16string_view path) { return lastElementAfter(path, 0, isSlash); };
  // Executables carry no fixed extension here, so "python3.11" is not cut to "python3".
  rules.stem = [](std::u16string_view path) { return lastElementAfter(path, 0, isSlash); };
  rules.isListable = [](std::u16string_view path) {
    // Relative paths are refused, since they would depend on the working folder.
    if (path.empty() || path[0] != u'/') return false;
    const std::u16string name = lastElementAfter(path, 0, isSlash);
    return !name.empty() && name != u"halvyn" && name != u"HALVYNCore" && name != u"HALVYNService";
  };
  rules.expandEnvironment = [](std::u16string_view text) { return std::u16string(text); };
  rules.isExecutableFile = std::move(isExecutableFile);
  return rules;
}

ApplicationCandidates::ApplicationCandidates(ApplicationPathRules rules)
    : _rules(std::move(rules)) {}

void ApplicationCandidates::add(std::u16string_view path, std::u16string_view display,
                                bool running) {
  const std::u16string text = _rules.expandEnvironment(trimWhitespace(path));
  // The text test runs first, so the file system is asked only about paths that could be listed.
  if (!_rules.isListable(text) || !_rules.isExecutableFile(text)) return;
  const std::u16string normalized = _rules.normalize(text);
  const std::u16string key = _rules.key(normalized);
  const std::u16string name = trimWhitespace(display);
  const auto found = _entries.find(key);
  if (found != _entries.end()) {
    ApplicationEntry &entry = found->second;
    // The flag can only be raised: a shortcut added after the process leaves it true.
    entry.running = entry.running || running;
    if (entry.displayName.empty() && !name.empty()) entry.displayName = name;
    return;
  }
  ApplicationEntry entry;
  // Without a label, C:\T\Tool.exe is shown as "Tool".
  entry.displayName = name.empty() ? _rules.stem(text) : name;
  entry.executablePath = normalized;
  entry.processName = _rules.lastElement(text);
  entry.running = running;
  _entries.emplace(key, std::move(entry));
}

std::vector<ApplicationEntry> ApplicationCandidates::sorted() const {
  std::vector<ApplicationEntry> entries;
  entries.reserve(_entries.size());
  // The map yields key order, so the copies still need sorting; the table itself stays unchanged.
  for (const auto &[key, entry] : _entries) entries.push_back(entry);
  std::sort(entries.begin(), entries.end(), compareApplicationEntries);
  return entries;
}

}  // namespace halvyn::runner
