#pragma once

// What a desktop session gives a windowed program, on a benchmark's private X server (which has
// no window manager and no notification area): a notification area for tray icons to dock with,
// and the window manager's close request. With the notification area present the runner keeps
// running hidden when its window is closed, as it does on a desktop.
#include <xcb/xcb.h>

#include <QString>
#include <QtGlobal>

class XDesktopStandIn {
 public:
  explicit XDesktopStandIn(const QString& display);
  XDesktopStandIn(const XDesktopStandIn&) = delete;
  XDesktopStandIn& operator=(const XDesktopStandIn&) = delete;
  ~XDesktopStandIn();

  bool connected() const { return _screen != nullptr; }

  // Takes the notification-area selection of the screen, as a tray manager does at start; the
  // icons' dock requests are left unanswered. False when the selection could not be taken.
  bool provideTray();

  // The largest viewable top-level window of process `pid` (by its _NET_WM_PID), or 0.
  xcb_window_t mainWindowOf(qint64 pid);

  // Asks `window` to close as a window manager does (WM_DELETE_WINDOW).
  bool requestClose(xcb_window_t window);

  bool isViewable(xcb_window_t window);

 private:
  xcb_atom_t atom(const char* name);

  xcb_connection_t* _connection = nullptr;
  xcb_screen_t* _screen = nullptr;
  int _screenNumber = 0;
  xcb_window_t _trayOwner = 0;
};
