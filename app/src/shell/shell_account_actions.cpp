// The operations behind the account page's, the title bar's and the announcement's callbacks.
#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

// Stands in for a refresh when the shell is gone. The lone co_return makes this a coroutine, so
// the caller gets a task that has already completed without error and can await it like a real
// refresh. It is used here only with void, which is what a co_return without a value needs.
template <typename T>
QCoro::Task<T> accountShellGone() {
  co_return;
}

}  // namespace

void DesktopShell::_accountActions(ShellActions& a) {
  // The callbacks are stored in the actions object and may be called after the shell is destroyed.
  // QPointer then reads as null, so each callback captures it by value and tests it before
  // touching the shell.
  QPointer<DesktopShell> self(this);
  // Runs an operation the page does not wait for.
  auto run = [self](QCoro::Task<void> task, const char* label) {
    // A QCoro task starts as soon as it is created, so the operation has already run to its first
    // suspension when the task arrives here. That is why the pointer is tested again, although the
    // calling callback has just tested it.
    if (self) self->_run(std::move(task), label);
  };
  a.openNotifications = [self, run](ScreenContext context) {
    if (self) run(self->_openNotifications(std::move(context)), "notifications");
  };
  a.dismissHomepageAnnouncement = [self, run] {
    if (self) run(self->_dismissHomepageAnnouncement(), "announcement dismissal");
  };
  a.openWebsite = [self, run](ScreenContext context, std::string redirectTo) {
    if (self) run(self->_openWebsite(std::move(context), std::move(redirectTo)), "website");
  };
  // This operation hands back no task to follow, so it is called directly and needs neither run
  // nor a label.
  a.openPrivacyPolicy = [self](ScreenContext context) {
    if (self) self->_openPrivacyPolicy(std::move(context));
  };
  a.copyInviteLink = [self](ScreenContext context) {
    if (self) self->_copyInviteLink(std::move(context));
  };
  a.copyInviteCode = [self, run](ScreenContext context, std::string code) {
    if (self) run(self->_copyInviteCode(std::move(context), std::move(code)), "invite code");
  };
  a.revokeDeviceSession = [self, run](ScreenContext context, DeviceSessionInfo device) {
    if (self) run(self->_revokeDeviceSession(std::move(context), std::move(device)), "device");
  };
  // The three card refreshes return their task instead of passing it to run, so the caller can
  // wait for the end of the refresh. Both branches of the conditional must have the same type,
  // hence the completed void task for a missing shell.
  a.refreshInviteCard = [self] {
    return self ? self->_refreshInviteCard() : accountShellGone<void>();
  };
  a.refreshDeviceSessionsCard = [self] {
    return self ? self->_refreshDeviceSessionsCard() : accountShellGone<void>();
  };
  a.refreshSharingCard = [self] {
    return self ? self->_refreshSharingCard() : accountShellGone<void>();
  };
  a.createLink = [self, run](ScreenContext context) {
    if (self) run(self->_createLink(std::move(context)), "share link create");
  };
  a.copyLink = [self](ScreenContext context, std::string url) {
    if (self) self->_copyLink(std::move(context), std::move(url));
  };
  a.deleteLink = [self, run](ScreenContext context, SubscriptionLinkInfo link) {
    if (self) run(self->_deleteLink(std::move(context), std::move(link)), "share link delete");
  };
  a.toggleLink = [self, run](ScreenContext context, SubscriptionLinkInfo link) {
    if (self) run(self->_toggleLink(std::move(context), std::move(link)), "share link switch");
  };
  a.editLink = [self, run](ScreenContext context, SubscriptionLinkInfo link) {
    if (self) run(self->_editLink(std::move(context), std::move(link)), "share link edit");
  };
  a.resetLink = [self, run](ScreenContext context, SubscriptionLinkInfo link) {
    if (self) run(self->_resetLink(std::move(context), std::move(link)), "share link reset");
  };
  a.showSubscriptionAccessToast = [self](ScreenContext context) {
    if (self) self->_showSubscriptionAccessToast(std::move(context));
  };
  a.showLinkQr = [self, run](ScreenContext context, SubscriptionLinkInfo link) {
    if (self) run(self->_showLinkQr(std::move(context), std::move(link)), "share link QR");
  };
}

}  // namespace halvyn
