#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QThreadPool>
#include <functional>
#include <memory>

namespace halvyn {

// Runs the stores' file writes (serialising, sealing, the flushed write and the rename) on one
// worker thread, one after another in the order they were asked for, so the event loop never
// waits on a disk. The worker starts with the first write and ends when writes stop coming.
// Ending the writer waits for the writes already asked for: nothing asked for is lost at exit.
class BackgroundWriter {
 public:
  BackgroundWriter();
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Runs `job` on the worker; completes on the calling (event-loop) thread once it has run, with
  // its exception if it threw one.
  QCoro::Task<void> run(std::function<void()> job);

  // Blocks until every write asked for so far has run (for the end of the app and for tests).
  void waitForIdle();

 private:
  QThreadPool _pool;
  std::unique_ptr<QObject> _receiver;  // lives on the event loop's thread; gets the results
};

}  // namespace halvyn
