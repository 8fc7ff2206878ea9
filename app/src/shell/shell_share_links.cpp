// Share links: subscription URLs of the user's plan handed to someone else, each with an alias
// and optional time and traffic limits. The shell holds the list and runs every operation on it.
#include "components/texts/share_link_texts.h"
#include "l10n/runtime_error_text.h"
#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

constexpr const char* kSignInToManage = "Please sign in to manage shared links";

// Swaps the entry in place, so the order of the list is kept: with ids 4, 7, 9 and a link of id 7,
// the second entry changes. If no entry has the id, nothing is added, so a link that has left the
// list meanwhile does not come back.
void replaceById(std::vector<SubscriptionLinkInfo>& links, const SubscriptionLinkInfo& link) {
  for (auto& held : links) {
    if (held.id == link.id) held = link;
  }
}

}  // namespace

// Common end of the failed operations on a link. The user sees one general sentence with the
// reason, while logPrefix tells in the log which operation it was. It does not check shell or
// context itself, so callers do that before calling from their catch blocks.
void DesktopShell::_reportShareLinkFailure(CallerContext context, const std::string& logPrefix,
                                           const std::exception_ptr& failure) {
  const std::string reason = formatRuntimeError(failure);
  // The joined text is no catalogue key: it is shown as it is.
  _showToast(context, "Share link operation failed: " + reason, "error");
  _addLog("Error", logPrefix + reason);
}

// The token passed in only decides whether there is anything to load: without one the list is
// emptied. The request itself uses the token that _withFreshAuth hands to the lambda. Failures are
// logged and not passed on, so a caller that awaits this can't tell them from success.
QCoro::Task<void> DesktopShell::_loadSubscriptionLinks(std::optional<std::string> accessToken) {
  if (!accessToken || accessToken->empty()) {
    _update([](DesktopShellState& s) { s._subscriptionLinks.clear(); });
    co_return;
  }
  auto api = _config.api;
  if (!api) co_return;
  QPointer<DesktopShell> self(this);
  // Remembers which sign-in the request belongs to. If the generation has moved on by the time the
  // answer or the error arrives, it is dropped, or one account's links could overwrite those of
  // the next.
  const std::int64_t generation = _state._authGeneration;
  try {
    auto fetching = _withFreshAuth<std::vector<SubscriptionLinkInfo>>(
        [api](std::string token) { return api->fetchSubscriptionLinks(std::move(token)); });
    std::vector<SubscriptionLinkInfo> links = co_await std::move(fetching);
    if (!self || !_ownsAuthGeneration(generation)) co_return;
    _update([&links](DesktopShellState& s) { s._subscriptionLinks = std::move(links); });
  } catch (...) {
    if (!self || !_ownsAuthGeneration(generation)) co_return;
    // A failed load empties the list.
    _update([](DesktopShellState& s) { s._subscriptionLinks.clear(); });
    _addLog("Error", "Load share links failed: " + formatRuntimeError(std::current_exception()));
  }
}

QCoro::Task<void> DesktopShell::_showLinkQr(CallerContext context, SubscriptionLinkInfo link) {
  if (!_requireLogin(context, kSignInToManage) || !_config.ui) co_return;
  QPointer<DesktopShell> self(this);
  ShareLinkQrRequest request;
  request.language = _config.languageCode;
  request.title = shareLinkTitle(_config.languageCode, link);
  // Validity is worked out once, against the clock at the moment the request is built.
  request.valid = link.valid(_config.timers->nowMs());
  // The callback may run after the shell has gone, hence the guarded pointer. It takes its own
  // copy of the URL, which has to happen before link is moved into the request below.
  request.onCopy = [self, context, url = link.url] {
    if (self) self->_copyLink(context, url);
  };
  request.link = std::move(link);
  auto showing = _config.ui->showShareLinkQr(std::move(request));
  co_await std::move(showing);
}

// Checks the login again because the QR view can call it long after it was opened, when the user
// may have signed out. The log entry leaves out the URL, which would give access to the
// subscription.
void DesktopShell::_copyLink(CallerContext context, std::string url) {
  if (!_requireLogin(context, kSignInToManage)) return;
  if (_config.ui) _config.ui->copyToClipboard(url);
  _showToast(context, "Share link copied", "success");
  _addLog("Info", "Share link copied");
}

