#pragma once

// The runtime control as the app wires it, pointed at a temporary application-data folder, the
// shared test-bin folder (HALVYNService with the fake core beside it) and a free loopback port.

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSemaphore>
#include <QString>
#include <QTcpSocket>
#include <QThreadPool>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/fake_core/fake_core_controller.h"
#include "models/client_manifest.h"
#include "models/node_info.h"
#include "services/platform/process_runner.h"
#include "services/runtime/proxy_runtime_controller.h"
#include "support/fake_runner.h"
#include "support/fake_stores.h"
#include "support/test_support.h"

namespace halvyn::test {

// Sets environment variables for the life of the object (children started meanwhile inherit
// them), then removes them again.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::map<std::string, std::string> values);
  ~ScopedEnvironment();

 private:
  std::vector<std::string> _names;
};

// A loopback port held by a bound socket that never listens, with the shared-address option: the
// system hands it to no other program while the object lives, and the service, whose listener
// takes the same option, can still listen on it. (A port picked and let go could be taken by
// another test's program before the service binds it.)
class HeldLoopbackPort {
 public:
  HeldLoopbackPort();
  std::uint16_t port() const { return static_cast<std::uint16_t>(_socket.localPort()); }

 private:
  QTcpSocket _socket;
};

// Whether a process of that id is alive (an ended one not yet reaped is not).
bool processAlive(std::int64_t pid);

// The records the shared render fixtures make, with one node named "Tokyo 01".
SharedClientManifest runtimeManifest();
NodeInfo tokyoNode();

// Real timers until told to use a virtual clock, so that a test can start the service on real
// time and then look at the controller's own timing on the virtual clock.
class SwitchableClock final : public TimerService {
 public:
  std::int64_t nowMs() const override { return current()->nowMs(); }
  std::unique_ptr<Timer> start(Millis delay, std::function<void()> onFire,
                               bool repeating = false) override {
    return current()->start(delay, std::move(onFire), repeating);
  }
  void useVirtual(TimerService* clock) { _virtual = clock; }
  void useReal() { _virtual = nullptr; }

 private:
  TimerService* current() const {
    return _virtual ? _virtual : const_cast<QtTimerService*>(&_real);
  }
  QtTimerService _real;
  TimerService* _virtual = nullptr;
};

struct RecordedProcess {
  std::string program;
  std::vector<std::string> arguments;
  Millis timeout{0};
};

// Answers each run from `answer`, recording what was run.
class ScriptedProcessRunner final : public ProcessRunner {
 public:
  std::function<ProcessResult(const RecordedProcess&)> answer = [](const RecordedProcess&) {
    return ProcessResult{};
  };
  std::vector<RecordedProcess> runs;

  QCoro::Task<ProcessResult> run(std::string program, std::vector<std::string> arguments,
                                 Millis timeout) override;
};

// The runner's side of an elevated start, played by a test that starts the real service itself.
// The elevated service gets `launchEnvironment` when one is set.
class ElevatingRunner {
 public:
  explicit ElevatingRunner(FakeRunner& runner);
  ~ElevatingRunner();

  QProcess service;
  std::optional<QProcessEnvironment> launchEnvironment;
  std::vector<ChannelValue> launches;
  int exitQueries = 0;
  int terminations = 0;
};

// A worker pool of one thread that a test can keep busy, so that the work handed to it (the
// rendering of a configuration) ends only when the test says so.
class HeldWorkerPool {
 public:
  HeldWorkerPool() { pool.setMaxThreadCount(1); }
  ~HeldWorkerPool() {
    release();
    pool.waitForDone();
  }
  void hold() {
    _held = true;
    pool.start([this] { _gate.acquire(); });
  }
  void release() {
    if (!_held) return;
    _held = false;
    _gate.release();
  }

  QThreadPool pool;

 private:
  QSemaphore _gate;
  bool _held = false;
};

class RuntimeHarness {
 public:
  // `customize` changes the controller's options before it is made.
  explicit RuntimeHarness(TimerService* timers,
                          std::function<void(RuntimeControllerOptions&)> customize = {});
  // Starts elevated services through `runner` from now on.
  void elevateThrough(FakeRunner& runner);
  ~RuntimeHarness();

  std::string stateDirectory() const;
  std::string statePath(const std::string& name) const;
  EnvironmentLookup environment() const;
  std::uint16_t port() const { return _port; }

  // The fake core's record of this run (requests and reloads), null before it wrote one.
  fakecore::Json coreRecord() const;
  // The requests the core received with `method` and `path`.
  std::vector<fakecore::Json> coreRequests(const std::string& method,
                                           const std::string& path) const;
  // The pid in runtime.pid, 0 without one.
  std::int64_t runtimePid() const;

  QCoro::Task<void> startRule() {
    return controller->start(true, false, runtimeManifest(), 20260, ProxyMode::rule, tokyoNode(),
                             AccountRoutingSnapshot::empty(), ProtocolScene::automatic, false);
  }

  TempDir appData;
  MemorySecretStore secrets;
  LanSharingCredentials lanCredentials{secrets};
  std::shared_ptr<HttpClient> httpClient;
  std::shared_ptr<DefaultHALVYNServiceSupervisor> supervisor;
  std::unique_ptr<HALVYNRuntimeController> controller;

 private:
  TimerService* _timers;
  HeldLoopbackPort _heldPort;
  std::uint16_t _port;
};

}  // namespace halvyn::test
