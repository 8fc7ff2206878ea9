#pragma once

#include <QFrame>
#include <functional>
#include <memory>
#include <string>

#include "components/account_dialog_models.h"
#include "models/messages_info.h"
#include "theme/halvyn_theme.h"

class QVBoxLayout;

namespace halvyn {

struct NotificationsPanelProps {
  std::string languageCode = "en";
  MessagesInfo messages;
  std::function<void()> onMarkAllRead;  // none: the button is disabled
  std::function<void()> onClose;
  bool busy = false;
};

// The body of the notifications dialog: a header with "Mark all read" and "Close", then the
// messages (a dot for unread, title, compact time and body), or "No messages". Message texts
// come from the server and are shown as plain text.
class NotificationsPanel final : public QFrame {
  Q_OBJECT

 public:
  NotificationsPanel(NotificationsPanelProps props, const HalvynTheme& theme,
                     QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  HalvynTheme _theme;
};

// Shows the notifications dialog of `dialog` over `context`'s window until it is closed (the
// close button, a click outside, or Escape).
QCoro::Task<void> showNotificationsDialog(QPointer<QWidget> context,
                                          std::shared_ptr<NotificationsDialogModel> dialog,
                                          HalvynTheme theme);

}  // namespace halvyn
