#pragma once

#include <algorithm>
#include <vector>

#include "../shell_session/session_fixture.h"
#include "services/platform/file_system.h"
#include "services/usage/usage_outbox.h"

namespace halvyn::test {

inline ClientManifest tokyoManifest() {
  ClientManifest manifest;
  ManifestNode node;
  node.id = "jp-1";
  node.name = "Tokyo 01";
  node.type = "vless";
  node.uuid = "7f1c6a4e-0000-4000-8000-000000000001";
  node.server = "jp.example.net";
  node.port = 443;
  manifest.nodes.push_back(node);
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
class StepsTest : public SessionTest {
 protected:
  void TearDown() override {
    // A shell that goes while connected stops the proxy first: let that stop end.
    if (shell) {
      shell->dispose();
      runTask(shell->exitStop());
      settleAll();
    }
    pending.clear();
    SessionTest::TearDown();
  }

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

  // Tests set the fields the node and session areas own.
  DesktopShellState& edit() { return const_cast<DesktopShellState&>(shell->state()); }

  void signIn(ProxyMode mode = ProxyMode::rule) {
    auto& s = edit();
    s._authState.signedIn = true;
    s._authState.accessToken = "access";
    s._authState.refreshToken = "refresh";
    UserInfo user;
    user.id = "42";
    user.email = "ada@example.com";
    s._authState.user = user;
    s._manifest = tokyoManifest();
    s._nodes = {tokyo()};
    s._selectedNodeId = "jp-1";
    s._mode = mode;
    validTokens.insert("access");
  }

  void toggle() {
    pending.push_back(shell->_toggleConnection(CallerContext(shell.get())));
    finish();
  }
  void finish() {
    ASSERT_TRUE(spinUntil([&] {
      return std::all_of(pending.begin(), pending.end(), [](auto& t) { return t.isReady(); });
    }));
    settleAll();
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

  bool hasLog(const std::string& line) const {
    const auto lines = logLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  TempDir dir;
  std::unique_ptr<FileSystem> files = createNativeFileSystem();
  std::shared_ptr<UsageOutboxStore> outbox = std::make_shared<UsageOutboxStore>(
      UsageOutboxFileStore(files.get(), dir.path().toStdString()));
  std::vector<std::string> candidateHosts;
  std::vector<QCoro::Task<void>> pending;
};

}  // namespace halvyn::test
