#pragma once

// Finding and driving widgets by their key (the object name) in widget tests.

#include <gtest/gtest.h>

#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <QWidget>

#include "support/test_support.h"

namespace halvyn::test {

// The widget under `key` below `root`; of several (a closed sheet waits for its deletion), the
// shown one. A key nobody has fails the test.
template <typename W = QWidget>
W* keyed(QWidget* root, const char* key) {
  W* found = nullptr;
  for (W* widget : root->findChildren<W*>(QString::fromUtf8(key))) {
    if (!found || widget->isVisibleTo(root)) found = widget;
  }
  if (!found) ADD_FAILURE() << "no widget " << key;
  return found;
}

// Gives `control` the keyboard's focus, `away` holding it first, and expects the control's look
// to change with it; `resting` (when given) gets its picture without the focus.
inline void expectKeyboardFocusShows(QWidget* away, QWidget* control, QImage* resting = nullptr) {
  away->setFocus(Qt::OtherFocusReason);
  drainEvents();
  const QImage before = control->grab().toImage();
  if (resting) *resting = before;
  control->setFocus(Qt::TabFocusReason);
  drainEvents();
  ASSERT_TRUE(control->hasFocus());
  EXPECT_NE(control->grab().toImage(), before) << "the focus does not show";
}

// Whether a widget under `key` is shown within `root`.
inline bool keyShown(QWidget* root, const char* key) {
  for (QWidget* widget : root->findChildren<QWidget*>(QString::fromUtf8(key))) {
    if (widget->isVisibleTo(root)) return true;
  }
  return false;
}

// Replaces the text of the field under `key` by typing, as a user does.
inline void typeInto(QWidget* root, const char* key, const QString& text) {
  QLineEdit* edit = keyed<QLineEdit>(root, key);
  edit->setFocus();
  edit->selectAll();
  QTest::keyClicks(edit, text);
  drainEvents();
}

inline void clickKey(QWidget* root, const char* key) {
  QTest::mouseClick(keyed<QPushButton>(root, key), Qt::LeftButton);
  drainEvents();
}

}  // namespace halvyn::test
