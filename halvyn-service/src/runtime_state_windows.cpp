// State-file layer on Win32 handles. Handles are not inheritable, so the core never gets the log
// or a configuration; readers (the app tails startup.log) may open the files while we write.
// Files are opened as the reparse point itself when they are one, checked by their handle (no
// reparse point, one name, a disk file) and only then emptied.

#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "runtime_state.h"

namespace halvyn::service {

namespace {

// wchar_t is 16 bits wide on Windows, so the UTF-16 units are copied one to one.
std::wstring widePath(const std::string& path) {
  std::u16string wide = utf8ToUtf16(path);
  return std::wstring(wide.begin(), wide.end());
}

}  // namespace

// Never returns an empty text: when the system has no message for the code, the result is, for
// example, "system error 5". The trimming lets the text stand inside a longer line, so "Access is
// denied." followed by a line break becomes "Access is denied".
std::string windowsErrorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the buffer
  // argument, hence the cast. IGNORE_INSERTS is needed because no values are supplied for
  // placeholders in the message.
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) {
    std::u16string wide(buffer, buffer + length);
    text = utf16ToUtf8(wide);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
      text.pop_back();
    }
  }
  // The system allocated this buffer with LocalAlloc, so it must be released with LocalFree and
  // not with delete.
  if (buffer != nullptr) LocalFree(buffer);
  if (text.empty()) text = "system error " + std::to_string(code);
  return text;
}

namespace {

// Takes the code as a value, because CloseHandle and other calls made before the throw can change
// what GetLastError returns.
[[noreturn]] void throwLastError(const char* operation, const std::string& path, DWORD code) {
  throw std::runtime_error(std::string(operation) + " " + path + ": " + windowsErrorText(code));
}

HANDLE asHandle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// Closes the handle on failure.
void checkOpenedFile(HANDLE handle, const std::string& path, bool truncate) {
  // Queried through the handle, so the answers describe the object that was opened, even if the
  // name has since been given to something else.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) {
    DWORD error = GetLastError();
    CloseHandle(handle);
    throwLastError("stat", path, error);
  }
  // The file was opened with FILE_FLAG_OPEN_REPARSE_POINT, so a link shows its own attribute here
  // instead of its target's. A link count of 2 or more means the file has another hard name.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || info.nNumberOfLinks > 1) {
    CloseHandle(handle);
    throw LinkedPathError(path + " is a link or reparse point");
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    throw std::runtime_error(path + " is not a regular file");
  }
  if (truncate) {
    // Zero-initialised, so the requested end of file is 0 and the content is dropped. This happens
    // only after the checks above have passed.
    FILE_END_OF_FILE_INFO end{};
    if (!SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end)) {
      DWORD error = GetLastError();
      CloseHandle(handle);
      throwLastError("truncate", path, error);
    }
  }
}

