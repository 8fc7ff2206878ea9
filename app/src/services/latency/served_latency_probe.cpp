#include "services/latency/served_latency_probe.h"

#include <QPointer>
#include <QProcess>
#include <QThread>

#include "base/async/with_timeout.h"
#include "common/json_parse.h"
#include "models/json.h"
#include "models/json_readers.h"
#include "services/runtime/runtime_paths.h"

namespace halvyn {

namespace {

class ThreadedLineChild final : public LineChild {
 public:
  ThreadedLineChild(const std::string& program, const std::vector<std::string>& arguments,
                    std::function<void(std::string)> onLine, std::function<void()> onEnded)
      : _receiver(std::make_unique<QObject>()) {
    _thread.start();
    _process = new QProcess();
    _process->moveToThread(&_thread);
    QPointer<QObject> receiver = _receiver.get();
    QProcess* process = _process;
    // Answers travel to the caller's thread; once the child is dropped they go nowhere.
    auto deliverEnd = [receiver, onEnded] {
      QMetaObject::invokeMethod(
          receiver, [onEnded] { onEnded(); }, Qt::QueuedConnection);
    };
    QObject::connect(
        process, &QProcess::readyReadStandardOutput, process, [process, receiver, onLine] {
          while (process->canReadLine()) {
            std::string line = process->readLine().trimmed().toStdString();
            QMetaObject::invokeMethod(
                receiver, [onLine, line = std::move(line)] { onLine(line); }, Qt::QueuedConnection);
          }
        });
    QObject::connect(process, &QProcess::finished, process, deliverEnd);
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [deliverEnd](QProcess::ProcessError error) {
                       if (error == QProcess::FailedToStart) deliverEnd();
                     });
    QStringList list;
    for (const auto& argument : arguments) list << QString::fromStdString(argument);
    QMetaObject::invokeMethod(
        process,
        [process, program = QString::fromStdString(program), list] {
          process->setStandardErrorFile(QProcess::nullDevice());
          process->start(program, list, QIODevice::ReadWrite);
        },
        Qt::QueuedConnection);
  }

  ~ThreadedLineChild() override {
    // The child is idle or its answers are no longer wanted: killing it costs no more than a reap.
    // Killed and reaped before the process object goes, which otherwise warns on the terminal.
    QProcess* process = _process;
    QMetaObject::invokeMethod(
        process,
        [process] {
          if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5'000);
          }
          delete process;
        },
        Qt::BlockingQueuedConnection);
    _thread.quit();
    _thread.wait();
  }

  void send(std::string line) override {
    QProcess* process = _process;
    QMetaObject::invokeMethod(
        process,
        [process, data = QByteArray::fromStdString(line)] {
          if (process->state() != QProcess::NotRunning) process->write(data);
        },
        Qt::QueuedConnection);
  }

 private:
  std::unique_ptr<QObject> _receiver;  // on the caller's thread
  QThread _thread;
  QProcess* _process = nullptr;  // lives on _thread
};

// The latency of one answer line's JSON, as the one-shot mode's answer is read.
std::optional<std::int64_t> latencyOfAnswer(const std::string& text) {
  const std::optional<Json> parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& answer = *parsed;
  if (answer.contains("error") && !answer.at("error").is_null()) return std::nullopt;
  const auto found = answer.find("latencyMs");
  if (found == answer.end() || !found->is_number_integer()) return std::nullopt;
  const std::int64_t latency = found->get<std::int64_t>();
  if (latency > 0) return latency;
  return std::nullopt;
}

}  // namespace

StartLineChild threadedLineChildStarter() {
  return [](std::string program, std::vector<std::string> arguments,
            std::function<void(std::string)> onLine,
            std::function<void()> onEnded) -> std::unique_ptr<LineChild> {
    return std::make_unique<ThreadedLineChild>(program, arguments, std::move(onLine),
                                               std::move(onEnded));
  };
}

struct ServedNodeLatencyProbe::Channel {
  std::unique_ptr<LineChild> child;
  std::map<std::int64_t, Shared<std::optional<std::int64_t>>> waiting;
  bool ended = false;

