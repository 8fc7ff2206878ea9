#pragma once

#include <QPlainTextEdit>

namespace halvyn {

// The client's multi-line text box. A paste, drop or middle-click takes the plain text of what
// it is given and nothing else; a source without text (the X11 clipboard once the program that
// copied has quit offers no format at all) inserts nothing. Qt 6.4's own insertion reads the
// source's first format without looking whether there is one, and crashes on such a clipboard.
class PlainTextBox final : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit PlainTextBox(QWidget* parent = nullptr);

 protected:
  bool canInsertFromMimeData(const QMimeData* source) const override;
  void insertFromMimeData(const QMimeData* source) override;
};

}  // namespace halvyn
