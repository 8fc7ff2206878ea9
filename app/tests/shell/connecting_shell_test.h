#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shell/desktop_shell.h"
#include "support/test_support.h"

namespace halvyn::test {

// The node the connection tests run on, as the manifest lists it.
inline ManifestNode tokyoManifestNode() {
  ManifestNode node;
  node.id = "jp-1";
  node.name = "Tokyo 01";
  node.type = "vless";
  node.uuid = "7f1c6a4e-0000-4000-8000-000000000001";
  node.server = "jp.example.net";
  node.port = 443;
  return node;
}

// A shell fixture whose tests connect and leave toggles running: the shell goes through its own
// stop before the base's ports do.
template <typename Base>
class ConnectingShellTest : public Base {
 protected:
  void TearDown() override {
    // A shell that goes while connected stops the proxy first: let that stop end.
    if (this->shell) {
      this->shell->dispose();
      runTask(this->shell->exitStop());
      settleShell();
    }
    pending.clear();
    Base::TearDown();
  }

  // Lets the shell's work end; a fixture with more work in flight waits for that as well.
  virtual void settleShell() { this->settle(); }

  // Tests set the fields the node and session areas own.
  DesktopShellState& edit() { return const_cast<DesktopShellState&>(this->shell->state()); }

  // Runs the event loop until every started task has ended and the shell's work is idle.
  void finish() {
    ASSERT_TRUE(spinUntil([&] {
      return std::all_of(pending.begin(), pending.end(), [](auto& t) { return t.isReady(); });
    }));
    settleShell();
  }

  bool hasLog(const std::string& line) const {
    const auto lines = this->logLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::vector<QCoro::Task<void>> pending;
};

}  // namespace halvyn::test
