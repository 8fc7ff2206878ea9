#pragma once

#include <QPlainTextEdit>
#include <QString>

namespace halvyn {

// The client's multi-line text box. A paste, drop or middle-click takes the plain text of what
// it is given and nothing else; a source without text (the X11 clipboard once the program that
// copied has quit offers no format at all) inserts nothing. Qt 6.4's own insertion reads the
// source's first format without looking whether there is one, and crashes on such a clipboard.
//
// Two limits keep a large paste from holding the window up, both off until set:
// - a length in UTF-16 units: a paste or drop is measured before it goes in and either cut to
//   what fits (never between the two halves of a character) or refused whole, and typing past
//   the limit is taken back at once; `overflowed` says so each time;
// - a line length: a text with a longer line is held whole and shown with each such line cut
//   short and ended by an ellipsis, read-only, since laying out one line of millions of
//   characters takes seconds. `text()` gives the whole text; `clear()` or `setText()` end it.
class PlainTextBox final : public QPlainTextEdit {
  Q_OBJECT

 public:
  enum class Overflow { cut, refuse };

  explicit PlainTextBox(QWidget* parent = nullptr);

  void setMaxLength(qsizetype units, Overflow overflow);
  void setLongLineLimit(qsizetype units);

  // The whole text, also while it is held.
  QString text() const;
  // Replaces the text, holding it when it has a line past the limit.
  void setText(const QString& text);
  void clear();
  // True while the box holds a text with a line past the limit and shows it cut short.
  bool holdsLongLines() const { return _held; }

 Q_SIGNALS:
  void overflowed();
  void holdingChanged(bool held);

 protected:
  bool canInsertFromMimeData(const QMimeData* source) const override;
  void insertFromMimeData(const QMimeData* source) override;

 private:
  qsizetype _length() const;
  void _takeBackOverflow();
  void _hold(QString text);

  qsizetype _maxLength = 0;
  Overflow _overflow = Overflow::cut;
  qsizetype _longLine = 0;
  bool _held = false;
  QString _heldText;
  int _lastInsertEnd = 0;  // where the last edit of the document ended
};

}  // namespace halvyn
