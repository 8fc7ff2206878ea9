// A helper of the paste test, run on the test's private X server.
//   own TEXT    puts TEXT on the clipboard, says "owned" and quits, so the clipboard loses its
//               owner;
//   hold TEXT   the same, but stays until it is ended, so the clipboard keeps its owner;
//   paste       presses Ctrl+V in every text box of the dialogs that take typed text and prints
//               "<box>\t<text>" for each; with --unowned it first waits until the clipboard has
//               no owner.

#include <xcb/xcb.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pages/connection_review/connection_review_dialog.h"
#include "pages/nodes/own_node_import_dialog.h"
#include "theme/halvyn_theme.h"

namespace {

// Waits until the X server has dropped the clipboard's owner (it does so when the owner's
// connection has closed, which it may notice a moment after the program has ended).
void waitUntilTheClipboardHasNoOwner() {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection)) std::exit(3);
  const char name[] = "CLIPBOARD";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
  if (atom == nullptr) std::exit(3);
  while (true) {
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
    const bool none = owner != nullptr && owner->owner == XCB_NONE;
    std::free(owner);
    if (none) break;
    QThread::msleep(10);
  }
  std::free(atom);
  xcb_disconnect(connection);
}

// Ctrl+V in `box`, then "<box>\t<its text>" on a line.
template <typename Box, typename Text>
void pasteInto(Box* box, Text text) {
  QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
  std::printf("%s\t%s\n", qPrintable(box->objectName()),
              qPrintable(text(box).replace('\n', "\\n")));
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList arguments = app.arguments();
  const QString mode = arguments.value(1);
  if (mode == "own" || mode == "hold") {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(arguments.value(2));
    if (!clipboard->ownsClipboard()) return 2;
    std::printf("owned\n");
    std::fflush(stdout);
    return mode == "hold" ? app.exec() : 0;
  }
  if (mode != "paste") return 2;
  if (arguments.contains("--unowned")) waitUntilTheClipboardHasNoOwner();

  using namespace halvyn;
  const HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  OwnNodeImportSheet import("en", {}, theme.colors.onSurface, theme.colors.error);
  ConnectionReviewDialog review("en", {}, {}, theme);
  for (QWidget* dialog : {static_cast<QWidget*>(&import), static_cast<QWidget*>(&review)}) {
    for (auto* box : dialog->findChildren<QPlainTextEdit*>()) {
      pasteInto(box, [](QPlainTextEdit* b) { return b->toPlainText(); });
    }
    for (auto* box : dialog->findChildren<QLineEdit*>()) {
      pasteInto(box, [](QLineEdit* b) { return b->text(); });
    }
  }
  return 0;
}
