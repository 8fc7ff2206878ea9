#pragma once

#include <QVBoxLayout>
#include <QWidget>

#include "app_host.h"
#include "support/fake_runner.h"

namespace halvyn::test {

// The runner's side of the app library's start: the messenger, a parent with a layout, and a
// count of the first-frame calls.
class FakeAppHost final : public AppHost {
 public:
  FakeAppHost() { new QVBoxLayout(&parent); }
  Messenger& messenger() override { return runner.appMessenger(); }
  QWidget* viewParent() override { return &parent; }
  void firstFrameReady() override { ++firstFrames; }

  FakeRunner runner;
  QWidget parent;
  int firstFrames = 0;
};

}  // namespace halvyn::test
