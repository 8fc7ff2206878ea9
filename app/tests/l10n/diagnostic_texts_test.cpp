// The network diagnostics' and the exit-IP test's own texts reach the user translated, in the
// network test page's cards and in the logs page, with their values kept as they came.
#include "l10n/diagnostic_texts.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "l10n/runtime_error_text.h"
#include "l10n/translation_catalogue.h"
#include "l10n/translations.h"

namespace halvyn {
namespace {

TEST(DiagnosticTexts, EveryTextHasAnEntryInEveryLanguage) {
  const TranslationTables tables = loadBuiltInTranslationTables();
  for (std::string_view key : diagnosticTextKeys()) {
    const std::string k(key);
    for (const Json* table : {&tables.en, &tables.es, &tables.pt, &tables.id, &tables.zh}) {
      EXPECT_TRUE(table->contains(k)) << k;
    }
    EXPECT_NE(t("zh", key), k) << k;
  }
}

TEST(DiagnosticTexts, WordsAreTranslatedAndValuesKept) {
  struct Case {
    const char* english;
    std::optional<std::string> chinese;
  };
  const Case cases[] = {
      {"No DNS records", "没有 DNS 记录"},
      {"HTTP probe returned 999", "HTTP 探测返回 999"},
      {"HTTP probe returned no HTTP status", "HTTP 探测未返回 HTTP 状态码"},
      {"Route command exit 0", "路由命令退出，代码 0"},
      {"Route command exit 1: The requested operation requires elevation.",
       "路由命令退出，代码 1：The requested operation requires elevation."},
      {"HTTP probe curl.exe exit 7: curl: (7) Failed to connect",
       "HTTP 探测 curl.exe 退出，代码 7：curl: (7) Failed to connect"},
      // The reasons inside are the diagnostics' own texts or catalogue keys, and translate too.
      {"HTTP probe could not start curl.exe: not installed (looked for curl.exe, curl)",
       "HTTP 探测无法启动 curl.exe：未安装（已查找 curl.exe, curl）"},
      {"HTTP probes failed: www.example.com: Request timed out | example.org: HTTP probe "
       "returned 999",
       "HTTP 探测失败：www.example.com: " + t("zh", "Request timed out") +
           " | example.org: HTTP 探测返回 999"},
      {"DNS lookup failed: Host not found", "DNS 解析失败：Host not found"},
      {"HTTP 503", "HTTP 状态 503"},
      {"Missing or invalid IP address", "IP 地址缺失或无效"},
      // A value that looks like a placeholder is shown as it came.
      {"Route command exit 2: bad {code} here", "路由命令退出，代码 2：bad {code} here"},
      // Answers of a check are not texts of the diagnostics: addresses, a status line, a table.
      {"93.184.216.34, 2606:2800:220:1::", std::nullopt},
      {"HTTP 200 via 127.0.0.1:20260\nhttps://www.example.com", std::nullopt},
      {"HTTP probe returned soon", std::nullopt},
      {"Route command exit", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(localizedDiagnosticText("zh", c.english), c.chinese) << c.english;
  }
  EXPECT_EQ(localizedDiagnosticText("en", "HTTP probe returned 999"), "HTTP probe returned 999");
}

TEST(DiagnosticTexts, FailuresAndLogLinesCarryThemTranslated) {
  // As the network test page's cards show a failed check, and as the logs page shows the line
  // the connection health check writes.
  EXPECT_EQ(formatLocalizedRuntimeError("zh", std::runtime_error("Exception: No DNS records")),
            "没有 DNS 记录");
  EXPECT_EQ(localizeRuntimeMessage("zh",
                                   "Connection health check failed; retrying in 10 seconds: HTTP "
                                   "probe returned no HTTP status"),
            "连接健康检查失败，10 秒后重试: HTTP 探测未返回 HTTP 状态码");
  EXPECT_EQ(localizeRuntimeMessage("es", "Connection health target: www.example.com"),
            "Destino de la comprobación de conexión: www.example.com");
  // Other lines the logs page shows most: the words translate, the values stay.
  EXPECT_EQ(localizeRuntimeMessage("zh", "Node latency test completed: total=8, success=8"),
            "节点延迟测试完成: total=8, success=8");
  EXPECT_EQ(localizeRuntimeMessage("zh", "System proxy is restored"), "系统代理已恢复");
}

}  // namespace
}  // namespace halvyn
