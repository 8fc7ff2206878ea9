#pragma once

// Fakes of the runner host's platform services, and a harness that calls a channel handler the
// way the app does: through the messenger and its codec.

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "channel_messenger.h"
#include "elevated_runtime.h"
#include "method_channel.h"
#include "native_applications.h"
#include "route_inspection.h"
#include "support/test_support.h"
#include "system_proxy_requests.h"

namespace halvyn::runner::test {

// What one call ended with, as text: "value <v>", "error <code> | <message> | <details>" or
// "not implemented".
inline std::string outcome(QCoro::Task<ChannelValue> task) {
  try {
    return "value " + halvyn::test::runTask(std::move(task)).debugText();
  } catch (const ChannelError& e) {
    return "error " + e.code() + " | " + e.what() + " | " + e.details().debugText();
  } catch (const ChannelNotImplemented&) {
    return "not implemented";
  }
}

// Serves one runner handler on a messenger and calls it from the app's side.
class ChannelHarness {
 public:
  template <typename Handler>
  ChannelHarness(const char* name, Handler& handler) : _channel(_messenger.appSide(), name) {
    _messenger.runnerSide().setCallHandler(name, [&handler](MethodCall call, PendingReply reply) {
      handler.handle(std::move(call), std::move(reply));
    });
  }

  std::string call(std::string method, ChannelValue argument = {}) {
    return outcome(_channel.call(std::move(method), std::move(argument)));
  }
  QCoro::Task<ChannelValue> start(std::string method, ChannelValue argument = {}) {
    return _channel.call(std::move(method), std::move(argument));
  }

 private:
  ChannelMessenger _messenger;
  MethodChannel _channel;
};

struct FakeProcessLog {
  std::vector<std::string> events;  // "terminate <pid> <code>", "wait <pid> <ms>", "release <pid>"
};

class FakeProcess : public ElevatedProcess {
 public:
  FakeProcess(std::uint32_t pid, std::shared_ptr<FakeProcessLog> log) : _pid(pid), _log(log) {}
  ~FakeProcess() override { _log->events.push_back("release " + std::to_string(_pid)); }

  std::uint32_t pid() const override { return _pid; }
  Status poll() override { return status; }
  bool terminate(std::uint32_t exitCode) override {
    _log->events.push_back("terminate " + std::to_string(_pid) + " " + std::to_string(exitCode));
    if (terminateAccepted) status = {State::Exited, exitCode, 0};
    return terminateAccepted;
  }
  void waitForExit(int milliseconds) override {
    _log->events.push_back("wait " + std::to_string(_pid) + " " + std::to_string(milliseconds));
  }

  Status status;
  bool terminateAccepted = true;

 private:
  std::uint32_t _pid;
  std::shared_ptr<FakeProcessLog> _log;
};

class FakeLauncher : public ElevatedLauncher {
 public:
  struct Launch {
    std::string executable;
    std::vector<std::string> arguments;
  };

  Result launch(const std::string& executable, const std::vector<std::string>& arguments) override {
    launches.push_back({executable, arguments});
    if (failWith != 0) return {nullptr, failWith};
    auto process = std::make_unique<FakeProcess>(nextPid++, log);
    last = process.get();
    return {std::move(process), 0};
  }

  std::vector<Launch> launches;
  std::int32_t failWith = 0;
  std::uint32_t nextPid = 4242;
  FakeProcess* last = nullptr;  // the most recent process (owned by the handler)
  std::shared_ptr<FakeProcessLog> log = std::make_shared<FakeProcessLog>();
};

class FakeRouteInspector : public RouteInspector {
 public:
  RouteInspection inspect() override { return result; }
  RouteInspection result;
};

class FakeApplications : public NativeApplications {
 public:
  void list(bool refresh, ListDone done) override {
    runs.push_back(refresh);
    pending = std::move(done);
  }
  void cancel() override {
    ++cancels;
    pending = nullptr;
  }
  ChannelBytes icon(const QString& path) override {
    iconPaths.push_back(path);
    return iconPixels;
  }
  // The dialog closes with `picked` from the event loop, or stays open with `holdPicks`.
  void pickExecutable(QWidget* owner, PickDone done) override {
    pickOwners.push_back(owner);
    if (holdPicks) {
      pendingPick = std::move(done);
      return;
    }
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [done = std::move(done), entry = picked] { done(entry); },
        Qt::QueuedConnection);
  }
  // Closes the picker's dialog with `entry`.
  void finishPick(std::optional<ChannelMap> entry) {
    auto done = std::move(pendingPick);
    pendingPick = nullptr;
    if (done) done(std::move(entry));
  }

  // Ends the running discovery from the event loop, as a worker's message would.
  void finish(std::optional<ChannelList> entries, std::string error = {}) {
    auto done = std::move(pending);
    pending = nullptr;
    if (done) done(std::move(entries), std::move(error));
  }

  std::vector<bool> runs;
  ListDone pending;
  int cancels = 0;
  std::vector<QString> iconPaths;
  ChannelBytes iconPixels;
  std::vector<QWidget*> pickOwners;
  std::optional<ChannelMap> picked;
  bool holdPicks = false;
  PickDone pendingPick;
};

// Holds every request until the test answers it; counts restores.
class FakeSystemProxy : public SystemProxyRequests {
 public:
  struct Request {
    bool enabled;
    std::uint16_t port;
  };

  void request(bool enabled, std::uint16_t port, PendingReply reply) override {
    requests.push_back({enabled, port});
    if (answer) {
      reply.success(*answer);
    } else {
      held.push_back(std::move(reply));
    }
  }
  void cancelQueued() override {
    ++cancels;
    auto waiting = std::move(held);
    held.clear();
    for (auto& reply : waiting) reply.error("application-closed", "Proxy settings were cancelled");
  }
  bool restore() override {
    ++restores;
    return true;
  }

  std::optional<bool> answer;  // none: hold the reply
  std::vector<Request> requests;
  std::deque<PendingReply> held;
  int cancels = 0;
  int restores = 0;
};

}  // namespace halvyn::runner::test
