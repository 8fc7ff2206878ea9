#pragma once

// The platform's store of the system proxy values and the snapshot.
//
// Windows: HKEY_CURRENT_USER "Software\Microsoft\Windows\CurrentVersion\Internet Settings" for
// "ProxyEnable" and "ProxyServer", "Software\HALVYN\SystemProxy" for "Snapshot", and WinINet's
// change notification (proxy_settings_store_windows.cpp).
// Linux: a file-backed stand-in with the same value names (proxy_settings_store_linux.cpp).
//
// This header uses the standard library only: the Windows sources include it.

#include <functional>
#include <memory>
#include <string>

#include "proxy_settings.h"

namespace halvyn::runner {

// A fresh store over the platform's storage; nothing is cached between two stores.
std::unique_ptr<ProxySettingsStore> newSystemProxySettingsStore();

// Windows: the registry store with a chosen change notification in place of WinINet's (the
// platform store uses notifyWinInetSettingsChanged).
std::unique_ptr<ProxySettingsStore> newRegistryProxySettingsStore(std::function<bool()> notify);
// Tells WinINet that the proxy settings changed and to reread them; true when both succeed.
bool notifyWinInetSettingsChanged();

// The stand-in of the registry on Linux: one folder per key, one file per value holding the
// value's type (u32 little-endian) followed by its bytes. Every write goes to a temporary file
// that is renamed into place, so a value is always either the old or the new one.
//
//   <root>/Internet Settings/ProxyEnable, <root>/Internet Settings/ProxyServer
//   <root>/SystemProxy/Snapshot
class FileProxySettingsStore final : public ProxySettingsStore {
 public:
  explicit FileProxySettingsStore(std::string root);

  bool readCurrent(ProxySettings& current) override;
  bool writeCurrent(const ProxySettings& settings) override;
  SnapshotLoad loadSnapshot(std::optional<ProxySnapshot>& snapshot) override;
  bool saveSnapshot(const ProxySnapshot& snapshot) override;
  bool deleteSnapshot() override;
  bool notifySettingsChanged() override;

  const std::string& root() const { return _root; }

 private:
  std::string _root;
};

// "<XDG_CONFIG_HOME or ~/.config>/HALVYN": where the Linux runner keeps its stand-in registry.
std::string defaultProxySettingsRoot();

}  // namespace halvyn::runner
