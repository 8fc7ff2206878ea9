/*
 * Turns the messenger's callback interface into coroutine tasks for one named channel. A call
 * sends its request with a reply handler, suspends until that handler stores the reply and resumes
 * it, then returns the value or throws the matching exception. The handler and the awaiting
 * coroutine share a ReplyState.
 */
#include "method_channel.h"

#include <coroutine>
#include <memory>
#include <optional>

namespace halvyn {

ChannelError::ChannelError(std::string channel, std::string method, std::string code,
                           std::string message, ChannelValue details)
    : std::runtime_error(message),
      _channel(std::move(channel)),
      _method(std::move(method)),
      _code(std::move(code)),
      _details(std::move(details)) {}

ChannelNotImplemented::ChannelNotImplemented(std::string channel, std::string method)
    : std::runtime_error("No implementation found for method " + method + " on channel " + channel),
      _channel(std::move(channel)),
      _method(std::move(method)) {}

MethodChannel::MethodChannel(Messenger& messenger, std::string name)
    : _messenger(messenger), _name(std::move(name)) {}

MethodChannel::~MethodChannel() {
  // A channel that only sends leaves the name alone, so it does not remove a handler set through
  // another object.
  if (_handlerSet) _messenger.setCallHandler(_name, {});
}

void MethodChannel::setCallHandler(Messenger::CallHandler handler) {
  // Read before the move, which leaves the handler unspecified.
  _handlerSet = bool(handler);
  _messenger.setCallHandler(_name, std::move(handler));
}

void MethodChannel::send(std::string method, ChannelValue argument) const {
  _messenger.invoke(_name, MethodCall{std::move(method), std::move(argument)});
}

QCoro::Task<ChannelValue> MethodChannel::call(std::string method, ChannelValue argument) const {
  // callOn is static and gets its own copy of the name, so the coroutine holds no reference to
  // this channel. QCoro tasks start at once, so the request goes out before this returns, and the
  // messenger is not used afterwards.
  return callOn(&_messenger, _name, std::move(method), std::move(argument));
}

namespace {

struct ReplyState {
  std::optional<ChannelReply> reply;
  std::coroutine_handle<> waiter;
};

// The messenger answers from the event loop and never within `invoke`, so the waiter is always
// suspended by the time the answer arrives; resuming it there is not re-entrant.
struct ReplyAwaiter {
  std::shared_ptr<ReplyState> state;
  bool await_ready() const noexcept { return state->reply.has_value(); }
  void await_suspend(std::coroutine_handle<> handle) noexcept { state->waiter = handle; }
  // Moves the reply out, so it can be taken only once.
  ChannelReply await_resume() { return std::move(*state->reply); }
};

}  // namespace

QCoro::Task<ChannelValue> MethodChannel::callOn(Messenger* messenger, std::string channel,
                                                std::string method, ChannelValue argument) {
  auto state = std::make_shared<ReplyState>();
  // The method name is copied rather than moved because the exceptions below still need it.
  messenger->invoke(channel, MethodCall{method, std::move(argument)}, [state](ChannelReply reply) {
    // Stored before resuming, because await_resume reads it straight away. The waiter is cleared
    // first so the handle is not resumed twice.
    state->reply = std::move(reply);
    if (auto waiter = std::exchange(state->waiter, nullptr)) waiter.resume();
  });
  ReplyAwaiter awaiter{state};
  ChannelReply reply = co_await awaiter;
  switch (reply.kind) {
    case ChannelReply::Kind::Success: {
      ChannelValue value = std::move(reply.value);
      co_return value;
    }
    case ChannelReply::Kind::Error:
      // A cancelled call also arrives here, with the code "application-closed".
      throw ChannelError(std::move(channel), std::move(method), std::move(reply.code),
                         std::move(reply.message), std::move(reply.details));
    case ChannelReply::Kind::NotImplemented:
      break;
  }
  throw ChannelNotImplemented(std::move(channel), std::move(method));
}

}  // namespace halvyn
