// A stored sign-in that the backend no longer knows (the demo backend restarted without it): the
// start-up restore ends the session and shows the sign-in form, instead of keeping the cached
// account with an empty node list and no way out.

#include <gtest/gtest.h>

#include "../shell/shell_fixture.h"
#include "fixtures/demo_backend/demo_backend.h"
#include "fixtures/fake_backend/fake_backend.h"
#include "services/api/halvyn_api.h"
#include "services/auth/auth_secure_store.h"
#include "services/auth/persisted_auth_storage.h"

namespace halvyn::test {
namespace {

class ForgottenSessionTest : public ShellTest {
 protected:
  ForgottenSessionTest()
      : demoState(demo::DemoState::open(dir.file("demo").toStdString())), backend(demoState.ca()) {
    demo::DemoOptions options;
    options.apiHosts = {"api.a.test"};
    options.nodeCount = 4;
    options.regionCount = 2;
    options.nowMs = [this] { return clock.nowMs(); };
    demoBackend = std::make_unique<demo::DemoBackend>(demoState, backend, options);

    HALVYNApiOptions apiOptions;
    apiOptions.timers = &clock;
    apiOptions.http = backend.clientOptions(&clock);
    apiOptions.loadDeviceIdentity = [this] {
      return ClientDeviceIdentity::load(prefs.get(), "10.0.22631");
    };
    apiOptions.builtInBaseUrl = "https://api.a.test/api/v1";
    api = HALVYNApi::create(std::move(apiOptions));
    authStorage = std::make_shared<PersistedAuthStorage>(prefs.get(), &authSecrets, &clock);
  }

  ~ForgottenSessionTest() override {
    shell.reset();
    api->close();
    runTask(api->background().idle());
  }

  DesktopShell& startSession() {
    auto c = config();
    c.api = api;
    c.authStorage = authStorage;
    shell = std::make_unique<DesktopShell>(std::move(c));
    shell->initState();
    settle();
    runTask(api->background().idle());
    return *shell;
  }

  std::size_t requestsTo(const std::string& path) const {
    return backend.requestsTo("api.a.test", "/api/v1" + path).size();
  }

  TempDir dir;
  demo::DemoState demoState;
  FakeBackend backend;
  std::unique_ptr<demo::DemoBackend> demoBackend;
  std::shared_ptr<HALVYNApi> api;
  PlatformAuthSecureStore authSecrets{&secrets};
  std::shared_ptr<PersistedAuthStorage> authStorage;
};

TEST_F(ForgottenSessionTest, AStoredSessionTheBackendLostEndsOnTheSignInForm) {
  // What an earlier run stored: a session that this backend never gave out (or has forgotten).
  AuthSession stored;
  stored.accessToken = "eyJhbGciOiJub25lIn0.e30.forgotten";
  stored.refreshToken = "demo-refresh-forgotten";
  stored.user.id = "1000";
  stored.user.email = demo::DemoOptions::kAccountEmail;
  stored.user.planName = "Demo Pro";
  runTask(authStorage->save(stored));

  startSession();
  // The backend was asked, refused the access token and then the renewal.
  EXPECT_GE(requestsTo("/me/profile"), 1u);
  EXPECT_EQ(requestsTo("/auth/refresh"), 1u);
  // Signed out, on the account page (the sign-in form), with nothing of the account kept.
  EXPECT_FALSE(state()._authState.signedIn);
  EXPECT_FALSE(state()._authState.user.has_value());
  EXPECT_EQ(state()._page, MonoPageId::account);
  EXPECT_TRUE(state()._nodes.empty());
  EXPECT_FALSE(state()._nodesLoading);
  EXPECT_FALSE(runTask(authStorage->load()).has_value());
  for (const auto& line : logLines()) {
    EXPECT_EQ(line.find("cached session retained"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace halvyn::test