HANDLE openStateFile(const std::string& path, StateFile::Mode mode) {
  // Emptying needs write access; appending alone is enough for a file only ever appended to.
  DWORD access = GENERIC_WRITE;
  // OPEN_ALWAYS creates a missing file but leaves an existing one as it is. CREATE_ALWAYS would
  // empty the file during the open, before checkOpenedFile could refuse it.
  DWORD disposition = OPEN_ALWAYS;
  bool truncate = false;
  switch (mode) {
    case StateFile::Mode::CreateNew:
      disposition = CREATE_NEW;
      break;
    case StateFile::Mode::CreateTruncate:
    case StateFile::Mode::CreateTruncateAppend:
      truncate = true;
      break;
    case StateFile::Mode::Append:
      // Append rights without FILE_WRITE_DATA make the system put every write at the end of the
      // file. SYNCHRONIZE is needed for ordinary blocking writes on the handle.
      access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
      disposition = OPEN_EXISTING;
      break;
  }
  // Sharing deletion as well as reading and writing lets the file be renamed or removed while a
  // handle to it is open.
  HANDLE handle =
      CreateFileW(widePath(path).c_str(), access | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throwLastError("open", path, GetLastError());
  checkOpenedFile(handle, path, truncate);
  if (mode == StateFile::Mode::CreateTruncateAppend || mode == StateFile::Mode::Append) {
    LARGE_INTEGER zero{};
    // Offset 0 from the end: behind the existing text for Append, and position 0 for a file that
    // was just emptied.
    SetFilePointerEx(handle, zero, nullptr, FILE_END);
  }
  return handle;
}

// Takes over the handle and closes it on return and in its failure branches. It does not look for
// a reparse point, so callers that refuse links must check before handing the handle over. A
// failed information query is reported as "is not a regular file" too.
std::string readHandle(HANDLE handle, const std::string& path, std::int64_t limit) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    throw std::runtime_error(path + " is not a regular file");
  }
  std::string text;
  char buffer[64 * 1024];
  while (true) {
    DWORD got = 0;
    if (!ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) {
      DWORD error = GetLastError();
      CloseHandle(handle);
      throwLastError("read", path, error);
    }
    // A successful read of 0 bytes marks the end of a disk file.
    if (got == 0) break;
    text.append(buffer, got);
    // Tested after each block of up to 64 KiB, so an oversized file is given up early instead of
    // being read to its end.
    if (static_cast<std::int64_t>(text.size()) > limit) {
      CloseHandle(handle);
      throw std::runtime_error(path + " exceeds " + std::to_string(limit) + " bytes");
    }
  }
  CloseHandle(handle);
  return text;
}

}  // namespace

StateFile::~StateFile() {
  if (_handle != kInvalid) CloseHandle(asHandle(_handle));
}

StateFile::StateFile(StateFile&& other) noexcept
    : _handle(other._handle), _path(std::move(other._path)) {
  // Leaves the source empty, so that only one object closes the handle.
  other._handle = kInvalid;
}

StateFile& StateFile::operator=(StateFile&& other) noexcept {
  // Without this test, assigning an object to itself would close its handle and then keep the
  // closed value.
  if (this != &other) {
    if (_handle != kInvalid) CloseHandle(asHandle(_handle));
    _handle = other._handle;
    _path = std::move(other._path);
    other._handle = kInvalid;
  }
  return *this;
}

StateFile StateFile::open(const std::string& path, Mode mode) {
  return StateFile(reinterpret_cast<std::intptr_t>(openStateFile(path, mode)), path);
}

std::size_t StateFile::write(std::string_view bytes) {
  if (_handle == kInvalid) throw std::runtime_error("write " + _path + ": file already closed");
  std::size_t total = 0;
  while (total < bytes.size()) {
    // WriteFile takes a 32-bit length, so large texts go in pieces of at most 1073741824 bytes; 3
    // GiB would need at least three calls.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - total, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(asHandle(_handle), bytes.data() + total, chunk, &written, nullptr)) {
      throwLastError("write", _path, GetLastError());
    }
    // Ends the loop when the system takes nothing, which would otherwise repeat forever; the
    // caller then sees a short count.
    if (written == 0) break;
    total += written;
  }
  return total;
}

// Does nothing once the file is closed, as close() does, so both may be called again.
void StateFile::sync() {
  if (_handle == kInvalid) return;
  if (!FlushFileBuffers(asHandle(_handle))) throwLastError("sync", _path, GetLastError());
}

void StateFile::close() {
  if (_handle == kInvalid) return;
  HANDLE handle = asHandle(_handle);
  // Forgotten before the call, so a failed CloseHandle is reported once and the destructor does
  // not try the same value again.
  _handle = kInvalid;
  if (!CloseHandle(handle)) throwLastError("close", _path, GetLastError());
}

