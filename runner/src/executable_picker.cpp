#include "executable_picker.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>

namespace halvyn::runner {

namespace {

bool anyFile(const std::u16string &) { return true; }

}  // namespace

PickerRules windowsPickerRules() {
  return {{"Applications (*.exe)", "All files (*.*)"},
          "exe",
          windowsPathRules([](std::u16string_view text) { return std::u16string(text); }, anyFile)};
}

PickerRules posixPickerRules() { return {{"All files (*)"}, {}, posixPathRules(anyFile)}; }

PickerRules platformPickerRules() {
#ifdef Q_OS_WIN
  return windowsPickerRules();
#else
  return posixPickerRules();
#endif
}

std::optional<ApplicationEntry> pickedExecutableEntry(std::u16string_view path,
                                                      const ApplicationPathRules &rules) {
  if (!rules.isListable(path)) return std::nullopt;
  ApplicationEntry entry;
  entry.displayName = rules.stem(path);
  entry.executablePath = rules.normalize(path);
  entry.processName = rules.lastElement(path);
  entry.running = false;
  return entry;
}

ExecutablePicker::ExecutablePicker(PickerRules rules)
    : _rules(std::move(rules)), _context(std::make_unique<QObject>()) {}

ExecutablePicker::~ExecutablePicker() {
  _waiting.clear();
  _context.reset();  // no handler runs from here on
  delete _dialog;
}

void ExecutablePicker::pick(QWidget *owner, Done done) {
  _waiting.push_back(std::move(done));
  if (_dialog) return;
  auto *dialog = new QFileDialog(owner);
  // A window of its own takes the window's style sheet but not its palette: without the
  // palette the dark theme's light text stood on the toolkit's light grey. The app's themed
  // content is where the keyboard is (the dialog that asked), inside the owner's window.
  QWidget *themed = QApplication::focusWidget();
  if (!themed || !owner || themed->window() != owner->window()) themed = owner;
  if (themed) {
    // Every role counts as set: an inherited palette set as it is would mean "the default".
    QPalette palette = themed->palette();
    palette.setResolveMask(~QPalette::ResolveMask(0));
    dialog->setPalette(palette);
    dialog->setFont(themed->font());
  }
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setNameFilters(_rules.nameFilters);
  if (!_rules.nameFilters.isEmpty()) dialog->selectNameFilter(_rules.nameFilters.first());
  if (!_rules.defaultSuffix.isEmpty()) dialog->setDefaultSuffix(_rules.defaultSuffix);
  _dialog = dialog;
  QObject::connect(dialog, &QFileDialog::finished, _context.get(), [this, dialog](int result) {
    if (_dialog != dialog) return;
    _dialog = nullptr;
    const QStringList files = dialog->selectedFiles();
    if (result != QDialog::Accepted || files.size() != 1 || files.first().isEmpty()) {
      finish(std::nullopt);
    } else {
      // The dialog hands back "/" separators; the entry shows the system's own form.
      finish(pickedExecutableEntry(QDir::toNativeSeparators(files.first()).toStdU16String(),
                                   _rules.paths));
    }
  });
  // An owner that goes while the dialog is open takes the dialog with it: nothing was chosen.
  QObject::connect(dialog, &QObject::destroyed, _context.get(), [this, dialog] {
    if (_dialog != dialog) return;
    _dialog = nullptr;
    finish(std::nullopt);
  });
  dialog->open();
}

void ExecutablePicker::cancel() {
  if (!_dialog) return;
  // Rejecting answers the waiting callers through `finished`.
  _dialog->reject();
}

void ExecutablePicker::finish(std::optional<ApplicationEntry> entry) {
  std::vector<Done> waiting = std::move(_waiting);
  _waiting.clear();
  for (Done &done : waiting) done(entry);
}

}  // namespace halvyn::runner
