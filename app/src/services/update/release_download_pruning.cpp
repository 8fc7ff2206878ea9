/*
 * Finds the entries of the updates folder that are old and no longer needed, and deletes them. One
 * pass collects the installers and judges each hand-off folder by its plan and status; deletion
 * waits until the pass is over, because a folder met late can still protect an installer met
 * early. Installers and plans are matched through releaseInstallerKey. An error while judging a
 * hand-off makes the result more cautious, whereas a file-system error elsewhere ends the prune.
 */
#include "services/update/release_download_pruning.h"

#include <QDir>
#include <QString>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "common/json_parse.h"
#include "models/json.h"
#include "models/json_readers.h"
#include "services/update/release_download.h"

namespace halvyn {

// File-local helpers in a namespace of their own, so that a unity batch never meets another
// source's helpers of the same name.
namespace release_download_pruning {

namespace fs = std::filesystem;

bool isSafeNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The size test comes first because the subtraction would wrap for a text shorter than the suffix.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "HALVYN-" + one or more safe characters + "-setup.exe".
bool isFinalInstallerName(std::string_view name) {
  constexpr std::string_view kPrefix = "HALVYN-";
  constexpr std::string_view kSuffix = "-setup.exe";
  // Prefix and suffix take 17 characters, and "<=" demands at least one more between them:
  // "HALVYN--setup.exe" is refused, "HALVYN-1-setup.exe" is accepted.
  if (name.size() <= kPrefix.size() + kSuffix.size() || name.substr(0, kPrefix.size()) != kPrefix ||
      !endsWith(name, kSuffix)) {
    return false;
  }
  const auto middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  return std::all_of(middle.begin(), middle.end(), isSafeNameCharacter);
}

// Empty text passes, so the caller has to fix the length itself, as isReleaseInstallerFileName
// does with 64.
bool isLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string utf8Of(const fs::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Going through char8_t marks the bytes as UTF-8. On Windows a path built from a plain string is
// read in the active code page, which would garble names outside ASCII.
fs::path pathOf(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// Judges the text alone, by the same rules on any platform: "/x", "\x", "C:\x" and "C:/x" are
// absolute, "C:x" is not.
bool isAbsolutePathText(const std::string& path) {
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) return true;
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

// The file clock may count from another epoch than the system clock, so the time is converted
// before it can be compared with the cutoff.
std::int64_t modifiedMs(const fs::path& path) {
  const auto modified = std::chrono::file_clock::to_sys(fs::last_write_time(path));
  return std::chrono::duration_cast<std::chrono::milliseconds>(modified.time_since_epoch()).count();
}

// The whole file; a failure to read it is a file-system failure.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError("cannot read " + utf8Of(path));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw FileError("cannot read " + utf8Of(path));
  return text.str();
}

// The link itself is examined, not its target, so a symbolic link to a file does not count. A
// missing path gives false without an exception.
bool isRegularFile(const fs::path& path) { return fs::is_regular_file(fs::symlink_status(path)); }

struct PruneFindings {
  std::vector<fs::path> installers;
  // Keys of installers that an unfinished or unreadable hand-off names, in the form
  // releaseInstallerKey gives.
  std::set<std::string> protectedKeys;
  // One hand-off with an unknown installer sets this and stops the removal of all installers; old
  // finished hand-off folders still go.
  bool undecided = false;
  std::vector<fs::path> finishedOldJobs;
};

// Whether a job's status says it is over: "complete", or "failed" and recovered.
bool isFinishedStatus(const fs::path& statusFile) {
  // A missing status counts as unfinished, as does one that is not valid JSON, so the hand-off
  // goes on protecting its installer.
  if (!isRegularFile(statusFile)) return false;
  const Json status = parseJson<Json>(readText(statusFile)).value_or(Json());
  if (!status.is_object()) return false;
  const auto state = status.find("state");
  if (state == status.end() || !state->is_string()) return false;
  if (*state == "complete") return true;
  const auto recovered = status.find("recovered");
  return *state == "failed" && recovered != status.end() && recovered->is_boolean() &&
         recovered->get<bool>();
}

// A job that could not be read to the end keeps its installer when its plan named one; else no
// installer can be judged safe to remove.
void unjudged(const std::optional<std::string>& key, PruneFindings& findings) {
  if (key) {
    findings.protectedKeys.insert(*key);
  } else {
    findings.undecided = true;
  }
}

void judgeJob(const fs::path& job, std::int64_t cutoffMs, PruneFindings& findings) {
  // Declared outside the try block so that the handlers can tell whether the plan had already
  // named an installer when the error came.
  std::optional<std::string> key;
  try {
    const fs::path plan = job / "plan.json";
    if (!isRegularFile(plan)) {
      findings.undecided = true;
      return;
    }
    const Json document = parseJson<Json>(readText(plan)).value_or(Json());
    const auto installer = document.is_object() ? document.find("installerPath") : document.end();
    // A blank path must not reach releaseInstallerKey, which would turn it into a key under the
    // current folder that protects nothing useful.
    if (!document.is_object() || installer == document.end() || !installer->is_string() ||
        trimText(installer->get<std::string>()).empty()) {
      findings.undecided = true;
      return;
    }
    key = releaseInstallerKey(installer->get<std::string>());
    if (isFinishedStatus(job / "status.json")) {
      // A finished hand-off does not protect its installer whatever its age; the age decides just
      // whether the folder goes too.
      if (modifiedMs(job) < cutoffMs) findings.finishedOldJobs.push_back(job);
    } else {
      findings.protectedKeys.insert(*key);
    }
  } catch (const fs::filesystem_error&) {
    unjudged(key, findings);
  } catch (const FileError&) {
    unjudged(key, findings);
  } catch (const Json::exception&) {
    unjudged(key, findings);
  }
}

// The iterator lists links but does not step into linked folders, so the search stays inside
// `folder`.
bool holdsLink(const fs::path& folder) {
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_symlink()) return true;
  }
  return false;
}

void prune(const std::string& folder, std::int64_t nowMs) {
  // Seven days are 604,800,000 ms. With nowMs 1,000,000,000 the cutoff is 395,200,000: an entry
  // modified at exactly that time stays, one from a millisecond earlier goes.
  const std::int64_t cutoffMs = nowMs - kReleaseDownloadMaxAgeMs;
  PruneFindings findings;
  for (const auto& entry : fs::directory_iterator(pathOf(folder))) {
    const std::string name = utf8Of(entry.path().filename());
    // The type is taken without following links, so a link is neither an installer nor a hand-off
    // here and is left alone.
    const auto type = entry.symlink_status();
    if (fs::is_regular_file(type) && isReleaseInstallerFileName(name)) {
      findings.installers.push_back(entry.path());
    } else if (fs::is_directory(type) && name.rfind("handoff-", 0) == 0) {
      judgeJob(entry.path(), cutoffMs, findings);
    }
  }
  if (!findings.undecided) {
    for (const auto& installer : findings.installers) {
      const std::string name = utf8Of(installer.filename());
      // The key is built from the folder's text and the name, so it equals a plan's key only if
      // both spell the folder alike, apart from separators and letter case.
      const std::string key = releaseInstallerKey(
          QDir::toNativeSeparators(QString::fromStdString(folder) + QLatin1Char('/') +
                                   QString::fromStdString(name))
              .toStdString());
      if (findings.protectedKeys.count(key) == 0 && modifiedMs(installer) < cutoffMs) {
        fs::remove(installer);
      }
    }
  }
  for (const auto& job : findings.finishedOldJobs) {
    if (!holdsLink(job)) fs::remove_all(job);
  }
}

}  // namespace release_download_pruning

