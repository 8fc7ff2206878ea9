/*
 * Lets the user choose one program for a routing rule, from a searchable list or through a file
 * picker. Loading and picking run as coroutines that store their outcome in the dialog and then
 * call _render, which sets the buttons and the lower error line and has _renderList build the rows
 * anew from the loaded programs, the search text and the selection. The dialog never closes
 * itself: it emits closeRequested, and showApplicationRoutingPicker reads the result and closes
 * the sheet around it.
 */
#include "pages/routing_rules/application_picker_dialog.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "components/busy_spinner.h"
#include "components/component_style.h"
#include "components/mono_buttons.h"
#include "components/overlay_host.h"
#include "components/rebuild_focus.h"
#include "components/tab_order.h"
#include "l10n/translations.h"
#include "models/json_readers.h"
#include "models/routing_rules.h"
#include "pages/routing_rules/application_icon.h"
#include "theme/halvyn_icons.h"

namespace halvyn {

namespace {

QString pickerTx(const std::string& language, std::string_view key) {
  return QString::fromStdString(t(language, key));
}

// The key by which two entries count as the same program. It names the row and marks the selected
// one; the path plays no part, so two copies of a program with the same process name share one
// identity.
std::string identityOf(const WindowsApplicationInfo& app) {
  return lowerText(trimText(app.processName));
}

// One program of the list: its icon, name and path, and a check mark when it is the choice.
class ApplicationOptionRow final : public QAbstractButton {
 public:
  ApplicationOptionRow(const WindowsApplicationInfo& app, bool selected,
                       ApplicationIconCache* icons, const HalvynTheme& theme, QWidget* parent)
      : QAbstractButton(parent), _selected(selected), _theme(theme) {
    setObjectName(QString::fromStdString("application-routing-option-" + identityOf(app)));
    // Must come before setChecked, which has no effect on a button that is not checkable.
    setCheckable(true);
    setChecked(selected);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(QString::fromStdString(app.displayName));
    setMinimumHeight(52);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(12);
    row->addWidget(new ApplicationIcon(app.executablePath, icons, theme, this));
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto* title = new ElidedLabel(QString::fromStdString(app.displayName), theme.colors.onSurface,
                                  14, QFont::DemiBold, this);
    auto* subtitle = new ElidedLabel(QString::fromStdString(app.executablePath),
                                     theme.colors.secondaryText, 12, QFont::Normal, this);
    for (QWidget* label : {static_cast<QWidget*>(title), static_cast<QWidget*>(subtitle)}) {
      // Clicks and hovering pass through the labels to the row, which is the button;
      // ApplicationIcon does the same for itself.
      label->setAttribute(Qt::WA_TransparentForMouseEvents);
      texts->addWidget(label);
    }
    row->addLayout(texts, 1);
    if (selected) {
      auto* check = makePlainLabel(this);
      check->setObjectName("application-routing-selected-check");
      check->setPixmap(
          QPixmap::fromImage(renderTintedIcon("check-circle", theme.colors.primary, 20)));
      check->setStyleSheet("border: none; background: transparent;");
      row->addWidget(check);
    }
  }

