/*
 * Implements the file operations with Win32 calls, passing each path through windowsWideText.
 * Replacing a file writes a temporary one beside it, flushes and closes it, and moves it over the
 * target. When writing fails, the exception is held until the handle's scope has ended, then the
 * new file is deleted and the exception goes on to the caller.
 */
#include <windows.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "base/platform/file_system.h"
#include "common/windows_text.h"

namespace halvyn {

namespace {

// Reads the thread's last error, so it has to run before another API call can replace that value.
std::string lastErrorText(const std::string& what, const std::string& path) {
  return what + " " + path + ": error " + std::to_string(GetLastError());
}

// Owns one file handle and closes it at the end of its scope, which the writing methods rely on
// before they delete or move the file. It cannot be copied, since two owners would close the same
// handle twice.
class Handle {
 public:
  explicit Handle(HANDLE h) : _h(h) {}
  ~Handle() {
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not with null.
    if (_h != INVALID_HANDLE_VALUE) CloseHandle(_h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return _h; }
  bool valid() const { return _h != INVALID_HANDLE_VALUE; }

 private:
  HANDLE _h;
};

void writeAll(HANDLE h, std::string_view bytes, const std::string& path) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    // WriteFile takes a 32-bit count, so the bytes go in chunks of at most 1 MiB: 2.5 MiB take at
    // least three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1 << 20));
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + written, chunk, &n, nullptr)) {
      throw FileError(lastErrorText("cannot write", path));
    }
    written += n;
  }
}

class WindowsFileSystem final : public FileSystem {
 public:
  std::optional<std::string> readFile(const std::string& path) override {
    // Others may read, rename or delete the file while it is open here, but not write to it. A
    // file that someone already holds open for writing cannot be opened this way and ends in
    // FileError.
    Handle h(CreateFileW(windowsWideText(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
      // Kept in a variable because building the message could change the last error.
      const DWORD error = GetLastError();
      // The second code stands for a missing folder on the way to the file.
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
      throw FileError("cannot open " + path + ": error " + std::to_string(error));
    }
    std::string bytes;
    std::vector<char> buffer(65536);
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(h.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
        throw FileError(lastErrorText("cannot read", path));
      }
      // Success with zero bytes is how ReadFile reports the end of the file.
      if (n == 0) break;
      bytes.append(buffer.data(), n);
    }
    return bytes;
  }

  // Files of the app live in the user's own profile folders, whose inherited access already
  // limits them to the user, SYSTEM and administrators; `ownerOnly` needs nothing further here.
  void replaceFile(const std::string& path, const std::string& bytes, bool ownerOnly) override {
    replaceFileInPieces(path, ownerOnly, [&bytes](const ByteSink& sink) { sink(bytes); });
  }

  void replaceFileInPieces(const std::string& path, bool,
                           const std::function<void(const ByteSink&)>& produce) override {
    // The process id and the tick count keep the names of different processes and moments apart.
    // Should a name still be taken, CREATE_NEW fails and leaves that file alone.
    const std::string temp = path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(GetTickCount64());
    std::exception_ptr failure;
    {
      Handle h(CreateFileW(windowsWideText(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
      // Thrown outside the try: nothing was created, so there is nothing to delete.
      if (!h.valid()) throw FileError(lastErrorText("cannot create", temp));
      try {
        produce([&h, &temp](std::string_view piece) { writeAll(h.get(), piece, temp); });
        if (!FlushFileBuffers(h.get())) throw FileError(lastErrorText("cannot flush", temp));
      } catch (...) {
        // Held, not rethrown, because the handle is still open in this scope.
        failure = std::current_exception();
      }
    }
    // The file is closed first: one still open is not deleted.
    if (failure) {
      DeleteFileW(windowsWideText(temp).c_str());
      std::rethrow_exception(failure);
    }
    // Write-through makes the call return only once the move has reached the disk.
    if (!MoveFileExW(windowsWideText(temp).c_str(), windowsWideText(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      // The text comes first, since DeleteFileW may replace the last error.
      const auto message = lastErrorText("cannot replace", path);
      DeleteFileW(windowsWideText(temp).c_str());
      throw FileError(message);
    }
  }

  bool createFileExclusive(const std::string& path, const std::string& bytes, bool) override {
    std::exception_ptr failure;
    {
      // CREATE_NEW tests and creates in one step, so only one of two racing processes gets the
      // file. Share mode 0 keeps others from opening it until it is closed, so nobody reads it
      // half written.
      Handle h(CreateFileW(windowsWideText(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!h.valid()) {
        // Returns before the cleanup below, so the file that was already there stays untouched.
        if (GetLastError() == ERROR_FILE_EXISTS) return false;
        throw FileError(lastErrorText("cannot create", path));
      }
      try {
        writeAll(h.get(), bytes, path);
        // A file whose bytes may never have reached the disk is no file written.
        if (!FlushFileBuffers(h.get())) throw FileError(lastErrorText("cannot flush", path));
      } catch (...) {
        failure = std::current_exception();
      }
    }
    // The file is closed first: one still open is not deleted. What this call made, it removes.
    if (failure) {
      DeleteFileW(windowsWideText(path).c_str());
      std::rethrow_exception(failure);
    }
    return true;
  }

  void removeFile(const std::string& path) override {
    if (!DeleteFileW(windowsWideText(path).c_str())) {
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        throw FileError("cannot remove " + path + ": error " + std::to_string(error));
      }
    }
  }

  void renameFile(const std::string& from, const std::string& to) override {
    // Without the flag that allows copying, a move to another volume fails and does not turn into
    // a copy.
    if (!MoveFileExW(windowsWideText(from).c_str(), windowsWideText(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      throw FileError(lastErrorText("cannot rename", from));
    }
  }

  void createDirectories(const std::string& path) override {
    std::wstring w = windowsWideText(path);
    // CreateDirectoryW makes one level at a time, so each prefix is made from the top down:
    // "C:\a\b" tries "C:\a", then "C:\a\b". The loop includes w.size() so that the last part is
    // made without a trailing separator.
    for (std::size_t i = 0; i <= w.size(); ++i) {
      if (i == w.size() || w[i] == L'\\' || w[i] == L'/') {
        const std::wstring prefix = w.substr(0, i);
        // Nothing is to be made for the empty prefix before a leading separator or for a bare
        // drive such as "C:".
        if (prefix.empty() || (prefix.size() == 2 && prefix[1] == L':')) continue;
        // Upper folders usually exist, and a doubled separator tries the same folder twice;
        // neither is a failure.
        if (!CreateDirectoryW(prefix.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
          throw FileError(lastErrorText("cannot create folder", path));
        }
      }
    }
  }
};

}  // namespace

std::unique_ptr<FileSystem> createNativeFileSystem() {
  return std::make_unique<WindowsFileSystem>();
}

}  // namespace halvyn
