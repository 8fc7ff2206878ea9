// The update helper on Windows: the PowerShell script among the app's resources, a job folder
// whose access list admits only the current user and SYSTEM, and a hidden helper that outlives
// the app (it breaks away from the app's job object where that is allowed).
#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "services/platform/update_helper_platform.h"
#include "services/platform/windows_child_start.h"

namespace halvyn {

namespace {

// The length goes in explicitly, so the size counted by the first call has no room for a
// terminator and the result holds exactly the UTF-8 bytes: one UTF-16 unit for "é" becomes two
// bytes. Empty text returns early, since the conversion treats a length of 0 as an error.
std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size,
                      nullptr, nullptr);
  return result;
}

// Reads the calling thread's last error, so it must run before another Windows call can replace
// that value.
std::string lastError(const std::string& what) {
  return what + " (error " + std::to_string(GetLastError()) + ")";
}

std::optional<std::string> environmentValue(const std::string& name) {
  const std::wstring key = windowsWideText(name);
  const DWORD size = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
  // Zero means the variable is not set; a size otherwise counts the terminator as well.
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD written = GetEnvironmentVariableW(key.c_str(), value.data(), size);
  // The second call returns the length without the terminator, so this cuts it off: a value of 10
  // characters gives size 11 and written 10.
  value.resize(written);
  return narrow(value);
}

using Handle = WindowsHandle;

// The current user's SID, as a string ("S-1-5-21-...").
std::wstring currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  Handle owned(token);
  DWORD size = 0;
  // Called without a buffer just to learn the size; its failure is expected.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  LPWSTR text = nullptr;
  // The SID that TOKEN_USER points at lies inside the buffer, which therefore has to live until
  // the text is made.
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return {};
  }
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

// Compares owners by their SID text. A failed lookup or conversion counts as not owned, so the
// caller refuses the folder.
bool ownedByCurrentUser(const std::wstring& path, const std::wstring& userSid) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  LPWSTR text = nullptr;
  bool same = false;
  if (ConvertSidToStringSidW(owner, &text)) {
    same = userSid == text;
    LocalFree(text);
  }
  // The owner SID points into this descriptor, so it is released only after the comparison.
  LocalFree(descriptor);
  return same;
}