 protected:
  // QAbstractButton draws nothing by itself, so the whole look of the row is made here. The
  // selected fill wins over the hover fill, and the focus ring goes on top of either.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (_selected) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(_theme.colors.primaryContainer);
      painter.drawRoundedRect(QRectF(rect()).adjusted(2, 1, -2, -1), 8, 8);
    } else if (underMouse()) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(_theme.colors.mutedFill);
      painter.drawRoundedRect(QRectF(rect()).adjusted(2, 1, -2, -1), 8, 8);
    }
    if (_keyFocus && hasFocus()) {
      painter.setPen(QPen(_theme.colors.primary, 2));
      painter.setBrush(Qt::NoBrush);
      painter.drawRoundedRect(QRectF(rect()).adjusted(3, 2, -3, -2), 8, 8);
    }
  }
  // The hover fill depends on underMouse(), so the row has to be repainted when the pointer comes
  // and when it goes.
  void enterEvent(QEnterEvent*) override { update(); }
  void leaveEvent(QEvent*) override { update(); }
  void focusInEvent(QFocusEvent* event) override {
    // Shown only when the keyboard brought it here (Tab, or back after the list was made again);
    // a row reached by the keyboard is scrolled into sight.
    _keyFocus = isKeyboardFocusReason(event->reason());
    if (_keyFocus) {
      for (QWidget* up = parentWidget(); up; up = up->parentWidget()) {
        if (auto* scroll = qobject_cast<QScrollArea*>(up)) {
          // Only the nearest scroll area moves, with 4 pixels kept free above or below the row.
          scroll->ensureWidgetVisible(this, 0, 4);
          break;
        }
      }
    }
    QAbstractButton::focusInEvent(event);
  }
  void focusOutEvent(QFocusEvent* event) override {
    _keyFocus = false;
    QAbstractButton::focusOutEvent(event);
  }

 private:
  bool _selected;
  // True while the row has a focus that came by keyboard; a row focused by a click gets no ring.
  bool _keyFocus = false;
  HalvynTheme _theme;
};

// The list's and tools' width when the window has the room.
constexpr int kContentWidth = 680;

QPushButton* squareIconButton(const char* key, const QString& icon, const QString& tooltip,
                              const HalvynTheme& theme, QWidget* parent) {
  auto* button = new QPushButton(parent);
  button->setObjectName(key);
  markOutlinedButton(button);
  button->setIcon(tintedIcon(icon, theme.colors.onSurface));
  button->setIconSize(QSize(19, 19));
  button->setToolTip(plainToolTip(tooltip));
  // The button shows an icon and no text, so a screen reader needs the tooltip's words as its
  // name.
  button->setAccessibleName(tooltip);
  button->setFixedSize(46, 46);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

}  // namespace

// Asks for the full content width plus the margins, 680 + 24 + 24 = 728, because the layout's own
// hint follows its contents and could be narrower. The height stays the layout's. It needs the
// layout that the constructor installs.
QSize ApplicationRoutingPickerDialog::sizeHint() const {
  const QMargins margins = layout()->contentsMargins();
  return {kContentWidth + margins.left() + margins.right(), QFrame::sizeHint().height()};
}

