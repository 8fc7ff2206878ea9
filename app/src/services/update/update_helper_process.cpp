/*
 * Brings what the platform layer reports on its own thread to coroutines on the event loop. Each
 * sink callback posts a change through the bridge; on the event loop's thread the change updates
 * the inbox and wakes the waiters, which test their condition again. start() waits this way for
 * the launch, read() for output and exitCode() for the end. close() cuts the link and wakes the
 * remaining waiters, and reports that come later are dropped.
 */
#include "services/update/update_helper_process.h"

#include <QMetaObject>
#include <QObject>
#include <array>
#include <deque>
#include <mutex>

#include "base/async/shared.h"

namespace halvyn {

// Between the platform's thread and the event loop. `receiver` lives on the event loop's thread;
// the platform's thread posts to it under `lock`, and it is cleared under `lock` before it goes.
struct UpdateHelperBridge {
  std::mutex lock;
  QObject* receiver = nullptr;

  template <typename F>
  void post(F work) {
    // Held during the post as well as the check, so the receiver cannot be destroyed between the
    // two. The work itself is queued and runs later, outside this lock.
    std::lock_guard guard(lock);
    if (receiver) QMetaObject::invokeMethod(receiver, std::move(work), Qt::QueuedConnection);
  }
};

// Touched on the event loop's thread only.
struct UpdateHelperInbox {
  // Shared with the sink's callbacks, so the lock they take still exists after the inbox is gone.
  std::shared_ptr<UpdateHelperBridge> bridge = std::make_shared<UpdateHelperBridge>();
  std::unique_ptr<QObject> receiver = std::make_unique<QObject>();
  bool started = false;
  std::optional<std::string> startFailure;
  // Index 0 is standard output and 1 standard error: the stream number less one.
  std::array<std::deque<std::string>, 2> pieces;
  std::array<bool, 2> ended{false, false};
  // The outer optional says whether the end was reported, the inner one whether there was an exit
  // code.
  std::optional<std::optional<int>> exit;
  bool closed = false;
  // Completes once, at the next change; notify() puts a new one in its place.
  Shared<void> changed;

  UpdateHelperInbox() { bridge->receiver = receiver.get(); }
  ~UpdateHelperInbox() { detach(); }

  void detach() {
    std::lock_guard guard(bridge->lock);
    bridge->receiver = nullptr;
  }

  void notify() {
    // The replacement comes before setValue(), so a waiter that wakes and must wait again takes
    // the new signal and not the one already completed.
    Shared<void> waiting = changed;
    changed = Shared<void>();
    waiting.setValue();
  }
};

UpdateHelperProcess::UpdateHelperProcess(std::shared_ptr<UpdateHelperInbox> inbox)
    : _inbox(std::move(inbox)) {}

UpdateHelperProcess::~UpdateHelperProcess() { close(); }

QCoro::Task<std::shared_ptr<UpdateHelperProcess>> UpdateHelperProcess::start(
    UpdateHelperPlatform* platform, UpdateHelperCommand command) {
  auto inbox = std::make_shared<UpdateHelperInbox>();
  auto sink = std::make_shared<UpdateHelperSink>();
  // The callbacks hold the inbox weakly, so a sink the platform keeps for long does not keep the
  // inbox alive.
  const std::weak_ptr<UpdateHelperInbox> weak = inbox;
  const std::shared_ptr<UpdateHelperBridge> bridge = inbox->bridge;
  // Each report is applied on the event loop's thread, when the inbox is still there.
  auto apply = [bridge, weak](auto change) {
    bridge->post([weak, change = std::move(change)]() mutable {
      // Changes queued before close() can still run after it, since the receiver lives on; the
      // closed flag stops them here.
      if (auto held = weak.lock(); held && !held->closed) {
        change(*held);
        held->notify();
      }
    });
  };
  sink->onStartFailed = [apply](std::string failure) {
    apply([failure = std::move(failure)](UpdateHelperInbox& box) { box.startFailure = failure; });
  };
  sink->onStarted = [apply] { apply([](UpdateHelperInbox& box) { box.started = true; }); };
  sink->onOutput = [apply](int stream, std::string bytes) {
    apply([stream, bytes = std::move(bytes)](UpdateHelperInbox& box) mutable {
      box.pieces[stream - 1].push_back(std::move(bytes));
    });
  };
  sink->onStreamEnd = [apply](int stream) {
    apply([stream](UpdateHelperInbox& box) { box.ended[stream - 1] = true; });
  };
  sink->onExit = [apply](std::optional<int> code) {
    apply([code](UpdateHelperInbox& box) { box.exit = code; });
  };

  platform->start(std::move(command), std::move(sink));
  while (!inbox->started && !inbox->startFailure) {
    // Changes are applied on this same thread, so none can slip in between the test and the wait.
    // The local copy is needed because notify() replaces the member.
    Shared<void> changed = inbox->changed;
    co_await changed;
  }
  if (inbox->startFailure) throw UpdateHelperPlatformError(*inbox->startFailure);
  co_return std::shared_ptr<UpdateHelperProcess>(new UpdateHelperProcess(inbox));
}

// `stream` must be 1 or 2. Pieces already queued are handed out before the end of the stream or a
// close is reported as none.
QCoro::Task<std::optional<std::string>> UpdateHelperProcess::read(int stream) {
  // The coroutine's own reference keeps the inbox alive while it is suspended, even if the process
  // object is destroyed meanwhile.
  auto inbox = _inbox;
  const std::size_t index = static_cast<std::size_t>(stream - 1);
  while (inbox->pieces[index].empty() && !inbox->ended[index] && !inbox->closed) {
    Shared<void> changed = inbox->changed;
    co_await changed;
  }
  if (inbox->pieces[index].empty()) co_return std::nullopt;
  std::string piece = std::move(inbox->pieces[index].front());
  inbox->pieces[index].pop_front();
  co_return piece;
}

QCoro::Task<std::optional<int>> UpdateHelperProcess::exitCode() {
  auto inbox = _inbox;
  while (!inbox->exit && !inbox->closed) {
    Shared<void> changed = inbox->changed;
    co_await changed;
  }
  // An exit code that arrived before close() is still given; only an unknown end fails.
  if (!inbox->exit) throw UpdateHelperPlatformError("the update helper is no longer watched");
  std::optional<int> code = *inbox->exit;
  co_return code;
}

void UpdateHelperProcess::close() {
  if (_inbox->closed) return;
  // Set before notify(), so that woken readers see the close and finish instead of waiting again.
  _inbox->closed = true;
  _inbox->detach();
  _inbox->notify();
}

}  // namespace halvyn
