// The subscription access the pages and the connect road read, and what a change into blocked
// access does to the node list and the running proxy.
#include "components/texts/subscription_texts.h"
#include "shell/desktop_shell.h"
#include "shell/node_list_rules.h"

namespace halvyn {

SubscriptionAccessState DesktopShell::_subscriptionAccess() const {
  const auto& grant = _state._guestAuthorization;
  if (_state._authState.signedIn || !grant) {
    const auto& user = _state._authState.user;
    return user ? user->subscriptionAlertState() : SubscriptionAccessState::empty();
  }
  // A guest runs on its grant and is never blocked here.
  SubscriptionAccessState access;
  access.kind = SubscriptionAccessKind::available;
  access.totalBytes = grant->trafficLimitBytes();
  access.trafficQuota = grant->trafficQuota();
  access.usedBytes = grant->trafficUsedBytes();
  access.remainingBytes =
      access.trafficQuota.mode == TrafficMode::unlimited
          ? 0
          : std::max<std::int64_t>(0, grant->trafficLimitBytes() - grant->trafficUsedBytes());
  access.endAt = grant->entitlementExpiresAt().toUTC().toString(Qt::ISODateWithMs).toStdString();
  return access;
}

QCoro::Task<void> DesktopShell::_handleSubscriptionAccessTransition(
    SubscriptionAccessState previous, SubscriptionAccessState next,
    std::optional<MutationLease> mutationLease) {
  if (!next.isBlocked()) co_return;
  _cancelPendingInitialNodeLatencyRefresh();
  _cancelNodeLatencyTest();
  if (mounted()) {
    const std::vector<NodeInfo> kept =
        _privateNodesForBlockedSubscription(_state._nodes, _config.timers->nowUtc());
    _update([&kept](DesktopShellState& s) {
      s._nodes = kept;
      s._selectedNodeId.reset();
    });
  }
  // Only the change into a blocked state stops the proxy; staying blocked stops nothing.
  if (previous.isBlocked()) co_return;
  auto stopping = _stopRuntimeForSubscriptionBlock(
      "Proxy stopped because subscription access is blocked", false, mutationLease);
  co_await std::move(stopping);
}

QCoro::Task<bool> DesktopShell::_requireSubscriptionAccess(CallerContext context) {
  if (_state._restoredAccessUnverified) co_return false;
  if (!_subscriptionAccess().isBlocked()) co_return true;
  _showSubscriptionAccessToast(context);
  co_return false;
}

void DesktopShell::_showSubscriptionAccessToast(CallerContext context) {
  const SubscriptionAccessState access = _subscriptionAccess();
  // Only the blocks a purchase can lift are told.
  if (access.kind != SubscriptionAccessKind::quotaExceeded &&
      access.kind != SubscriptionAccessKind::expired) {
    return;
  }
  if (!context || !_config.ui) return;
  const std::string key = "subscription-access-" + std::string(nameOf(access.kind)) + ":" +
                          access.queuedPlanName + ":" + access.queuedPlanStartAt;
  QPointer<DesktopShell> self(this);
  _config.ui->showActionToast(subscriptionAccessMessage(_config.languageCode, access), key,
                              "warning",
                              {subscriptionActionLabel(_config.languageCode, access), [self] {
                                 if (self && self->mounted()) self->_showPage(MonoPageId::package);
                               }});
}

}  // namespace halvyn
