// Windows sources of the application list: the images of running processes
// (Toolhelp), the registered App Paths of the user and of the machine in both
// registry views, and the Start Menu shortcuts of the user and of all users.

// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <knownfolders.h>
#include <tlhelp32.h>
// clang-format on

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "app_discovery.h"

namespace halvyn::runner {

namespace {

// Counted in wchar_t, not bytes; sizes the buffers for image paths, registry key names and
// shortcut targets.
constexpr DWORD kTextBuffer = 32768;

// Null gives an empty string. The cast relies on wchar_t being 16 bits wide, as it is on Windows.
std::u16string fromWide(const wchar_t *text) {
  return text ? std::u16string(reinterpret_cast<const char16_t *>(text)) : std::u16string();
}

// The pointer is valid only while `text` lives unchanged.
const wchar_t *wide(const std::u16string &text) {
  return reinterpret_cast<const wchar_t *>(text.c_str());
}

std::u16string expandEnvironmentText(std::u16string_view text) {
  const std::u16string source(text);
  // The first call asks for the size, terminator included, so 1 means empty text and 0 a failure;
  // both return the source as it is.
  const DWORD size = ExpandEnvironmentStringsW(wide(source), nullptr, 0);
  if (size <= 1) return source;
  std::vector<wchar_t> buffer(size);
  const DWORD written = ExpandEnvironmentStringsW(wide(source), buffer.data(), size);
  // The environment may change between the two calls; a result that no longer fits is not used.
  if (written == 0 || written > size) return source;
  return fromWide(buffer.data());
}

bool isRegularFile(const std::u16string &path) {
  struct _stat64 status;
  if (_wstat64(wide(path), &status) != 0) return false;
  // A folder can be called "x.exe" too, so existence alone is not enough.
  return (status.st_mode & _S_IFMT) == _S_IFREG;
}

std::optional<std::u16string> readRegistryString(HKEY key, const wchar_t *name) {
  DWORD type = 0;
  DWORD size = 0;
  // Asks for type and size first; the size is in bytes. A null `name` reads the key's default
  // value.
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  if ((type != REG_SZ && type != REG_EXPAND_SZ) || size < 2) return std::nullopt;
  // Registry strings may be stored without a terminator, so one more unit is reserved: 10 bytes
  // give 6 units, the last one kept at zero.
  std::vector<wchar_t> buffer(size / 2 + 1, L'\0');
  DWORD read = size;
  // If the value has grown since the size was read, this call fails and the value is skipped.
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(buffer.data()), &read) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  buffer.back() = L'\0';
  std::u16string text = fromWide(buffer.data());
  if (type == REG_EXPAND_SZ) text = expandEnvironmentText(text);
  return text;
}

void collectRunningProcesses(ApplicationCandidates &table, const std::atomic<bool> &cancelled) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W entry = {};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  std::vector<wchar_t> path(kTextBuffer);
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    // Leaves the loop rather than the function, so the snapshot handle is still closed.
    if (cancelled) break;
    // The limited right is enough for the image path and is granted for more processes than full
    // query access. Those that still refuse are skipped.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (!process) continue;
    // The call overwrites this with the length it wrote, so it has to be reset for each process.
    DWORD size = kTextBuffer;
    if (QueryFullProcessImageNameW(process, 0, path.data(), &size)) {
      table.add(fromWide(path.data()), u"", true);
    }
    CloseHandle(process);
  }
  CloseHandle(snapshot);
}

void collectAppPaths(HKEY root, REGSAM view, ApplicationCandidates &table,
                     const std::atomic<bool> &cancelled) {
  HKEY paths = nullptr;
  // `view` picks the 32-bit or 64-bit registry; the subkeys below are opened with the same flag.
  if (RegOpenKeyExW(root, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths", 0,
                    KEY_READ | view, &paths) != ERROR_SUCCESS) {
    return;
  }
  std::vector<wchar_t> name(kTextBuffer);
  for (DWORD index = 0;; ++index) {
    if (cancelled) break;
    // Both input and output, like the size above: without the reset, a short key name would make
    // the next longer one fail.
    DWORD length = kTextBuffer;
    const LONG status =
        RegEnumKeyExW(paths, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) continue;
    HKEY application = nullptr;
    if (RegOpenKeyExW(paths, name.data(), 0, KEY_READ | view, &application) != ERROR_SUCCESS) {
      continue;
    }
    const std::optional<std::u16string> command = readRegistryString(application, nullptr);
    RegCloseKey(application);
    if (!command) continue;
    // An unclosed quote yields an empty path here, which add refuses.
    table.add(cleanCommandPath(*command, expandEnvironmentText), u"", false);
  }
  RegCloseKey(paths);
}

