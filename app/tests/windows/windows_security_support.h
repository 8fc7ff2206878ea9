#pragma once

// A folder's access list read back, and a temporary folder, for the private-folder and
// update-helper tests.

#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

namespace halvyn::wintest {

// The current user's SID as text ("S-1-5-21-...").
inline std::wstring currentUserSid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  LPWSTR text = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
  std::wstring sid(text ? text : L"");
  LocalFree(text);
  return sid;
}

// A folder's access list as the system keeps it: whether it is protected from inheritance and
// each entry as "<allow or deny> <mask in hex> <SID> <inheritance flags in hex>".
struct FolderAccess {
  bool read = false;
  bool protectedList = false;
  std::vector<std::wstring> entries;
};

inline FolderAccess folderAccess(const std::wstring& path) {
  FolderAccess access;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return access;
  }
  access.read = true;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  access.protectedList = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
    std::wstring entry = header->AceType == ACCESS_ALLOWED_ACE_TYPE ? L"allow " : L"other ";
    const auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    wchar_t mask[16];
    swprintf(mask, 16, L"%lx ", static_cast<unsigned long>(allowed->Mask));
    entry += mask;
    LPWSTR sid = nullptr;
    if (ConvertSidToStringSidW(const_cast<DWORD*>(&allowed->SidStart), &sid)) {
      entry += sid;
      LocalFree(sid);
    }
    wchar_t flags[16];
    swprintf(flags, 16, L" %x", static_cast<unsigned>(header->AceFlags));
    entry += flags;
    access.entries.push_back(entry);
  }
  LocalFree(descriptor);
  return access;
}

// Whether the file system keeps the access lists it is given: Windows does; wine keeps them only
// where it can store them beside the file (else it derives a list from the Unix mode), so the
// tests check the lists themselves where they are kept and the rest everywhere.
inline bool keepsAccessLists(const std::wstring& folder) {
  const std::wstring probe = folder + L"\\access-probe";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)", SDDL_REVISION_1,
                                                       &descriptor, nullptr);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const bool made = CreateDirectoryW(probe.c_str(), &attributes);
  LocalFree(descriptor);
  const FolderAccess access = folderAccess(probe);
  RemoveDirectoryW(probe.c_str());
  return made && access.protectedList && access.entries.size() == 1;
}

// Full access, inherited by files and folders inside.
inline std::wstring fullAccessFor(const std::wstring& sid) {
  wchar_t text[64];
  swprintf(text, 64, L"allow %lx ", static_cast<unsigned long>(FILE_ALL_ACCESS));
  return text + sid + L" 3";
}

// A folder of its own under the temporary folder, removed with what is in it at the end.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    wchar_t base[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH, base);
    _path = std::wstring(base) + L"halvyn-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(++_serial);
    CreateDirectoryW(_path.c_str(), nullptr);
  }
  ~TemporaryFolder() { removeTree(_path); }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::wstring& path() const { return _path; }
  std::string utf8(const std::wstring& name = L"") const {
    const std::wstring whole = name.empty() ? _path : _path + L"\\" + name;
    const int n = WideCharToMultiByte(CP_UTF8, 0, whole.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, whole.c_str(), -1, out.data(), n, nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
  }

  static void removeTree(const std::wstring& path) {
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring inner = path + L"\\" + name;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
          removeTree(inner);
        } else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveDirectoryW(inner.c_str());
        } else {
          DeleteFileW(inner.c_str());
        }
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    RemoveDirectoryW(path.c_str());
  }

 private:
  static inline int _serial = 0;
  std::wstring _path;
};

}  // namespace halvyn::wintest
