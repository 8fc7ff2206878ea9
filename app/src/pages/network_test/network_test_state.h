#pragma once

#include <QObject>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/task_tracker.h"
#include "services/network_test/ip_test_service.h"
#include "shell/screen_props.h"

namespace halvyn {

enum class DiagnosticState { waiting, running, success, failure };

struct DiagnosticResult {
  DiagnosticState state = DiagnosticState::waiting;
  std::string message;  // a key while waiting or running; shown as is otherwise

  bool operator==(const DiagnosticResult&) const = default;
};

// What the network test page runs on its own: the exit-IP test and the three checks. It lives as
// long as the page is on screen; work still running when it goes finishes unseen. Every start and
// every invalidation of the checks raises the generation, and an outcome counts only while the
// generation it started under holds.
class NetworkTestState final : public QObject {
  Q_OBJECT

 public:
  static constexpr Millis kDnsLimit{8'000};
  static constexpr Millis kHttpLimit{32'000};
  static constexpr Millis kRouteLimit{8'000};
  static inline const char* const kWaiting = "Waiting for check";
  static inline const char* const kChecking = "Checking...";

  NetworkTestState(TimerService* timers, NetworkTestPageProps props, QObject* parent = nullptr);

  const NetworkTestPageProps& props() const { return _props; }
  // New values from the shell: a change of the connection, the mode or the port invalidates the
  // checks. The field keeps its text.
  void setProps(NetworkTestPageProps props);
  bool accessBlocked() const;

  const std::string& urlText() const { return _urlText; }
  // The user edited the field: the checks shown no longer hold.
  void setUrlText(std::string text);

  // The result of "dns", "http" or "route", or the waiting result.
  DiagnosticResult resultFor(const std::string& name) const;
  bool checking() const { return _checking; }
  const std::optional<std::string>& urlError() const { return _urlError; }
  bool ipTesting() const { return _ipTesting; }
  const std::vector<IpTestResult>& ipResults() const { return _ipResults; }
  std::int64_t generation() const { return _generation; }

  QCoro::Task<void> _runIpTest();
  QCoro::Task<void> _runChecks();
  void _invalidateChecks();
  // Starts a test or the checks without waiting for it.
  void runIpTest();
  void runChecks();
  TaskTracker tasks() const { return _tasks; }

 Q_SIGNALS:
  void changed();
  // The field's text was replaced by the page (the normalised URL).
  void urlTextReplaced();

 private:
  QCoro::Task<void> _runOne(std::string name, QCoro::Task<std::string> action,
                            std::int64_t generation, Millis limit);
  QCoro::Task<std::string> _httpCheck();

  TimerService* _timers;
  NetworkTestPageProps _props;
  TaskTracker _tasks;
  std::string _urlText;
  std::map<std::string, DiagnosticResult> _results;
  bool _checking = false;
  std::int64_t _generation = 0;
  std::optional<std::string> _urlError;
  bool _ipTesting = false;
  std::vector<IpTestResult> _ipResults;
};

}  // namespace halvyn
