#pragma once

// The frame tests' name for the runner's side of the app library's start.
#include "support/fake_app_host.h"

namespace halvyn::test {

using FakeHost = FakeAppHost;

}  // namespace halvyn::test
