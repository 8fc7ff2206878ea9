#pragma once

// The runner's two entries to the system proxy: the app's "setSystemProxy" and the restores of
// the window and the recovery child. Each call works on a fresh store; the stored values are the
// only state.
//
// This header uses the standard library only: the Windows sources include it.

#include <cstdint>

#include "proxy_settings.h"

namespace halvyn::runner {

// Enabled: points the system proxy at 127.0.0.1:`port` (port 0 is refused, nothing written).
// Disabled: a restore of the user's values; the port is not looked at.
bool applySystemProxy(ProxySettingsStore& store, bool enabled, std::uint16_t port);
bool applySystemProxy(bool enabled, std::uint16_t port);

// Puts the user's values back when the runner changed them.
bool restoreSystemProxy();

}  // namespace halvyn::runner
