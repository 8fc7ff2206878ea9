/*
 * Builds the notifications dialog from a shared model and runs it over a window. The entry
 * coroutine puts a view into a modal sheet, and the view fills itself with a panel made from the
 * model's current state. The panel is never updated in place: each change the model reports
 * replaces it with a new one. Input flows back through two callbacks, one that starts the model's
 * mark-all-read task and one that closes the sheet. Once the sheet has ended, the coroutine closes
 * the model.
 */
#include "components/notifications_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "base/async/task_tracker.h"
#include "components/blurred_backdrop.h"
#include "components/component_style.h"
#include "components/mono_buttons.h"
#include "components/overlay_host.h"
#include "components/texts/account_texts.h"
#include "l10n/translations.h"

namespace halvyn {

namespace {

QString noticeText(const std::string& text) { return QString::fromStdString(text); }

// A server text: shown as it came, never as markup.
QLabel* plainLabel(const std::string& text, const QColor& color, int size, int weight,
                   QWidget* parent) {
  auto* label = makeTextLabel(noticeText(text), color, size, weight, parent);
  // With QLabel's automatic detection, a text such as "<b>Hi</b>" would be rendered in bold
  // instead of showing its tags.
  label->setTextFormat(Qt::PlainText);
  return label;
}

class UnreadDot final : public QWidget {
 public:
  UnreadDot(QColor color, QWidget* parent) : QWidget(parent), _color(color) { setFixedSize(8, 8); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(_color);
    p.drawEllipse(rect());
  }

 private:
  QColor _color;
};

// Makes one message's row, owned by `parent`: the dot on the left, then a column that takes the
// remaining width, with the title and time on one line and the body under it.
QWidget* notificationRow(const MessageInfo& message, const std::string& language,
                         const HalvynTheme& theme, QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName(QStringLiteral("notification-row-%1").arg(message.id));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 12, 0, 12);
  layout->setSpacing(12);
  // A read message keeps a dot in the outline colour, so titles start at the same place in both
  // states.
  auto* dot = new UnreadDot(message.read ? outlineColor(theme) : theme.colors.primary, row);
  dot->setObjectName(message.read ? "notification-read" : "notification-unread");
  layout->addWidget(dot, 0, Qt::AlignTop);
  layout->itemAt(0)->widget()->setContentsMargins(0, 5, 0, 0);
  auto* column = new QVBoxLayout();
  column->setSpacing(4);
  auto* titleLine = new QHBoxLayout();
  std::string title = message.localizedTitle(language);
  // A title of blanks only, such as "  ", counts as missing too. Trimming serves the test alone; a
  // title that passes is shown with its blanks.
  if (QString::fromStdString(title).trimmed().isEmpty()) title = t(language, "Notifications");
  auto* titleLabel = plainLabel(title, theme.colors.onSurface, 14, kWeightHeaviest, row);
  titleLabel->setObjectName("notification-title");
  titleLabel->setWordWrap(true);
  titleLine->addWidget(titleLabel, 1);
  if (!message.createdAt.empty()) {
    auto* time =
        plainLabel(_compactMessageTime(message.createdAt), mutedText(theme), 12, kWeightBold, row);
    time->setObjectName("notification-time");
    titleLine->addWidget(time, 0, Qt::AlignTop);
  }
  column->addLayout(titleLine);
  const std::string body = message.localizedContent(language);
  // A blank body adds no label, so the row does not grow by an empty line and the column's 4 px
  // spacing.
  if (!QString::fromStdString(body).trimmed().isEmpty()) {
    auto* bodyLabel = plainLabel(body, mutedText(theme), 13, 400, row);
    bodyLabel->setObjectName("notification-body");
    bodyLabel->setWordWrap(true);
    column->addWidget(bodyLabel);
  }
  layout->addLayout(column, 1);
  return row;
}

}  // namespace

// Reads the props once, while building. Only the theme is kept, for painting, so a new state needs
// a new panel.
NotificationsPanel::NotificationsPanel(NotificationsPanelProps props, const HalvynTheme& theme,
                                       QWidget* parent)
    : QFrame(parent), _theme(theme) {
  setObjectName("notifications-panel");
  setMaximumSize(460, 560);
  setMinimumWidth(360);
  const std::string& language = props.languageCode;
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(20, 18, 20, 16);
  outer->setSpacing(10);

  auto* header = new QHBoxLayout();
  header->setSpacing(8);
  auto* bell = makePlainLabel(this);
  bell->setPixmap(iconPixmap(QStringLiteral("bell"), theme.colors.primary, 22, this));
  header->addWidget(bell);
  header->addWidget(makeTextLabel(QString::fromStdString(t(language, "Notifications")),
                                  theme.colors.onSurface, 20, kWeightHeaviest, this),
                    1);
  // `busy` changes only the caption; whether the button can be pressed depends on `onMarkAllRead`
  // being set.
  auto* mark = new MonoActionButton(
      {QString::fromStdString(t(language, props.busy ? "Processing..." : "Mark all read")),
       props.onMarkAllRead,
       {},
       MonoActionTone::neutral,
       {}},
      theme, this);
  mark->setObjectName("notifications-mark-all-read");
  header->addWidget(mark);
  auto* close = new MonoActionButton({QString::fromStdString(t(language, "Close")),
                                      props.onClose,
                                      {},
                                      MonoActionTone::neutral,
                                      {}},
                                     theme, this);
  close->setObjectName("notifications-close");
  header->addWidget(close);
  outer->addLayout(header);

  if (props.messages.items.empty()) {
    auto* empty = makeTextLabel(QString::fromStdString(t(language, "No messages")),
                                mutedText(theme), 14, kWeightBold, this);
    empty->setObjectName("notifications-empty");
    empty->setAlignment(Qt::AlignCenter);
    empty->setContentsMargins(0, 28, 0, 28);
    outer->addWidget(empty);
    return;
  }
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  // The list follows the viewport's width, so long titles and bodies wrap instead of running out
  // sideways, where no scroll bar would reach them.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  // The panel's own surface shows through the list.
  scroll->setStyleSheet(
      QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget "
                     "{ background: transparent; border: none; }"));
  auto* list = new QWidget(scroll);
  list->setAutoFillBackground(false);
  auto* rows = new QVBoxLayout(list);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  bool first = true;
  for (const auto& message : props.messages.items) {
    // Lines stand between rows only: three messages get two lines, a single one none.
    if (!first) {
      auto* line = new QFrame(list);
      line->setFixedHeight(1);
      line->setStyleSheet(
          QStringLiteral("background: %1; border: none;").arg(cssColor(outlineColor(theme))));
      rows->addWidget(line);
    }
    first = false;
    rows->addWidget(notificationRow(message, language, theme, list));
  }
  // Takes the spare height, so a few short rows stay together at the top instead of spreading over
  // the panel.
  rows->addStretch(1);
  scroll->setWidget(list);
  outer->addWidget(scroll, 1);
}

void NotificationsPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Inset by half a pixel: at a width of 460 the box runs from 0.5 to 459.5, which leaves a 1 px
  // outline centred on it wholly inside the widget.
  paintBox(p, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, _theme.colors.surface,
           outlineColor(_theme));
}

namespace {

// The dialog's frame: rebuilds the panel from the dialog's state whenever it changes.
class NotificationsDialogView final : public QWidget {
 public:
  // Takes the model's single `onChanged` hook, so a model serves one view at a time. The layout
  // has to be in place before the first `_rebuild`, which adds the panel to it.
  NotificationsDialogView(std::shared_ptr<NotificationsDialogModel> dialog, HalvynTheme theme)
      : _dialog(std::move(dialog)), _theme(std::move(theme)) {
    setObjectName("notifications-dialog");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    QPointer<NotificationsDialogView> self(this);
    _dialog->onChanged = [self] {
      if (self) self->_rebuild();
    };
    _rebuild();
  }
  // The model is shared and can outlive the view, so the hook is taken back here.
  ~NotificationsDialogView() override { _dialog->onChanged = nullptr; }

  std::function<void()> onClose;

 private:
  void _rebuild() {
    if (_panel) {
      layout()->removeWidget(_panel);
      // Deleted later, not at once, since the change may come from a click on this panel's own
      // button, whose handler is still running. Hiding it keeps it out of sight until then.
      _panel->deleteLater();
      _panel->hide();
    }
    NotificationsPanelProps props;
    props.languageCode = _dialog->language();
    props.messages = _dialog->messages();
    props.busy = _dialog->marking();
    if (_dialog->canMarkAllRead()) {
      // Holds the model and a tracker copy rather than the view, so the handler does not depend on
      // the view's lifetime.
      props.onMarkAllRead = [dialog = _dialog, tasks = _tasks]() mutable {
        tasks.start(dialog->markAllRead(), "mark all read");
      };
    }
    // Looks up the view's `onClose` at the click instead of copying it: the first panel is built
    // in the constructor, before `showNotificationsDialog` sets it.
    props.onClose = [this] {
      if (onClose) onClose();
    };
    _panel = new NotificationsPanel(std::move(props), _theme, this);
    layout()->addWidget(_panel);
    // Shown before the view takes its size: a panel that would only be shown later by the layout
    // counts for nothing, and the rebuilt view shrank to no height at all.
    _panel->show();
    adjustSize();
  }

  std::shared_ptr<NotificationsDialogModel> _dialog;
  HalvynTheme _theme;
  QPointer<NotificationsPanel> _panel;
  TaskTracker _tasks;
};

}  // namespace

QCoro::Task<void> showNotificationsDialog(QPointer<QWidget> context,
                                          std::shared_ptr<NotificationsDialogModel> dialog,
                                          HalvynTheme theme) {
  if (!context) co_return;
  // Read before `theme` is moved into the view on the next line.
  const bool dark = theme.brightness == Brightness::dark;
  auto* view = new NotificationsDialogView(dialog, std::move(theme));
  QPointer<ModalSheet> sheet = ModalSheet::open(context, view, true);
  if (!sheet) {
    // No overlay host was found, so no sheet took the view as its child and it must be freed here.
    delete view;
    co_return;
  }
  // The window behind goes out of focus: blurred by 18 px under a barrier that is darker in the
  // dark theme.
  auto* backdrop = new BlurredBackdrop(sheet, QColor::fromRgba(dark ? 0x9403070D : 0x70080F1A), 18);
  backdrop->setObjectName("notifications-backdrop-filter");
  view->onClose = [sheet] {
    if (sheet) sheet->close();
  };
  // The close button, an outside click, Escape and the sheet's destruction with its window all end
  // this wait, so the model is closed after each of them.
  co_await awaitSheet(sheet);
  dialog->close();
}

}  // namespace halvyn
