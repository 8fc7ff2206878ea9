/*
 * Builds the application list on a detached thread and hands it to the waiting callbacks on the UI
 * thread. list() answers from the cache, joins the run in flight or starts one with a poll timer
 * beside it. The worker posts finish() when it is done and the timer calls the same finish(), so
 * whichever comes first delivers the outcome and the other finds nothing to deliver. cancel()
 * drops the run, the waiting callbacks and the cache.
 */
#include "application_discovery.h"

#include <QMetaObject>
#include <QString>
#include <mutex>
#include <system_error>
#include <thread>

namespace halvyn::runner {

namespace {

constexpr char kFailed[] = "Windows application discovery failed";
constexpr char kTimedOut[] = "Windows application discovery timed out";
constexpr char kUnscheduled[] = "Unable to schedule application discovery";

// Lenient: a unit without a UTF-8 form becomes U+FFFD.
std::string toUtf8(const std::u16string &text) {
  return QString::fromStdU16String(text).toUtf8().toStdString();
}

}  // namespace

ChannelMap applicationEntryToValue(const ApplicationEntry &entry) {
  return {{"displayName", toUtf8(entry.displayName)},
          {"executablePath", toUtf8(entry.executablePath)},
          {"processName", toUtf8(entry.processName)},
          {"running", entry.running}};
}

// Shared by the UI thread and one worker; the last owner frees it. The worker
// may outlive the window.
struct SystemApplications::Run {
  // Guards receiver, done, result and error. `cancelled` is atomic because the enumeration reads
  // it without the lock.
  std::mutex lock;
  std::atomic<bool> cancelled{false};
  QObject *receiver = nullptr;  // cleared by the UI thread when it stops waiting
  bool done = false;
  ChannelList result;
  std::string error;
};

// `_receiver` belongs to the thread that constructs this object, so calls queued on it run there.
SystemApplications::SystemApplications(std::shared_ptr<TimerService> timers, Enumerate enumerate,
                                       IconSource icons, PickerRules picker)
    : _timers(std::move(timers)),
      _enumerate(std::move(enumerate)),
      _icons(std::move(icons)),
      _picker(std::move(picker)),
      _receiver(std::make_unique<QObject>()) {}

ChannelBytes SystemApplications::icon(const QString &executablePath) {
  if (executablePath.isEmpty()) return {};
  return _icons(executablePath.toStdU16String());
}

void SystemApplications::pickExecutable(QWidget *owner, PickDone done) {
  _picker.pick(owner, [done = std::move(done)](std::optional<ApplicationEntry> entry) {
    if (entry) {
      done(applicationEntryToValue(*entry));
    } else {
      done(std::nullopt);
    }
  });
}

// Clears the run's receiver under its lock before `_receiver` is destroyed, so a worker still busy
// cannot post to a dead object.
SystemApplications::~SystemApplications() { cancel(); }

void SystemApplications::list(bool refresh, ListDone done) {
  const std::int64_t now = _timers->nowMs();
  if (!refresh && _cached && now - _cachedAtMs < kCacheMs) {
    // Answered from the recent list, still through the event loop like every
    // answer.
    std::weak_ptr<int> generation = _generation;
    QMetaObject::invokeMethod(
        _receiver.get(),
        [generation, current = *_generation, entries = *_cached, done = std::move(done)] {
          auto alive = generation.lock();
          // An expired pointer means this object is gone, a different number that cancel() ran
          // after the call was queued. Either way the callback is dropped.
          if (alive && *alive == current) done(entries, {});
        },
        Qt::QueuedConnection);
    return;
  }
  _waiting.push_back(std::move(done));
  if (_run) return;  // a refresh joins the run in flight too
  auto run = std::make_shared<Run>();
  run->receiver = _receiver.get();
  _run = run;
  _startMs = now;
  _poll = _timers->start(
      kPollInterval, [this] { finish(); }, true);
  if (!_poll) {
    std::lock_guard<std::mutex> guard(run->lock);
    run->error = kUnscheduled;
    run->done = true;
  } else {
    try {
      // The thread holds its own share of the run and a copy of the enumerator, so both can
      // outlast this object.
      std::thread([run, enumerate = _enumerate, self = this] {
        std::vector<ApplicationEntry> entries;
        std::string error;
        try {
          entries = enumerate(run->cancelled);
        } catch (const std::exception &e) {
          error = e.what();
          if (error.empty()) error = kFailed;
          entries.clear();
        } catch (...) {
          error = kFailed;
          entries.clear();
        }
        ChannelList result;
        if (error.empty()) {
          result.reserve(entries.size());
          for (const ApplicationEntry &entry : entries) {
            result.push_back(applicationEntryToValue(entry));
          }
        }
        std::lock_guard<std::mutex> guard(run->lock);
        if (!run->receiver) return;  // nobody waits any more: the outcome is dropped
        run->result = std::move(result);
        run->error = std::move(error);
        run->done = true;
        // Posted under the lock, so a window that stopped waiting gets no
        // message. `self` is touched only on the UI thread, and the receiver it
        // owns drops the message when it goes first.
        QMetaObject::invokeMethod(
            run->receiver, [self] { self->finish(); }, Qt::QueuedConnection);
      }).detach();
      return;
    } catch (const std::system_error &e) {
      std::lock_guard<std::mutex> guard(run->lock);
      run->error = e.what();
      run->done = true;
    }
  }
  finish();
}

void SystemApplications::finish() {
  // A message posted by an earlier run may arrive after the timer has delivered its outcome.
  if (!_run) return;
  ChannelList result;
  std::string error;
  {
    std::lock_guard<std::mutex> guard(_run->lock);
    if (!_run->done) {
      // A finished run is delivered even when found after the limit. An unfinished one goes on at
      // 29999 ms and fails at 30000 ms.
      if (_timers->nowMs() - _startMs < kTimeoutMs) return;
      error = kTimedOut;
    } else {
      result = std::move(_run->result);
      error = std::move(_run->error);
    }
    _run->receiver = nullptr;
    _run->cancelled = true;
  }
  _poll.reset();
  _run.reset();
  // Moved out, with `_run` already cleared, before a callback runs. One that calls list() again
  // then gets the new cache or starts a new run, and does not join the finished one or change the
  // vector being walked.
  std::vector<ListDone> waiting = std::move(_waiting);
  _waiting.clear();
  if (error.empty()) {
    _cached = result;
    _cachedAtMs = _timers->nowMs();
    answer(std::move(waiting), result, {});
  } else {
    // A failure leaves the earlier cached list and its time as they were.
    answer(std::move(waiting), std::nullopt, error);
  }
}

void SystemApplications::answer(std::vector<ListDone> waiting,
                                const std::optional<ChannelList> &entries,
                                const std::string &error) {
  for (ListDone &done : waiting) done(entries, error);
}

void SystemApplications::cancel() {
  _picker.cancel();
  // Voids answers from the cache that are still queued in the event loop.
  ++*_generation;
  _poll.reset();
  if (_run) {
    std::lock_guard<std::mutex> guard(_run->lock);
    _run->receiver = nullptr;
    _run->cancelled = true;
  }
  _run.reset();
  // These callbacks are dropped without being called.
  _waiting.clear();
  _cached.reset();
}

}  // namespace halvyn::runner
