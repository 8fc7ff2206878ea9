#pragma once

// Helpers of the Win32 tests: the registry values of the system proxy, read and written directly.

#include <windows.h>

#include <string>
#include <vector>

#include "proxy_settings.h"
#include "proxy_settings_store.h"
#include "system_proxy.h"

namespace halvyn::runner::wintest {

inline constexpr const char* kInheritanceReportVariable = "HALVYN_TEST_INHERITANCE_REPORT";
inline constexpr const char* kLeakedHandleVariable = "HALVYN_TEST_LEAKED_HANDLE";
inline constexpr const char* kSetProxyAndWaitSwitch = "--set-proxy-and-wait";
inline constexpr const char* kSleepSwitch = "--sleep";
inline constexpr const char* kReportArgumentsSwitch = "--report-arguments";

// Starts `program` with the command line (after the quoted program) and returns its process.
inline PROCESS_INFORMATION startProgram(const std::wstring& program,
                                        const std::wstring& arguments) {
  std::wstring commandLine = L"\"" + program + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &info)) {
    return PROCESS_INFORMATION{};
  }
  CloseHandle(info.hThread);
  return info;
}

inline std::wstring ownProgram() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

inline const wchar_t* const kInternetSettings =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline const wchar_t* const kSnapshotKey = L"Software\\HALVYN\\SystemProxy";

// The value as stored, absent when it does not exist.
inline ProxyValue readValue(const wchar_t* key, const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr,
                   &size) != ERROR_SUCCESS) {
    return ProxyValue::absent();
  }
  std::vector<std::uint8_t> bytes(size);
  RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY | RRF_NOEXPAND, &type,
               size != 0 ? bytes.data() : nullptr, &size);
  bytes.resize(size);
  return ProxyValue{true, type, bytes};
}

inline void writeValue(const wchar_t* key, const wchar_t* name, const ProxyValue& value) {
  if (!value.present) {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, key, name);
    return;
  }
  RegSetKeyValueW(HKEY_CURRENT_USER, key, name, value.valueType,
                  value.bytes.empty() ? nullptr : value.bytes.data(),
                  static_cast<DWORD>(value.bytes.size()));
}

inline ProxySettings readSettings() {
  return {readValue(kInternetSettings, L"ProxyEnable"),
          readValue(kInternetSettings, L"ProxyServer")};
}

inline void writeSettings(const ProxySettings& settings) {
  writeValue(kInternetSettings, L"ProxyEnable", settings.proxyEnable);
  writeValue(kInternetSettings, L"ProxyServer", settings.proxyServer);
}

// The registry store as the runner uses it, except for the change notification: wine refuses
// INTERNET_OPTION_REFRESH without a handle (Windows takes it), so the tests send WinINet only
// INTERNET_OPTION_SETTINGS_CHANGED.
bool notifySettingsChangedUnderWine();
inline std::unique_ptr<ProxySettingsStore> registryStore() {
  return newRegistryProxySettingsStore(notifySettingsChangedUnderWine);
}
inline bool applyProxy(bool enabled, std::uint16_t port) {
  return applySystemProxy(*registryStore(), enabled, port);
}
inline bool restoreProxy() { return registryStore()->restore(); }

inline void deleteSnapshot() { RegDeleteKeyValueW(HKEY_CURRENT_USER, kSnapshotKey, L"Snapshot"); }

}  // namespace halvyn::runner::wintest