ApplicationRoutingPickerDialog::ApplicationRoutingPickerDialog(
    std::string languageCode, RoutingAction action,
    std::shared_ptr<WindowsApplicationService> applications, ApplicationIconCache* icons,
    const HalvynTheme& theme, QWidget* parent)
    : QFrame(parent),
      _language(std::move(languageCode)),
      _action(action),
      _service(std::move(applications)),
      _icons(icons),
      _theme(theme) {
  setObjectName("application-routing-picker");
  setProperty("variant", "card");
  setFocusPolicy(Qt::StrongFocus);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 22, 24, 18);
  outer->setSpacing(12);
  auto* title = makePlainLabel(pickerTx(_language, "Add Application"), this);
  title->setObjectName("application-routing-title");
  title->setStyleSheet("font-size: 18px; font-weight: 800; border: none;");
  outer->addWidget(title);

  auto* content = new QWidget(this);
  content->setMaximumWidth(kContentWidth);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* tools = new QHBoxLayout();
  tools->setSpacing(8);
  _search = new QLineEdit(content);
  _search->setObjectName("application-routing-search");
  _search->setPlaceholderText(pickerTx(_language, "Search applications"));
  _search->addAction(tintedIcon("search", theme.colors.secondaryText), QLineEdit::LeadingPosition);
  _search->setStyleSheet("font-size: 18px; padding-top: 2px; padding-bottom: 2px;");
  _search->setMinimumHeight(46);
  tools->addWidget(_search, 1);
  _refresh = squareIconButton("application-routing-refresh", "refresh",
                              pickerTx(_language, "Refresh applications"), theme, content);
  _choose = squareIconButton("application-routing-choose-executable", "folder-open",
                             pickerTx(_language, "Choose executable"), theme, content);
  tools->addWidget(_refresh);
  tools->addWidget(_choose);
  column->addLayout(tools);
  column->addSpacing(12);

  auto* box = new QWidget(content);
  box->setObjectName("application-routing-box");
  // The height is fixed so that the dialog keeps its size while spinner, message and list take
  // turns in the box.
  box->setFixedHeight(320);
  auto* boxLayout = new QVBoxLayout(box);
  boxLayout->setContentsMargins(0, 0, 0, 0);
  _spinner = new SpinnerRing(theme.colors.primary, 36, 3, box);
  _spinner->setObjectName("application-routing-loading");
  boxLayout->addWidget(_spinner, 0, Qt::AlignCenter);
  _boxMessage = makePlainLabel(box);
  _boxMessage->setObjectName("application-routing-message");
  _boxMessage->setTextFormat(Qt::PlainText);
  _boxMessage->setAlignment(Qt::AlignCenter);
  _boxMessage->setWordWrap(true);
  boxLayout->addWidget(_boxMessage, 1);
  _list = new QScrollArea(box);
  _list->setObjectName("application-routing-list");
  _list->setFrameShape(QFrame::NoFrame);
  // The rows widget follows the width of the viewport, which is why the list can do without a
  // horizontal scroll bar and long paths are elided instead.
  _list->setWidgetResizable(true);
  _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  styleScrollBars(_list, theme);
  _list->setStyleSheet("QScrollArea { background: transparent; border: none; }");
  _list->viewport()->setAutoFillBackground(false);
  // The rows take the keys; the list around them is no stop of its own.
  _list->setFocusPolicy(Qt::NoFocus);
  boxLayout->addWidget(_list, 1);
  column->addWidget(box);
  _errorBelow = makePlainLabel(content);
  _errorBelow->setObjectName("application-routing-error");
  _errorBelow->setTextFormat(Qt::PlainText);
  _errorBelow->setStyleSheet("color: #EF4444; border: none; margin-top: 8px;");
  column->addWidget(_errorBelow);
  outer->addWidget(content);

  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  auto* cancel = _cancel = new QPushButton(pickerTx(_language, "Cancel"), this);
  cancel->setObjectName("application-routing-cancel");
  markTextButton(cancel);
  actions->addWidget(cancel);
  _save = new QPushButton(pickerTx(_language, "Save"), this);
  _save->setObjectName("application-routing-save");
  styleFilledButton(_save, _theme);
  actions->addWidget(_save);
  outer->addLayout(actions);

  // Typing only filters the programs already loaded; the service is asked again by Refresh alone.
  connect(_search, &QLineEdit::textChanged, this, [this] { _renderList(); });
  connect(_refresh, &QPushButton::clicked, this, [this] { load(); });
  connect(_choose, &QPushButton::clicked, this, [this] { pickExecutable(); });
  connect(cancel, &QPushButton::clicked, this, [this] { Q_EMIT closeRequested(false); });
  connect(_save, &QPushButton::clicked, this, [this] {
    if (_selected) Q_EMIT closeRequested(true);
  });
  // Has to come last: load() renders at once and so touches every widget created above.
  load();
}

// Reports the current selection, whether or not the user has confirmed it; the caller reads it
// only when closeRequested says true.
std::optional<PickedApplication> ApplicationRoutingPickerDialog::result() const {
  if (!_selected) return std::nullopt;
  return PickedApplication{_action, _selected->displayName, _selected->executablePath,
                           _selected->processName};
}

void ApplicationRoutingPickerDialog::select(const WindowsApplicationInfo& application) {
  _selected = application;
  _render();
}

// Sets the loading state and renders before the coroutine starts, since _load runs at once up to
// its first wait and may even finish within the call. Its own render must come last, or the
// spinner would stay. The programs listed before are kept meanwhile.
void ApplicationRoutingPickerDialog::load() {
  _loading = true;
  _error.reset();
  _render();
  _load(QPointer<ApplicationRoutingPickerDialog>(this), _service);
}

