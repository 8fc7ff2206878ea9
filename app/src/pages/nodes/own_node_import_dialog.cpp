#include "pages/nodes/own_node_import_dialog.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <stdexcept>

#include "base/async/shared.h"
#include "base/codec/utf8.h"
#include "components/busy_spinner.h"
#include "components/component_style.h"
#include "components/dialog_body_scroll.h"
#include "components/mono_buttons.h"
#include "components/overlay_host.h"
#include "components/plain_text_box.h"
#include "l10n/translations.h"
#include "models/json_readers.h"
#include "services/own_nodes/own_node_content.h"
#include "theme/halvyn_icons.h"

namespace halvyn {

namespace {

QString importDialogTx(const std::string& language, std::string_view key) {
  return QString::fromStdString(t(language, key));
}

const char* importModeKey(OwnNodeImportMode mode) {
  switch (mode) {
    case OwnNodeImportMode::subscription:
      return "subscription";
    case OwnNodeImportMode::configuration:
      return "configuration";
    case OwnNodeImportMode::file:
      return "file";
  }
  return "";
}

const char* importModeLabel(OwnNodeImportMode mode) {
  switch (mode) {
    case OwnNodeImportMode::subscription:
      return "Subscription URL";
    case OwnNodeImportMode::configuration:
      return "Paste config";
    case OwnNodeImportMode::file:
      return "Choose file";
  }
  return "";
}

constexpr const char* kImportSubscriptionHint = "https://example.com/subscription";
constexpr const char* kImportStopsConnection =
    "You are connected through one of them: importing stops that connection.";

QCoro::Task<std::optional<PickedTextFile>> pickTextFileWithQt(QPointer<QWidget> parent,
                                                              std::shared_ptr<QString> lastFolder,
                                                              std::string groupLabel,
                                                              std::vector<std::string> extensions,
                                                              std::size_t maxBytes) {
  QStringList patterns;
  for (const auto& extension : extensions) {
    patterns << QStringLiteral("*.") + QString::fromStdString(extension);
  }
  // The dialog belongs to the top window, outside the app's style sheet, and takes the themed
  // palette below: under the sheet, the dark theme's light text stood on light views.
  QWidget* window = parent ? parent->window() : nullptr;
  // The folder of the file chosen last, else the user's home (never the working folder, which
  // for a client started from a menu means nothing to the user).
  const QString folder =
      lastFolder->isEmpty() || !QFileInfo(*lastFolder).isDir() ? QDir::homePath() : *lastFolder;
  auto* dialog = new QFileDialog(window, QString(), folder,
                                 QString::fromStdString(groupLabel) + QStringLiteral(" (") +
                                     patterns.join(' ') + QStringLiteral(")"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  if (parent) {
    // Every role counts as set: an inherited palette set as it is would mean "the default".
    QPalette palette = parent->palette();
    palette.setResolveMask(~QPalette::ResolveMask(0));
    dialog->setPalette(palette);
    dialog->setFont(parent->font());
    // A desktop's platform theme gives item views, fields and buttons palettes of their own
    // (light ones under a light desktop), and a widget with a palette of its class inherits none
    // from its parent: under X the dark theme's light text stood on those light grounds. Each
    // control gets the themed palette itself.
    for (QWidget* control : dialog->findChildren<QWidget*>()) control->setPalette(palette);
  }
  Shared<QString> chosen;
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, chosen](int result) mutable {
    const QStringList files = dialog->selectedFiles();
    chosen.setValue(result == QDialog::Accepted && !files.isEmpty() ? files.front() : QString());
  });
  dialog->open();
  const QString path = co_await chosen;
  if (path.isEmpty()) co_return std::nullopt;
  *lastFolder = QFileInfo(path).absolutePath();
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("The file could not be opened");
  const QByteArray bytes = file.read(static_cast<qint64>(maxBytes) + 1);
  if (static_cast<std::size_t>(bytes.size()) > maxBytes) {
    throw std::runtime_error("The file is too large");
  }
  const std::string content = bytes.toStdString();
  if (!isStrictUtf8(content)) throw std::runtime_error("The file is not UTF-8 text");
  co_return PickedTextFile{QFileInfo(path).fileName().toStdString(), path.toStdString(), content};
}

}  // namespace

OpenTextFilePicker nativeOpenTextFilePicker(QPointer<QWidget> parent) {
  auto lastFolder = std::make_shared<QString>();
  return [parent, lastFolder](std::string groupLabel, std::vector<std::string> extensions,
                              std::size_t maxBytes) {
    return pickTextFileWithQt(parent, lastFolder, std::move(groupLabel), std::move(extensions),
                              maxBytes);
  };
}

OwnNodeImportSheet::OwnNodeImportSheet(std::string language, OpenTextFilePicker picker, QColor ink,
                                       QColor errorInk, QWidget* parent)
    : QFrame(parent),
      _language(std::move(language)),
      _picker(std::move(picker)),
      _ink(ink),
      _errorInk(errorInk) {
  setObjectName("own-node-import-dialog");
  setProperty("variant", "card");
  setFixedWidth(560 + 48);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 22, 24, 18);
  column->setSpacing(14);
  auto* heading = makePlainLabel(importDialogTx(_language, "Import nodes"), this);
  heading->setObjectName("own-node-import-title");
  heading->setStyleSheet("font-size: 18px; font-weight: 800; border: none;");
  column->addWidget(heading);

