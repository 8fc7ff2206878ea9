#pragma once

#include <algorithm>
#include <vector>

#include "../shell/connecting_shell_test.h"
#include "../shell_session/session_fixture.h"
#include "base/platform/file_system.h"
#include "services/usage/usage_outbox.h"

namespace halvyn::test {

inline ClientManifest tokyoManifest() {
  ClientManifest manifest;
  manifest.nodes.push_back(tokyoManifestNode());
  return manifest;
}

inline NodeInfo tokyo() {
  NodeInfo node;
  node.id = "jp-1";
  node.name = "Tokyo 01";
  node.server = "203.0.113.7";
  return node;
}

// A shell with the real backend client and a real usage outbox in a folder of its own; the
// runtime and the system settings are scripted at their ports.
class StepsTest : public ConnectingShellTest<SessionTest> {
 protected:
  // The backend client answers in real time: its work in flight ends the shell's too.
  void settleShell() override { settleAll(); }

  StepsTest() {
    ClientManifest manifest = tokyoManifest();
    ManifestProxyGroup group;
    group.name = "Streaming";
    group.options = {"Tokyo 01"};
    manifest.proxyGroups.push_back(group);
    backend.on("GET", "*", "/api/v1/client/manifest", FakeResponse::envelope(manifest.toJson()));
  }

  DesktopShellConfig stepsConfig() {
    auto c = config();
    c.api = api;
    c.authStorage = authStorage;
    c.guestCache = guestCache;
    c.usageOutbox = outbox;
    c.candidateApiHosts = [this] { return candidateHosts; };
    return c;
  }

  // A started shell with no session, no guest grant and the settings restored.
  DesktopShell& startQuiet() {
    shell = std::make_unique<DesktopShell>(stepsConfig());
    shell->initState();
    settleAll();
    return *shell;
  }

  void signIn(ProxyMode mode = ProxyMode::rule) {
    auto& s = edit();
    s._authState.signedIn = true;
    s._authState.accessToken = "access";
    s._authState.refreshToken = "refresh";
    UserInfo user;
    user.id = "42";
    user.email = "ada@example.com";
    s._authState.user = user;
    s._manifest = std::make_shared<const ClientManifest>(tokyoManifest());
    s._nodes = {tokyo()};
    s._selectedNodeId = "jp-1";
    s._mode = mode;
    validTokens.insert("access");
  }

  void toggle() {
    pending.push_back(shell->_toggleConnection(CallerContext(shell.get())));
    finish();
  }
  void connect() {
    toggle();
    ASSERT_TRUE(state()._connected)
        << ::testing::PrintToString(logLines()) << ::testing::PrintToString(ui.toasts);
  }
  // Moves the virtual clock on in steps of `step`, letting the shell's work end after each.
  void advance(Millis total, Millis step = Millis(1000)) {
    for (Millis done{0}; done < total; done += step) {
      clock.advance(step);
      settleAll();
    }
  }

  TempDir dir;
  std::unique_ptr<FileSystem> files = createNativeFileSystem();
  std::shared_ptr<UsageOutboxStore> outbox = std::make_shared<UsageOutboxStore>(
      UsageOutboxFileStore(files.get(), dir.path().toStdString()));
  std::vector<std::string> candidateHosts;
};

}  // namespace halvyn::test
