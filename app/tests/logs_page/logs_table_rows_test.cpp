// The stacked rows of a narrow logs table: each labelled line draws its value on the label's own
// line, whether the value takes one line or two.
#include <gtest/gtest.h>

#include <QImage>
#include <optional>

#include "pages/logs/logs_table.h"
#include "support/test_support.h"

namespace halvyn::test {
namespace {

// The middle, in rows of pixels, of what is drawn in `columns` between `top` and `bottom` on a
// white background; nothing when nothing is drawn there.
std::optional<double> inkMiddle(const QImage& image, int left, int right, int top, int bottom) {
  std::optional<int> first;
  int last = 0;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      const QColor pixel = image.pixelColor(x, y);
      if (pixel.lightness() < 200) {
        if (!first) first = y;
        last = y;
        break;
      }
    }
  }
  if (!first) return std::nullopt;
  return (*first + last) / 2.0;
}

TEST(LogsTableRows, StackedValuesStandOnTheLineOfTheirLabels) {
  NetworkLogEntry byRule;
  byRule.id = "net-1";
  byRule.timestamp = 1'767'225'600'000;
  byRule.host = "cdn.example.com";
  byRule.outbound = "direct";
  byRule.status = "success";
  byRule.rule = "Match";  // a rule without a payload: one line
  byRule.destinationAddress = "203.0.113.10";
  byRule.port = 443;

  LogsTable table({}, buildHalvynTheme(Brightness::light, kDefaultAccent));
  table.setRows("en",
                {LogRowData::system("en", {"09:40:12", "Info", "Proxy is running", false}),
                 LogRowData::network("en", byRule)},
                false);
  const int width = 600;  // a 660 px window's table
  table.resize(width, table.heightForWidth(width));
  ASSERT_FALSE(table.wide());
  const QImage image = table.grab().toImage();

  // The labelled lines of a stacked row, as the table sets them out: the label column is 104 px
  // wide from the row's 12 px padding, the values start after it.
  struct Line {
    const char* label;
    int top;  // from the row's top
    int height;
  };
  const Line lines[] = {{"Outbound", 10 + 28 + 6 + 38 + 14, 38},
                        {"Matched rule", 10 + 28 + 6 + 38 + 14 + 38 + 10, 38},
                        {"Status", 10 + 28 + 6 + 38 + 14 + 2 * (38 + 10), 22}};
  for (int row = 0; row < 2; ++row) {
    const QRect box = table.rowRect(row);
    for (const Line& line : lines) {
      SCOPED_TRACE(std::to_string(row) + " " + line.label);
      const int top = box.top() + line.top;
      const std::optional<double> label = inkMiddle(image, 12, 12 + 96, top, top + line.height);
      const std::optional<double> value =
          inkMiddle(image, 12 + 104, width - 12, top, top + line.height);
      ASSERT_TRUE(label && value);
      EXPECT_NEAR(*value, *label, 2.0);
    }
  }
}

}  // namespace
}  // namespace halvyn::test
