// The system proxy values in the user's registry and WinINet's change notification.

#include <windows.h>
#include <wininet.h>

#include "proxy_settings_store.h"

namespace halvyn::runner {

namespace {

// Missing keys are handled per method below: reads and deletes treat ERROR_FILE_NOT_FOUND as a
// normal outcome, while writes create the key.
const wchar_t* const kInternetSettingsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const wchar_t* const kSnapshotKey = L"Software\\HALVYN\\SystemProxy";

// TooLarge is kept apart from Failed because loadSnapshot reports it as Unreadable rather than as
// a failed read; readCurrent treats both as failure.
enum class ValueRead { Ok, Failed, TooLarge };

ValueRead readValue(HKEY key, const wchar_t* name, ProxyValue& value) {
  DWORD type = 0;
  DWORD size = 0;
  // This first call passes no buffer and only learns the type and size. A missing value is a
  // successful read with an absent result, so callers can tell "not set" from an error.
  LONG status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) {
    value = ProxyValue::absent();
    return ValueRead::Ok;
  }
  if (status != ERROR_SUCCESS) return ValueRead::Failed;
  // The limit is checked before the allocation, so an oversized value never costs memory.
  if (size > kProxyValueMaxBytes) return ValueRead::TooLarge;
  std::vector<std::uint8_t> bytes(size, 0);
  DWORD read = size;
  status = RegQueryValueExW(key, name, nullptr, &type, size != 0 ? bytes.data() : nullptr, &read);
  // A value that grew since the first question fails here with ERROR_MORE_DATA.
  if (status != ERROR_SUCCESS || read > size) return ValueRead::Failed;
  // The value may have shrunk between the two queries, so the buffer is cut to the length actually
  // read.
  bytes.resize(read);
  value = ProxyValue{true, type, std::move(bytes)};
  return ValueRead::Ok;
}

class WindowsProxySettingsStore final : public ProxySettingsStore {
 public:
  explicit WindowsProxySettingsStore(std::function<bool()> notify) : _notify(std::move(notify)) {}

  bool readCurrent(ProxySettings& current) override {
    HKEY key = nullptr;
    LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettingsKey, 0, KEY_QUERY_VALUE, &key);
    if (status == ERROR_FILE_NOT_FOUND) {
      current = ProxySettings{};
      return true;
    }
    if (status != ERROR_SUCCESS) return false;
    // Both values go into a local first, so `current` stays untouched unless both reads succeed.
    ProxySettings read;
    bool ok = readValue(key, L"ProxyEnable", read.proxyEnable) == ValueRead::Ok &&
              readValue(key, L"ProxyServer", read.proxyServer) == ValueRead::Ok;
    RegCloseKey(key);
    if (ok) current = std::move(read);
    return ok;
  }

  bool writeCurrent(const ProxySettings& settings) override {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kInternetSettingsKey, 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
      return false;
    }
    // The server is written before the enable flag, and && stops at the first failure: when
    // ProxyServer can't be written, ProxyEnable keeps its old value.
    bool ok = writeValue(key, L"ProxyServer", settings.proxyServer) &&
              writeValue(key, L"ProxyEnable", settings.proxyEnable);
    RegCloseKey(key);
    return ok;
  }

  // Loaded with an empty optional means that no snapshot exists, whether the key or only its value
  // is missing. Failed means the registry could not be read, and Unreadable that a value is there
  // but can't be used. In those two cases `snapshot` is left as it was.
  SnapshotLoad loadSnapshot(std::optional<ProxySnapshot>& snapshot) override {
    HKEY key = nullptr;
    LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, kSnapshotKey, 0, KEY_QUERY_VALUE, &key);
    if (status == ERROR_FILE_NOT_FOUND) {
      snapshot.reset();
      return SnapshotLoad::Loaded;
    }
    if (status != ERROR_SUCCESS) return SnapshotLoad::Failed;
    ProxyValue value;
    ValueRead read = readValue(key, L"Snapshot", value);
    RegCloseKey(key);
    if (read == ValueRead::Failed) return SnapshotLoad::Failed;
    if (read == ValueRead::TooLarge) return SnapshotLoad::Unreadable;
    if (!value.present) {
      snapshot.reset();
      return SnapshotLoad::Loaded;
    }
    // The type is checked first because saveSnapshot writes REG_BINARY; another type is not parsed
    // at all.
    if (value.valueType != REG_BINARY) return SnapshotLoad::Unreadable;
    std::optional<ProxySnapshot> parsed = parseProxySnapshot(value.bytes);
    if (!parsed) return SnapshotLoad::Unreadable;
    snapshot = std::move(parsed);
    return SnapshotLoad::Loaded;
  }

  bool saveSnapshot(const ProxySnapshot& snapshot) override {
    // Serializing comes before the key is opened, so a snapshot that can't be serialized leaves
    // the registry unchanged.
    std::optional<std::vector<std::uint8_t>> blob = serializeProxySnapshot(snapshot);
    if (!blob) return false;
    HKEY key = nullptr;
    // KEY_QUERY_VALUE is requested for RegFlushKey below, which requires it; setting the value
    // needs only KEY_SET_VALUE.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kSnapshotKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
      return false;
    }
    bool ok = RegSetValueExW(key, L"Snapshot", 0, REG_BINARY, blob->data(),
                             static_cast<DWORD>(blob->size())) == ERROR_SUCCESS;
    // The registry normally reaches the disk lazily. Flushing makes true mean that the snapshot is
    // on disk, not just in memory.
    ok = ok && RegFlushKey(key) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
  }

  bool deleteSnapshot() override {
    HKEY key = nullptr;
    LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, kSnapshotKey, 0, KEY_SET_VALUE, &key);
    if (status == ERROR_FILE_NOT_FOUND) return true;
    if (status != ERROR_SUCCESS) return false;
    status = RegDeleteValueW(key, L"Snapshot");
    RegCloseKey(key);
    // A value that is already gone counts as deleted, so repeating the call succeeds. The key
    // itself stays.
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
  }

  bool notifySettingsChanged() override { return _notify(); }

 private:
  static bool writeValue(HKEY key, const wchar_t* name, const ProxyValue& value) {
    // An absent value is written by deleting it, which restores "not set" instead of leaving an
    // empty value behind.
    if (!value.present) {
      LONG status = RegDeleteValueW(key, name);
      return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
    }
    // The stored type and raw bytes go back unchanged, so what readValue returned is reproduced
    // without conversion.
    return RegSetValueExW(key, name, 0, value.valueType,
                          value.bytes.empty() ? nullptr : value.bytes.data(),
                          static_cast<DWORD>(value.bytes.size())) == ERROR_SUCCESS;
  }

  std::function<bool()> _notify;
};

}  // namespace

bool notifyWinInetSettingsChanged() {
  // The second call is made even when the first fails.
  BOOL changed = InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  BOOL refreshed = InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
  return changed != FALSE && refreshed != FALSE;
}

// `notify` must hold a callable: notifySettingsChanged calls it unchecked, and an empty
// std::function throws when called.
std::unique_ptr<ProxySettingsStore> newRegistryProxySettingsStore(std::function<bool()> notify) {
  return std::make_unique<WindowsProxySettingsStore>(std::move(notify));
}

std::unique_ptr<ProxySettingsStore> newSystemProxySettingsStore() {
  return newRegistryProxySettingsStore(notifyWinInetSettingsChanged);
}

}  // namespace halvyn::runner
