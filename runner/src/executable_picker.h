#pragma once

#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app_discovery.h"

class QFileDialog;
class QWidget;

namespace halvyn::runner {

// How the picker names its choices and which files it accepts.
struct PickerRules {
  QStringList nameFilters;  // the first one is selected
  QString defaultSuffix;
  ApplicationPathRules paths;  // normalize, lastElement, stem, isListable
};

// A regular file with an execute bit: a program, not a document beside it ("README.md").
bool posixExecutableFile(const std::u16string &path);

// Windows: ".exe" files ("Applications (*.exe)", then "All files (*.*)"), "exe" added to a bare
// name. Linux: any file the user may run (by default a regular file with an execute bit).
PickerRules windowsPickerRules();
PickerRules posixPickerRules(
    std::function<bool(const std::u16string &)> isExecutableFile = posixExecutableFile);
PickerRules platformPickerRules();

// The entry for a chosen file: its stem as the name, the path normalised, the last element as the
// process name, not running; none when the file is not a listable executable. The path is taken
// as chosen: not trimmed, nothing expanded, not tested again.
std::optional<ApplicationEntry> pickedExecutableEntry(std::u16string_view path,
                                                      const ApplicationPathRules &rules);

// The open-file dialog for one executable, shown window-modal over its owner without a nested
// event loop: the choice arrives when the dialog closes. While a dialog is open, further callers
// wait for the same choice.
class ExecutablePicker {
 public:
  using Done = std::function<void(std::optional<ApplicationEntry> entry)>;

  explicit ExecutablePicker(PickerRules rules = platformPickerRules());
  ~ExecutablePicker();

  // `done` runs once, from the event loop, when the dialog closes: with the entry, or with none
  // when it was cancelled or the file is not an executable to list.
  void pick(QWidget *owner, Done done);
  // Closes an open dialog; its waiting callers get none.
  void cancel();

  // The open dialog, if any.
  QFileDialog *dialog() const { return _dialog; }

 private:
  void finish(std::optional<ApplicationEntry> entry);

  PickerRules _rules;
  std::unique_ptr<QObject> _context;  // the receiver of the dialog's signals
  QFileDialog *_dialog = nullptr;     // cleared when it closes or goes
  std::vector<Done> _waiting;
};

}  // namespace halvyn::runner