// Static, with a guarded pointer and its own share of the service, so that the request can outlive
// the dialog.
QCoro::Task<void> ApplicationRoutingPickerDialog::_load(
    QPointer<ApplicationRoutingPickerDialog> self,
    std::shared_ptr<WindowsApplicationService> applications) {
  std::optional<std::vector<WindowsApplicationInfo>> listed;
  try {
    // Thrown inside the try so that a missing service ends like a failed request, with the error
    // text.
    if (!applications) throw std::runtime_error("no application service");
    auto listing = applications->listApplications();
    listed = co_await std::move(listing);
  } catch (...) {
  }
  if (!self) co_return;
  self->_loading = false;
  // An answer without a list counts as a failure just like an exception. The old programs then
  // stay, so a failed refresh does not empty the list.
  if (listed) {
    self->_applications = std::move(*listed);
  } else {
    self->_error = "Application list unavailable";
  }
  self->_render();
}

void ApplicationRoutingPickerDialog::pickExecutable() {
  // One file picker at a time, also for callers that do not go through the disabled button.
  if (_picking) return;
  _picking = true;
  _error.reset();
  _render();
  _pick(QPointer<ApplicationRoutingPickerDialog>(this), _service);
}

QCoro::Task<void> ApplicationRoutingPickerDialog::_pick(
    QPointer<ApplicationRoutingPickerDialog> self,
    std::shared_ptr<WindowsApplicationService> applications) {
  std::optional<WindowsApplicationInfo> picked;
  bool failed = false;
  try {
    if (!applications) throw std::runtime_error("no application service");
    auto picking = applications->pickExecutable();
    picked = co_await std::move(picking);
  } catch (...) {
    failed = true;
  }
  if (!self) co_return;
  self->_picking = false;
  // Three outcomes: a failure sets the error, a picked program becomes the selection without a
  // click on its row, and an empty answer without failure changes nothing.
  if (failed) {
    self->_error = "Application selection failed";
  } else if (picked) {
    self->_selected = *picked;
    self->_applications = applicationsWithPicked(self->_applications, *picked);
  }
  self->_render();
}

// Brings the controls in line with the state; call it after every change to loading, picking,
// error, selection or programs. Loading locks only Refresh and picking only Choose, so one can run
// during the other.
void ApplicationRoutingPickerDialog::_render() {
  _refresh->setEnabled(!_loading);
  _choose->setEnabled(!_picking);
  _save->setEnabled(_selected.has_value());
  // An error shows below the box only when there are programs to keep on view; with none it takes
  // the place of the list inside the box.
  _errorBelow->setVisible(_error && !_applications.empty());
  if (_error) _errorBelow->setText(pickerTx(_language, *_error));
  _renderList();
}

