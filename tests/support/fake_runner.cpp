/*
 * Plays the runner's end of the channels for tests of the app. Calls from the app arrive in
 * handle(), which records them and answers from a queue of responders kept for each channel and
 * method; answer(), fail(), hold() and the like only add to that queue. A responder that leaves
 * its reply open puts it in a held list, from which takeHeld() hands it to the test. In the other
 * direction, send() and callApp() invoke the app, and callApp() is a coroutine that waits for the
 * reply.
 */
#include "support/fake_runner.h"

#include <coroutine>
#include <memory>
#include <optional>
#include <stdexcept>

namespace halvyn::test {

FakeRunner::FakeRunner() {
  for (const char* channel : {kTray, kRuntime, kApplications, kSystemSettings}) serve(channel);
}

// The handlers capture `this`, so they are removed before the object goes.
FakeRunner::~FakeRunner() {
  for (const char* channel : {kTray, kRuntime, kApplications, kSystemSettings}) {
    runnerMessenger().setCallHandler(channel, {});
  }
}

void FakeRunner::serve(const std::string& channel) {
  runnerMessenger().setCallHandler(channel, [this, channel](MethodCall call, PendingReply reply) {
    handle(channel, std::move(call), std::move(reply));
  });
}

void FakeRunner::unserve(const std::string& channel) {
  runnerMessenger().setCallHandler(channel, {});
}

// The call is recorded first, so callsTo() also sees calls that nothing was scripted for.
void FakeRunner::handle(const std::string& channel, MethodCall call, PendingReply reply) {
  _calls.push_back(Call{channel, call.method, call.argument});
  auto it = _scripts.find({channel, call.method});
  if (it == _scripts.end() || it->second.empty()) {
    reply.notImplemented();
    return;
  }
  // A copy, because the pop below destroys the queued one and a responder may itself script more.
  Responder responder = it->second.front();
  // The last responder stays and repeats: with 1 and 2 scripted, three calls get 1, 2 and 2.
  if (it->second.size() > 1) it->second.pop_front();
  responder(call, reply);
  if (!reply.isAnswered()) _held.push_back(std::move(reply));
}

void FakeRunner::script(const std::string& channel, const std::string& method,
                        Responder responder) {
  // Adds and never replaces. If A alone has been answering and B is added, the next call still
  // gets A and the one after it B.
  _scripts[{channel, method}].push_back(std::move(responder));
}

void FakeRunner::answer(const std::string& channel, const std::string& method, ChannelValue value) {
  script(channel, method,
         [value](const MethodCall&, PendingReply& reply) { reply.success(value); });
}

void FakeRunner::fail(const std::string& channel, const std::string& method, std::string code,
                      std::string message, ChannelValue details) {
  script(channel, method,
         [=](const MethodCall&, PendingReply& reply) { reply.error(code, message, details); });
}

void FakeRunner::notImplemented(const std::string& channel, const std::string& method) {
  script(channel, method, [](const MethodCall&, PendingReply& reply) { reply.notImplemented(); });
}

// Does nothing on purpose: handle() finds the reply unanswered and keeps it for takeHeld().
void FakeRunner::hold(const std::string& channel, const std::string& method) {
  script(channel, method, [](const MethodCall&, PendingReply&) {});
}

void FakeRunner::respond(const std::string& channel, const std::string& method,
                         Responder responder) {
  script(channel, method, std::move(responder));
}

// Matches the method on every channel, in the order the calls came.
std::vector<FakeRunner::Call> FakeRunner::callsTo(const std::string& method) const {
  std::vector<Call> out;
  for (const auto& call : _calls) {
    if (call.method == method) out.push_back(call);
  }
  return out;
}

// Oldest first, whatever the channel; the caller then owns the reply and has to answer it.
PendingReply FakeRunner::takeHeld() {
  if (_held.empty()) throw std::logic_error("no held reply");
  PendingReply reply = std::move(_held.front());
  _held.pop_front();
  return reply;
}

void FakeRunner::send(const std::string& channel, const std::string& method,
                      ChannelValue argument) {
  runnerMessenger().invoke(channel, MethodCall{method, std::move(argument)});
}

namespace {

// Joins the reply callback and the waiting coroutine, whichever comes first.
struct AppReplyState {
  std::optional<ChannelReply> reply;
  std::coroutine_handle<> waiter;
};

struct AppReplyAwaiter {
  std::shared_ptr<AppReplyState> state;
  // A reply that came during invoke() is already here, so the coroutine goes on without
  // suspending.
  bool await_ready() const noexcept { return state->reply.has_value(); }
  void await_suspend(std::coroutine_handle<> handle) noexcept { state->waiter = handle; }
  ChannelReply await_resume() { return std::move(*state->reply); }
};

}  // namespace

QCoro::Task<ChannelReply> FakeRunner::callApp(std::string channel, std::string method,
                                              ChannelValue argument) {
  // Shared with the callback, which may outlive the coroutine's frame.
  auto state = std::make_shared<AppReplyState>();
  runnerMessenger().invoke(channel, MethodCall{std::move(method), std::move(argument)},
                           [state](ChannelReply reply) {
                             state->reply = std::move(reply);
                             // The waiter is cleared before it is resumed, so the handle cannot be
                             // resumed twice; it is null when the reply came before the wait.
                             if (auto waiter = std::exchange(state->waiter, nullptr)) {
                               waiter.resume();
                             }
                           });
  AppReplyAwaiter awaiter{state};
  ChannelReply reply = co_await awaiter;
  co_return reply;
}

}  // namespace halvyn::test