  // Between the title and the buttons the fields scroll where the window is too low for them.
  auto* body = new QWidget();
  body->setObjectName("own-node-import-body");
  auto* fields = new QVBoxLayout(body);
  fields->setContentsMargins(0, 0, 0, 0);
  fields->setSpacing(0);

  auto* modes = new QHBoxLayout();
  modes->setSpacing(6);
  for (OwnNodeImportMode mode : {OwnNodeImportMode::subscription, OwnNodeImportMode::configuration,
                                 OwnNodeImportMode::file}) {
    auto* button = new QPushButton(importDialogTx(_language, importModeLabel(mode)), body);
    button->setObjectName(QStringLiteral("own-node-import-mode-%1").arg(importModeKey(mode)));
    button->setProperty("variant", "chip");
    button->setCheckable(true);
    button->setCursor(Qt::PointingHandCursor);
    // As the dialog's other buttons: the focus (and its ring) comes from the keyboard only.
    button->setFocusPolicy(Qt::TabFocus);
    connect(button, &QPushButton::clicked, this, [this, mode] { setMode(mode); });
    modes->addWidget(button);
    _modeButtons[mode] = button;
  }
  modes->addStretch(1);
  fields->addLayout(modes);
  fields->addSpacing(14);

  _source = new PlainTextBox(body);
  _source->setObjectName("own-node-import-source");
  _source->setTabChangesFocus(true);
  // A paste the importer would refuse never goes in (the box would take megabytes first), and
  // very long lines are shown cut short, so that no paste holds the window up.
  _source->setMaxLength(static_cast<qsizetype>(kMaxImportTextUnits),
                        PlainTextBox::Overflow::refuse);
  _source->setLongLineLimit(kLongLineUnits);
  fields->addWidget(_source);
  _shortenedRow = new QWidget(body);
  _shortenedRow->setObjectName("own-node-import-shortened");
  auto* shortened = new QHBoxLayout(_shortenedRow);
  shortened->setContentsMargins(0, 6, 0, 0);
  shortened->setSpacing(8);
  auto* shortenedNote = makePlainLabel(
      importDialogTx(_language, "Long lines are shown shortened; the whole text is imported."),
      _shortenedRow);
  shortenedNote->setWordWrap(true);
  shortenedNote->setProperty("variant", "secondary");
  shortenedNote->setStyleSheet("border: none;");
  shortened->addWidget(shortenedNote, 1);
  // The text held is read-only (an edit would change what is not shown): Clear starts afresh.
  auto* clearHeld = new QPushButton(importDialogTx(_language, "Clear"), _shortenedRow);
  clearHeld->setObjectName("own-node-import-clear");
  markTextButton(clearHeld);
  connect(clearHeld, &QPushButton::clicked, this, [this] {
    _source->setText({});
    _source->setFocus();
  });
  shortened->addWidget(clearHeld, 0, Qt::AlignTop);
  _shortenedRow->hide();
  fields->addWidget(_shortenedRow);
  connect(_source, &PlainTextBox::holdingChanged, this, [this] { _render(); });
  _fileButton = new QPushButton(body);
  _fileButton->setObjectName("own-node-import-file");
  markOutlinedButton(_fileButton);
  _fileButton->setCursor(Qt::PointingHandCursor);
  connect(_fileButton, &QPushButton::clicked, this,
          [this] { _tasks.start(chooseFile(), "own-node-import-file"); });
  // A small ring turns in place of the folder while the file is chosen and read.
  _fileSpinner = new ButtonSpinner(_fileButton, QColor(), 16, 2);
  fields->addWidget(_fileButton);
  _error = makePlainLabel(body);
  _error->setObjectName("own-node-import-error");
  _error->setTextFormat(Qt::PlainText);
  _error->setWordWrap(true);
  _error->setStyleSheet(
      QStringLiteral(
          "color: %1; font-size: 13px; font-weight: 700; border: none; padding-top: 6px;")
          .arg(_errorInk.name()));
  _error->hide();
  fields->addWidget(_error);
  fields->addSpacing(12);

