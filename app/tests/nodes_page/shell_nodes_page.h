#pragma once

#include <QVBoxLayout>
#include <QWidget>
#include <memory>

#include "pages/nodes/nodes_page.h"
#include "shell/desktop_shell.h"
#include "theme/halvyn_theme.h"

namespace halvyn::test {

// The nodes page offscreen in a window of its own (`holder`), built from `shell`'s composed
// screen and given it again at every change of the shell: at once, or with a queued
// `connection` on the next turn of the event loop, as the window does.
inline NodesPage* showNodesPageOf(DesktopShell& shell, PreferencesStore* preferences, ShellUi* ui,
                                  std::unique_ptr<QWidget>& holder,
                                  Qt::ConnectionType connection = Qt::AutoConnection) {
  holder = std::make_unique<QWidget>();
  auto* layout = new QVBoxLayout(holder.get());
  auto* page = new NodesPage(preferences, ui, buildHalvynTheme(Brightness::light, kDefaultAccent),
                             holder.get());
  layout->addWidget(page);
  holder->resize(1240, 900);
  page->setProps(shell.screen(CallerContext(page)).nodes);
  QObject::connect(
      &shell, &DesktopShell::changed, page,
      [&shell, page] { page->setProps(shell.screen(CallerContext(page)).nodes); }, connection);
  holder->show();
  return page;
}

}  // namespace halvyn::test
