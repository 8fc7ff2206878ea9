#pragma once

// Whether a widget tree shows text from outside (the backend, imported links, the core) as the
// text it is, or obeys markup in it: an image it loads, a link, bold type.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QTextDocument>
#include <QWidget>
#include <string>
#include <vector>

#include "components/component_style.h"

namespace halvyn::test {

// The word the markup wraps, marked so that no text of the app's own holds it.
inline std::string markedWord(const std::string& field) { return "zz" + field + "zz"; }

// An outside text that carries markup round the marked word of `name`: an image (of a file that
// is not there), a link and bold type. Shown as written, it reads as this very text.
inline std::string markupText(const std::string& name) {
  const std::string field = markedWord(name);
  return "<img src=\"file:///nonexistent/" + field + ".png\"><a href=\"https://x.test/\">" + field +
         "</a><b>" + field + "</b>";
}

// What Qt draws of `text` in `format` (a tooltip is AutoText): the markup obeyed where Qt takes
// the text for rich text.
inline QString drawnText(const QString& text, Qt::TextFormat format) {
  const bool rich = format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text));
  if (!rich) return text;
  QTextDocument document;
  document.setHtml(text);
  return document.toPlainText();
}

struct DrawnText {
  std::string where;  // the widget's key and what of it
  QString text;
};

// Every text the tree under `root` draws: labels, buttons, the project's painted labels, and
// every tooltip.
inline std::vector<DrawnText> drawnTexts(QWidget* root) {
  std::vector<DrawnText> texts;
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  widgets.prepend(root);
  for (QWidget* widget : widgets) {
    const std::string key =
        widget->objectName().toStdString() + " (" + widget->metaObject()->className() + ")";
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      texts.push_back({key + " text", drawnText(label->text(), label->textFormat())});
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      texts.push_back({key + " text", button->text()});
    } else if (auto* elided = qobject_cast<ElidedLabel*>(widget)) {
      texts.push_back({key + " text", elided->text()});
    }
    if (!widget->toolTip().isEmpty()) {
      texts.push_back({key + " tooltip", drawnText(widget->toolTip(), Qt::AutoText)});
    }
  }
  return texts;
}

// The places under `root` that obey the markup of `field`'s outside text: they draw the word
// without the markup round it. Empty when none does.
inline std::vector<std::string> placesObeyingMarkup(QWidget* root, const std::string& field) {
  const QString word = QString::fromStdString(markedWord(field));
  const QString written = QString::fromStdString(markupText(field));
  std::vector<std::string> places;
  for (const DrawnText& drawn : drawnTexts(root)) {
    if (drawn.text.contains(word) && !drawn.text.contains(written)) {
      places.push_back(drawn.where + ": " + drawn.text.toStdString());
    }
  }
  return places;
}

// Whether some place under `root` draws `field`'s outside text as written (so the field was
// shown at all, and shown as text).
inline bool drawsAsWritten(QWidget* root, const std::string& field) {
  const QString written = QString::fromStdString(markupText(field));
  for (const DrawnText& drawn : drawnTexts(root)) {
    if (drawn.text.contains(written)) return true;
  }
  return false;
}

// Expects no place under `root` to obey the markup of any of `fields`, and each of `shown` to be
// drawn as written somewhere (texts that only painted parts show are left out of `shown`).
inline void expectDrawnAsWritten(QWidget* root, const std::vector<std::string>& fields,
                                 const std::vector<std::string>& shown) {
  for (const std::string& field : fields) {
    EXPECT_EQ(placesObeyingMarkup(root, field), std::vector<std::string>{}) << field;
  }
  for (const std::string& field : shown) {
    EXPECT_TRUE(drawsAsWritten(root, field)) << field << " is not drawn as written";
  }
}

inline void expectDrawnAsWritten(QWidget* root, const std::vector<std::string>& fields) {
  expectDrawnAsWritten(root, fields, fields);
}

}  // namespace halvyn::test
