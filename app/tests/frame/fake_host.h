#pragma once

// The runner's side of the app library's start, for the frame tests: the messenger of a fake
// runner, a parent with a layout to draw into, and a count of the first-frame calls.
#include <QVBoxLayout>
#include <QWidget>

#include "app_host.h"
#include "support/fake_runner.h"

namespace halvyn::test {

class FakeHost final : public AppHost {
 public:
  FakeHost() { new QVBoxLayout(&parent); }
  Messenger& messenger() override { return runner.appMessenger(); }
  QWidget* viewParent() override { return &parent; }
  void firstFrameReady() override { ++firstFrames; }

  FakeRunner runner;
  QWidget parent;
  int firstFrames = 0;
};

}  // namespace halvyn::test
