// Notifications: the account's messages, counted in the title bar and listed in a dialog from
// which every message can be marked read.
#include "l10n/runtime_error_text.h"
#include "shell/desktop_shell.h"

namespace halvyn {

// Passes a shared pointer to itself into the task, so the model lives until marking ends even if
// the dialog is gone. The model must therefore be owned by a shared_ptr, as _openNotifications
// creates it.
QCoro::Task<void> NotificationsDialogModel::markAllRead() {
  if (!canMarkAllRead()) co_return;
  auto marking = _mark(shared_from_this());
  co_await std::move(marking);
}

QCoro::Task<void> NotificationsDialogModel::_mark(std::shared_ptr<NotificationsDialogModel> self) {
  self->_marking = true;
  self->_changed();
  std::optional<MessagesInfo> fresh;
  try {
    auto marking = self->_markAllRead();
    fresh = co_await std::move(marking);
  } catch (...) {
    // The shell reports its own failures; the old list stays.
  }
  // A closed model is left as it is and notifies nobody.
  if (self->_closed) co_return;
  self->_marking = false;
  // An empty result means that marking did not succeed, and the messages shown before remain.
  if (fresh) self->_messages = std::move(*fresh);
  self->_changed();
}

// The token passed in only decides between loading and clearing: an empty one removes the
// messages. The request itself uses the token that _withFreshAuth supplies. A failed load is
// logged and leaves the earlier messages in place.
QCoro::Task<void> DesktopShell::_loadMessages(std::string accessToken) {
  if (accessToken.empty()) {
    if (mounted()) _update([](DesktopShellState& s) { s._messages.reset(); });
    co_return;
  }
  auto api = _config.api;
  if (!api) co_return;
  QPointer<DesktopShell> self(this);
  const std::int64_t generation = _state._authGeneration;
  try {
    auto fetching = _withFreshAuth<MessagesInfo>(
        [api](std::string token) { return api->fetchMessages(std::move(token)); });
    MessagesInfo messages = co_await std::move(fetching);
    // An answer that arrives after a change of sign-in belongs to the earlier session and is
    // discarded.
    if (!self || !_ownsAuthGeneration(generation)) co_return;
    _update([&messages](DesktopShellState& s) {
      s._messages = std::make_shared<const MessagesInfo>(std::move(messages));
    });
  } catch (...) {
    if (!self || !_ownsAuthGeneration(generation)) co_return;
    _addLog("Error", "Load notifications failed: " + formatRuntimeError(std::current_exception()));
  }
}

// Loads the messages, then shows a dialog on a copy of them. Because a failed load does not throw,
// the dialog can still open with the earlier messages or with none.
QCoro::Task<void> DesktopShell::_openNotifications(CallerContext context) {
  if (!_requireLogin(context, "Please sign in")) co_return;
  QPointer<DesktopShell> self(this);
  const std::string token = _state._authState.accessToken.value_or("");
  if (!token.empty()) {
    auto loading = _loadMessages(token);
    co_await std::move(loading);
  }
  if (!self || !context || !_config.ui) co_return;
  MessagesInfo snapshot = _state._messages ? *_state._messages : MessagesInfo{};
  // The dialog reaches the shell only through this callback, which holds a QPointer and so notices
  // when the shell is gone.
  auto markAll = [self, context]() -> QCoro::Task<std::optional<MessagesInfo>> {
    return markAndReadBack(self, context);
  };
  auto dialog = std::make_shared<NotificationsDialogModel>(_config.languageCode,
                                                           std::move(snapshot), markAll);
  auto showing = _config.ui->showNotifications(dialog);
  co_await std::move(showing);
  // Reached once showing has finished. A marking still under way checks the closed mark before it
  // changes the model.
  dialog->close();
}

// Marks the messages and returns the shell's updated copy for the dialog. No value means that
// nothing was marked or the shell has gone, which the dialog takes as a reason to keep its list.
QCoro::Task<std::optional<MessagesInfo>> DesktopShell::markAndReadBack(QPointer<DesktopShell> self,
                                                                       CallerContext context) {
  if (!self) co_return std::nullopt;
  auto marking = self->_markMessagesRead(context);
  const bool marked = co_await std::move(marking);
  if (!marked || !self) co_return std::nullopt;
  co_return self->_state._messages ? *self->_state._messages : MessagesInfo{};
}

QCoro::Task<bool> DesktopShell::_markMessagesRead(CallerContext context) {
  const std::string token = _state._authState.accessToken.value_or("");
  auto api = _config.api;
  if (token.empty() || !api) co_return false;
  QPointer<DesktopShell> self(this);
  try {
    // No ids: every message of the account.
    auto marking = _withFreshAuth<void>([api](std::string accessToken) {
      return api->markMessagesRead(std::move(accessToken), {});
    });
    co_await std::move(marking);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (!self || !context) co_return false;
    _showToast(context, "Notification operation failed", "error");
    _addLog("Error", "Mark notifications read failed: " + formatRuntimeError(failure));
    co_return false;
  }
  if (!self || !mounted()) co_return false;
  // The change is repeated on a copy of the local messages, so they need not be fetched again. The
  // held object is constant and may be shared, which is why it is replaced and not edited.
  _update([](DesktopShellState& s) {
    MessagesInfo read = s._messages ? *s._messages : MessagesInfo{};
    std::int64_t unread = 0;
    for (auto& message : read.items) {
      message = message.copyWith(true);
      if (!message.read) ++unread;
    }
    // Counted from the changed messages, so the number and the list agree.
    read.unreadCount = unread;
    s._messages = std::make_shared<const MessagesInfo>(std::move(read));
  });
  _showToast(context, "Notifications marked read", "success");
  co_return true;
}

}  // namespace halvyn