// Shows exactly one of spinner, message and list. While loading it is the spinner. With an error
// and no programs it is the message in red. With five programs and a search that matches none of
// them, it is the plain "No applications found"; otherwise the list shows.
void ApplicationRoutingPickerDialog::_renderList() {
  const auto shown = filterApplications(_applications, _search->text().toStdString());
  _spinner->setSpinning(_loading);
  const bool errorInBox = !_loading && _error && _applications.empty();
  const bool empty = !_loading && !errorInBox && shown.empty();
  _boxMessage->setVisible(errorInBox || empty);
  _boxMessage->setStyleSheet(errorInBox ? "color: #EF4444; border: none;" : "border: none;");
  _boxMessage->setText(errorInBox ? pickerTx(_language, *_error)
                                  : pickerTx(_language, "No applications found"));
  _list->setVisible(!_loading && !errorInBox && !empty);
  auto* rows = new QWidget();
  rows->setObjectName("application-routing-rows");
  rows->setAttribute(Qt::WA_TranslucentBackground);
  rows->setStyleSheet("#application-routing-rows { background: transparent; }");
  auto* column = new QVBoxLayout(rows);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  const std::string selected = _selected ? identityOf(*_selected) : "";
  // Asks whether the list would show within the dialog, not whether it is on screen: the
  // constructor already renders before the dialog is shown, and isVisible() would be false then.
  // In the other states the rows widget stays empty.
  if (_list->isVisibleTo(this)) {
    for (const auto& app : shown) {
      // Without a selection the key is empty, and the first test keeps programs with an empty
      // process name from being marked as chosen.
      auto* row = new ApplicationOptionRow(app, !selected.empty() && identityOf(app) == selected,
                                           _icons, _theme, rows);
      // The program is captured by value because the filtered list ends with this call, while the
      // row can be clicked long after.
      connect(row, &QAbstractButton::clicked, this, [this, app] { select(app); });
      column->addWidget(row);
    }
  }
  // Takes up the spare height, so that a few rows stay together at the top of the box.
  column->addStretch(1);
  // A row that has the keyboard goes with the old rows: the dialog holds the focus meanwhile
  // (else Qt would hand it to the window behind) and gives it to the same program's new row.
  QString focusKey;
  QWidget* focused = QApplication::focusWidget();
  if (_list->widget() && focused && _list->widget()->isAncestorOf(focused)) {
    holdFocusForRebuild(this, focusKey);
  }
  // Read before setWidget, which deletes the old rows, takes ownership of the new ones and returns
  // the view to the top. Without this, choosing a program far down would make the list jump.
  const int scroll = _list->verticalScrollBar() ? _list->verticalScrollBar()->value() : 0;
  _list->setWidget(rows);
  if (_list->verticalScrollBar()) _list->verticalScrollBar()->setValue(scroll);
  // Tab goes through the rows where they show: after the tools, before Cancel and Save.
  orderTabStops({_search, _refresh, _choose, rows, _cancel, _save});
  // Must follow setWidget, as the row that gets the focus back exists in the dialog only from then
  // on.
  restoreFocusAfterRebuild(this, focusKey);
}

// Escape counts as Cancel, so a selection made before it is not returned.
void ApplicationRoutingPickerDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    Q_EMIT closeRequested(false);
    return;
  }
  QFrame::keyPressEvent(event);
}

// Opens the picker on the anchor's window and completes when its sheet has closed, with the
// program only after Save. No anchor, no sheet, Cancel and Escape all give no result. The dialog
// gets a raw pointer to the icon cache, which stays valid because this coroutine holds its own
// share until the end.
QCoro::Task<std::optional<PickedApplication>> showApplicationRoutingPicker(
    QPointer<QWidget> anchor, std::string languageCode, RoutingAction action,
    std::shared_ptr<WindowsApplicationService> applications,
    std::shared_ptr<ApplicationIconCache> icons, HalvynTheme theme) {
  if (!anchor) co_return std::nullopt;
  auto* dialog = new ApplicationRoutingPickerDialog(std::move(languageCode), action,
                                                    std::move(applications), icons.get(), theme);
  QPointer<ModalSheet> sheet = ModalSheet::open(anchor, dialog, true);
  if (!sheet) {
    // Without a sheet nothing has taken ownership of the dialog, so it is freed here.
    delete dialog;
    co_return std::nullopt;
  }
  // Starts out holding no program, which is what remains when the sheet closes in any way but
  // Save. It is shared between the handler and this coroutine, so the answer does not depend on
  // the dialog still existing after the wait.
  auto outcome = std::make_shared<std::optional<PickedApplication>>();
  QObject::connect(dialog, &ApplicationRoutingPickerDialog::closeRequested, sheet,
                   [sheet, dialog, outcome](bool saved) {
                     // The result is copied out before the sheet closes, while the dialog is
                     // certain to exist.
                     if (saved) *outcome = dialog->result();
                     sheet->close();
                   });
  // Puts the keyboard in the dialog from the start, so that Escape reaches its keyPressEvent
  // before anything has been clicked.
  dialog->setFocus(Qt::OtherFocusReason);
  co_await awaitSheet(sheet);
  // The icons the rows asked for stay in the cache; the cache outlives the dialog.
  co_return *outcome;
}

}  // namespace halvyn
