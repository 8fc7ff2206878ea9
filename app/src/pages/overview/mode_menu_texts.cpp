/*
 * Turns proxy modes and usage scenes into texts and icon names, and holds the rules that need no
 * widget: whether an option may be chosen, how wide the mode panel is and where a panel opens.
 * Functions without a language return untranslated keys; those that take one pass them through
 * `t`. None of them keeps state.
 */
#include "pages/overview/mode_menu_texts.h"

#include <algorithm>

#include "l10n/translations.h"

namespace halvyn {

std::string proxyModeName(ProxyMode mode) {
  switch (mode) {
    case ProxyMode::rule:
      return "Smart Rules";
    case ProxyMode::global:
      return "Global Proxy";
    case ProxyMode::tunnel:
      // The last mode leaves the switch for the shared return, so the function returns a text for
      // a value outside the enumerators too.
      break;
  }
  return "Full Traffic (TUN)";
}

std::optional<std::string> proxyModeBadge(ProxyMode mode) {
  if (mode == ProxyMode::global) return "Recommended";
  if (mode == ProxyMode::tunnel) return "Advanced";
  return std::nullopt;
}

std::string protocolSceneName(ProtocolScene scene) {
  switch (scene) {
    case ProtocolScene::automatic:
      return "Automatic";
    case ProtocolScene::dedicated:
      return "Dedicated";
    case ProtocolScene::game:
      break;
  }
  return "Game";
}

std::string protocolSceneDescriptionKey(ProtocolScene scene) {
  switch (scene) {
    case ProtocolScene::automatic:
      return "Automatic scene description";
    case ProtocolScene::dedicated:
      return "Dedicated scene description";
    case ProtocolScene::game:
      break;
  }
  return "Game scene description";
}

std::string protocolSceneIcon(ProtocolScene scene) {
  switch (scene) {
    case ProtocolScene::automatic:
      return "sparkle";
    case ProtocolScene::dedicated:
      return "route";
    case ProtocolScene::game:
      break;
  }
  return "game";
}

SmartRulesDescription smartRulesDescription(std::string_view language) {
  // The spaces and the comma at the joins are part of the keys, as modeMenuDescription adds no
  // separator; a translation has to carry its own.
  return {t(language, "Based on "), t(language, "Settings - Custom Rules"),
          t(language, ", automatically choose proxy or direct")};
}

std::string modeMenuDescription(std::string_view language, ProxyMode mode) {
  switch (mode) {
    case ProxyMode::rule: {
      const auto parts = smartRulesDescription(language);
      return parts.before + parts.link + parts.after;
    }
    case ProxyMode::global:
      return t(language, "Global proxy description");
    case ProxyMode::tunnel:
      break;
  }
  return t(language, "Full traffic description");
}

std::string modeTriggerLabel(std::string_view language, ProxyMode mode, bool switching) {
  return t(language, switching ? std::string("Switching mode...") : proxyModeName(mode));
}

std::string sceneTriggerLabel(std::string_view language, ProtocolScene scene, bool switching) {
  return t(language, switching ? std::string("Switching scene...") : protocolSceneName(scene));
}

bool menuOptionEnabled(bool enabled, bool switching, bool current) {
  return enabled && !switching && !current;
}

int modeMenuWidth(int windowWidth) { return std::min(390, windowWidth - 48); }

QPoint menuPanelPosition(QSize overlay, QSize size, QRect trigger, int margin) {
  constexpr int gap = 4;
  // The inner max keeps the upper bound from falling below `margin` when the panel is wider than
  // the window, which std::clamp does not allow.
  const int x =
      std::clamp(trigger.left(), margin, std::max(margin, overlay.width() - size.width() - margin));
  // QRect::bottom() is the last row inside the rectangle, hence the + 1. With a window 600 high,
  // margin 8 and a trigger at top 500, 38 high, `below` is 542, leaving 50 below and 488 above; a
  // panel 200 high goes to 296.
  const int below = trigger.bottom() + 1 + gap;
  const int roomBelow = overlay.height() - margin - below;
  const int roomAbove = trigger.top() - gap - margin;
  if (size.height() <= roomBelow || roomBelow >= roomAbove) return {x, below};
  return {x, std::max(margin, trigger.top() - gap - size.height())};
}

}  // namespace halvyn
