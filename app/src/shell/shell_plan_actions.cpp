// The plans page's operations as the composed screen's callbacks reach them.
#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

QCoro::Task<void> nothingToActivate() { co_return; }

}  // namespace

void DesktopShell::_planActions(ShellActions& a) {
  // The views may hold their callbacks a moment longer than the shell lives.
  QPointer<DesktopShell> self(this);
  a.choosePlan = [self](ScreenContext context, PlanInfo plan) {
    if (self) self->_run(self->_choosePlan(std::move(context), std::move(plan)), "plan choice");
  };
  a.refreshPlan = [self] {
    if (self) self->_run(self->_refreshPlan(), "plan refresh");
  };
  a.resumePayment = [self] {
    if (self) self->_run(self->_resumePayment(), "payment");
  };
  a.redeemPackageCode = [self](ScreenContext context, std::string code) {
    if (self) self->_run(self->_redeemPackageCode(std::move(context), std::move(code)), "redeem");
  };
  a.activateQueuedPlan = [self](std::int64_t queueId, std::string planName) {
    return self ? self->_activateQueuedPlan(queueId, std::move(planName)) : nothingToActivate();
  };
  a.dismissQueuedNotice = [self] {
    if (self) self->_run(self->_dismissQueuedNotice(), "queued notice");
  };
}

}  // namespace halvyn
