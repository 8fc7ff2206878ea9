/*
 * Copies program files and a configuration into a protected folder and returns the paths to run
 * from. prepareProtectedRuntime is the entry point: it gathers the platform's file list and
 * callbacks, then hands them to stageProtectedRuntime, which calls back into
 * ensureProtectedDirectory before it copies anything. Each file goes through a staging copy in the
 * target folder, is checked there if a signer thumbprint is given, and is then renamed to its
 * final name. Failures are reported as exceptions, and a staging copy that is not installed is
 * removed on the way out. The folder's content is compared with the expected names once more at
 * the end.
 */
#include "protected_runtime.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "core_command.h"
#include "process_manager.h"
#include "runtime_state.h"

#ifndef HALVYN_RELEASE_SIGNER_THUMBPRINT
#define HALVYN_RELEASE_SIGNER_THUMBPRINT ""
#endif

namespace halvyn::service {

namespace {

// Puts the failed step before the cause, as in "failed to stage config: open x: cannot read file".
std::runtime_error wrapped(const std::string& prefix, const std::exception& inner) {
  return std::runtime_error(prefix + ": " + inner.what());
}

// Used while another error is being reported, so a failed removal is ignored rather than replacing
// that error.
void removeQuietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(pathFromUtf8(path), ignored);
}

// A text in double quotes with its special characters escaped by backslashes.
std::string quotedText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The unsigned type matters: as a signed char, bytes from 0x80 up would be negative and pass the
  // test for control characters below. As it is, UTF-8 text goes through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Other control characters become two hex digits: byte 0x1b has the high half 1 and the
        // low half 11, giving \x1b.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// Works on the text of the path only: "." and ".." are folded away, but links are not resolved.
// Finding links is left to rejectLinkedPath.
std::string absolutePath(const std::string& path) {
  return pathToUtf8(std::filesystem::absolute(pathFromUtf8(path)).lexically_normal());
}

}  // namespace

std::string releaseSignerThumbprint() { return HALVYN_RELEASE_SIGNER_THUMBPRINT; }

// "ab cd 12" becomes "ABCD12", so spacing and letter case do not matter in a comparison. Other
// separators stay: "ab:cd" becomes "AB:CD" and does not match "ABCD".
std::string normalizeThumbprint(std::string_view thumbprint) {
  std::string out;
  for (unsigned char c : thumbprint) {
    if (std::isspace(c)) continue;
    out.push_back(static_cast<char>(std::toupper(c)));
  }
  return out;
}

void checkSignerPolicy(bool secondarySignerAllowed, const SignerRecord& signer,
                       const std::string& expectedThumbprint) {
  std::string expected = normalizeThumbprint(expectedThumbprint);
  // Checked before the comparison, since an empty expected value would otherwise equal the empty
  // thumbprint of a file without a signer.
  if (expected.empty()) throw std::runtime_error("release signer thumbprint is not configured");
  std::string actual = normalizeThumbprint(signer.thumbprint);
  if (actual == expected) return;
  // The second way in is by name, for files flagged for it only: the subject or one of the listed
  // names must equal the constant exactly. The thumbprint plays no part here.
  if (secondarySignerAllowed &&
      (signer.subject == kSecondarySigner || std::find(signer.names.begin(), signer.names.end(),
                                                       kSecondarySigner) != signer.names.end())) {
    return;
  }
  throw std::runtime_error("unexpected signer " + quotedText(signer.subject) + " (" + actual + ")");
}

// Links and other special entries are refused first, whichever kind is wanted. A missing path does
// not get as far as these tests, because `inspect` throws for it.
void rejectLinkedPath(const std::function<PathKind(const std::string&)>& inspect,
                      const std::string& path, bool directoryWanted) {
  PathKind kind = inspect(path);
  if (kind == PathKind::Link || kind == PathKind::Other) {
    throw std::runtime_error(path + " is a link or reparse point");
  }
  if (directoryWanted && kind != PathKind::Directory) {
    throw std::runtime_error(path + " is not a directory");
  }
  if (!directoryWanted && kind == PathKind::Directory) {
    throw std::runtime_error(path + " is not a regular file");
  }
}

void rejectLinkedStateFiles(const std::function<PathKind(const std::string&)>& inspect,
                            const std::string& stateDirectory) {
  // The folder comes first, since checking the files says little if the folder itself leads
  // elsewhere.
  rejectLinkedPath(inspect, stateDirectory, true);
  for (const char* name : {kStartupLogName, kStartupLogBackupName, kRuntimePidName}) {
    std::string path = joinPath(stateDirectory, name);
    // Only a missing file is fine; any other failure to look at it is reported below.
    std::error_code error;
    // symlink_status does not follow links, so a link whose target is missing still counts as
    // present and is refused below.
    if (std::filesystem::symlink_status(pathFromUtf8(path), error).type() ==
        std::filesystem::file_type::not_found) {
      continue;
    }
    rejectLinkedPath(inspect, path, false);
  }
}

