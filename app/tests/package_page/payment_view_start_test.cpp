// The payment view is refused, rather than loaded, where the web engine would end the whole
// client: run by root with the engine's sandbox on.
#include <gtest/gtest.h>

#include "widgets/payment_web_view_loader.h"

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

}  // namespace
}  // namespace halvyn::test
