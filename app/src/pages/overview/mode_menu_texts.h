#pragma once

// Names, descriptions and rules of the proxy-mode and usage-scene menus of the status card.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/app_enums.h"

namespace halvyn {

// English keys, shown through `t`.
std::string proxyModeName(ProxyMode mode);
std::optional<std::string> proxyModeBadge(ProxyMode mode);
std::string protocolSceneName(ProtocolScene scene);
std::string protocolSceneDescriptionKey(ProtocolScene scene);
std::string protocolSceneIcon(ProtocolScene scene);

// The three parts of the Smart Rules description: text, link, text (translated).
struct SmartRulesDescription {
  std::string before;
  std::string link;
  std::string after;
};
SmartRulesDescription smartRulesDescription(std::string_view language);
// The description of a mode in the menu (translated; the three parts joined for rule).
std::string modeMenuDescription(std::string_view language, ProxyMode mode);

// The trigger labels (translated).
std::string modeTriggerLabel(std::string_view language, ProxyMode mode, bool switching);
std::string sceneTriggerLabel(std::string_view language, ProtocolScene scene, bool switching);

// An option may be chosen while the menu is enabled, no switch runs and it is not the current one.
bool menuOptionEnabled(bool enabled, bool switching, bool current);

// The mode panel's width for a window width.
int modeMenuWidth(int windowWidth);
// Where a menu panel of `size` opens in a window of `overlay` size, for a trigger at `trigger`
// (window coordinates): just below the trigger, or just above it when there is no room below,
// never over it; left-aligned with the trigger and moved left as far as the window's right edge
// needs, `margin` in from every edge. Where neither side has the room, the side with more, its
// top kept inside the window.
QPoint menuPanelPosition(QSize overlay, QSize size, QRect trigger, int margin = 8);

}  // namespace halvyn
