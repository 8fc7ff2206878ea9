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

#include "services/async/task_tracker.h"
#include "services/own_nodes/own_node_import.h"
#include "theme/halvyn_theme.h"

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;

namespace halvyn {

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

// The platform's open-file dialog (Qt's file dialog over the desktop's own).
OpenTextFilePicker nativeOpenTextFilePicker(QPointer<QWidget> parent);

// The ring a button shows in place of its symbol while its work runs.
QIcon busyRingIcon(const QColor& color, int size);

// Where an import comes from, in the order the dialog offers them.
enum class OwnNodeImportMode { subscription, configuration, file };

// The "Import nodes" dialog's content: the source (a subscription address, pasted text or a
// chosen file) and an optional name. `onSubmit` gets the request when Import is pressed with a
// source; `onCancel` when Cancel is.
class OwnNodeImportSheet final : public QFrame {
  Q_OBJECT

 public:
  static constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;
  static constexpr int kMaxBodyHeight = 440;

  // `ink` draws the symbols (the theme's text colour).
  OwnNodeImportSheet(std::string language, OpenTextFilePicker picker, QColor ink,
                     QWidget* parent = nullptr);

  OwnNodeImportMode mode() const { return _mode; }
  void setMode(OwnNodeImportMode mode);
  // The file dialog is open or the file is being read.
  bool choosingFile() const { return _choosingFile; }
  // Opens the file dialog and takes the file picked (the button's action).
  QCoro::Task<void> chooseFile();
  void submit();
  // The file pick still running (for tests).
  TaskTracker tasks() const { return _tasks; }

  std::function<void(OwnNodeImportRequest)> onSubmit;
  std::function<void()> onCancel;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void _render();

  std::string _language;
  OpenTextFilePicker _picker;
  QColor _ink;
  OwnNodeImportMode _mode = OwnNodeImportMode::subscription;
  std::string _fileName;
  std::string _fileContent;
  bool _choosingFile = false;
  std::map<OwnNodeImportMode, QPushButton*> _modeButtons;
  QPlainTextEdit* _source = nullptr;
  QPushButton* _fileButton = nullptr;
  QLineEdit* _name = nullptr;
  QScrollArea* _scroll = nullptr;
  TaskTracker _tasks;
};

// Shows the dialog over `anchor`'s window: the request, or none when it was closed without one.
QCoro::Task<std::optional<OwnNodeImportRequest>> showOwnNodeImportDialog(QPointer<QWidget> anchor,
                                                                         std::string language,
                                                                         OpenTextFilePicker picker);

// Asks before the imported nodes are removed: true for Remove.
QCoro::Task<bool> confirmOwnNodeRemoval(QPointer<QWidget> anchor, std::string language);

}  // namespace halvyn