// Serves both creating and editing: no link means a new one, and titles and labels follow from
// that. An empty result stands for a page that has gone, a missing UI or an editor that returned
// nothing; the callers treat these alike and stop without a message.
QCoro::Task<std::optional<SubscriptionLinkUpdateInput>> DesktopShell::_promptShareLinkInput(
    CallerContext context, std::optional<SubscriptionLinkInfo> link) {
  if (!context || !_config.ui) co_return std::nullopt;
  ShareLinkEditorRequest request;
  request.language = _config.languageCode;
  request.title = link ? "Edit share link" : "Create share link";
  request.confirmLabel = link ? "Save" : "Create share link";
  request.user = _state._authState.user;
  request.link = std::move(link);
  auto editing = _config.ui->editShareLink(std::move(request));
  std::optional<SubscriptionLinkUpdateInput> input = co_await std::move(editing);
  co_return input;
}

// Creates in up to two requests, because the create call accepts only the alias. Time and traffic
// limits need an update of the link just created.
QCoro::Task<void> DesktopShell::_createLink(CallerContext context) {
  if (!_requireLogin(context, kSignInToManage)) co_return;
  auto api = _config.api;
  if (!api || _state._authState.accessToken.value_or("").empty()) co_return;
  // Without user data the limit is 0, so creation is refused even with an empty list. With a limit
  // of 3, two held links let the user go on and three bring the warning. The size is cast to a
  // signed type so that a negative limit would not turn into a huge unsigned number.
  const std::int64_t limit =
      _state._authState.user ? _state._authState.user->subscriptionLinkLimit : 0;
  if (static_cast<std::int64_t>(_state._subscriptionLinks.size()) >= limit) {
    _showToast(context, "Current plan share link limit reached", "warning");
    co_return;
  }
  QPointer<DesktopShell> self(this);
  auto prompting = _promptShareLinkInput(context, std::nullopt);
  const std::optional<SubscriptionLinkUpdateInput> input = co_await std::move(prompting);
  // The editor may have been open for long, so the answer, the shell and the page are each checked
  // again before anything is sent.
  if (!input || !self || !context) co_return;
  SubscriptionLinkInfo link;
  try {
    // The lambda holds its own copies of api and alias and gets the token as an argument, so it
    // needs nothing from the shell.
    auto creating =
        _withFreshAuth<SubscriptionLinkInfo>([api, alias = input->alias](std::string token) {
          return api->createSubscriptionLink(std::move(token), alias);
        });
    link = co_await std::move(creating);
    if (!self || !context) co_return;
    // Skipped when the user set neither limit. Otherwise the answer replaces link, so the entry
    // added below carries the limits as the server returned them.
    if (input->updatesEndAt || input->updatesTraffic) {
      auto updating =
          _withFreshAuth<SubscriptionLinkInfo>([api, link, edit = *input](std::string token) {
            return api->updateSubscriptionLink(std::move(token), link, edit);
          });
      link = co_await std::move(updating);
      if (!self || !context) co_return;
    }
  } catch (...) {
    if (!self || !context) co_return;
    _reportShareLinkFailure(context, "Share link create failed: ", std::current_exception());
    co_return;
  }
  _update([&link](DesktopShellState& s) { s._subscriptionLinks.push_back(link); });
  const std::string title = shareLinkTitle(_config.languageCode, link);
  // The title is passed as an argument, which keeps the text itself a fixed catalogue key.
  _showToast(context, "Share link created: {name}", "success", {{"name", title}});
  _addLog("Info", "Share link created: " + title);
}

QCoro::Task<void> DesktopShell::_editLink(CallerContext context, SubscriptionLinkInfo link) {
  if (!_requireLogin(context, kSignInToManage)) co_return;
  auto api = _config.api;
  if (!api || _state._authState.accessToken.value_or("").empty()) co_return;
  QPointer<DesktopShell> self(this);
  auto prompting = _promptShareLinkInput(context, link);
  const std::optional<SubscriptionLinkUpdateInput> input = co_await std::move(prompting);
  if (!input || !self || !context) co_return;
  // Taken from the link as it was before the edit, so the log names it by its former title even if
  // the alias changes.
  const std::string title = shareLinkTitle(_config.languageCode, link);
  try {
    auto updating =
        _withFreshAuth<SubscriptionLinkInfo>([api, link, edit = *input](std::string token) {
          return api->updateSubscriptionLink(std::move(token), link, edit);
        });
    co_await std::move(updating);
  } catch (...) {
    if (!self || !context) co_return;
    _reportShareLinkFailure(context, "Share link update failed: ", std::current_exception());
    co_return;
  }
  if (!self || !context) co_return;
  // The whole list is loaded again rather than patched.
  auto reloading = _loadSubscriptionLinks(_state._authState.accessToken);
  co_await std::move(reloading);
  if (!self || !context) co_return;
  // Speaks of the update alone: a failed reload has already been logged by _loadSubscriptionLinks
  // and does not stop this message.
  _showToast(context, "Share link updated", "success");
  _addLog("Info", "Share link updated: " + title);
}

