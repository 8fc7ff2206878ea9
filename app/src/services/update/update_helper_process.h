#pragma once

#include <QCoro/QCoroTask>
#include <memory>
#include <optional>
#include <string>

#include "services/platform/update_helper_platform.h"

namespace halvyn {

struct UpdateHelperInbox;

// A started update helper as the event loop sees it: what the platform layer reports from its
// own thread is queued here and read by coroutines on the event loop's thread.
class UpdateHelperProcess {
 public:
  static constexpr int kStandardOutput = 1;
  static constexpr int kStandardError = 2;

  // Starts `command` through `platform` and completes once it runs; fails with
  // UpdateHelperPlatformError when it cannot be started.
  static QCoro::Task<std::shared_ptr<UpdateHelperProcess>> start(UpdateHelperPlatform* platform,
                                                                 UpdateHelperCommand command);

  ~UpdateHelperProcess();

  // The next piece of a stream, or none once it has ended (or the process was closed).
  QCoro::Task<std::optional<std::string>> read(int stream);
  // The exit code once the helper ended (none when it did not end normally). Fails when the
  // process was closed before its end was known.
  QCoro::Task<std::optional<int>> exitCode();

  // Stops listening: readers see the streams end and exitCode fails. The helper itself runs on.
  void close();

 private:
  explicit UpdateHelperProcess(std::shared_ptr<UpdateHelperInbox> inbox);
  std::shared_ptr<UpdateHelperInbox> _inbox;
};

}  // namespace halvyn
