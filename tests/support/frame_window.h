#pragma once

// A window laid out as the app's frame (AppFrame): the themed frame, the chrome's area above the
// pages and the page column, with the chrome that shows composed screens in them. For the widget
// tests that look at whole windows without a running app.

#include <QSize>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

#include "theme/halvyn_theme.h"
#include "window/frame_chrome.h"

namespace halvyn::test {

// Names, fills and themes `frame` as the app's frame: the theme's palette and font, and its
// window colour filled under everything (no style sheet, as in the app).
inline void styleAsAppFrame(QWidget& frame, const HalvynTheme& theme) {
  frame.setObjectName("appFrame");
  frame.setAutoFillBackground(true);
  applyHalvynTheme(&frame, theme);
}

class FrameWindow {
 public:
  FrameWindow(const HalvynTheme& theme, QSize size, TimerService* timers) {
    styleAsAppFrame(frame, theme);
    frame.resize(size);
    auto* column = new QVBoxLayout(&frame);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* top = new QVBoxLayout();
    top->setSpacing(0);
    column->addLayout(top);
    auto* pages = new QVBoxLayout();
    pages->setContentsMargins(24, 16, 24, 0);
    column->addLayout(pages, 1);
    pages->addStretch(0);
    _chrome = std::make_unique<FrameChrome>(&frame, top, pages, timers);
  }

  FrameChrome& chrome() { return *_chrome; }

  QWidget frame;

 private:
  std::unique_ptr<FrameChrome> _chrome;
};

}  // namespace halvyn::test
