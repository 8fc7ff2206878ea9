// The logs page's toolbar from the keyboard: Tab goes along it in the order it shows, and a
// filter chosen from the keyboard keeps the focus.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPushButton>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>
#include <algorithm>

#include "components/mono_buttons.h"
#include "pages/logs/logs_page.h"
#include "support/test_support.h"

namespace halvyn::test {
namespace {

TEST(LogsPageFocus, TabFollowsTheToolbarAndAFilterChosenFromTheKeyboardKeepsTheFocus) {
  for (const int width : {1100, 660}) {
    SCOPED_TRACE(width);
    const HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
    QWidget root;
    applyHalvynTheme(&root, theme);
    root.resize(width, 760);
    auto* layout = new QVBoxLayout(&root);
    auto* page = new LogsPage(theme, &root);
    layout->addWidget(page);
    // A control after the page, as the window has them (the navigation).
    auto* after = new QPushButton(QStringLiteral("After"), &root);
    after->setObjectName("after-page");
    layout->addWidget(after);
    LogsPageProps props;
    props.language = "en";
    props.runtimeLogs = {{"09:40:12", "Connection", "Proxy is running", false}};
    page->setProps(props);
    root.show();
    QApplication::setActiveWindow(&root);
    drainEvents();

    const QList<MonoSegmentedItem*> found = page->findChildren<MonoSegmentedItem*>();
    std::vector<MonoSegmentedItem*> filters(found.begin(), found.end());
    ASSERT_EQ(filters.size(), 5u);
    std::sort(filters.begin(), filters.end(),
              [](QWidget* a, QWidget* b) { return a->x() < b->x(); });
    std::vector<std::string> expected;
    for (QWidget* item : filters) expected.push_back(item->objectName().toStdString());
    // Then the rows, one stop for all of them.
    for (const char* key :
         {"logs-search-field", "logs-detailed-mode", "logs-copy", "logs-clear", "logs-rows",
          "after-page"}) {
      expected.push_back(key);
    }
    std::vector<std::string> walked;
    filters.front()->setFocus(Qt::TabFocusReason);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      QWidget* focused = QApplication::focusWidget();
      ASSERT_NE(focused, nullptr);
      walked.push_back(focused->objectName().toStdString());
      QTest::keyClick(focused, Qt::Key_Tab);
    }
    EXPECT_EQ(walked, expected);

    // Space on "Direct": the filter changes and the keyboard stays on the same item.
    QPointer<MonoSegmentedItem> direct = filters[1];
    direct->setFocus(Qt::TabFocusReason);
    QTest::keyClick(direct, Qt::Key_Space);
    drainEvents();
    EXPECT_EQ(page->filter(), LogFilter::direct);
    ASSERT_FALSE(direct.isNull()) << "the filters were made anew";
    EXPECT_TRUE(direct->selected());
    EXPECT_EQ(QApplication::focusWidget(), direct.data());
  }
}

// The colour half-way down a control's left edge, where a focus ring lies.
QColor leftEdgeOfChip(QWidget* control) {
  const QImage shot = control->grab().toImage();
  return shot.pixelColor(0, shot.height() / 2);
}

TEST(LogsPageFocus, TheDetailedModeChipShowsTheRoundRingForTheKeyboardOnly) {
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    const HalvynTheme theme = buildHalvynTheme(brightness, kDefaultAccent);
    QWidget root;
    applyHalvynTheme(&root, theme);
    auto* layout = new QVBoxLayout(&root);
    auto* page = new LogsPage(theme, &root);
    layout->addWidget(page);
    // A control after the page, as the window has them (the navigation).
    auto* after = new QPushButton(QStringLiteral("After"), &root);
    after->setObjectName("after-page");
    layout->addWidget(after);
    LogsPageProps props;
    props.language = "en";
    page->setProps(props);
    root.resize(1100, 600);
    root.show();
    QApplication::setActiveWindow(&root);
    drainEvents();
    auto* chip = root.findChild<QPushButton*>("logs-detailed-mode");
    ASSERT_TRUE(chip);
    const QSize atRest = chip->size();
    const QColor fill = leftEdgeOfChip(chip);

    // A click turns the mode on and leaves no ring (nor Qt's dotted frame) behind.
    QTest::mouseClick(chip, Qt::LeftButton);
    drainEvents();
    EXPECT_TRUE(chip->isChecked());
    EXPECT_FALSE(chip->hasFocus());
    EXPECT_EQ(leftEdgeOfChip(chip), fill);

    // From the keyboard the ring is drawn in the text's ink, and the chip keeps its size.
    chip->setFocus(Qt::TabFocusReason);
    drainEvents();
    ASSERT_TRUE(chip->hasFocus());
    EXPECT_EQ(leftEdgeOfChip(chip), theme.colors.primary);
    EXPECT_EQ(chip->size(), atRest);
  }
}

}  // namespace
}  // namespace halvyn::test