// A comparison of text that does not touch the file: "C:/Tmp/A.exe" becomes "c:\tmp\a.exe", while
// ".." and links are not resolved. Plans and found files must both pass through it to match.
std::string releaseInstallerKey(const std::string& path) {
  std::string absolute = path;
  if (!release_download_pruning::isAbsolutePathText(absolute))
    absolute = QDir::currentPath().toStdString() + "/" + absolute;
  std::replace(absolute.begin(), absolute.end(), '/', '\\');
  return QString::fromStdString(absolute).toLower().toStdString();
}

bool isReleaseInstallerFileName(const std::string& name) {
  if (release_download_pruning::isFinalInstallerName(name)) return true;
  constexpr std::string_view kPart = ".part";
  if (!release_download_pruning::endsWith(name, kPart)) return false;
  const std::string_view base = std::string_view(name).substr(0, name.size() - kPart.size());
  if (release_download_pruning::isFinalInstallerName(base)) return true;
  // The tail is "." and 64 digits, 65 characters together. The size is tested first so that the
  // index cannot wrap.
  if (base.size() < 65 || base[base.size() - 65] != '.' ||
      !release_download_pruning::isLowerHex(base.substr(base.size() - 64))) {
    return false;
  }
  return release_download_pruning::isFinalInstallerName(base.substr(0, base.size() - 65));
}

// What was deleted before a failure stays deleted. A folder that does not exist also ends here
// quietly, as the directory iterator throws for it.
void DefaultWindowsReleaseInstaller::_pruneCompletedDownloads(const std::string& updatesFolder,
                                                              std::int64_t nowMs) {
  // A file-system failure ends the prune where it is; the download goes on.
  try {
    release_download_pruning::prune(updatesFolder, nowMs);
  } catch (const std::filesystem::filesystem_error&) {
  } catch (const FileError&) {
  }
}

}  // namespace halvyn
