#pragma once

// Protected mode: an elevated service must not run files an ordinary user can replace. It copies
// itself, the core (and on Windows the tunnel driver library) and the configuration into a folder
// only administrators may change, checks the program files' signer there, and runs from it. State
// files that are links are refused, so the elevated log and pid writes cannot be redirected.
//
// This header uses the standard library only: the Windows sources include it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvyn::service {

inline constexpr std::int64_t kStagedConfigLimit = 16777216;
inline constexpr const char* kStagedConfigName = "halvynservice.yaml";
inline constexpr const char* kSecondarySigner = "WireGuard LLC";

struct SignerRecord {
  std::string thumbprint;          // SHA-1 of the signer certificate, lower-case hex
  std::string subject;             // the subject's common name
  std::vector<std::string> names;  // the subject's organisation values, in order
};

struct StagedFile {
  std::string name;
  bool secondarySignerAllowed = false;
};

enum class PathKind { File, Directory, Link, Other };

// A folder as protected mode judges it, looked at through a handle that does not follow links.
enum class FolderState {
  Missing,
  // Owned by Administrators or SYSTEM, with exactly the protected access list (on Linux: owned
  // by root, mode 0700).
  Protected,
  Foreign,     // any other folder: someone else may have made it or may still change it
  NotAFolder,  // a file, a link or other reparse point, a device in its place
};

// What protected mode needs of the system (protected_runtime_linux.cpp / _windows.cpp).
class ProtectedRuntimePlatform {
 public:
  virtual ~ProtectedRuntimePlatform() = default;
  // The process runs with administrator rights (an elevated token; root on Linux).
  virtual bool isElevated() = 0;
  // The protected folder: ProgramData\HALVYN\runtime on Windows. Throws when it cannot be found.
  virtual std::string protectedRuntimeRoot() = 0;
  // The path's own kind, links not followed; throws the system's error (a missing path too).
  virtual PathKind inspectPath(const std::string& path) = 0;
  // The folder's state, read through a handle opened without following links. Throws when it
  // cannot be looked at (a missing folder is no failure).
  virtual FolderState folderState(const std::string& path) = 0;
  // Creates the folder with the protected owner and access list from its first moment, so that
  // nobody else ever holds it open. Throws, an existing entry included.
  virtual void createProtectedFolder(const std::string& path) = 0;
  // Renames the entry itself (never what a link points at) to a new name beside it, which it
  // returns. Throws.
  virtual std::string moveAside(const std::string& path) = 0;
  // The names in a folder, "." and ".." left out. Throws.
  virtual std::vector<std::string> folderEntries(const std::string& path) = 0;
  // Removes one file (a link as the link). Throws.
  virtual void removeFile(const std::string& path) = 0;
  // The program files copied into the protected folder, in order.
  virtual std::vector<StagedFile> stagedFiles() = 0;
  // The signer of a file; null when this system cannot verify signatures.
  virtual std::function<SignerRecord(const std::string&)> signatureVerifier() = 0;
};

std::unique_ptr<ProtectedRuntimePlatform> makeProtectedRuntimePlatform();

struct ProtectedRuntime {
  std::string directory;    // absolute protected folder
  std::string coreProgram;  // its copy of the core
  std::string config;       // its "halvynservice.yaml"
};

using OutputLine = std::function<void(std::string_view)>;

// Requires elevation ("protected runtime requires an elevated process"), then stages into the
// platform's protected folder from `sourceDirectory` (the service's own folder).
ProtectedRuntime prepareProtectedRuntime(ProtectedRuntimePlatform& platform,
                                         const std::string& configPath,
                                         const std::string& sourceDirectory,
                                         const std::string& expectedThumbprint,
                                         const OutputLine& output);

ProtectedRuntime stageProtectedRuntime(
    const std::string& configPath, const std::string& protectedDirectory,
    const std::string& sourceDirectory, const std::string& expectedThumbprint,
    const std::vector<StagedFile>& files,
    const std::function<void(const std::string&)>& prepareDirectory,
    const std::function<SignerRecord(const std::string&)>& verify,
    const std::function<PathKind(const std::string&)>& inspect, const OutputLine& output);

// Makes the folder and its parent ours before anything is staged: a missing one is created
// protected; one that is not protected (made by someone else, or with another access list), or a
// protected folder holding anything but `keep` and the leftovers of an earlier run (staging
// copies, temporary core configurations, which are removed), is moved aside and made anew. A
// link or a file in the place of either is refused as rejectLinkedPath words it. Throws "failed
// to restrict %s: ..." when the folder is still not protected at the end.
void ensureProtectedDirectory(ProtectedRuntimePlatform& platform, const std::string& directory,
                              const std::vector<std::string>& keep);

// "%s is a link or reparse point", "%s is not a directory", "%s is not a regular file", or the
// inspection's own error (a missing path fails).
void rejectLinkedPath(const std::function<PathKind(const std::string&)>& inspect,
                      const std::string& path, bool directoryWanted);

// The state folder and its startup.log, startup.log.1 and runtime.pid (missing files are fine).
void rejectLinkedStateFiles(const std::function<PathKind(const std::string&)>& inspect,
                            const std::string& stateDirectory);

// Copies into a new ".staging-<random>-<final name>" file in `directory`; with a positive limit a
// larger source fails with "%s exceeds %d bytes". Returns the staging path; removes it on failure.
std::string copyIntoStaging(const std::function<PathKind(const std::string&)>& inspect,
                            const std::string& source, const std::string& directory,
                            const std::string& finalName, std::int64_t limit);

// White space removed, letters upper-cased.
std::string normalizeThumbprint(std::string_view thumbprint);

// Throws "release signer thumbprint is not configured" or "unexpected signer %q (%s)".
void checkSignerPolicy(bool secondarySignerAllowed, const SignerRecord& signer,
                       const std::string& expectedThumbprint);

// The thumbprint the release build was signed with (a build setting; empty in other builds).
std::string releaseSignerThumbprint();

}  // namespace halvyn::service
