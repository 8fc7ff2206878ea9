#pragma once

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QIcon>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task_tracker.h"
#include "services/own_nodes/own_node_import.h"
#include "theme/halvyn_theme.h"

class QLabel;
class QLineEdit;
class QScrollArea;
class QPushButton;

namespace halvyn {

class ButtonSpinner;
class PlainTextBox;

// A file the user picked in the system's open-file dialog, read whole as text.
struct PickedTextFile {
  std::string name;
  std::string path;
  std::string content;
};

// The system's open-file dialog for one group of accepted extensions (without dots): the file
// picked, or none when the user cancelled. Throws when the file cannot be opened, is larger than
// `maxBytes` or is not UTF-8 text.
using OpenTextFilePicker = std::function<QCoro::Task<std::optional<PickedTextFile>>(
    std::string groupLabel, std::vector<std::string> extensions, std::size_t maxBytes)>;

// The platform's open-file dialog (Qt's file dialog over the desktop's own), opening in the folder
// of the file it gave last, else in the user's home.
OpenTextFilePicker nativeOpenTextFilePicker(QPointer<QWidget> parent);

// Where an import comes from, in the order the dialog offers them.
enum class OwnNodeImportMode { subscription, configuration, file };

// Everything the user typed or chose in the import dialog, and the error line it shows: an import
// that failed opens the dialog again as it was, with the reason under the source.
struct OwnNodeImportDraft {
  OwnNodeImportMode mode = OwnNodeImportMode::subscription;
  std::string sourceText;
  std::string fileName;
  std::string fileContent;
  std::string name;
  std::string error;  // already translated
};

// What the dialog answers: the request, and the draft it was made from.
struct OwnNodeImportAnswer {
  OwnNodeImportRequest request;
  OwnNodeImportDraft draft;
};

// The "Import nodes" dialog's content: the source (a subscription address, pasted text or a
// chosen file) and an optional name, labelled beside its field. `onSubmit` gets the request when
// Import is pressed with a source; `onCancel` when Cancel is. An empty source keeps the dialog open
// and says nothing. Whether a source is usable is the importer's to say: when an import fails the
// dialog comes back with what was typed or chosen (`restore`) and the reason in an error line
// under the source, which the next edit clears.
class OwnNodeImportSheet final : public QFrame {
  Q_OBJECT

 public:
  static constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;
  // Lines of pasted text longer than this are shown cut short (the whole text is imported): one
  // line of hundreds of thousands of characters took the layout seconds.
  static constexpr qsizetype kLongLineUnits = 8'192;

  // `ink` draws the symbols (the theme's text colour), `errorInk` the error line.
  OwnNodeImportSheet(std::string language, OpenTextFilePicker picker, QColor ink, QColor errorInk,
                     QWidget* parent = nullptr);

  OwnNodeImportMode mode() const { return _mode; }
  void setMode(OwnNodeImportMode mode);
  // The file dialog is open or the file is being read.
  bool choosingFile() const { return _choosingFile; }
  // Opens the file dialog and takes the file picked (the button's action).
  QCoro::Task<void> chooseFile();
  void submit();
  // What is typed and chosen now, and the error line shown.
  OwnNodeImportDraft draft() const;
  // Puts back a draft (its mode, texts, file and error line).
  void restore(const OwnNodeImportDraft& draft);
  // The error line under the source, empty when none shows.
  QString error() const;
  // Own nodes that an import would replace: above 0, the dialog says so before Import, and also
  // that the import stops the connection when `stopsConnection` (one of them carries it).
  void setReplacedNodeCount(int count, bool stopsConnection = false);
  // The note shown about the nodes an import replaces, empty when none shows.
  QString replaceNote() const;
  // The file pick still running (for tests).
  TaskTracker tasks() const { return _tasks; }

  std::function<void(OwnNodeImportRequest)> onSubmit;
  std::function<void()> onCancel;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void _render();
  void _showError(QString text);
  void _revealError();

  std::string _language;
  OpenTextFilePicker _picker;
  QColor _ink;
  QColor _errorInk;
  OwnNodeImportMode _mode = OwnNodeImportMode::subscription;
  std::string _fileName;
  std::string _fileContent;
  bool _choosingFile = false;
  std::map<OwnNodeImportMode, QPushButton*> _modeButtons;
  PlainTextBox* _source = nullptr;
  QWidget* _shortenedRow = nullptr;  // the note that long lines are shown cut short
  QPushButton* _fileButton = nullptr;
  ButtonSpinner* _fileSpinner = nullptr;
  QLabel* _error = nullptr;
  QLabel* _replaceNote = nullptr;
  bool _errorToReveal = false;  // an error line shown that the view still has to scroll to
  QLineEdit* _name = nullptr;
  QScrollArea* _scroll = nullptr;
  TaskTracker _tasks;
};

// Shows the dialog over `anchor`'s window, filled from `previous` when given: the answer, or none
// when it was closed without one. `replacedNodeCount`: the own nodes an import replaces;
// `stopsConnection`: the connection runs through one of them.
QCoro::Task<std::optional<OwnNodeImportAnswer>> showOwnNodeImportDialog(
    QPointer<QWidget> anchor, std::string language, OpenTextFilePicker picker,
    std::optional<OwnNodeImportDraft> previous = std::nullopt, int replacedNodeCount = 0,
    bool stopsConnection = false);

// Asks before the imported nodes are removed: true for Remove.
QCoro::Task<bool> confirmOwnNodeRemoval(QPointer<QWidget> anchor, std::string language);

}  // namespace halvyn
