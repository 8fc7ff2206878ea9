// The logs page's toolbar takes its rows from the room it has, whatever brought it there.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QVBoxLayout>
#include <memory>

#include "pages/logs/logs_page.h"
#include "support/keyed_widgets.h"
#include "support/test_support.h"

namespace halvyn::test {
namespace {

// Where the toolbar's parts stand on the page.
std::vector<QRect> toolbarParts(QWidget* page) {
  std::vector<QRect> parts;
  for (const char* key : {"logs-search-field", "logs-copy", "logs-clear"}) {
    QWidget* part = keyed(page, key);
    parts.emplace_back(part->mapTo(page, QPoint(0, 0)), part->size());
  }
  return parts;
}

// A page first shown at a width, one resized to it from another, and one whose theme changed
// there all set their toolbar alike: its rows follow the toolbar's own width, never a width it
// had before the last resize.
TEST(LogsToolbar, ItsRowsFollowTheRoomItHasNow) {
  const HalvynTheme light = buildHalvynTheme(Brightness::light, kDefaultAccent);
  const HalvynTheme dark = buildHalvynTheme(Brightness::dark, kDefaultAccent);
  LogsPageProps props;
  props.language = "en";
  const auto open = [&](int width) {
    auto root = std::make_unique<QWidget>();
    root->resize(width, 700);
    auto* layout = new QVBoxLayout(root.get());
    layout->setContentsMargins(24, 16, 24, 0);
    auto* page = new LogsPage(light, root.get());
    layout->addWidget(page);
    page->setProps(props);
    root->show();
    drainEvents();
    return root;
  };
  for (const int width : {660, 700, 740, 1100, 1130, 1160, 1200}) {
    SCOPED_TRACE(width);
    auto fresh = open(width);
    auto* freshPage = fresh->findChild<LogsPage*>();
    const std::vector<QRect> expected = toolbarParts(freshPage);

    auto resized = open(width < 900 ? 1200 : 660);
    resized->resize(width, 700);
    drainEvents();
    EXPECT_EQ(toolbarParts(resized->findChild<LogsPage*>()), expected) << "after a resize";

    freshPage->setTheme(dark);
    drainEvents();
    EXPECT_EQ(toolbarParts(freshPage), expected) << "after a theme change";
  }
}

}  // namespace
}  // namespace halvyn::test