  void answer(const std::string& line) {
    const std::size_t space = line.find(' ');
    std::int64_t id = 0;
    try {
      id = std::stoll(line.substr(0, space));
    } catch (...) {
      return;
    }
    auto found = waiting.find(id);
    if (found == waiting.end()) return;
    auto result = found->second;
    waiting.erase(found);
    result.setValue(space == std::string::npos ? std::nullopt
                                               : latencyOfAnswer(line.substr(space + 1)));
  }

  void end() {
    ended = true;
    auto left = std::move(waiting);
    waiting.clear();
    for (auto& [id, result] : left) result.setValue(std::nullopt);
  }
};

ServedNodeLatencyProbe::ServedNodeLatencyProbe(
    StartLineChild start, IcmpNodeLatencyProbe::FindServiceFile findServiceFile,
    TimerService* timers, bool passNodePort, Millis idleEnd)
    : _start(std::move(start)),
      _findServiceFile(std::move(findServiceFile)),
      _timers(timers),
      _passNodePort(passNodePort),
      _idleEnd(idleEnd) {}

ServedNodeLatencyProbe::~ServedNodeLatencyProbe() {
  _idleTimer.reset();
  if (_current) _current->end();
}

std::shared_ptr<ServedNodeLatencyProbe::Channel> ServedNodeLatencyProbe::_channel() {
  if (_current && !_current->ended) return _current;
  _current.reset();
  std::optional<std::string> program;
  try {
    if (_findServiceFile) program = _findServiceFile(programFileName("HALVYNService"));
  } catch (...) {
    return nullptr;
  }
  if (!program) return nullptr;
  auto channel = std::make_shared<Channel>();
  std::weak_ptr<Channel> weak = channel;
  channel->child = _start(
      *program, {"--icmp-latency-serve"},
      [weak](std::string line) {
        if (auto alive = weak.lock()) alive->answer(line);
      },
      [weak] {
        if (auto alive = weak.lock()) alive->end();
      });
  if (!channel->child) return nullptr;
  _current = channel;
  return channel;
}

void ServedNodeLatencyProbe::_scheduleIdleEnd() {
  if (!_current || !_current->waiting.empty()) return;
  _idleTimer = _timers->start(_idleEnd, [this] {
    if (_current && _current->waiting.empty()) _current.reset();
  });
}

QCoro::Task<std::optional<std::int64_t>> ServedNodeLatencyProbe::measure(std::string host,
                                                                         std::int64_t port,
                                                                         Millis budget) {
  const std::string trimmed = latencyTargetHost(host);
  // The same checks as the one-shot tool's command line: the host goes on a line of words.
  if (!_isSafeLatencyHost(trimmed) || port <= 0 || budget.count() <= 0) co_return std::nullopt;
  auto channel = _channel();
  if (!channel) co_return std::nullopt;
  _idleTimer.reset();
  const std::weak_ptr<void> alive = _alive;
  const std::int64_t id = ++_nextId;
  Shared<std::optional<std::int64_t>> answer;
  channel->waiting.emplace(id, answer);
  std::string line = std::to_string(id) + " " + trimmed + " " + std::to_string(budget.count());
  if (_passNodePort) line += " " + std::to_string(port);
  channel->child->send(line + "\n");
  std::optional<std::int64_t> latency;
  try {
    // The child is told the budget and answers by its end. The wait here runs on a little
    // longer: a caller that limits the measurement to the same budget (the batch tester) must
    // see its own limit pass, and report the node as timed out, rather than an empty answer.
    latency = co_await withTimeout(answer.task(), budget + kAnswerGrace, _timers);
  } catch (...) {
    latency.reset();
  }
  // An answer that did not come in time is settled here, so that its wait ends with this
  // measurement (the child's late line finds no one waiting).
  if (!answer.isDone()) answer.setValue(std::nullopt);
  if (alive.expired()) co_return latency;  // the probe went while the answer was awaited
  channel->waiting.erase(id);
  if (channel == _current) _scheduleIdleEnd();
  co_return latency;
}

}  // namespace halvyn
