#pragma once

#include <QPushButton>
#include <QStringList>
#include <QToolButton>
#include <QString>
#include <string>

class QFontMetrics;

namespace halvyn {

// A push button that holds the room of a reserved text besides its own: a text that changes
// often (a count that moves on) keeps the button at one width, so the row around it does not
// shift at every change.
class SteadyWidthButton final : public QPushButton {
  Q_OBJECT

 public:
  using QPushButton::QPushButton;

  // The text whose room the button keeps while it is set; empty gives the room back.
  void setReservedText(const QString& text);
  const QString& reservedText() const { return _reserved; }

  QSize sizeHint() const override;
  // The width the button would take for `text` (no reserved room).
  int widthFor(const QString& text) const;

 private:
  QString _reserved;
};

// A tool button whose text is one of a few choices (a filter's current value): it is as wide as
// its widest choice, so choosing another never moves what stands beside it.
class ChoiceWidthToolButton final : public QToolButton {
  Q_OBJECT

 public:
  using QToolButton::QToolButton;

  // The texts the button may show; none gives its own text's width back.
  void setChoiceTexts(const QStringList& texts);
  const QStringList& choiceTexts() const { return _choices; }

  QSize sizeHint() const override;
  // The width the button would take showing `text`.
  int widthFor(const QString& text) const;

 private:
  QStringList _choices;
};

// The digit `metrics` draws widest: a count written with it is as wide as any count of as many
// digits.
QChar widestDigit(const QFontMetrics& metrics);

// The text of a running test's count with the widest figures `metrics` draws: the count of
// `total` with each digit of the done part taken at its widest, so that no count of the run is
// wider.
QString widestProgressText(const std::string& language, int total, const QFontMetrics& metrics);

}  // namespace halvyn
