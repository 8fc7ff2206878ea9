/*
 * Finds the user's temporary folder and makes folders whose access list names the current user
 * alone. The access is written once as a security descriptor from the SID in the process token,
 * and serves both to create a new folder and to narrow an existing one. Creation comes first, then
 * one handle to whatever stands at the path carries the checks of kind and owner, and only after
 * both pass is the access list replaced. Failures leave as exceptions, while two small owner
 * classes release handles and system-allocated memory on every way out.
 */
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "common/windows_text.h"
#include "services/platform/private_folder.h"

namespace halvyn {

namespace {

// The first call only measures, the second fills a string of exactly that many bytes. Empty text
// returns early because the conversion treats a length of 0 as an error.
std::string utf8Of(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string errorText(const std::string& what, const std::string& path, DWORD error) {
  return what + " " + path + ": error " + std::to_string(error);
}

// Owns one block that a Windows call allocates and expects back through LocalFree. Pass `out()` to
// a single call only: a second one would overwrite the pointer and leak the first block.
class LocalMemory {
 public:
  LocalMemory() = default;
  ~LocalMemory() {
    if (_p) LocalFree(_p);
  }
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  void** out() { return &_p; }
  void* get() const { return _p; }

 private:
  void* _p = nullptr;
};

// Closes a kernel handle at the end of its scope. Both null and INVALID_HANDLE_VALUE count as no
// handle, since CreateFileW reports failure with the latter and other calls use null.
class Handle {
 public:
  explicit Handle(HANDLE h) : _h(h) {}
  ~Handle() {
    if (_h && _h != INVALID_HANDLE_VALUE) CloseHandle(_h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return _h; }
  bool valid() const { return _h && _h != INVALID_HANDLE_VALUE; }

 private:
  HANDLE _h;
};

// The SID of the user this process runs as, in a buffer that holds the TOKEN_USER.
std::vector<unsigned char> currentUser() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    throw FileError(errorText("cannot read the user of", "this process", GetLastError()));
  }
  Handle token(raw);
  DWORD size = 0;
  // This call is meant to fail: it only yields the size needed, because a SID varies in length.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    throw FileError(errorText("cannot read the user of", "this process", GetLastError()));
  }
  return buffer;
}

// The returned SID points into `tokenUser`, so that buffer must outlive every use of it.
PSID sidOf(std::vector<unsigned char>& tokenUser) {
  return reinterpret_cast<TOKEN_USER*>(tokenUser.data())->User.Sid;
}

// Full access for the user alone, inherited by everything inside; nothing from the parent.
std::wstring privateSddl(PSID user) {
  LocalMemory text;
  if (!ConvertSidToStringSidW(user, reinterpret_cast<LPWSTR*>(text.out()))) {
    throw FileError(errorText("cannot read the user of", "this process", GetLastError()));
  }
  // For the SID S-1-5-18 this gives "D:P(A;OICI;FA;;;S-1-5-18)": P blocks entries from the parent,
  // OICI passes the entry on to files and folders inside, FA is full access.
  return L"D:P(A;OICI;FA;;;" + std::wstring(static_cast<const wchar_t*>(text.get())) + L")";
}

// Creates each missing level above the last one, with default access. For "C:\a\b" the search
// starts at index 3 and creates "C:\a"; for "\\srv\share\a\b" it starts at 12 and creates
// "\\srv\share\a". The last level is left to the caller, which gives it the private access.
void createParents(const std::wstring& path) {
  // Past a drive ("C:\") or a share's server and name ("\\server\share\").
  std::size_t start = 0;
  if (path.size() > 2 && path[1] == L':') start = 3;
  if (path.rfind(L"\\\\", 0) == 0) {
    start = path.find_first_of(L"\\/", 2);
    if (start != std::wstring::npos) start = path.find_first_of(L"\\/", start + 1);
    if (start == std::wstring::npos) return;
    ++start;
  }
  for (std::size_t i = path.find_first_of(L"\\/", start); i != std::wstring::npos;
       i = path.find_first_of(L"\\/", i + 1)) {
    const std::wstring parent = path.substr(0, i);
    if (parent.empty() || CreateDirectoryW(parent.c_str(), nullptr)) continue;
    const DWORD error = GetLastError();
    // Access denied is passed over because a parent may exist where this user cannot create
    // anything. If it is really missing, creating the next level fails and reports it.
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_ACCESS_DENIED) {
      throw FileError(errorText("cannot create folder", utf8Of(parent), error));
    }
  }
}

class WindowsPrivateFolders final : public PrivateFolders {
 public:
  std::string userCacheFolder() override {
    wchar_t buffer[MAX_PATH + 2] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    std::wstring folder(buffer, n);
    // Stops at three characters so that "C:\" keeps its separator: "C:" alone would mean the
    // current folder of that drive.
    while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) {
      folder.pop_back();
    }
    return utf8Of(folder);
  }

  void ensurePrivateFolder(const std::string& given) override {
    std::wstring path = windowsWideText(given);
    while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    // Kept for the whole method, as the owner check below compares against the SID inside it.
    auto user = currentUser();
    const std::wstring sddl = privateSddl(sidOf(user));
    LocalMemory descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            sddl.c_str(), SDDL_REVISION_1,
            reinterpret_cast<PSECURITY_DESCRIPTOR*>(descriptor.out()), nullptr)) {
      throw FileError(errorText("cannot describe access for", given, GetLastError()));
    }
    createParents(path);
    // Given at creation, so a new folder has the private access from the start. An existing folder
    // ignores it and is narrowed at the end.
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    if (!CreateDirectoryW(path.c_str(), &attributes) && GetLastError() != ERROR_ALREADY_EXISTS) {
      throw FileError(errorText("cannot create folder", given, GetLastError()));
    }
    // The folder itself, never what a link or junction in its place points to.
    Handle folder(CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folder.valid()) throw FileError(errorText("cannot open folder", given, GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(folder.get(), &info)) {
      throw FileError(errorText("cannot read folder", given, GetLastError()));
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      throw PrivateFolderError("update folder is not a private folder: " + given);
    }
    // Points into `ownerDescriptor`, which has to stay alive until the comparison is done.
    PSID owner = nullptr;
    LocalMemory ownerDescriptor;
    const DWORD read = GetSecurityInfo(
        folder.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
        reinterpret_cast<PSECURITY_DESCRIPTOR*>(ownerDescriptor.out()));
    if (read != ERROR_SUCCESS) throw FileError(errorText("cannot read owner of", given, read));
    if (!owner || !EqualSid(owner, sidOf(user))) {
      throw PrivateFolderError("update folder is not a private folder: " + given);
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted) || !present) {
      throw FileError(errorText("cannot describe access for", given, GetLastError()));
    }
    // The protected flag cuts off entries inherited from the parent, which an existing folder may
    // still carry. The null arguments leave owner, group and audit list as they are.
    const DWORD set =
        SetSecurityInfo(folder.get(), SE_FILE_OBJECT,
                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, dacl, nullptr);
    if (set != ERROR_SUCCESS) {
      throw PrivateFolderError(errorText("cannot make folder private", given, set));
    }
  }
};

}  // namespace

std::unique_ptr<PrivateFolders> createNativePrivateFolders() {
  return std::make_unique<WindowsPrivateFolders>();
}

}  // namespace halvyn