bool isDirectory(const std::u16string &path) {
  const DWORD attributes = GetFileAttributesW(wide(path));
  // The failure value has all bits set, the directory bit included, so it must be ruled out first.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Walks `folder` depth first; directory links and junctions are not entered.
void walkShortcuts(const std::u16string &folder, IShellLinkW *link, IPersistFile *file,
                   ApplicationCandidates &table, const std::atomic<bool> &cancelled,
                   std::vector<wchar_t> &target) {
  WIN32_FIND_DATAW found = {};
  const std::u16string pattern = folder + u"\\*";
  HANDLE search = FindFirstFileW(wide(pattern), &found);
  if (search == INVALID_HANDLE_VALUE) return;  // a folder whose listing is denied is passed over
  do {
    if (cancelled) break;
    const std::u16string name = fromWide(found.cFileName);
    // `continue` in this loop still runs FindNextFileW. Entering "." or ".." would recurse without
    // end.
    if (name == u"." || name == u"..") continue;
    const std::u16string path = folder + u"\\" + name;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // A junction may point back to a parent folder and make the walk endless.
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        walkShortcuts(path, link, file, table, cancelled, target);
      }
      continue;
    }
    const std::size_t dot = name.rfind(u'.');
    if (dot == std::u16string::npos || asciiLower(name.substr(dot)) != u".lnk") continue;
    // `file` and `link` are two interfaces of one object: Load fills it, GetPath then reads the
    // target. The same object and buffer serve the whole walk, since add takes the target before
    // the next load.
    if (FAILED(file->Load(wide(path), STGM_READ))) continue;
    WIN32_FIND_DATAW data = {};
    // GetPath can succeed without giving a path; clearing the buffer keeps the previous shortcut's
    // target from being used again.
    target[0] = L'\0';
    // The raw form may still hold references such as %ProgramFiles%, which add expands.
    if (FAILED(link->GetPath(target.data(), int(kTextBuffer), &data, SLGP_RAWPATH))) continue;
    table.add(fromWide(target.data()), name.substr(0, dot), false);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

void collectStartMenuShortcuts(const std::u16string &folder, ApplicationCandidates &table,
                               const std::atomic<bool> &cancelled) {
  if (!isDirectory(folder)) return;
  IShellLinkW *link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void **>(&link)))) {
    return;
  }
  IPersistFile *file = nullptr;
  // The second interface holds its own reference, so both are released, here and at the end.
  if (FAILED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void **>(&file)))) {
    link->Release();
    return;
  }
  std::vector<wchar_t> target(kTextBuffer);
  walkShortcuts(folder, link, file, table, cancelled, target);
  file->Release();
  link->Release();
}

}  // namespace

std::vector<ApplicationEntry> enumerateApplications(const std::atomic<bool> &cancelled) {
  ApplicationCandidates table(windowsPathRules(expandEnvironmentText, isRegularFile));
  // Processes come first, so later sources find the running entry and merge into it.
  collectRunningProcesses(table, cancelled);
  collectAppPaths(HKEY_CURRENT_USER, 0, table, cancelled);
  collectAppPaths(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, table, cancelled);
  collectAppPaths(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, table, cancelled);
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // RPC_E_CHANGED_MODE means COM already runs on this thread in another mode: it is usable, but
  // that call took no reference. S_OK and S_FALSE each did, so only they are balanced by
  // CoUninitialize.
  if (SUCCEEDED(com) || com == RPC_E_CHANGED_MODE) {
    const KNOWNFOLDERID *folders[] = {&FOLDERID_Programs, &FOLDERID_CommonPrograms};
    for (const KNOWNFOLDERID *folder : folders) {
      if (cancelled) break;
      PWSTR path = nullptr;
      if (SUCCEEDED(SHGetKnownFolderPath(*folder, 0, nullptr, &path))) {
        collectStartMenuShortcuts(fromWide(path), table, cancelled);
      }
      // Has to be called even if the lookup failed; null is accepted.
      CoTaskMemFree(path);
    }
    if (com == S_OK || com == S_FALSE) CoUninitialize();
  }
  return table.sorted();
}

}  // namespace halvyn::runner
