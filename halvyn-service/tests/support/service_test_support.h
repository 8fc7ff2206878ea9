#pragma once

// Small helpers for the service's tests (which are Qt-free like the service itself).

// clang-format off
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace halvyn::service::test {

// A fresh directory under HALVYN_TEST_TMP (or the system's temporary folder), removed afterwards.
class TempDirectory {
 public:
  TempDirectory();
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::string& path() const { return _path; }
  std::string file(const std::string& name) const { return _path + "/" + name; }

 private:
  std::string _path;
};

std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);

// Polls until `done` holds; false after `limit` (a guard against a hung test, not a timing check).
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

// Whether a process exists and has not ended (a zombie counts as ended).
bool processRunning(long pid);

// The value of the first "key=value" line of a report.
std::string reportValue(const std::string& report, const std::string& key);

// Runs an awaitable on a fresh io_context until everything it started has finished.
template <typename T>
T runAwaitable(boost::asio::awaitable<T> task) {
  boost::asio::io_context context;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr error, T value) {
    failure = error;
    if (!error) result = std::move(value);
  });
  context.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

bool runningAsRoot();

}  // namespace halvyn::service::test
