// Devices and invitations of the account page, and the website and privacy-policy links.
#include "l10n/runtime_error_text.h"
#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

// Cuts spaces, tabs and line breaks from both ends and keeps inner ones: " AB 12\n" begins at 1,
// its last kept character is at 5, so five characters give "AB 12". Blank text returns early,
// because substr would throw on a start of npos.
std::string trimmedCode(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

}  // namespace

QCoro::Task<void> DesktopShell::_revokeDeviceSession(CallerContext context,
                                                     DeviceSessionInfo device) {
  if (!_requireLogin(context, "Please sign in")) co_return;
  auto api = _config.api;
  if (!api || _state._authState.accessToken.value_or("").empty()) co_return;
  QPointer<DesktopShell> self(this);
  // Taken before the first suspension, so that the handler below can drop a failure that belongs
  // to an earlier sign-in instead of showing it to the present one.
  const std::int64_t generation = _state._authGeneration;
  try {
    // The session id goes only with a device record that has no device id.
    const std::string deviceId = device.deviceId;
    // With a blank device id and id 42 the request carries 42; with device id "abc" or an id of 0
    // it carries no session id.
    const std::optional<std::int64_t> sessionId =
        trimmedCode(deviceId).empty() && device.id > 0 ? std::optional(device.id) : std::nullopt;
    auto revoking = _withFreshAuth<void>([api, deviceId, sessionId](std::string token) {
      return api->revokeDeviceSession(std::move(token), deviceId, sessionId);
    });
    co_await std::move(revoking);
    if (!self || !context) co_return;
    // Revoking this very device ends the local session too; for another device the account data is
    // loaded again. Both run inside the try, so a throw from either takes the failure path.
    if (device.isCurrent) {
      auto signingOut = _logout(true);
      co_await std::move(signingOut);
    } else {
      auto reloading = _loadAccountData(_state._authState.accessToken);
      co_await std::move(reloading);
    }
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (!self || !context || !_ownsAuthGeneration(generation)) co_return;
    _showToast(context, "Device sign out failed", "error");
    _addLog("Error", "Device sign out failed: " + formatRuntimeError(failure));
    co_return;
  }
  // The follow-up suspended as well, so the shell and the page are checked once more before either
  // is used.
  if (!self || !context) co_return;
  _showToast(context, "Device signed out", "success");
  _addLog("Info", "Device signed out: " + device.privacySafeDisplayName());
}

QCoro::Task<void> DesktopShell::_copyInviteCode(CallerContext context, std::string code) {
  if (!_requireLogin(context, "Please sign in")) co_return;
  const std::string value = trimmedCode(code);
  // "--" counts as no code, like blank text: nothing is copied and no toast appears.
  if (value.empty() || value == "--") co_return;
  try {
    if (_config.ui) _config.ui->copyToClipboard(value);
  } catch (...) {
    if (!context) co_return;
    // The failure itself is not logged: it may carry the clipboard's contents.
    _showToast(context, "Copy invite code failed", "error");
    _addLog("Error", "Copy invite code failed");
    co_return;
  }
  if (!context) co_return;
  _showToast(context, "Invite code copied", "success");
  _addLog("Info", "Invite code copied");
}

void DesktopShell::_copyInviteLink(CallerContext context) {
  if (!_requireLogin(context, "Please sign in")) return;
  // A missing invitation and one with an empty link end alike, in the warning below.
  const std::string url = _state._invite ? _state._invite->inviteUrl : "";
  if (url.empty()) {
    _showToast(context, "No invite link", "warning");
    return;
  }
  if (_config.ui) _config.ui->copyToClipboard(url);
  _showToast(context, "Invite link copied", "success");
  _addLog("Info", "Invite link copied");
}

QCoro::Task<void> DesktopShell::_openWebsite(CallerContext context, std::string redirectTo) {
  QPointer<DesktopShell> self(this);
  auto api = _config.api;
  auto links = _config.links;
  try {
    // Thrown inside the try so that a missing client reaches the user through the same message as
    // a failed request.
    if (!api || !links) throw ApiStateError("API client is closed");
    auto handingOff = _withFreshAuth<std::string>([api, redirectTo](std::string token) {
      return api->createBrowserHandoff(std::move(token), redirectTo);
    });
    const std::string ticket = co_await std::move(handingOff);
    // The local copy of links keeps the opener alive across the wait, so this call needs nothing
    // from the shell.
    links->openBrowserHandoff(ticket);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (!self || !context) co_return;
    // Shown, not logged.
    _showWebsiteOpenFailure(context, failure);
  }
}

void DesktopShell::_showWebsiteOpenFailure(CallerContext context,
                                           const std::exception_ptr& failure) {
  _showToast(context, "Unable to open HALVYN website: {error}", "error",
             {{"error", formatRuntimeError(failure)}});
}

void DesktopShell::_openPrivacyPolicy(CallerContext context) {
  if (!_config.links) return;
  try {
    _config.links->openPrivacyPolicy();
  } catch (const std::exception& error) {
    // Unlike a failure to open the website, this one is logged as well as shown.
    _addLog("Warning", std::string("Open privacy policy failed: ") + error.what());
    _showWebsiteOpenFailure(context, std::current_exception());
  }
}

}  // namespace halvyn
