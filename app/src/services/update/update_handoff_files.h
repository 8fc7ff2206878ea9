#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace halvyn::handoff_files {

// The files of a job folder.
inline constexpr char kPlan[] = "plan.json";
inline constexpr char kReady[] = "ready";
inline constexpr char kStatus[] = "status.json";
inline constexpr char kCancel[] = "cancel";
inline constexpr char kStdoutLog[] = "helper-stdout.log";
inline constexpr char kStderrLog[] = "helper-stderr.log";

// `folder`, "/" and `name`.
std::string inFolder(const std::string& folder, const std::string& name);
// The folder part of a path (before its last "/" or "\").
std::string folderOf(const std::string& path);

bool fileExists(const std::string& path);
// Writes `bytes` over the file in place and flushes it; throws FileError.
void writeFlushed(const std::string& path, const std::string& bytes);
// The whole file, or none when it does not exist; throws FileError when it cannot be read.
std::optional<std::string> readWhole(const std::string& path);
// Renames `from` over `to`; throws FileError.
void renameReplacing(const std::string& from, const std::string& to);

struct UpdatePlan {
  std::string installerPath;
  std::string executablePath;
  std::int64_t parentPid = 0;
  std::string identity;
  std::string sha256;
  std::string failureMessage;
  std::string restartMessage;
};

// The plan as the script reads it: one object, keys in the order above, one key per line.
std::string planJson(const UpdatePlan& plan);

// The failed status the monitor writes for a helper that ended before it was ready.
std::string exitedBeforeReadinessStatus(std::optional<int> exitCode, const std::string& errorText);

// A failure's type for the diagnostics, without the project's namespace.
std::string failureTypeName(const std::exception& failure);

struct DiagnosticsInput {
  std::string identity;
  std::string executablePath;
  std::string installerPath;
  std::string jobFolder;
  std::string causeType;
  std::string causeText;
  std::int64_t readinessTimeoutSeconds = 0;
  std::string markerNote;  // "\nCancellation marker failed: ..." or empty
};

// The report of a failed hand-off for the log: the job's facts, the cause, then the status file
// and both logs (at most 16,384 bytes of each) as they are in the job folder.
std::string diagnosticsText(const DiagnosticsInput& input);

}  // namespace halvyn::handoff_files
