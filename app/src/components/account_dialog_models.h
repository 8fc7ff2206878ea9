#pragma once

// What the shell hands the window for the account's dialogs: the notifications dialog's own
// state, and the requests of the share-link editor and QR dialog. No widgets here: the shell and
// its tests use them without a window.

#include <QCoro/QCoroTask>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "models/messages_info.h"
#include "models/subscription_link_info.h"
#include "models/user_info.h"

namespace halvyn {

// The button a toast may carry.
struct ToastAction {
  std::string label;  // already translated
  std::function<void()> onAction;
};

// The notifications dialog: a copy of the messages taken when it opened and the marking flag.
// The copy changes only after a successful mark-all-read.
class NotificationsDialogModel : public std::enable_shared_from_this<NotificationsDialogModel> {
 public:
  // `markAllRead` marks every message read and answers the shell's list afterwards, or none when
  // that failed.
  using MarkAllRead = std::function<QCoro::Task<std::optional<MessagesInfo>>()>;

  NotificationsDialogModel(std::string language, MessagesInfo messages, MarkAllRead markAllRead)
      : _language(std::move(language)),
        _messages(std::move(messages)),
        _markAllRead(std::move(markAllRead)) {}

  const std::string& language() const { return _language; }
  const MessagesInfo& messages() const { return _messages; }
  bool marking() const { return _marking; }
  // The mark-all-read action is offered only while something is unread and nothing is marking.
  bool canMarkAllRead() const { return _messages.unreadCount >= 1 && !_marking && _markAllRead; }
  bool closed() const { return _closed; }

  // Runs the marking; does nothing unless it is offered.
  QCoro::Task<void> markAllRead();
  // The dialog left the screen: later answers change nothing.
  void close() { _closed = true; }

  // Called after every change of the copy or the flag (the view redraws).
  std::function<void()> onChanged;

 private:
  static QCoro::Task<void> _mark(std::shared_ptr<NotificationsDialogModel> self);
  void _changed() {
    if (onChanged) onChanged();
  }

  std::string _language;
  MessagesInfo _messages;
  MarkAllRead _markAllRead;
  bool _marking = false;
  bool _closed = false;
};

// The share-link editor: create (no link) or edit (with the link).
struct ShareLinkEditorRequest {
  std::string language = "en";
  std::string title;         // translation key: "Create share link" or "Edit share link"
  std::string confirmLabel;  // translation key: "Create share link" or "Save"
  std::optional<UserInfo> user;
  std::optional<SubscriptionLinkInfo> link;
};

// The QR dialog of one share link.
struct ShareLinkQrRequest {
  std::string language = "en";
  SubscriptionLinkInfo link;
  std::string title;  // the link's display title
  bool valid = true;  // false: the dialog warns that scanning may not work
  std::function<void()> onCopy;
};

}  // namespace halvyn
