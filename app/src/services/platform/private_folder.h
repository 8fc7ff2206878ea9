#pragma once

#include <memory>
#include <string>

#include "base/platform/file_system.h"

namespace halvyn {

// A folder that should belong to the current user alone is a link, is owned by someone else, or
// could not be made private. Nothing may be put into it.
class PrivateFolderError : public FileError {
 public:
  using FileError::FileError;
};

// Folders that hold files no other user may touch (downloaded installers waiting to run). Qt-free
// so that the Windows implementation compiles in the windows-check build.
class PrivateFolders {
 public:
  virtual ~PrivateFolders() = default;

  // Where the user's private working folders go: the user's temporary folder on Windows (the
  // user's own there), the user's cache folder on Linux ("XDG_CACHE_HOME" when absolute, else
  // ".cache" in the home folder).
  virtual std::string userCacheFolder() = 0;

  // Creates `path` with its parents and leaves it with access for the current user alone. An
  // existing folder is kept when it is a real folder owned by the current user (its access is
  // narrowed again); a link, a file or a folder owned by someone else in its place throws
  // PrivateFolderError. Other failures throw FileError.
  virtual void ensurePrivateFolder(const std::string& path) = 0;
};

// The platform's implementation: mode 0700 and an owner check on Linux (the rule of the runner's
// instance folder); an access list for the current user alone and an owner check on Windows.
std::unique_ptr<PrivateFolders> createNativePrivateFolders();

}  // namespace halvyn
