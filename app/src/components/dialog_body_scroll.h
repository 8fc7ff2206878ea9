#pragma once

#include <QScrollArea>

namespace halvyn {

// The body of a dialog between its title and its buttons. It asks for the body's whole height
// at the width it is given, so a dialog is as tall as its content wherever the window has the
// room; where the window is lower the body gives up height first (the dialog's title and buttons
// keep theirs) and scrolls. The body takes the view's width and never scrolls sideways. The body
// and the view are transparent: the dialog's own surface shows through.
class DialogBodyScroll final : public QScrollArea {
 public:
  // Takes `body` (which has its layout already) into the view.
  explicit DialogBodyScroll(QWidget* body, QWidget* parent = nullptr);

  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool focusNextPrevChild(bool next) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _fitScrollBar();
};

}  // namespace halvyn
