// Pictures of the logs page with connections and runtime entries in both themes, two languages
// and two widths, for a look by eye. Written only when HALVYN_SHOTS_DIR names a folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QVBoxLayout>

#include "pages/logs/logs_page.h"
#include "support/test_support.h"

namespace halvyn::test {
namespace {

// All values are literals, the time included, so no clock reading enters these props.
LogsPageProps sampleLogs(const std::string& language) {
  LogsPageProps p;
  p.language = language;
  p.rulesUsable = true;
  const std::int64_t at = 1'767'258'000'000;
  // The offset is taken away from the fixed time, so a larger one means an older connection, and
  // the calls below go from newest to oldest. The id is built from the host before the host is
  // moved into the entry.
  const auto add = [&](std::int64_t offset, std::string host, std::string outbound,
                       std::string status, std::string rule, std::string payload, int port) {
    NetworkLogEntry entry;
    entry.id = "net-" + host;
    entry.timestamp = at - offset;
    entry.host = std::move(host);
    entry.outbound = std::move(outbound);
    entry.status = std::move(status);
    entry.rule = std::move(rule);
    entry.rulePayload = std::move(payload);
    entry.port = port;
    // The parameter has been moved from by now, so the test has to read the entry's own copy.
    if (entry.outbound == "proxy") entry.node = "Tokyo 01";
    p.networkLogs.push_back(entry);
  };
  add(0, "www.example.com", "proxy", "success", "DOMAIN-SUFFIX", "example.com", 443);
  add(4'000, "updates.vendor.net", "direct", "success", "MATCH", "", 443);
  add(9'000, "ads.tracker.test", "block", "blocked", "DOMAIN-KEYWORD", "tracker", 443);
  add(15'000, "192.0.2.10", "direct", "failed", "GEOIP", "LAN", 8080);
  // Index 1 is the second connection added above, so this must come after the calls and follow any
  // change in their order.
  p.networkLogs[1].repeatCount = 4;
  p.runtimeLogs = {{"09:40:12", "Connection", "Proxy is running", false},
                   {"09:40:10", "Info", "Selected node: Tokyo 01", false},
                   {"09:39:58", "Warning", "Node is unavailable", false}};
  p.mode = ProxyMode::rule;
  return p;
}

TEST(LogsShots, BothThemesTwoLanguagesTwoWidths) {
  const QString folder = qEnvironmentVariable("HALVYN_SHOTS_DIR");
  // The skip ends the test here, so a plain run writes nothing and does not fail.
  if (folder.isEmpty()) GTEST_SKIP() << "HALVYN_SHOTS_DIR is not set";
  QDir().mkpath(folder);
  // Two themes, two languages and two widths give eight pictures. With side margins of 24, the
  // page gets 1052 or 612 pixels.
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    for (const char* language : {"en", "zh"}) {
      for (int width : {1100, 660}) {
        const HalvynTheme theme = buildHalvynTheme(brightness, kDefaultAccent);
        QWidget root;
        root.setObjectName("appFrame");
        root.setAutoFillBackground(true);
        applyHalvynTheme(&root, theme);
        root.resize(width, 760);
        auto* layout = new QVBoxLayout(&root);
        layout->setContentsMargins(24, 16, 24, 0);
        auto* page = new LogsPage(theme, &root);
        layout->addWidget(page);
        page->setProps(sampleLogs(language));
        root.show();
        drainEvents();
        drainEvents();
        // The dark theme in Chinese at the narrow width becomes logs_dark_zh_660.png.
        const QString name =
            QStringLiteral("%1/logs_%2_%3_%4.png")
                .arg(folder, brightness == Brightness::dark ? "dark" : "light", language)
                .arg(width);
        // A picture that cannot be saved fails the test but does not stop the remaining ones.
        EXPECT_TRUE(root.grab().save(name));
      }
    }
  }
}

}  // namespace
}  // namespace halvyn::test
