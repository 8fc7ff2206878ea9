/*
 * Reads, writes and words the files that the app and the update script exchange in a job folder.
 * The functions keep no state between calls: text builders such as planJson() and
 * exitedBeforeReadinessStatus() give strings, and writeFlushed() and renameReplacing() put strings
 * on disk. The monitor writes its status under a side name first and then renames it, so a reader
 * of the final name does not meet half a file. After a failed hand-off, diagnosticsText() reads
 * the status and logs back into one report.
 */
#include "services/update/update_handoff_files.h"

#include <cxxabi.h>

#include <QFile>
#include <QFileInfo>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <typeinfo>

#include "base/platform/file_system.h"

namespace halvyn::handoff_files {

namespace {

// Counts bytes, while the collected logs are limited by characters, so of a long log with
// non-ASCII text the report shows just the beginning.
constexpr qint64 kDiagnosticsFileLimit = 16'384;

QString qPath(const std::string& path) { return QString::fromStdString(path); }

// Goes through u8string because std::filesystem reads a plain char string in the platform's narrow
// encoding, which on Windows need not be UTF-8.
std::filesystem::path utf8Path(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

std::string openFailure(const std::string& path, const QFile& file) {
  return "Cannot open file " + path + ": " + file.errorString().toStdString();
}

}  // namespace

std::string inFolder(const std::string& folder, const std::string& name) {
  return folder + "/" + name;
}

// "C:\jobs\a/plan.json" gives "C:\jobs\a", "/plan.json" gives "/", and a bare "plan.json" gives
// ".", so the result can always be passed to inFolder().
std::string folderOf(const std::string& path) {
  const auto cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return ".";
  if (cut == 0) return path.substr(0, 1);
  return path.substr(0, cut);
}

bool fileExists(const std::string& path) { return QFileInfo::exists(qPath(path)); }

// Opening truncates, so when a later write fails the former content is already gone.
void writeFlushed(const std::string& path, const std::string& bytes) {
  QFile file(qPath(path));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    throw FileError(openFailure(path, file));
  }
  const auto size = static_cast<qint64>(bytes.size());
  // QFile buffers, so a full disk may show only at the flush; both results have to be checked.
  if (file.write(bytes.data(), size) != size || !file.flush()) {
    throw FileError("Cannot write file " + path + ": " + file.errorString().toStdString());
  }
  file.close();
}

std::optional<std::string> readWhole(const std::string& path) {
  QFile file(qPath(path));
  if (!file.exists()) return std::nullopt;
  if (!file.open(QIODevice::ReadOnly)) throw FileError(openFailure(path, file));
  return file.readAll().toStdString();
}

// Uses the error_code overload so that a failure reaches callers as FileError, not as a
// std::filesystem exception.
void renameReplacing(const std::string& from, const std::string& to) {
  std::error_code error;
  std::filesystem::rename(utf8Path(from), utf8Path(to), error);
  if (error) throw FileError("Cannot rename " + from + " to " + to + ": " + error.message());
}

// ordered_json keeps the order of insertion, where the plain json type would sort the keys. With
// the replace handler a malformed UTF-8 string is written with replacement characters instead of
// making dump() throw.
std::string planJson(const UpdatePlan& plan) {
  nlohmann::ordered_json json;
  json["installerPath"] = plan.installerPath;
  json["executablePath"] = plan.executablePath;
  json["parentPid"] = plan.parentPid;
  json["identity"] = plan.identity;
  json["sha256"] = plan.sha256;
  json["failureMessage"] = plan.failureMessage;
  json["restartMessage"] = plan.restartMessage;
  return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Exit code 3 with the text "no access" gives the detail "Windows update helper exited before
// readiness (exit code 3): no access"; without a code or text that part is left out. The state
// "failed" is the value takeUnshownUpdateFailures() looks for later.
std::string exitedBeforeReadinessStatus(std::optional<int> exitCode, const std::string& errorText) {
  std::string detail = "Windows update helper exited before readiness";
  if (exitCode) detail += " (exit code " + std::to_string(*exitCode) + ")";
  if (!errorText.empty()) detail += ": " + errorText;
  nlohmann::ordered_json json;
  json["state"] = "failed";
  json["detail"] = detail;
  json["recovered"] = false;
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// typeid on the reference gives the type that was thrown, not std::exception, so an
// UpdateHandoffError is named "UpdateHandoffError" here. If demangling fails, the raw name is
// used.
std::string failureTypeName(const std::exception& failure) {
  const char* mangled = typeid(failure).name();
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  constexpr std::string_view kOwn = "halvyn::";
  if (name.rfind(kOwn, 0) == 0) name.erase(0, kOwn.size());
  return name;
}

std::string diagnosticsText(const DiagnosticsInput& input) {
  std::string text = "Update helper diagnostics\nTarget: " + input.identity +
                     "\nApplication: " + input.executablePath +
                     "\nInstaller: " + input.installerPath + "\nJob: " + input.jobFolder +
                     "\nCause: " + input.causeType + ": " + input.causeText +
                     "\nReadiness timeout: " + std::to_string(input.readinessTimeoutSeconds) + "s" +
                     input.markerNote;
  // A file that is absent or cannot be opened gets a line saying so, and the report goes on with
  // the next one.
  for (const char* name : {kStatus, kStdoutLog, kStderrLog}) {
    QFile file(qPath(inFolder(input.jobFolder, name)));
    if (!file.exists()) {
      text += std::string("\n") + name + ": not created";
      continue;
    }
    if (!file.open(QIODevice::ReadOnly)) {
      text += std::string("\n") + name + ": " + openFailure(file.fileName().toStdString(), file);
      continue;
    }
    // Malformed UTF-8 is replaced, so the report is always text.
    const QByteArray head = file.read(kDiagnosticsFileLimit);
    text += std::string("\n") + name + ":\n" + QString::fromUtf8(head).toStdString();
  }
  return text;
}

}  // namespace halvyn::handoff_files