QCoro::Task<void> DesktopShell::_toggleLink(CallerContext context, SubscriptionLinkInfo link) {
  if (!_requireLogin(context, kSignInToManage)) co_return;
  auto api = _config.api;
  if (!api) co_return;
  QPointer<DesktopShell> self(this);
  // The target state is the opposite of what the caller's copy of the link shows, and it is sent
  // explicitly. A link shown as enabled asks for false, whatever the server holds by then.
  const bool enable = !link.enabled();
  SubscriptionLinkInfo answer;
  try {
    auto switching = _withFreshAuth<SubscriptionLinkInfo>([api, link, enable](std::string token) {
      return api->setSubscriptionLinkActive(std::move(token), link, enable);
    });
    answer = co_await std::move(switching);
  } catch (...) {
    if (!self || !context) co_return;
    _reportShareLinkFailure(context, "Share link status update failed: ", std::current_exception());
    co_return;
  }
  if (!self || !context) co_return;
  // The held entry takes over the server's whole answer instead of having one flag flipped here.
  _update([&answer](DesktopShellState& s) { replaceById(s._subscriptionLinks, answer); });
  const std::string text = enable ? "Share link enabled" : "Share link disabled";
  _showToast(context, text, "success");
  _addLog("Info", text);
}

QCoro::Task<void> DesktopShell::_resetLink(CallerContext context, SubscriptionLinkInfo link) {
  if (!_requireLogin(context, kSignInToManage) || !_config.ui) co_return;
  auto api = _config.api;
  if (!api) co_return;
  QPointer<DesktopShell> self(this);
  auto asking = _config.ui->confirmShareLinkReset(_config.languageCode,
                                                  shareLinkTitle(_config.languageCode, link));
  const bool confirmed = co_await std::move(asking);
  // Nothing has been sent so far, so a refusal ends here without a trace.
  if (!confirmed || !self || !context) co_return;
  SubscriptionLinkInfo answer;
  try {
    auto resetting = _withFreshAuth<SubscriptionLinkInfo>([api, link](std::string token) {
      return api->regenerateSubscriptionLink(std::move(token), link);
    });
    answer = co_await std::move(resetting);
  } catch (...) {
    if (!self || !context) co_return;
    _reportShareLinkFailure(context, "Share link reset failed: ", std::current_exception());
    co_return;
  }
  if (!self || !context) co_return;
  // Finds the entry by the id in the answer, so the list changes only if the regenerated link
  // keeps its id.
  _update([&answer](DesktopShellState& s) { replaceById(s._subscriptionLinks, answer); });
  _showToast(context, "Share link reset", "success");
  _addLog("Info", "Share link reset");
}

// Asks for no confirmation itself, unlike the reset. Only the id is needed for the request and for
// the removal afterwards.
QCoro::Task<void> DesktopShell::_deleteLink(CallerContext context, SubscriptionLinkInfo link) {
  if (!_requireLogin(context, kSignInToManage)) co_return;
  auto api = _config.api;
  if (!api) co_return;
  QPointer<DesktopShell> self(this);
  const std::int64_t id = link.id;
  try {
    auto deleting = _withFreshAuth<void>(
        [api, id](std::string token) { return api->deleteSubscriptionLink(std::move(token), id); });
    co_await std::move(deleting);
  } catch (...) {
    if (!self || !context) co_return;
    _reportShareLinkFailure(context, "Share link delete failed: ", std::current_exception());
    co_return;
  }
  if (!self || !context) co_return;
  // Runs only after the server has accepted the deletion, so a failed request leaves the entry
  // visible. An id that is no longer in the list is no error.
  _update([id](DesktopShellState& s) {
    std::erase_if(s._subscriptionLinks,
                  [id](const SubscriptionLinkInfo& held) { return held.id == id; });
  });
  _showToast(context, "Share link deleted", "success");
  _addLog("Info", "Share link deleted");
}

}  // namespace halvyn
