/*
 * Drives an X display over a single XCB connection, acting as a tray manager and as the sender of
 * a window manager's close request. The constructor sets the screen only when the connection
 * works, and provideTray, mainWindowOf and requestClose test for that before they send anything.
 * Requests that have a reply wait for it at once, which also sends whatever was still queued; a
 * request without one needs a later round trip or a flush. A null reply is taken as "no" or "not
 * found" and never dereferenced.
 */
#include "x_desktop_stand_in.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// XCB allocates replies with malloc, so they must be released with free and not delete.
struct FreeDeleter {
  void operator()(void* pointer) const { std::free(pointer); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

}  // namespace

XDesktopStandIn::XDesktopStandIn(const QString& display) {
  _connection = xcb_connect(display.toLatin1().constData(), &_screenNumber);
  // A failed xcb_connect still returns an object that the destructor has to disconnect; the screen
  // stays null, so connected() answers false.
  if (xcb_connection_has_error(_connection)) return;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(_connection));
  for (int i = 0; screens.rem > 0; ++i, xcb_screen_next(&screens)) {
    if (i == _screenNumber) {
      _screen = screens.data;
      break;
    }
  }
}

XDesktopStandIn::~XDesktopStandIn() {
  if (_connection) xcb_disconnect(_connection);
}

xcb_atom_t XDesktopStandIn::atom(const char* name) {
  // The 0 lets the server create an unknown atom, so XCB_ATOM_NONE means that the request itself
  // failed.
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      _connection, xcb_intern_atom(_connection, 0, std::strlen(name), name), nullptr));
  return reply ? reply->atom : XCB_ATOM_NONE;
}

bool XDesktopStandIn::provideTray() {
  if (!connected()) return false;
  _trayOwner = xcb_generate_id(_connection);
  xcb_create_window(_connection, XCB_COPY_FROM_PARENT, _trayOwner, _screen->root, -1, -1, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  const QByteArray selectionName = "_NET_SYSTEM_TRAY_S" + QByteArray::number(_screenNumber);
  const xcb_atom_t selection = atom(selectionName.constData());
  xcb_set_selection_owner(_connection, _trayOwner, selection, XCB_CURRENT_TIME);
  // A new manager announces itself to the clients watching the root window.
  xcb_client_message_event_t announcement{};
  announcement.response_type = XCB_CLIENT_MESSAGE;
  announcement.format = 32;
  announcement.window = _screen->root;
  announcement.type = atom("MANAGER");
  announcement.data.data32[0] = XCB_CURRENT_TIME;
  announcement.data.data32[1] = selection;
  announcement.data.data32[2] = _trayOwner;
  xcb_send_event(_connection, 0, _screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&announcement));
  // Reading the owner back pushes out the queued requests and shows whether the server really
  // granted the selection.
  Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
      _connection, xcb_get_selection_owner(_connection, selection), nullptr));
  return owner && owner->owner == _trayOwner;
}

xcb_window_t XDesktopStandIn::mainWindowOf(qint64 pid) {
  if (!connected()) return 0;
  const xcb_atom_t pidAtom = atom("_NET_WM_PID");
  Reply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(_connection, xcb_query_tree(_connection, _screen->root), nullptr));
  if (!tree) return 0;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  xcb_window_t best = 0;
  quint64 bestArea = 0;
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    const xcb_window_t window = children[i];
    Reply<xcb_get_property_reply_t> property(xcb_get_property_reply(
        _connection, xcb_get_property(_connection, 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1),
        nullptr));
    // One 32-bit CARDINAL is 4 bytes; a window without the property yields length 0 and is
    // skipped.
    if (!property || xcb_get_property_value_length(property.get()) != 4) continue;
    if (*static_cast<const quint32*>(xcb_get_property_value(property.get())) != pid) continue;
    if (!isViewable(window)) continue;
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(_connection, xcb_get_geometry(_connection, window), nullptr));
    if (!geometry) continue;
    // Widened before multiplying, because 65535 * 65535 overflows int. On equal areas the window
    // met first stays.
    const quint64 area = quint64(geometry->width) * geometry->height;
    if (area > bestArea) {
      best = window;
      bestArea = area;
    }
  }
  return best;
}

bool XDesktopStandIn::requestClose(xcb_window_t window) {
  if (!connected() || !window) return false;
  xcb_client_message_event_t request{};
  request.response_type = XCB_CLIENT_MESSAGE;
  request.format = 32;
  request.window = window;
  request.type = atom("WM_PROTOCOLS");
  request.data.data32[0] = atom("WM_DELETE_WINDOW");
  request.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(_connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&request));
  // The event has no reply to wait for, so it must be flushed here. True means it was sent, not
  // that the window closed.
  return xcb_flush(_connection) > 0;
}

bool XDesktopStandIn::isViewable(xcb_window_t window) {
  Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
      _connection, xcb_get_window_attributes(_connection, window), nullptr));
  return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}
