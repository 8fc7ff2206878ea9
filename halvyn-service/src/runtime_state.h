#pragma once

// The service's state files: "runtime.pid" and the bounded, redacted "startup.log", plus the small
// file layer they (and the temporary core configurations) are written through.
//
// This header uses the standard library only: the Windows sources include it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvyn::service {

inline constexpr std::int64_t kRuntimeLogMaxBytes = 262144;
inline constexpr const char* kStartupLogName = "startup.log";
inline constexpr const char* kStartupLogBackupName = "startup.log.1";
inline constexpr const char* kRuntimePidName = "runtime.pid";

// "%s is a link or reparse point": a path refused because it is (or was made) a link.
class LinkedPathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One open file of the service, owner read/write only (0600 on Linux). Platform code:
// runtime_state_linux.cpp (POSIX descriptors) and runtime_state_windows.cpp (Win32 handles).
// Failures throw std::runtime_error with the operation, the path and the system's text.
class StateFile {
 public:
  enum class Mode {
    CreateNew,             // a new file; fails when the name exists
    CreateTruncate,        // created or emptied, written from the start
    CreateTruncateAppend,  // created or emptied, every write appends
    Append,                // an existing file, every write appends
  };

  StateFile() = default;
  ~StateFile();
  StateFile(StateFile&& other) noexcept;
  StateFile& operator=(StateFile&& other) noexcept;
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  // Opens by path without following a link in the last step; a link, a pipe, a device, a folder
  // or a file with a second (hard) name is refused before anything is truncated or written.
  static StateFile open(const std::string& path, Mode mode);

  bool isOpen() const { return _handle != kInvalid; }
  // Writes once and returns the number of bytes the system took (may be short).
  std::size_t write(std::string_view bytes);
  void sync();
  void close();

 private:
  static constexpr std::intptr_t kInvalid = -1;
  friend class StateDirectory;
  explicit StateFile(std::intptr_t handle, std::string path)
      : _handle(handle), _path(std::move(path)) {}
  std::intptr_t _handle = kInvalid;
  std::string _path;
};

// Creates the directory and its missing parents, each new one owner-only (0700 on Linux).
void createPrivateDirectories(const std::string& path);

// A folder held open from the moment the service first uses it. The files in it are opened,
// renamed and removed through that hold, so replacing the folder by a link later changes nothing
// (Linux: a descriptor and the *at calls; Windows: a handle that does not share deletion, so the
// folder cannot be renamed or removed while it is held). Files are opened as StateFile::open does.
class StateDirectory {
 public:
  // Holds an existing folder; throws "%s is a link or reparse point", "%s is not a directory" or
  // the system's error.
  static std::shared_ptr<StateDirectory> open(const std::string& path);
  ~StateDirectory();
  StateDirectory(const StateDirectory&) = delete;
  StateDirectory& operator=(const StateDirectory&) = delete;

  const std::string& path() const { return _path; }
  std::string filePath(const std::string& name) const;

  StateFile openFile(const std::string& name, StateFile::Mode mode);
  // A regular file of at most `limit` bytes, read whole (see readRegularFile).
  std::string readFile(const std::string& name, std::int64_t limit);
  // A missing file is no error.
  void remove(const std::string& name);
  void rename(const std::string& from, const std::string& to);

 private:
  StateDirectory(std::intptr_t handle, std::string path)
      : _handle(handle), _path(std::move(path)) {}
  std::intptr_t _handle;
  std::string _path;
};

// Reads a whole file; throws std::runtime_error when it cannot.
std::string readWholeFile(const std::string& path);

// Reads a regular file whole, refusing a folder, a pipe or a device without waiting on it
// ("%s is not a regular file") and a file larger than `limit` bytes ("%s exceeds %d bytes").
// With `followLinks` false a link in the last step is refused too ("%s is a link or reparse
// point").
std::string readRegularFile(const std::string& path, std::int64_t limit, bool followLinks);

// Writes the whole text into a new file (Mode::CreateNew); a failed write removes the file again.
void writeNewFile(const std::string& path, std::string_view bytes);

// A random lower-case hex text of `bytes` random bytes (names of temporary files).
std::string randomHexName(std::size_t bytes);

// UTF-8 <-> UTF-16 for the Windows sources; invalid sequences become U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);

// Replaces what must not reach the disk in one line of log text: the value after "secret:", the
// token after "bearer", and the LAN-sharing password after "halvyn:".
std::string redactRuntimeLine(std::string_view line);

// "startup.log": emptied at open, bounded to maxBytes with one rotation to "startup.log.1".
// Text is redacted a whole line at a time so that a secret written in pieces is still caught; an
// unfinished line waits for its end (or for close) before it is written.
class RuntimeLog {
 public:
  // Creates the directory when missing; throws "runtime log maximum must be positive" or the
  // file error.
  static std::unique_ptr<RuntimeLog> open(const std::string& directory, std::int64_t maxBytes);
  // The log in a folder already held: rotation renames and reopens within that folder.
  static std::unique_ptr<RuntimeLog> open(std::shared_ptr<StateDirectory> directory,
                                          std::int64_t maxBytes);

  const std::string& path() const { return _path; }

  // Returns chunk.size() on success; throws the rotation or write error (the text is dropped).
  std::size_t write(std::string_view chunk);
  // Writes a waiting unfinished line, flushes to disk and closes; throws the first error.
  void close();

 private:
  RuntimeLog(std::shared_ptr<StateDirectory> directory, std::int64_t maxBytes, StateFile file)
      : _directory(std::move(directory)),
        _path(_directory->filePath(kStartupLogName)),
        _maxBytes(maxBytes),
        _file(std::move(file)) {}
  void writeLines(std::string_view lines);
  void rotate();

  std::mutex _mutex;
  std::shared_ptr<StateDirectory> _directory;
  std::string _path;
  std::int64_t _maxBytes;
  StateFile _file;
  std::int64_t _size = 0;
  std::string _pending;
};

// Joins the log and standard error: every chunk goes whole to the log and then, unchanged, to
// standard error. Errors of either are swallowed; writers from several threads are serialised.
class RuntimeOutputWriter {
 public:
  using Sink = std::function<void(std::string_view)>;
  RuntimeOutputWriter(RuntimeLog* log, Sink standardError)
      : _log(log), _standardError(std::move(standardError)) {}

  std::size_t write(std::string_view chunk) noexcept;

 private:
  std::mutex _mutex;
  RuntimeLog* _log;
  Sink _standardError;
};

// Writes "runtime.pid" (the pid and a line feed) into the directory, creating it when missing.
// `remove` deletes the file only while it still holds this pid.
struct RuntimePidFile {
  std::string path;
  std::function<void()> remove;
};
RuntimePidFile writeRuntimePid(const std::string& directory, std::int64_t pid);
RuntimePidFile writeRuntimePid(std::shared_ptr<StateDirectory> directory, std::int64_t pid);

// The system's text for a Win32 error code (runtime_state_windows.cpp; Windows sources only).
std::string windowsErrorText(unsigned long code);

// Joins a directory and a file name with the platform's separator.
std::string joinPath(const std::string& directory, const std::string& name);

// Paths of the service are UTF-8 text. The standard library would read a narrow path on Windows
// in the ANSI code page, so every path goes to and from std::filesystem through these two.
std::filesystem::path pathFromUtf8(std::string_view text);
std::string pathToUtf8(const std::filesystem::path& path);

}  // namespace halvyn::service
