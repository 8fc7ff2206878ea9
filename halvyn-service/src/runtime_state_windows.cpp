// State-file layer on Win32 handles. Handles are not inheritable, so the core never gets the log
// or a configuration; readers (the app tails startup.log) may open the files while we write.

#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "runtime_state.h"

namespace halvyn::service {

namespace {

std::wstring widePath(const std::string& path) {
  std::u16string wide = utf8ToUtf16(path);
  return std::wstring(wide.begin(), wide.end());
}

}  // namespace

std::string windowsErrorText(unsigned long code) {
  wchar_t* buffer = nullptr;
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
  if (buffer != nullptr) LocalFree(buffer);
  if (text.empty()) text = "system error " + std::to_string(code);
  return text;
}

namespace {

[[noreturn]] void throwLastError(const char* operation, const std::string& path, DWORD code) {
  throw std::runtime_error(std::string(operation) + " " + path + ": " + windowsErrorText(code));
}

HANDLE asHandle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

StateFile::~StateFile() {
  if (_handle != kInvalid) CloseHandle(asHandle(_handle));
}

StateFile::StateFile(StateFile&& other) noexcept
    : _handle(other._handle), _path(std::move(other._path)) {
  other._handle = kInvalid;
}

StateFile& StateFile::operator=(StateFile&& other) noexcept {
  if (this != &other) {
    if (_handle != kInvalid) CloseHandle(asHandle(_handle));
    _handle = other._handle;
    _path = std::move(other._path);
    other._handle = kInvalid;
  }
  return *this;
}

StateFile StateFile::open(const std::string& path, Mode mode) {
  DWORD access = GENERIC_WRITE;
  DWORD disposition = CREATE_ALWAYS;
  switch (mode) {
    case Mode::CreateNew:
      disposition = CREATE_NEW;
      break;
    case Mode::CreateTruncate:
      disposition = CREATE_ALWAYS;
      break;
    case Mode::CreateTruncateAppend:
      access = FILE_APPEND_DATA | SYNCHRONIZE;
      disposition = CREATE_ALWAYS;
      break;
    case Mode::Append:
      access = FILE_APPEND_DATA | SYNCHRONIZE;
      disposition = OPEN_EXISTING;
      break;
  }
  HANDLE handle = CreateFileW(widePath(path).c_str(), access,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throwLastError("open", path, GetLastError());
  return StateFile(reinterpret_cast<std::intptr_t>(handle), path);
}

std::size_t StateFile::write(std::string_view bytes) {
  if (_handle == kInvalid) throw std::runtime_error("write " + _path + ": file already closed");
  std::size_t total = 0;
  while (total < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - total, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(asHandle(_handle), bytes.data() + total, chunk, &written, nullptr)) {
      throwLastError("write", _path, GetLastError());
    }
    if (written == 0) break;
    total += written;
  }
  return total;
}

void StateFile::sync() {
  if (_handle == kInvalid) return;
  if (!FlushFileBuffers(asHandle(_handle))) throwLastError("sync", _path, GetLastError());
}

void StateFile::close() {
  if (_handle == kInvalid) return;
  HANDLE handle = asHandle(_handle);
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
    if (part.empty() || current == current.root_path() || current == current.root_name()) {
      continue;
    }
    if (CreateDirectoryW(current.c_str(), nullptr)) continue;
    DWORD error = GetLastError();
    DWORD attributes = GetFileAttributesW(current.c_str());
    if (error == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      continue;
    }
    throwLastError("mkdir",
                   utf16ToUtf8(std::u16string(current.native().begin(), current.native().end())),
                   error);
  }
}

}  // namespace halvyn::service
