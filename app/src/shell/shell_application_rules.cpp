// The device's per-application routing rules: chosen in the application picker, stored in the
// preferences and applied to a running proxy in every mode. One change at a time; a change made
// while another is saved is dropped.
#include "models/runtime_errors.h"
#include "services/system/windows_application_service.h"
#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

// Rethrowing is the only way to reach the exception inside an exception_ptr. The pointer must not
// be null; both callers test it first.
std::string applicationRuleFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

// Recognises the exception by its type, not its text, so a reworded message changes nothing. The
// pointer must not be null.
bool leftRuntimeStopped(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RoutingRuntimeUnhealthyException&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Returns a new list in the same order and leaves the input alone. If no rule has the identity,
// the result equals the input.
std::vector<ApplicationRoutingRule> withoutIdentity(
    const std::vector<ApplicationRoutingRule>& rules, const std::string& identity) {
  std::vector<ApplicationRoutingRule> kept;
  for (const auto& rule : rules) {
    if (rule.identity() != identity) kept.push_back(rule);
  }
  return kept;
}

}  // namespace

QCoro::Task<void> DesktopShell::_addApplicationRoutingRule(CallerContext context,
                                                           RoutingAction action) {
  // This test only keeps the picker from opening during a save. Another change can still start
  // while the picker is open, so _replaceApplicationRoutingRules tests the flag again.
  if (_state._applicationRoutingBusy || !_config.ui) co_return;
  QPointer<DesktopShell> self(this);
  // Without the runner's service the picker says the list is unavailable.
  std::shared_ptr<WindowsApplicationService> applications =
      _config.makeApplications ? _config.makeApplications() : nullptr;
  auto picking = _config.ui->pickRoutingApplication(_config.languageCode, action, applications);
  const std::optional<PickedApplication> picked = co_await std::move(picking);
  // An empty result means that no application was picked. The shell and the caller's context are
  // tested as well, because both may have gone while the picker was open.
  if (!self || !picked || !context) co_return;
  const ApplicationRoutingRule rule =
      ApplicationRoutingRule::fromApplication(*picked, picked->action);
  // The rules are read after the picker closes, so changes made meanwhile are included. A rule for
  // the same application is replaced and moves to the end: with [A proxy, B direct], picking A as
  // direct gives [B direct, A direct]. The action comes from the pick, not from the argument.
  std::vector<ApplicationRoutingRule> rules =
      withoutIdentity(_state._applicationRoutingRules, rule.identity());
  rules.push_back(rule);
  co_await _replaceApplicationRoutingRules(std::move(rules));
}

QCoro::Task<void> DesktopShell::_deleteApplicationRoutingRule(ApplicationRoutingRule rule) {
  if (_state._applicationRoutingBusy) co_return;
  co_await _replaceApplicationRoutingRules(
      withoutIdentity(_state._applicationRoutingRules, rule.identity()));
}

QCoro::Task<void> DesktopShell::_moveApplicationRoutingRule(ApplicationRoutingRule rule) {
  if (_state._applicationRoutingBusy) co_return;
  const std::string identity = rule.identity();
  // Switches between the two: proxy becomes direct, and any other action becomes proxy.
  const RoutingAction action =
      rule.action == RoutingAction::proxy ? RoutingAction::direct : RoutingAction::proxy;
  // Edits a copy in place, so the rule keeps its position, unlike a rule picked again, which moves
  // to the end.
  std::vector<ApplicationRoutingRule> rules = _state._applicationRoutingRules;
  for (auto& existing : rules) {
    if (existing.identity() == identity) existing.action = action;
  }
  co_await _replaceApplicationRoutingRules(std::move(rules));
}

// Shared last step of add, delete and move. It saves the new list, shows it, then applies it to a
// connected proxy; a failure at any of these steps puts the previous list back in the store and on
// screen.
QCoro::Task<void> DesktopShell::_replaceApplicationRoutingRules(
    std::vector<ApplicationRoutingRule> rules) {
  if (_state._applicationRoutingBusy) co_return;
  QPointer<DesktopShell> self(this);
  // A full copy taken before any change, since the rollback needs it after the state has been
  // overwritten.
  const std::vector<ApplicationRoutingRule> previous = _state._applicationRoutingRules;
  std::vector<ApplicationRoutingRule> normalized =
      PreferencesApplicationRoutingRuleStore::normalize(rules);
  auto store = _config.applicationRoutingRuleStore;
  // Set before the first await, so no second change can slip in while the save is suspended.
  _update([](DesktopShellState& s) { s._applicationRoutingBusy = true; });

  std::exception_ptr failure;
  try {
    // A missing store is turned into an exception so that it takes the same path as a failed
    // write, with its log entry and toast.
    if (!store) throw std::runtime_error("application routing preference write was rejected");
    co_await store->save(normalized);
    if (!self || !mounted()) co_return;
    _update([&normalized](DesktopShellState& s) { s._applicationRoutingRules = normalized; });
    // The new rules are not passed to this call, so the state has to hold them first. Without a
    // connection, saving and showing them is enough.
    if (_state._connected) {
      const AccountRoutingSnapshot snapshot = _state._routingSnapshot;
      co_await _applyRoutingToRuntime(snapshot, {}, false);
    }
    if (!self) co_return;
    _addLog("Info", "Application routing rules updated");
    _showStateToast("Application rule saved", "success");
  } catch (...) {
    // Only remembered here, because C++ does not allow co_await inside a handler and the rollback
    // has to wait for a write.
    failure = std::current_exception();
  }
  if (failure) {
    if (!self) co_return;
    // A runtime the failed reload left stopped is handled as on every other road that applies
    // routing: the system proxy goes off and the session counts as disconnected.
    if (leftRuntimeStopped(failure)) co_await _handleRoutingRuntimeUnhealthy(failure);
    std::exception_ptr rollbackFailure;
    try {
      if (store) co_await store->save(previous);
    } catch (...) {
      rollbackFailure = std::current_exception();
    }
    if (!self) co_return;
    // A failed rollback write is logged, but does not stop the state below from returning to the
    // previous rules.
    if (rollbackFailure) {
      _addLog("Error", "Application routing rollback save failed: " +
                           applicationRuleFailure(rollbackFailure));
    }
    if (!mounted()) co_return;
    _update([&previous](DesktopShellState& s) { s._applicationRoutingRules = previous; });
    _addLog("Error", "Application routing update failed: " + applicationRuleFailure(failure));
    _showStateToast("Application rule update failed", "error");
  }
  if (self && mounted()) _update([](DesktopShellState& s) { s._applicationRoutingBusy = false; });
}

}  // namespace halvyn