  // The field's label stands beside it: a chosen file's name fills the field, and a placeholder
  // would then no longer say what the field is for.
  auto* nameRow = new QHBoxLayout();
  nameRow->setSpacing(10);
  auto* nameLabel = makePlainLabel(importDialogTx(_language, "Source name (optional)"), body);
  nameLabel->setObjectName("own-node-import-name-label");
  nameLabel->setStyleSheet("font-size: 12px; font-weight: 700; border: none;");
  nameRow->addWidget(nameLabel);
  _name = new QLineEdit(body);
  _name->setObjectName("own-node-import-name");
  _name->setAccessibleName(importDialogTx(_language, "Source name (optional)"));
  nameLabel->setBuddy(_name);
  nameRow->addWidget(_name, 1);
  fields->addLayout(nameRow);
  // An import takes the place of the nodes imported before: said before the user confirms.
  _replaceNote = new QLabel(body);
  _replaceNote->setObjectName("own-node-import-replace-note");
  _replaceNote->setTextFormat(Qt::PlainText);
  _replaceNote->setWordWrap(true);
  _replaceNote->setProperty("variant", "secondary");
  _replaceNote->setStyleSheet("border: none; padding-top: 10px;");
  _replaceNote->hide();
  fields->addWidget(_replaceNote);
  auto* scroll = new DialogBodyScroll(body, this);
  scroll->setObjectName("own-node-import-scroll");
  _scroll = scroll;
  column->addWidget(scroll, 1);
  connect(scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] {
    if (_errorToReveal) _revealError();
  });

  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  auto* cancel = new QPushButton(importDialogTx(_language, "Cancel"), this);
  cancel->setObjectName("own-node-import-cancel");
  markTextButton(cancel);
  actions->addWidget(cancel);
  auto* import = new QPushButton(importDialogTx(_language, "Import"), this);
  import->setObjectName("own-node-import-submit");
  markFilledButton(import);
  import->setIcon(tintedIcon(QStringLiteral("arrow-up"), Qt::white));
  actions->addWidget(import);
  column->addLayout(actions);
  connect(cancel, &QPushButton::clicked, this, [this] {
    if (onCancel) onCancel();
  });
  connect(import, &QPushButton::clicked, this, [this] { submit(); });
  // The error line is about what was sent: an edit of the source clears it. A paste refused for
  // its size says so there (after the clearing of the edit that typing past the limit makes).
  connect(_source, &QPlainTextEdit::textChanged, this, [this] { _showError({}); });
  connect(
      _source, &PlainTextBox::overflowed, this,
      [this] { _showError(importDialogTx(_language, "The pasted text is larger than 4 MB")); },
      Qt::QueuedConnection);
  _render();
}

void OwnNodeImportSheet::setMode(OwnNodeImportMode mode) {
  if (mode != _mode) _showError({});
  _mode = mode;
  _render();
}

