/*
 * Carries method calls and their answers between two ends that share one Core, as encoded bytes
 * queued on Core's context object. An invoke parks its reply handler under an id and posts the
 * call; deliverCall decodes it, finds the target side's handler and hands that a PendingReply.
 * Answering posts the bytes back, and deliverReply takes the parked handler out by id and runs it.
 * Queued work holds Core weakly, so work that outlives the messenger does nothing.
 */
#include "channel_messenger.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QObject>
#include <exception>
#include <map>
#include <unordered_map>

namespace halvyn {

Q_LOGGING_CATEGORY(lcChannels, "halvyn.channels")

PendingReply::PendingReply(PendingReply&& other) noexcept
    : _deliver(std::move(other._deliver)), _answered(other._answered) {
  // A moved-from std::function has an unspecified state, so it is emptied by hand. Marking the
  // source answered keeps its destructor from sending a cancellation for a call that now belongs
  // to this object.
  other._deliver = nullptr;
  other._answered = true;
}

PendingReply& PendingReply::operator=(PendingReply&& other) noexcept {
  if (this != &other) {
    // The call held so far is about to be overwritten, so it gets its cancellation answer first;
    // otherwise its caller would wait on.
    closeUnanswered();
    _deliver = std::move(other._deliver);
    _answered = other._answered;
    other._deliver = nullptr;
    other._answered = true;
  }
  return *this;
}

PendingReply::~PendingReply() { closeUnanswered(); }

void PendingReply::closeUnanswered() {
  if (!_answered && _deliver) {
    send(ChannelReply::error(kApplicationClosedCode, kCallCancelledMessage));
  }
}

void PendingReply::success(ChannelValue value) { send(ChannelReply::success(std::move(value))); }

void PendingReply::error(std::string code, std::string message, ChannelValue details) {
  send(ChannelReply::error(std::move(code), std::move(message), std::move(details)));
}

void PendingReply::notImplemented() { send(ChannelReply::notImplemented()); }

void PendingReply::send(const ChannelReply& reply) {
  if (_answered) {
    qCWarning(lcChannels) << "A channel call was answered twice; the later answer is dropped";
    return;
  }
  // Marked before delivering, so whatever the delivery sets off already sees this reply as
  // answered. Moving the function to a local also frees its captures when send returns.
  _answered = true;
  auto deliver = std::move(_deliver);
  _deliver = nullptr;
  // A call sent without a reply handler has nowhere to send its answer.
  if (deliver) deliver(encodeChannelReply(reply));
}

// The values index Core::handlers, so they must stay 0 and 1.
enum class Side { Runner = 0, App = 1 };

struct ChannelMessenger::Core {
  QObject context;
  std::unordered_map<std::string, Messenger::CallHandler> handlers[2];
  // Ordered by id, which rises with each call that wants an answer, so the destructor cancels in
  // sending order.
  std::map<std::uint64_t, Messenger::ReplyHandler> waiting;
  // Starts at 1 because id 0 marks a call without a reply handler.
  std::uint64_t nextId = 1;
};

namespace {

void post(QObject* context, std::function<void()> work) {
  QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
}

void deliverReply(const std::shared_ptr<ChannelMessenger::Core>& core, std::uint64_t id,
                  const QByteArray& bytes) {
  auto it = core->waiting.find(id);
  if (it == core->waiting.end()) return;
  auto onReply = std::move(it->second);
  // Erased before the handler runs, since the handler may invoke again and change the map. An id
  // without an entry is ignored above.
  core->waiting.erase(it);
  ChannelReply reply;
  try {
    reply = decodeChannelReply(bytes);
  } catch (const ChannelCodecError& e) {
    // An undecodable answer still reaches the caller, as an error reply.
    reply = ChannelReply::error("invalid-message", e.what());
  }
  onReply(std::move(reply));
}

void deliverCall(const std::shared_ptr<ChannelMessenger::Core>& core, Side target,
                 const std::string& channel, const QByteArray& bytes, std::uint64_t id) {
  // Stays without a delivery function for id 0, so the answering paths below need no special case.
  PendingReply reply;
  if (id != 0) {
    std::weak_ptr<ChannelMessenger::Core> weak = core;
    reply = PendingReply([weak, id](QByteArray answer) {
      auto alive = weak.lock();
      if (!alive) return;
      // Answers are queued even when the handler answers at once, so the caller's reply handler
      // does not run inside the receiver's handler.
      post(&alive->context, [weak, id, answer] {
        if (auto core = weak.lock()) deliverReply(core, id, answer);
      });
    });
  }
  MethodCall call;
  try {
    call = decodeMethodCall(bytes);
  } catch (const ChannelCodecError& e) {
    reply.error("invalid-message", e.what());
    return;
  }
  auto& handlers = core->handlers[int(target)];
  auto it = handlers.find(channel);
  if (it == handlers.end()) {
    reply.notImplemented();
    return;
  }
  // A copy: the handler may replace or remove itself while it runs.
  auto handler = it->second;
  try {
    handler(std::move(call), std::move(reply));
  } catch (const std::exception& e) {
    // The exception ends here instead of reaching the event loop. If the handler had neither
    // answered nor moved the reply elsewhere, unwinding destroys it and the caller gets the
    // cancellation error.
    qCWarning(lcChannels).noquote()
        << "Handler of" << QString::fromStdString(channel) << "failed:" << e.what();
  }
}

}  // namespace

class ChannelMessenger::End : public Messenger {
 public:
  End(std::shared_ptr<Core> core, Side side) : _core(std::move(core)), _side(side) {}

