#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/async/shared.h"
#include "services/update/release_install_types.h"

namespace halvyn::test {

// The release installer at its interface: keeps every request, reports progress when told to,
// and ends each install as the test decides. A cancellation ends the waiting install at once
// with ReleaseInstallCancelledException, as the real download does.
class FakeReleaseInstaller final : public ReleaseInstaller {
 public:
  QCoro::Task<void> downloadAndInstall(ReleaseInstallRequest request) override {
    requests.push_back(request);
    Shared<void> outcome;
    _outcome = outcome;
    const auto cancellation = request.cancellation;
    const auto id = cancellation->add([outcome]() mutable {
      outcome.setError(std::make_exception_ptr(ReleaseInstallCancelledException()));
    });
    try {
      co_await outcome;
    } catch (...) {
      cancellation->remove(id);
      throw;
    }
    cancellation->remove(id);
    // The hand-off calls the exit preparation once the update script is ready.
    if (callBeforeExit) {
      auto preparing = request.beforeExit();
      co_await std::move(preparing);
    }
  }

  // Given once, as the updates folder gives them.
  QCoro::Task<std::vector<std::string>> takeUnshownFailures() override {
    co_return std::exchange(unshownFailures, {});
  }

  void progress(ReleaseInstallStage stage, std::int64_t received, std::int64_t total) {
    ReleaseInstallProgress p;
    p.stage = stage;
    p.receivedBytes = received;
    p.totalBytes = total;
    requests.back().onProgress(p);
  }
  void succeed() { _outcome.setValue(); }
  void fail(std::exception_ptr failure) { _outcome.setError(std::move(failure)); }

  std::vector<ReleaseInstallRequest> requests;
  bool callBeforeExit = false;
  std::vector<std::string> unshownFailures;

 private:
  Shared<void> _outcome;
};

}  // namespace halvyn::test
