// The logs table's tips: a line cut short with an ellipsis tells its whole text on hover, in the
// wide columns and in the stacked rows, and a line shown whole has no tip.
#include <gtest/gtest.h>

#include "pages/logs/logs_table.h"
#include "support/test_support.h"

namespace halvyn::test {
namespace {

RuntimeLogEntry tipsLogEntry(std::string message) {
  return {"09:40:12", "Error", std::move(message), false};
}

TEST(LogsTableTips, ALineCutShortTellsItsWholeText) {
  const std::string longMessage =
      "Routing rule add failed: the backend refused the domain because it is not a public "
      "domain that can be routed, please enter a domain such as example.com and try again";
  NetworkLogEntry connection;
  connection.id = "net-1";
  connection.timestamp = 1'767'225'600'000;
  connection.host = "cdn.example.com";
  connection.outbound = "proxy";
  connection.status = "success";
  connection.destinationAddress = "203.0.113.10";
  connection.port = 443;
  connection.repeatCount = 12;

  for (const int width : {1100, 560}) {
    SCOPED_TRACE(width);
    LogsTable table({}, buildHalvynTheme(Brightness::light, kDefaultAccent));
    table.setRows("en",
                  {LogRowData::system("en", tipsLogEntry(longMessage)),
                   LogRowData::system("en", tipsLogEntry("Proxy is running")),
                   LogRowData::network("en", connection)},
                  false);
    table.resize(width, table.heightForWidth(width));
    table.show();
    drainEvents();

    // The message's line: the first text line of the row, left of the buttons.
    const auto messageLine = [&](int row) {
      const QRect box = table.rowRect(row);
      const int y = box.top() + (table.wide() ? box.height() / 2 - 9 : 58);
      const int x = table.wide() ? 130 : 40;
      return QPoint(x, y);
    };
    EXPECT_EQ(table.toolTipAt(messageLine(0)).toStdString(), longMessage);
    EXPECT_TRUE(table.toolTipAt(messageLine(1)).isEmpty());
    EXPECT_TRUE(table.toolTipAt(messageLine(2)).isEmpty()) << "a short host is shown whole";
    // The buttons keep their own tips.
    EXPECT_EQ(table.toolTipAt(table.buttonRect(0, LogsTable::Button::copy).center()), "Copy log");
  }
}

}  // namespace
}  // namespace halvyn::test
