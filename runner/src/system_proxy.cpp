/*
 * Turns an enable into the store's apply and a disable into its restore.
 */
#include "system_proxy.h"

#include "proxy_settings_store.h"

namespace halvyn::runner {

bool applySystemProxy(ProxySettingsStore& store, bool enabled, std::uint16_t port) {
  // Comes before the port check, so a disable with port 0 still restores.
  if (!enabled) return store.restore();
  if (port == 0) return false;
  return store.apply(localProxySettings(port));
}

bool applySystemProxy(bool enabled, std::uint16_t port) {
  return applySystemProxy(*newSystemProxySettingsStore(), enabled, port);
}

bool restoreSystemProxy() { return newSystemProxySettingsStore()->restore(); }

}  // namespace halvyn::runner