std::string copyIntoStaging(const std::function<PathKind(const std::string&)>& inspect,
                            const std::string& source, const std::string& directory,
                            const std::string& finalName, std::int64_t limit) {
  rejectLinkedPath(inspect, source, false);
  std::ifstream in(pathFromUtf8(source), std::ios::binary);
  if (!in) throw std::runtime_error("open " + source + ": cannot read file");
  std::string staging = joinPath(directory, ".staging-" + randomHexName(8) + "-" + finalName);
  // Opened before the try block, so a failed open does not lead to removing a file this call did
  // not create.
  StateFile out = StateFile::open(staging, StateFile::Mode::CreateNew);
  try {
    std::int64_t copied = 0;
    char buffer[64 * 1024];
    while (in) {
      std::int64_t want = static_cast<std::int64_t>(sizeof buffer);
      // With a limit, one byte more than allowed is enough to know the source is too large.
      if (limit > 0) want = std::min(want, limit + 1 - copied);
      if (want <= 0) break;
      in.read(buffer, want);
      std::streamsize got = in.gcount();
      if (got <= 0) break;
      if (out.write(std::string_view(buffer, static_cast<std::size_t>(got))) !=
          static_cast<std::size_t>(got)) {
        throw std::runtime_error("write " + staging + ": short write");
      }
      copied += got;
    }
    // Reaching the end of the file also puts the stream in a failed state, so only bad() tells a
    // real read error apart.
    if (in.bad()) throw std::runtime_error("read " + source + ": read failed");
    // Closed inside the try block, so that an error while closing also removes the copy.
    out.close();
    if (limit > 0 && copied > limit) {
      throw std::runtime_error(finalName + " exceeds " + std::to_string(limit) + " bytes");
    }
  } catch (...) {
    // The file is let go before it is removed, because Windows can refuse to delete a file that is
    // still open.
    out = StateFile();
    removeQuietly(staging);
    throw;
  }
  return staging;
}

// Program files are installed one by one, the configuration last. If one fails, those already
// installed stay in place, and the next run replaces them by name.
ProtectedRuntime stageProtectedRuntime(
    const std::string& configPath, const std::string& protectedDirectory,
    const std::string& sourceDirectory, const std::string& expectedThumbprint,
    const std::vector<StagedFile>& files,
    const std::function<void(const std::string&)>& prepareDirectory,
    const std::function<SignerRecord(const std::string&)>& verify,
    const std::function<PathKind(const std::string&)>& inspect, const OutputLine& output) {
  std::string directory = absolutePath(protectedDirectory);
  if (!prepareDirectory)
    throw std::runtime_error("protected runtime directory policy is unavailable");
  std::string thumbprint = normalizeThumbprint(expectedThumbprint);
  // A thumbprint without a verifier stops the run before the directory is touched, rather than
  // skipping the check.
  if (!thumbprint.empty() && !verify) {
    throw std::runtime_error("Authenticode verification is unavailable");
  }
  try {
    prepareDirectory(directory);
  } catch (const std::exception& error) {
    throw wrapped("failed to prepare protected runtime directory", error);
  }
  // Looked at again after the preparation, so the result does not rest on the callback alone.
  rejectLinkedPath(inspect, directory, true);
  if (thumbprint.empty() && output) {
    output(
        "HALVYNService is an unsigned build; runtime files are copied without publisher "
        "enforcement\n");
  }

  for (const StagedFile& file : files) {
    std::string staging;
    try {
      // The limit of 0 means that program files may have any size.
      staging =
          copyIntoStaging(inspect, joinPath(sourceDirectory, file.name), directory, file.name, 0);
    } catch (const std::exception& error) {
      throw wrapped("failed to stage " + file.name, error);
    }
    if (!thumbprint.empty()) {
      try {
        // The copy is verified, not the source, so the checked bytes are the ones installed even
        // if the source changes in the meantime.
        checkSignerPolicy(file.secondarySignerAllowed, verify(staging), thumbprint);
      } catch (const std::exception& error) {
        removeQuietly(staging);
        throw wrapped(file.name + " failed signature verification", error);
      }
    }
    std::error_code error;
    // Staging copies are owner read/write; a program must also be executable (0700).
    std::filesystem::permissions(pathFromUtf8(staging), std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add, error);
    if (!error) {
      // The staging copy lies in the same folder, so this is a plain rename that replaces a file
      // left by an earlier run. It is skipped if setting the permission failed, and both errors
      // are handled together below.
      std::filesystem::rename(pathFromUtf8(staging), pathFromUtf8(joinPath(directory, file.name)),
                              error);
    }
    if (error) {
      removeQuietly(staging);
      throw std::runtime_error("failed to install " + file.name + ": " + error.message());
    }
  }

  std::string staging;
  try {
    // The configuration gets a size limit but no signer check, and is stored under a fixed name
    // whatever the source was called.
    staging =
        copyIntoStaging(inspect, configPath, directory, kStagedConfigName, kStagedConfigLimit);
  } catch (const std::exception& error) {
    throw wrapped("failed to stage config", error);
  }
  std::error_code error;
  std::filesystem::rename(pathFromUtf8(staging),
                          pathFromUtf8(joinPath(directory, kStagedConfigName)), error);
  if (error) {
    removeQuietly(staging);
    throw std::runtime_error("failed to install config: " + error.message());
  }

  // The core's path is built from its name, not taken from `files`, so the caller's list must
  // contain that name for the path to exist.
  return {directory, joinPath(directory, executableName("HALVYNCore")),
          joinPath(directory, kStagedConfigName)};
}