// Turns 8 bytes into 16 hex digits, high half first: 0xa7 becomes "a7".
std::string randomSuffix() {
  unsigned char bytes[8] = {};
  BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

// Blocks in ReadFile until the write ends of the pipe are closed, then reports the end of the
// stream once. A chunk holds up to 4096 bytes and may stop in the middle of a line or of a UTF-8
// character, so the sink has to join the pieces.
void forwardHelperOutput(HANDLE read, int stream, const std::shared_ptr<UpdateHelperSink>& sink) {
  char buffer[4096];
  DWORD count = 0;
  while (ReadFile(read, buffer, sizeof buffer, &count, nullptr) && count > 0) {
    sink->onOutput(stream, std::string(buffer, count));
  }
  sink->onStreamEnd(stream);
}

// Runs on the helper's own thread.
void runUpdateHelper(UpdateHelperCommand command, std::shared_ptr<UpdateHelperSink> sink) {
  // The helper must outlive the app: out of the app's job object where the job allows it.
  const WindowsChildStart started =
      startWindowsChild(command.program, command.arguments, CREATE_NEW_PROCESS_GROUP, true);
  if (started.failure != WindowsChildStart::Failure::none) {
    // The start recorded its error code earlier; it is put back because lastError reads the
    // thread's current one.
    SetLastError(started.error);
    sink->onStartFailed(lastError(started.failure == WindowsChildStart::Failure::pipes
                                      ? "cannot create the helper's pipes"
                                  : started.failure == WindowsChildStart::Failure::handleList
                                      ? "cannot prepare the helper's handles"
                                      : "cannot start " + command.program));
    return;
  }
  HANDLE outRead = started.output.get();
  HANDLE errRead = started.errorOutput.get();
  sink->onStarted();

  // Both pipes are drained at the same time: a helper blocked on a full error pipe would never
  // close its output. The sink is therefore called from two threads at once.
  std::thread errors(forwardHelperOutput, errRead, 2, sink);
  forwardHelperOutput(outRead, 1, sink);
  // Joined before the exit is reported, so onExit comes after both stream ends, and before the
  // read handles owned by "started" are closed.
  errors.join();
  // Stays empty when the wait or the query fails, which tells the sink that the exit code is
  // unknown.
  std::optional<int> exitCode;
  DWORD code = 0;
  if (WaitForSingleObject(started.process.get(), INFINITE) == WAIT_OBJECT_0 &&
      GetExitCodeProcess(started.process.get(), &code)) {
    exitCode = static_cast<int>(code);
  }
  sink->onExit(exitCode);
}

// Problems found before the helper's thread exists are thrown as UpdateHelperPlatformError; later
// ones reach the sink from that thread.
class WindowsUpdateHelperPlatform final : public UpdateHelperPlatform {
 public:
  std::string scriptAsset() const override { return ":/assets/update-windows.ps1"; }
  std::string scriptFileName() const override { return "update-windows.ps1"; }

  UpdateHelperCommand command(const std::string& scriptPath,
                              const std::string& planPath) const override {
    return windowsUpdateHelperCommand(scriptPath, planPath, environmentValue);
  }

  std::string createJobFolder(const std::string& parent) override {
    const std::wstring parentPath = windowsWideText(parent);
    const DWORD attributes = GetFileAttributesW(parentPath.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      throw UpdateHelperPlatformError(lastError("cannot open the updates folder " + parent));
    }
    // A reparse point such as a junction is refused, because it could lead the job folder to
    // another place.
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      throw UpdateHelperPlatformError("the updates folder is not a plain folder: " + parent);
    }
    const std::wstring sid = currentUserSid();
    if (sid.empty() || !ownedByCurrentUser(parentPath, sid)) {
      throw UpdateHelperPlatformError("the updates folder belongs to another user: " + parent);
    }
    // Protected from inheritance: the current user and SYSTEM only.
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + sid + L")(A;OICI;FA;;;SY)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
      throw UpdateHelperPlatformError(lastError("cannot describe the job folder's access"));
    }
    // Holds a pointer to the descriptor, which must stay allocated until the last CreateDirectoryW
    // call.
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    for (int attempt = 0; attempt < 16; ++attempt) {
      const std::string path = parent + "\\handoff-" + randomSuffix();
      // The access list is applied as the folder is created, so there is no moment with inherited
      // rights. An existing name fails here and leads to a new suffix; other errors end the loop.
      if (CreateDirectoryW(windowsWideText(path).c_str(), &security)) {
        LocalFree(descriptor);
        return path;
      }
      if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    // The text is built before LocalFree, which could change the last error.
    const std::string failure = lastError("cannot create the update job folder");
    LocalFree(descriptor);
    throw UpdateHelperPlatformError(failure);
  }

  void start(UpdateHelperCommand command, std::shared_ptr<UpdateHelperSink> sink) override {
    const std::string& program = command.program;
    // Accepts a drive letter, a colon and a separator. "C:tool.exe" depends on the drive's current
    // folder and is refused, as are bare names and network paths.
    const bool absolute =
        program.size() > 2 && program[1] == ':' && (program[2] == '\\' || program[2] == '/');
    if (!absolute) {
      throw UpdateHelperPlatformError("refusing a helper without an absolute path: " + program);
    }
    // The thread ends with the helper; it is not joined, because the helper outlives the app.
    std::thread(runUpdateHelper, std::move(command), std::move(sink)).detach();
  }

  std::string executablePath() const override {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
      const DWORD length =
          GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
      if (length == 0) return {};
      // A path that does not fit is cut and the returned length equals the buffer size, so only a
      // smaller length is a complete path. Otherwise the buffer doubles: 260, 520, 1040.
      if (length < path.size()) {
        path.resize(length);
        return narrow(path);
      }
      path.resize(path.size() * 2);
    }
  }

  std::int64_t processId() const override { return GetCurrentProcessId(); }
};

}  // namespace

std::unique_ptr<UpdateHelperPlatform> createNativeUpdateHelperPlatform() {
  return std::make_unique<WindowsUpdateHelperPlatform>();
}

}  // namespace halvyn
