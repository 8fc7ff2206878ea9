#include "base/store/background_writer.h"

#include <QMetaObject>

#include "base/async/shared.h"

namespace halvyn {

namespace {
// An idle worker ends this soon after the last write, so a quiet app keeps no extra thread.
constexpr int kWorkerExpiryMs = 2'000;
}  // namespace

BackgroundWriter::BackgroundWriter() : _receiver(std::make_unique<QObject>()) {
  _pool.setMaxThreadCount(1);
  _pool.setExpiryTimeout(kWorkerExpiryMs);
}

BackgroundWriter::~BackgroundWriter() { _pool.waitForDone(); }

void BackgroundWriter::waitForIdle() { _pool.waitForDone(); }

QCoro::Task<void> BackgroundWriter::run(std::function<void()> job) {
  Shared<void> done;
  // Valid for every job: the writer's end waits for the jobs before the receiver goes.
  QObject* receiver = _receiver.get();
  _pool.start([job = std::move(job), done, receiver]() mutable {
    std::exception_ptr failure;
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
    job = nullptr;  // what the job holds (a snapshot of a store) goes on this thread
    // The result is handed over on the event loop's thread, which alone touches `done`.
    QMetaObject::invokeMethod(
        receiver,
        [done, failure]() mutable {
          if (failure) {
            done.setError(failure);
          } else {
            done.setValue();
          }
        },
        Qt::QueuedConnection);
  });
  co_await done;
}

}  // namespace halvyn