namespace {

// Accepts both separators and ignores trailing ones: "/srv/app/runtime/" gives "/srv/app". For
// "/runtime" nothing but the separator is left, so "/" is returned. A path without a separator
// comes back unchanged.
std::string parentOf(const std::string& path) {
  std::size_t end = path.find_last_not_of("\\/");
  if (end == std::string::npos) return path;
  std::size_t separator = path.find_last_of("\\/", end);
  if (separator == std::string::npos) return path;
  std::size_t parentEnd = path.find_last_not_of("\\/", separator);
  return parentEnd == std::string::npos ? path.substr(0, separator + 1)
                                        : path.substr(0, parentEnd + 1);
}

bool isLeftover(const std::string& name) {
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  return name.rfind(".staging-", 0) == 0 || isCoreConfigName(name);
}

// Whether a protected folder holds only `keep` and leftovers of an earlier run; the leftovers go.
bool holdsOnlyOurs(ProtectedRuntimePlatform& platform, const std::string& directory,
                   const std::vector<std::string>& keep) {
  std::vector<std::string> leftovers;
  for (const std::string& name : platform.folderEntries(directory)) {
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    if (!isLeftover(name)) return false;
    leftovers.push_back(name);
  }
  // Removal waits until every name has been looked at, so a folder with an unknown entry is moved
  // aside complete.
  for (const std::string& name : leftovers) platform.removeFile(joinPath(directory, name));
  return true;
}

}  // namespace

void ensureProtectedDirectory(ProtectedRuntimePlatform& platform, const std::string& directory,
                              const std::vector<std::string>& keep) {
  auto inspect = [&platform](const std::string& path) { return platform.inspectPath(path); };
  // The parent goes first, because whoever controls it could exchange the folder inside. If the
  // parent is Foreign, it is moved aside together with its content; the inner folder is then found
  // Missing and is created in the new parent.
  for (const std::string& path : {parentOf(directory), directory}) {
    bool innermost = path == directory;
    FolderState state = platform.folderState(path);
    if (state == FolderState::NotAFolder) {
      // Gives the precise message for a link or a file. The throw after it covers an entry that
      // has turned into a directory between the two looks.
      rejectLinkedPath(inspect, path, true);
      throw std::runtime_error(path + " is not a directory");
    }
    // A folder someone else made, or may still change or hold open, is never used: it goes aside
    // as it is, and a new one is made that was ours from its first moment.
    bool replace = state == FolderState::Foreign || (innermost && state == FolderState::Protected &&
                                                     !holdsOnlyOurs(platform, path, keep));
    if (replace) platform.moveAside(path);
    if (replace || state == FolderState::Missing) platform.createProtectedFolder(path);
    // The state is read afresh, whether the folder was kept or newly made, so a folder that did
    // not end up protected stops the run.
    if (platform.folderState(path) != FolderState::Protected) {
      throw std::runtime_error("failed to restrict " + path +
                               ": its owner or access list is not the protected one");
    }
  }
}

ProtectedRuntime prepareProtectedRuntime(ProtectedRuntimePlatform& platform,
                                         const std::string& configPath,
                                         const std::string& sourceDirectory,
                                         const std::string& expectedThumbprint,
                                         const OutputLine& output) {
  // Checked first, before the platform is asked to create, move or remove anything.
  if (!platform.isElevated()) {
    throw std::runtime_error("protected runtime requires an elevated process");
  }
  std::string root = platform.protectedRuntimeRoot();
  auto inspect = [&platform](const std::string& path) { return platform.inspectPath(path); };
  std::vector<StagedFile> files = platform.stagedFiles();
  std::vector<std::string> ours = {kStagedConfigName};
  for (const StagedFile& file : files) ours.push_back(file.name);
  // `ours` is captured by reference and must be complete before staging calls this, because a
  // protected folder holding a name not listed there is moved aside, leftovers excepted.
  auto prepare = [&platform, &ours](const std::string& directory) {
    ensureProtectedDirectory(platform, directory, ours);
  };
  ProtectedRuntime staged =
      stageProtectedRuntime(configPath, root, sourceDirectory, expectedThumbprint, files, prepare,
                            platform.signatureVerifier(), inspect, output);
  // The core runs from here only when nothing but what was just staged lies beside it.
  for (const std::string& name : platform.folderEntries(staged.directory)) {
    if (std::find(ours.begin(), ours.end(), name) == ours.end()) {
      throw std::runtime_error("protected runtime directory holds an unexpected entry " +
                               joinPath(staged.directory, name));
    }
  }
  return staged;
}

}  // namespace halvyn::service
