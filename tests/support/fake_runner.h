#pragma once

#include <QCoro/QCoroTask>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "channel_codec.h"
#include "channel_messenger.h"
#include "channel_value.h"

namespace halvyn::test {

// The runner's end of the four channels, in process, for the app's tests. It records every call
// the app makes and answers from a script per channel and method. A method without a script is
// answered "not implemented", as a runner that does not know it would.
//
//   FakeRunner runner;
//   runner.answer("halvyn/runtime", "launchElevated", ChannelValue::int64(4242));
//   runner.fail("halvyn/systemSettings", "setSystemProxy", "proxy-recovery-unavailable", "...");
//   SomeService service(runner.appMessenger());
//
// Scripted answers for one method are used in order; the last one stays for every later call.
class FakeRunner {
 public:
  struct Call {
    std::string channel;
    std::string method;
    ChannelValue argument;
  };
  using Responder = std::function<void(const MethodCall& call, PendingReply& reply)>;

  static constexpr const char* kTray = "halvyn/tray";
  static constexpr const char* kRuntime = "halvyn/runtime";
  static constexpr const char* kApplications = "halvyn/applications";
  static constexpr const char* kSystemSettings = "halvyn/systemSettings";

  FakeRunner();
  ~FakeRunner();

  // The messenger the app's code under test talks through.
  Messenger& appMessenger() { return _messenger.appSide(); }
  Messenger& runnerMessenger() { return _messenger.runnerSide(); }
  ChannelMessenger& messenger() { return _messenger; }

  void answer(const std::string& channel, const std::string& method, ChannelValue value = {});
  void fail(const std::string& channel, const std::string& method, std::string code,
            std::string message, ChannelValue details = {});
  void notImplemented(const std::string& channel, const std::string& method);
  // Keeps the replies of this method; the test answers them through takeHeld.
  void hold(const std::string& channel, const std::string& method);
  // Answers through a function of the call (it must answer the reply or leave it to the fake to
  // hold, by not touching it).
  void respond(const std::string& channel, const std::string& method, Responder responder);

  // Stops answering a channel at all (calls then get "not implemented" from the messenger).
  void unserve(const std::string& channel);

  const std::vector<Call>& calls() const { return _calls; }
  std::vector<Call> callsTo(const std::string& method) const;
  std::size_t heldCount() const { return _held.size(); }
  // The oldest held reply.
  PendingReply takeHeld();

  // Calls from the runner to the app (the tray commands and the window's visibility).
  void send(const std::string& channel, const std::string& method, ChannelValue argument = {});
  QCoro::Task<ChannelReply> callApp(std::string channel, std::string method,
                                    ChannelValue argument = {});

 private:
  void serve(const std::string& channel);
  void handle(const std::string& channel, MethodCall call, PendingReply reply);
  void script(const std::string& channel, const std::string& method, Responder responder);

  ChannelMessenger _messenger;
  std::vector<Call> _calls;
  std::map<std::pair<std::string, std::string>, std::deque<Responder>> _scripts;
  std::deque<PendingReply> _held;
};

}  // namespace halvyn::test
