#pragma once

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QString>
#include <QTemporaryDir>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace halvyn::test {

// Runs the event loop until `done` holds, or fails the calling test after `limit` of real time.
// The limit only guards against a hung test; tests never rely on it for timing.
bool spinUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs the event loop once over everything already posted.
void drainEvents();

// How long runTask waits before it calls the task hung. A task's loopback exchanges and child
// processes can take many times their usual seconds on a loaded machine; only a hang may end it.
inline constexpr std::chrono::seconds kTaskHangLimit{120};

// Runs a task to its end on the event loop and gives its value, rethrowing its exception.
template <typename T>
T runTask(QCoro::Task<T> task) {
  std::optional<std::variant<std::monostate, T>> result;
  std::exception_ptr error;
  bool finished = false;
  auto driver = [](QCoro::Task<T> t, std::optional<std::variant<std::monostate, T>>* out,
                   std::exception_ptr* err, bool* fin) -> QCoro::Task<void> {
    try {
      out->emplace(std::in_place_index<1>, co_await t);
    } catch (...) {
      *err = std::current_exception();
    }
    *fin = true;
  };
  auto running = driver(std::move(task), &result, &error, &finished);
  if (!spinUntil([&] { return finished; }, kTaskHangLimit))
    throw std::runtime_error("task did not finish");
  if (error) std::rethrow_exception(error);
  return std::get<1>(std::move(*result));
}

void runTask(QCoro::Task<void> task);

// The message of the exception that `task` ends with, or "<no exception>".
template <typename T>
std::string taskError(QCoro::Task<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      runTask(std::move(task));
    } else {
      (void)runTask(std::move(task));
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

// A temporary folder under the build tree (HALVYN_TEST_TMP) or the system's, removed afterwards.
class TempDir {
 public:
  TempDir();
  QString path() const { return _dir.path(); }
  QString file(const QString& name) const { return QDir(_dir.path()).filePath(name); }

 private:
  QTemporaryDir _dir;
};

// Sets the TZ variable for the life of the object (and re-reads the zone), then restores it.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();

 private:
  QByteArray _previous;
  bool _hadPrevious;
};

}  // namespace halvyn::test
