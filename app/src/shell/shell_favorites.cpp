// Favourite nodes: the star on the nodes page marks a node, at most five, kept per device.
#include <algorithm>

#include "l10n/runtime_error_text.h"
#include "models/json_readers.h"
#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

constexpr const char* kFavoriteNodesKey = "halvyn.favorite_nodes";

}  // namespace

QCoro::Task<void> DesktopShell::_toggleFavoriteNode(std::string nodeId) {
  QPointer<DesktopShell> self(this);
  const std::string id = trimText(nodeId);
  if (id.empty()) co_return;

  // The node list is not consulted: a favourite whose node is gone stays until it is unmarked.
  std::vector<std::string> next = _state._favoriteNodeIds;
  if (const auto it = std::find(next.begin(), next.end(), id); it != next.end()) {
    next.erase(it);
  } else if (next.size() >= kMaxFavoriteNodes) {
    _showStateToast("Favorite node limit reached", "warning");
    co_return;
  } else {
    next.push_back(id);
  }

  std::exception_ptr failure;
  try {
    auto preferences = _config.preferences;
    if (!preferences) throw std::runtime_error("favorite node preference write was rejected");
    co_await preferences->open();
    co_await preferences->set(kFavoriteNodesKey, Json(next).dump());
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    _addLog("Error", "Favorite update failed: " + formatRuntimeError(failure));
    _showStateToast("Favorite update failed", "error");
    co_return;
  }
  // Of two overlapping toggles the one whose write ends last wins, in memory as in the store.
  if (mounted()) _update([&next](DesktopShellState& s) { s._favoriteNodeIds = std::move(next); });
}

}  // namespace halvyn
