#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvyn {

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The few file operations the stores need. Paths are UTF-8. Qt-free so that the Windows
// implementation compiles in the windows-check build.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The whole file, or nothing when it does not exist. Other failures throw FileError.
  virtual std::optional<std::string> readFile(const std::string& path) = 0;

  // Writes `bytes` to a temporary file in the same folder, flushes it and renames it over `path`,
  // so a reader sees the old file or the new one, never a part. `ownerOnly` gives the file
  // access for the current user alone.
  virtual void replaceFile(const std::string& path, const std::string& bytes, bool ownerOnly) = 0;

  // Takes the bytes of a file written piece by piece.
  using ByteSink = std::function<void(std::string_view)>;
  // replaceFile with the bytes handed to the sink by `produce` piece by piece, so that a large
  // file is never held whole. A throw from `produce` leaves `path` as it was. This form holds
  // them whole first; the platforms write each piece as it comes.
  virtual void replaceFileInPieces(const std::string& path, bool ownerOnly,
                                   const std::function<void(const ByteSink&)>& produce) {
    std::string bytes;
    produce([&bytes](std::string_view piece) { bytes.append(piece); });
    replaceFile(path, bytes, ownerOnly);
  }

  // Creates `path` only when it does not exist yet; false when it already did.
  virtual bool createFileExclusive(const std::string& path, const std::string& bytes,
                                   bool ownerOnly) = 0;

  // Removes the file; a missing file is not an error.
  virtual void removeFile(const std::string& path) = 0;

  // Renames `from` to `to`, replacing `to`.
  virtual void renameFile(const std::string& from, const std::string& to) = 0;

  virtual void createDirectories(const std::string& path) = 0;
};

// The file system of the platform this build runs on.
std::unique_ptr<FileSystem> createNativeFileSystem();

}  // namespace halvyn