  void setCallHandler(const std::string& channel, CallHandler handler) override {
    auto& handlers = _core->handlers[int(_side)];
    if (handler) {
      handlers[channel] = std::move(handler);
    } else {
      handlers.erase(channel);
    }
  }

  void invoke(const std::string& channel, MethodCall call, ReplyHandler onReply) override {
    const std::uint64_t id = onReply ? _core->nextId++ : 0;
    if (onReply) _core->waiting.emplace(id, std::move(onReply));
    // A call is looked up among the other side's handlers; an end does not reach its own.
    const Side target = _side == Side::Runner ? Side::App : Side::Runner;
    std::weak_ptr<Core> weak = _core;
    post(&_core->context, [weak, target, channel, bytes = encodeMethodCall(call), id] {
      if (auto core = weak.lock()) deliverCall(core, target, channel, bytes, id);
    });
  }

 private:
  std::shared_ptr<Core> _core;
  Side _side;
};

ChannelMessenger::ChannelMessenger()
    : _core(std::make_shared<Core>()),
      _runner(std::make_unique<End>(_core, Side::Runner)),
      _app(std::make_unique<End>(_core, Side::App)) {}

ChannelMessenger::~ChannelMessenger() {
  // Taken out first, so waitingCalls would report none and a late deliverReply finds no entry. The
  // clear is needed because a moved-from map is not guaranteed to be empty.
  auto waiting = std::move(_core->waiting);
  _core->waiting.clear();
  // The callers hear of the end from the event loop, as of any other answer; the messenger's own
  // queue goes away with it, so these travel through the application object.
  for (auto& [id, onReply] : waiting) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [onReply = std::move(onReply)] {
          onReply(ChannelReply::error(kApplicationClosedCode, kCallCancelledMessage));
        },
        Qt::QueuedConnection);
  }
  // A delivery still on the stack can keep Core alive past this point, so the handlers and what
  // they captured are released here.
  _core->handlers[0].clear();
  _core->handlers[1].clear();
}

Messenger& ChannelMessenger::runnerSide() { return *_runner; }
Messenger& ChannelMessenger::appSide() { return *_app; }
std::size_t ChannelMessenger::waitingCalls() const { return _core->waiting.size(); }

}  // namespace halvyn
