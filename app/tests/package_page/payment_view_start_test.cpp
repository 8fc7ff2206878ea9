// The payment view is refused, rather than loaded, where the web engine would end the whole
// client: run by root with the engine's sandbox on.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <stdexcept>

#include "pages/package/payment_web_view_loader.h"
#include "pages/package/plan_payment_dialog.h"
#include "support/test_support.h"
#include "theme/halvyn_theme.h"

namespace halvyn::test {
namespace {

TEST(PaymentViewStartTest, OnlyRootWithTheSandboxOnIsRefused) {
  struct Case {
    bool root;
    bool sandboxDisabled;
    QByteArray flags;
    bool refused;
  };
  const std::vector<Case> cases = {
      {false, false, {}, false},
      {true, false, {}, true},
      {true, true, {}, false},
      {true, false, "--no-sandbox", false},
      {true, false, " --use-fake-device-for-media-stream   --no-sandbox ", false},
      {true, false, "--use-fake-device-for-media-stream", true},
      {true, false, "--no-sandboxes", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(webEngineRefusesToStart(c.root, c.sandboxDisabled, c.flags), c.refused)
        << c.root << " " << c.sandboxDisabled << " " << c.flags.constData();
  }
}

// A view that cannot start leaves the dialog with its message and the browser and close buttons.
TEST(PaymentViewStartTest, AViewThatCannotStartLeavesTheBrowserRoad) {
  const HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  std::vector<std::string> opened;
  PlanPaymentDialog dialog(
      "en", nullptr, "https://pay.example.test/p/1",
      []() -> std::unique_ptr<PaymentWebView> {
        throw std::runtime_error("The payment view cannot start as root with its sandbox on");
      },
      [&opened](const std::string& url, PlanPaymentDialog::LaterFailure) { opened.push_back(url); },
      theme);
  dialog.show();
  test::drainEvents();
  EXPECT_EQ(dialog.findChild<QLabel*>("plan-payment-error")->text(), "Payment unavailable");
  auto* back = dialog.findChild<QPushButton*>("plan-payment-back");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->isEnabled());
  auto* browser = dialog.findChild<QPushButton*>("plan-payment-open-browser");
  ASSERT_TRUE(browser && browser->isEnabled());
  browser->click();
  EXPECT_EQ(opened, std::vector<std::string>{"https://pay.example.test/p/1"});
  EXPECT_TRUE(dialog.findChild<QPushButton*>("plan-payment-close")->isEnabled());
}

}  // namespace
}  // namespace halvyn::test
