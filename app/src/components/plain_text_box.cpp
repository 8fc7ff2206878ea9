/*
 * A plain text editor with two limits, one on the whole text and one on a single line. Typed input
 * is trimmed after it lands, while pasted text is measured before it goes in. A text with a line
 * past the line limit is held: `_heldText` keeps it whole, and the editor shows a shortened copy,
 * read-only, until `setText()` brings a text that fits. Callers therefore read `text()`, not the
 * document.
 */
#include "components/plain_text_box.h"

#include <QMimeData>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextCursor>
#include <algorithm>

namespace halvyn {

namespace {

bool isLineEnd(QChar c) { return c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator; }

// The longest line of `text` when it goes in between `before` and `after` units of the line it
// lands in.
qsizetype longestLineWith(QStringView text, qsizetype before, qsizetype after) {
  qsizetype longest = 0;
  qsizetype start = 0;
  bool first = true;
  // Runs one step past the end to measure the last line, which no line end closes. "ab\ncde" with
  // 3 before and 4 after gives 2 + 3 = 5 and 3 + 4 = 7, so 7; a text of one line gets both
  // additions.
  for (qsizetype i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !isLineEnd(text[i])) continue;
    qsizetype length = i - start;
    if (first) length += before;
    if (i == text.size()) length += after;
    longest = std::max(longest, length);
    first = false;
    start = i + 1;
  }
  return longest;
}

// `units` from the front of `line`, never the first half of a character alone.
QStringView frontOf(QStringView line, qsizetype units) {
  // May give an empty view: one unit of a line that starts with a surrogate pair becomes none.
  if (units < line.size() && units > 0 && line[units - 1].isHighSurrogate()) --units;
  return line.first(std::min(units, line.size()));
}

}  // namespace

PlainTextBox::PlainTextBox(QWidget* parent) : QPlainTextEdit(parent) {
  // The document reports this before the box's `textChanged`, so `_takeBackOverflow()` finds the
  // end of the edit that called it.
  connect(document(), &QTextDocument::contentsChange, this,
          [this](int position, int, int added) { _lastInsertEnd = position + added; });
  connect(this, &QPlainTextEdit::textChanged, this, [this] { _takeBackOverflow(); });
}

void PlainTextBox::setMaxLength(qsizetype units, Overflow overflow) {
  _maxLength = std::max<qsizetype>(0, units);
  _overflow = overflow;
}

void PlainTextBox::setLongLineLimit(qsizetype units) { _longLine = std::max<qsizetype>(0, units); }

QString PlainTextBox::text() const { return _held ? _heldText : toPlainText(); }

void PlainTextBox::setText(const QString& text) {
  if (_longLine > 0 && longestLineWith(text, 0, 0) > _longLine) {
    _hold(text);
    return;
  }
  const bool wasHeld = _held;
  // Cleared before `setPlainText()`, whose `textChanged` would otherwise find the box still held
  // and skip the length check.
  _held = false;
  _heldText.clear();
  if (wasHeld) setReadOnly(false);
  setPlainText(text);
  if (wasHeld) Q_EMIT holdingChanged(false);
}

qsizetype PlainTextBox::_length() const {
  // The document counts a closing paragraph separator too: an empty one has 1 character, so length
  // 0.
  return _held ? _heldText.size() : std::max(0, document()->characterCount() - 1);
}

// Typed input is not measured before it goes in: what passes the limit is taken back at once, of
// what the edit added, wherever the caret stood, and a character is taken whole.
void PlainTextBox::_takeBackOverflow() {
  if (_held || _maxLength <= 0) return;
  const qsizetype over = _length() - _maxLength;
  if (over <= 0) return;
  {
    const QSignalBlocker blocker(this);
    // Limit 10, 8 units present, 5 typed at position 2: 3 are over and the insert ends at 7, so 4
    // to 7 goes. The maximum keeps `start` from going below 0.
    const int end = std::max(static_cast<int>(over), _lastInsertEnd);
    int start = end - static_cast<int>(over);
    if (start > 0 && document()->characterAt(start).isLowSurrogate()) --start;
    QTextCursor cut(document());
    cut.setPosition(start);
    cut.setPosition(end, QTextCursor::KeepAnchor);
    cut.removeSelectedText();
    setTextCursor(cut);
  }
  // Sent outside the block above, where the blocker would swallow it.
  Q_EMIT overflowed();
}

void PlainTextBox::_hold(QString text) {
  // Each line past the limit is shown cut short; the lines keep their places.
  QString shown;
  shown.reserve(std::min(text.size(), qsizetype(1) << 20));
  qsizetype start = 0;
  for (qsizetype i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != u'\n') continue;
    const QStringView line = QStringView(text).sliced(start, i - start);
    if (line.size() > _longLine) {
      shown += frontOf(line, _longLine);
      shown += QChar(0x2026);
    } else {
      shown += line;
    }
    if (i < text.size()) shown += u'\n';
    start = i + 1;
  }
  const bool wasHeld = _held;
  // Set before `setPlainText()`, so that listeners to its `textChanged` get the whole text from
  // `text()` and the shortened copy is not trimmed.
  _held = true;
  _heldText = std::move(text);
  setReadOnly(true);
  setPlainText(shown);
  if (!wasHeld) Q_EMIT holdingChanged(true);
}

bool PlainTextBox::canInsertFromMimeData(const QMimeData* source) const {
  return source != nullptr && source->hasText();
}

void PlainTextBox::insertFromMimeData(const QMimeData* source) {
  if (isReadOnly() || source == nullptr || !source->hasText()) return;
  QString text = source->text();
  if (text.isEmpty()) return;
  const QTextCursor cursor = textCursor();
  const int from = cursor.selectionStart();
  const int to = cursor.selectionEnd();
  if (_maxLength > 0) {
    // The selection is replaced, so its units count as room: limit 10, length 9, 4 selected leaves
    // 5.
    const qsizetype room = std::max<qsizetype>(0, _maxLength - (_length() - (to - from)));
    if (text.size() > room) {
      Q_EMIT overflowed();
      if (_overflow == Overflow::refuse) return;
      text = frontOf(text, room).toString();
      if (text.isEmpty()) return;
    }
  }
  if (_longLine > 0) {
    const QTextBlock first = document()->findBlock(from);
    const QTextBlock last = document()->findBlock(to);
    const qsizetype before = from - first.position();
    // A block's length includes its separator, hence the 1. In "abcdef" with 2 to 4 selected, 2
    // units stay before and 0 + 7 - 1 - 4 = 2 after.
    const qsizetype after = last.position() + last.length() - 1 - to;
    if (longestLineWith(text, before, after) > _longLine) {
      QString whole = toPlainText();
      whole.replace(from, to - from, text);
      _hold(std::move(whole));
      return;
    }
  }
  insertPlainText(text);
  ensureCursorVisible();
}

}  // namespace halvyn