void OwnNodeImportSheet::_render() {
  for (auto& [mode, button] : _modeButtons) button->setChecked(mode == _mode);
  const bool file = _mode == OwnNodeImportMode::file;
  _source->setVisible(!file);
  _shortenedRow->setVisible(!file && _source->holdsLongLines());
  _fileButton->setVisible(file);
  const int line = _source->fontMetrics().lineSpacing();
  const int padding = 28;
  if (_mode == OwnNodeImportMode::subscription) {
    _source->setPlaceholderText(importDialogTx(_language, kImportSubscriptionHint));
    _source->setMinimumHeight(2 * line + padding);
    _source->setMaximumHeight(6 * line + padding);
  } else if (_mode == OwnNodeImportMode::configuration) {
    _source->setPlaceholderText(importDialogTx(_language, "Paste a configuration or share links"));
    // 16 lines at first; the dialog's scrolling takes what does not fit.
    _source->setMinimumHeight(16 * line + padding);
    _source->setMaximumHeight(32 * line + padding);
  }
  _fileButton->setText(_fileName.empty() ? importDialogTx(_language, "No file selected")
                                         : QString::fromStdString(_fileName));
  _fileSpinner->setColor(_ink);
  _fileSpinner->setIdleIcon(tintedIcon(QStringLiteral("folder-open"), _ink));
  _fileSpinner->setSpinning(_choosingFile);
  _fileButton->setEnabled(!_choosingFile);
  // The dialog measures itself again (through the scrolling body) and is centred at its new
  // height; where the window is too low the fields scroll.
}

void OwnNodeImportSheet::_showError(QString text) {
  if (text.isEmpty() && _error->isHidden()) return;
  const bool shownBefore = !_error->isHidden();
  _error->setText(text);
  _error->setVisible(!text.isEmpty());
  // A new line is brought into view once the body has grown to take it in (the scroll range
  // changes then); a line already shown keeps its place and is brought into view at once.
  _errorToReveal = !text.isEmpty();
  if (_errorToReveal && shownBefore) _revealError();
}

void OwnNodeImportSheet::_revealError() {
  if (_error->isHidden()) return;
  _scroll->ensureWidgetVisible(_error, 0, 8);
}

QString OwnNodeImportSheet::error() const {
  return _error->isHidden() ? QString() : _error->text();
}

void OwnNodeImportSheet::setReplacedNodeCount(int count, bool stopsConnection) {
  QString note;
  if (count > 0) {
    note = QString::fromStdString(
        t(_language, "Importing replaces the {count} own nodes you have now.", {{"count", count}}));
    if (stopsConnection) {
      note += QLatin1Char(' ') + QString::fromStdString(t(_language, kImportStopsConnection));
    }
  }
  _replaceNote->setText(note);
  _replaceNote->setVisible(count > 0);
}

QString OwnNodeImportSheet::replaceNote() const {
  return _replaceNote->isHidden() ? QString() : _replaceNote->text();
}

QCoro::Task<void> OwnNodeImportSheet::chooseFile() {
  if (_choosingFile || !_picker) co_return;
  QPointer<OwnNodeImportSheet> self(this);
  _choosingFile = true;
  _render();
  std::optional<PickedTextFile> picked;
  QString refusal;
  try {
    auto picking =
        _picker("Proxy configuration", {"conf", "json", "txt", "yaml", "yml"}, kMaxFileBytes);
    picked = co_await std::move(picking);
  } catch (const std::exception& failure) {
    // A file that cannot be taken changes nothing; the line under the source says why.
    refusal = QString::fromStdString(t(_language, failure.what()));
  } catch (...) {
    refusal = importDialogTx(_language, "The file could not be opened");
  }
  if (!self) co_return;
  if (!refusal.isEmpty()) _showError(refusal);
  if (picked) {
    _showError({});
    _fileName = picked->name;
    _fileContent = std::move(picked->content);
    // The name defaults to the file's own name: the path is cut at its last separator of either
    // kind ("/" as Qt writes paths on every platform, "\\" as Windows writes them).
    const std::string& path = picked->path;
    const auto slash = path.find_last_of("/\\");
    _name->setText(
        QString::fromStdString(slash == std::string::npos ? path : path.substr(slash + 1)));
  }
  _choosingFile = false;
  _render();
}

void OwnNodeImportSheet::submit() {
  const bool file = _mode == OwnNodeImportMode::file;
  const std::string source = file ? _fileContent : trimText(_source->text().toStdString());
  // Nothing to send: the dialog stays as it is. Whether a source is usable is the importer's to
  // say; its failure brings the dialog back with the reason under the source.
  if (source.empty()) return;
  std::string name = trimText(_name->text().toStdString());
  if (name.empty()) name = _fileName;
  OwnNodeImportRequest request;
  request.sourceType = _mode == OwnNodeImportMode::subscription
                           ? OwnNodeImportSourceType::subscription
                           : OwnNodeImportSourceType::configuration;
  request.source = source;
  request.name = std::move(name);
  if (onSubmit) onSubmit(std::move(request));
}