void createPrivateDirectories(const std::string& path) {
  // New folders take the access list of their parent; the state folder's parent is the app's
  // restricted folder, and the protected runtime applies its own descriptor.
  std::filesystem::path target = std::filesystem::path(widePath(path)).lexically_normal();
  std::filesystem::path current;
  for (const auto& part : target) {
    current /= part;
    // "C:\a\b" is walked as "C:", "C:\", "C:\a" and "C:\a\b"; the first two name the drive and
    // cannot be created.
    if (part.empty() || current == current.root_path() || current == current.root_name()) {
      continue;
    }
    if (CreateDirectoryW(current.c_str(), nullptr)) continue;
    // Must be read before GetFileAttributesW, which can replace the last error.
    DWORD error = GetLastError();
    DWORD attributes = GetFileAttributesW(current.c_str());
    // ERROR_ALREADY_EXISTS is also given when a file has the name, so the attributes decide
    // whether the walk can go on.
    if (error == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      continue;
    }
    throwLastError("mkdir",
                   utf16ToUtf8(std::u16string(current.native().begin(), current.native().end())),
                   error);
  }
}

// FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder at all. It opens plain files
// as well, so the kind is checked afterwards through the handle.
std::shared_ptr<StateDirectory> StateDirectory::open(const std::string& path) {
  // Without FILE_SHARE_DELETE nobody can rename or remove the folder while it is held, so its name
  // keeps naming this folder and cannot be turned into a junction.
  HANDLE handle = CreateFileW(widePath(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throwLastError("open", path, GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) {
    DWORD error = GetLastError();
    CloseHandle(handle);
    throwLastError("stat", path, error);
  }
  // Tested before the folder attribute, because a junction carries both and would pass as a
  // folder.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(handle);
    throw LinkedPathError(path + " is a link or reparse point");
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    CloseHandle(handle);
    throw std::runtime_error(path + " is not a directory");
  }
  return std::shared_ptr<StateDirectory>(
      new StateDirectory(reinterpret_cast<std::intptr_t>(handle), path));
}

std::string StateDirectory::filePath(const std::string& name) const {
  // Windows accepts either slash, so neither is doubled: "C:\s" gives "C:\s\startup.log" and
  // "C:/s/" gives "C:/s/startup.log".
  bool separated = !_path.empty() && (_path.back() == '\\' || _path.back() == '/');
  return separated ? _path + name : _path + "\\" + name;
}

StateDirectory::~StateDirectory() { CloseHandle(asHandle(_handle)); }

// Opens by the full path, not relative to the handle. The held folder handle matters all the same:
// it keeps the folder's name from being moved to another folder between calls.
StateFile StateDirectory::openFile(const std::string& name, StateFile::Mode mode) {
  std::string path = filePath(name);
  return StateFile(reinterpret_cast<std::intptr_t>(openStateFile(path, mode)), path);
}

std::string StateDirectory::readFile(const std::string& name, std::int64_t limit) {
  std::string path = filePath(name);
  HANDLE handle = CreateFileW(widePath(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throwLastError("open", path, GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  // readHandle does not test for links, so it is done here. If the query fails, readHandle repeats
  // it and throws.
  if (GetFileInformationByHandle(handle, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(handle);
    throw LinkedPathError(path + " is a link or reparse point");
  }
  return readHandle(handle, path, limit);
}

void StateDirectory::remove(const std::string& name) {
  std::string path = filePath(name);
  if (!DeleteFileW(widePath(path).c_str())) {
    DWORD error = GetLastError();
    // Only a missing file is tolerated; a missing folder gives a different code and throws.
    if (error != ERROR_FILE_NOT_FOUND) throwLastError("remove", path, error);
  }
}

void StateDirectory::rename(const std::string& from, const std::string& to) {
  std::string source = filePath(from);
  std::string target = filePath(to);
  // Without MOVEFILE_REPLACE_EXISTING the call would fail as soon as the target exists, as the log
  // backup does from the second rotation on.
  if (!MoveFileExW(widePath(source).c_str(), widePath(target).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    throwLastError("rename", source + " " + target, GetLastError());
  }
}

std::string readRegularFile(const std::string& path, std::int64_t limit, bool followLinks) {
  // With links followed, the system opens the target, so the attribute test below is skipped and
  // only the target's kind and size are checked.
  DWORD flags = followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE handle = CreateFileW(widePath(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throwLastError("open", path, GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!followLinks && GetFileInformationByHandle(handle, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(handle);
    throw LinkedPathError(path + " is a link or reparse point");
  }
  return readHandle(handle, path, limit);
}

}  // namespace halvyn::service
