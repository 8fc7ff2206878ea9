/*
 * Shows a client update in one settings line: status, errors and notes go into the description,
 * the buttons and the progress bar into the trailing box. The constructor makes two lasting boxes
 * and leaves them empty. setProps condenses the incoming state into a signature string and calls
 * _rebuild only when that string differs from the last one. _rebuild deletes the content of both
 * boxes and makes it again from _props, so a pointer to one of its labels or buttons must not be
 * kept across it. setTheme goes the same way once there is content.
 */
#include "pages/settings/release_update_row.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "components/component_style.h"
#include "components/mono_buttons.h"
#include "components/rebuild_focus.h"
#include "l10n/translations.h"
#include "pages/update/release_progress_bar.h"
#include "pages/update/release_update_texts.h"
#include "pages/update/release_update_views.h"

namespace halvyn {

namespace {

constexpr QRgb kErrorRed = 0xFFEF4444;


// A found release whose address is empty or only blanks does not count: the row then shows its
// notes, but neither the download nor the install button.
bool offersDownload(const std::optional<ReleaseUpdateInfo>& update) {
  return update && update->hasUpdate &&
         !QString::fromStdString(update->downloadUrl).trimmed().isEmpty();
}

// One line of the details: plain text, so a version from the backend is never markup.
QLabel* detailLine(const QString& text, const QColor& color, QWidget* parent) {
  auto* label = makeTextLabel(text, color, 12, 600, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

// The buttons' box asks for the room the notes need beside it as well, so that a narrow line
// puts the buttons under the notes instead of squeezing them into a thin column.
class ReleaseActionsBox final : public QWidget {
 public:
  using QWidget::QWidget;
  // Only the width grows: buttons that want 200 px make the box report 360, at the same height.
  QSize sizeHint() const override {
    const QSize hint = QWidget::sizeHint();
    return {hint.width() + kNotesRoom, hint.height()};
  }

 private:
  static constexpr int kNotesRoom = 160;
};

}  // namespace

ReleaseUpdateRow::ReleaseUpdateRow(const HalvynTheme& theme, QWidget* parent)
    : SettingsLine(theme, parent), _theme(theme) {
  auto* details = new QWidget(this);
  _detailsBox = new QVBoxLayout(details);
  _detailsBox->setContentsMargins(0, 0, 0, 0);
  setDescriptionView(details);
  auto* actions = new ReleaseActionsBox(this);
  actions->setMaximumWidth(kMaxActionsWidth);
  _actionsBox = new QVBoxLayout(actions);
  _actionsBox->setContentsMargins(0, 0, 0, 0);
  setTrailing(actions);
}

void ReleaseUpdateRow::setTheme(const HalvynTheme& theme) {
  SettingsLine::setTheme(theme);
  _theme = theme;
  // A real signature holds separators and is never empty, so after this the next setProps rebuilds
  // too, even with equal props.
  _signature.clear();
  if (_details) _rebuild();  // nothing to restyle before the first props
}

void ReleaseUpdateRow::setProps(ReleaseUpdateRowProps props) {
  const ReleaseInstallProgress* progress = props.progress.get();
  const auto& update = props.update;
  // Whatever _rebuild shows has to be part of this string, or a change to it would not reach the
  // screen. An absent message is written as \x01, so it differs from an empty one. Functions
  // cannot be compared, so onInstall counts only as set or unset, which decides whether its button
  // exists. The string must be complete before props is moved from, because update refers into it.
  const QString signature =
      QStringList{qtext(props.languageCode),
                  update ? qtext(update->identity() + "\x01" + update->downloadUrl + "\x01" +
                                 update->releaseNotes + "\x01" + update->updateLevel +
                                 (update->hasUpdate ? "1" : "0"))
                         : QString(),
                  QString::number(props.checking),
                  qtext(props.statusMessage.value_or("\x01")),
                  QString::number(props.statusIsError),
                  QString::number(props.installing),
                  progress ? QStringLiteral("%1/%2/%3")
                                 .arg(int(progress->stage))
                                 .arg(progress->receivedBytes)
                                 .arg(progress->totalBytes)
                           : QString(),
                  qtext(props.installError.value_or("\x01")),
                  QString::number(bool(props.onInstall))}
          .join(QChar(0x1F));
  _props = std::move(props);
  setTitle(qtext(t(_props.languageCode, "Client update")));
  if (signature == _signature) return;
  _signature = signature;
  _rebuild();
}

void ReleaseUpdateRow::_rebuild() {
  const std::string& lang = _props.languageCode;
  const ReleaseInstallProgress* progress = _props.progress.get();
  const QColor muted = mutedText(_theme);
  const QColor red = QColor::fromRgba(kErrorRed);

  // The pressed button is one of those replaced here; the keyboard stays with the row.
  holdFocusForRebuild(this, _focusKey);
  // Deleting a widget also takes it out of its layout, so the new one goes into an empty box. On
  // the first pass the pointer is null and the delete does nothing.
  delete _details;
  _details = new QWidget();
  auto* column = new QVBoxLayout(_details);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  auto* status =
      detailLine(qtext(t(lang, _props.statusMessage.value_or("Updates are checked automatically"))),
                 _props.statusIsError ? red : muted, _details);
  status->setObjectName(QStringLiteral("release-update-details"));
  column->addWidget(status);
  if (_props.installError) {
    auto* error = detailLine(qtext(t(lang, *_props.installError)), red, _details);
    error->setObjectName(QStringLiteral("release-update-install-error"));
    column->addWidget(error);
  }
  if (_props.update && _props.update->hasUpdate) {
    auto* notes = new CompactReleaseNotes(_props.update->releaseNotes, lang,
                                          _props.onViewReleaseNotes, 4, _theme, _details);
    notes->setObjectName(QStringLiteral("release-update-notes"));
    column->addWidget(notes);
  }
  _detailsBox->addWidget(_details);

  delete _actions;
  _actions = new QWidget();
  auto* stack = new QVBoxLayout(_actions);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(8);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  buttons->addStretch(1);
  // The names are the same in each rebuild, so a replaced button can be found again by its key.
  const auto addButton = [&](const char* key, MonoActionButtonProps props) {
    auto* button = new MonoActionButton(std::move(props), _theme, _actions);
    button->setObjectName(QString::fromLatin1(key));
    buttons->addWidget(button);
    return button;
  };
  if (offersDownload(_props.update)) {
    MonoActionButtonProps manual;
    manual.label = qtext(t(lang, "Manual download"));
    manual.icon = QStringLiteral("arrow-down");
    manual.onPressed = _props.onManualDownload;
    addButton("release-update-manual-download", std::move(manual));
    // Without an installer in this build the release is only downloaded by hand.
    if (_props.onInstall) {
      MonoActionButtonProps install;
      install.label = qtext(releaseInstallLabel(lang, _props.installing, progress));
      install.icon = QStringLiteral("reload");
      // During an install the button stays, with a text made from the progress, but it gets no
      // callback.
      if (!_props.installing) install.onPressed = _props.onInstall;
      addButton("release-update-install", std::move(install));
    }
  }
  // The check button is left out during an install; during a check it stays with another text and
  // no callback.
  if (!_props.installing) {
    MonoActionButtonProps check;
    check.label = qtext(t(lang, _props.checking ? "Checking..." : "Check update"));
    if (!_props.checking) check.onPressed = _props.onCheck;
    addButton("release-update-check", std::move(check));
  }
  stack->addLayout(buttons);
  if (_props.installing) {
    auto* bar = makeReleaseProgressBar(progress, _theme.colors, 4, _actions);
    bar->setObjectName(QStringLiteral("release-update-progress"));
    stack->addWidget(bar);
  }
  _actionsBox->addWidget(_actions);
  // Shown before the focus is restored, since a button inside a hidden widget could not take the
  // keyboard yet.
  _actions->show();
  restoreFocusAfterRebuild(this, _focusKey);
}

}  // namespace halvyn