OwnNodeImportDraft OwnNodeImportSheet::draft() const {
  OwnNodeImportDraft draft;
  draft.mode = _mode;
  draft.sourceText = _source->text().toStdString();
  draft.fileName = _fileName;
  draft.fileContent = _fileContent;
  draft.name = _name->text().toStdString();
  draft.error = error().toStdString();
  return draft;
}

void OwnNodeImportSheet::restore(const OwnNodeImportDraft& draft) {
  // A text that came back from a failed import is shown as a paste of it is: cut short where its
  // lines are long.
  _source->setText(QString::fromStdString(draft.sourceText));
  _name->setText(QString::fromStdString(draft.name));
  _fileName = draft.fileName;
  _fileContent = draft.fileContent;
  _mode = draft.mode;
  _render();
  _showError(QString::fromStdString(draft.error));
}

void OwnNodeImportSheet::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    if (onCancel) onCancel();
    return;
  }
  QFrame::keyPressEvent(event);
}

QCoro::Task<std::optional<OwnNodeImportAnswer>> showOwnNodeImportDialog(
    QPointer<QWidget> anchor, std::string language, OpenTextFilePicker picker,
    std::optional<OwnNodeImportDraft> previous, int replacedNodeCount, bool stopsConnection) {
  if (!anchor) co_return std::nullopt;
  const OverlayHost* host = OverlayHost::find(anchor);
  const QColor ink = host ? host->theme().colors.onSurface : QColor(Qt::black);
  const QColor errorInk = host ? host->theme().colors.error : QColor(Qt::red);
  auto* sheetContent =
      new OwnNodeImportSheet(std::move(language), std::move(picker), ink, errorInk);
  if (previous) sheetContent->restore(*previous);
  sheetContent->setReplacedNodeCount(replacedNodeCount, stopsConnection);
  QPointer<ModalSheet> sheet = ModalSheet::open(anchor, sheetContent, true);
  if (!sheet) {
    delete sheetContent;
    co_return std::nullopt;
  }
  auto outcome = std::make_shared<std::optional<OwnNodeImportAnswer>>();
  QPointer<OwnNodeImportSheet> content(sheetContent);
  sheetContent->onSubmit = [sheet, outcome, content](OwnNodeImportRequest request) {
    *outcome =
        OwnNodeImportAnswer{std::move(request), content ? content->draft() : OwnNodeImportDraft{}};
    if (sheet) sheet->close(true);
  };
  sheetContent->onCancel = [sheet] {
    if (sheet) sheet->close(false);
  };
  co_await awaitSheet(sheet);
  co_return *outcome;
}

QCoro::Task<bool> confirmOwnNodeRemoval(QPointer<QWidget> anchor, std::string language) {
  if (!anchor) co_return false;
  auto* content = new QFrame();
  content->setObjectName("own-nodes-remove-dialog");
  content->setProperty("variant", "card");
  content->setFixedWidth(420);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 22, 24, 18);
  column->setSpacing(12);
  auto* title = makePlainLabel(importDialogTx(language, "Remove imported nodes?"), content);
  title->setStyleSheet("font-size: 18px; font-weight: 800; border: none;");
  column->addWidget(title);
  auto* text = makePlainLabel(
      importDialogTx(language, "This removes the saved source and all imported nodes."), content);
  text->setWordWrap(true);
  text->setProperty("variant", "secondary");
  text->setStyleSheet("border: none;");
  column->addWidget(text);
  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  auto* cancel = new QPushButton(importDialogTx(language, "Cancel"), content);
  cancel->setObjectName("own-nodes-remove-cancel");
  markTextButton(cancel);
  actions->addWidget(cancel);
  auto* remove = new QPushButton(importDialogTx(language, "Remove"), content);
  remove->setObjectName("own-nodes-remove-confirm");
  markFilledButton(remove);
  actions->addWidget(remove);
  column->addLayout(actions);
  QPointer<ModalSheet> sheet = ModalSheet::open(anchor, content, true);
  if (!sheet) {
    delete content;
    co_return false;
  }
  QObject::connect(cancel, &QPushButton::clicked, sheet, [sheet] { sheet->close(false); });
  QObject::connect(remove, &QPushButton::clicked, sheet, [sheet] { sheet->close(true); });
  const QVariant result = co_await awaitSheet(sheet);
  co_return result.toBool();
}

}  // namespace halvyn
