#pragma once

#include <QByteArray>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "channel_codec.h"
#include "channel_value.h"

namespace halvyn {

// Code and message of the answer given to a call that nobody answered before its receiver or the
// messenger went away.
inline constexpr char kApplicationClosedCode[] = "application-closed";
inline constexpr char kCallCancelledMessage[] = "Channel call was cancelled";

// The answer to one received call. It answers exactly once: the first answer goes out, later ones
// are ignored (and logged). One that is dropped without an answer answers "application-closed",
// so a caller never waits for ever. Move-only.
class PendingReply {
 public:
  // A reply whose answer goes nowhere: the reply of a call sent without a reply handler (and of
  // tests). Its first answer is dropped quietly, like any other first answer it counts once.
  PendingReply() = default;
  explicit PendingReply(std::function<void(QByteArray)> deliver) : _deliver(std::move(deliver)) {}
  PendingReply(PendingReply&& other) noexcept;
  PendingReply& operator=(PendingReply&& other) noexcept;
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply();

  void success(ChannelValue value = {});
  void error(std::string code, std::string message, ChannelValue details = {});
  void notImplemented();
  void send(const ChannelReply& reply);

  // True once answered (and for a reply that was moved from).
  bool isAnswered() const { return _answered; }

 private:
  void closeUnanswered();

  std::function<void(QByteArray)> _deliver;
  bool _answered = false;
};

// One side's access to the named method channels.
class Messenger {
 public:
  using CallHandler = std::function<void(MethodCall call, PendingReply reply)>;
  using ReplyHandler = std::function<void(ChannelReply reply)>;

  virtual ~Messenger() = default;

  // Sets the handler of `channel` on this side, replacing an earlier one; an empty handler removes
  // it. A call that arrives while no handler is set is answered "not implemented".
  virtual void setCallHandler(const std::string& channel, CallHandler handler) = 0;

  // Sends a call to the other side's handler of `channel`. The handler runs from the event loop,
  // never within this call; so does `onReply`, exactly once. Without `onReply` the answer is
  // dropped.
  virtual void invoke(const std::string& channel, MethodCall call, ReplyHandler onReply = {}) = 0;
};

// The messenger between the runner and the app inside one process. Every call and every reply
// crosses it in its encoded form and is delivered through the event loop of the thread that made
// the messenger. Destroying it answers every call still waiting with "application-closed" (again
// from the event loop); answers given later go nowhere.
class ChannelMessenger {
 public:
  ChannelMessenger();
  ~ChannelMessenger();
  ChannelMessenger(const ChannelMessenger&) = delete;
  ChannelMessenger& operator=(const ChannelMessenger&) = delete;

  Messenger& runnerSide();
  Messenger& appSide();

  // Calls sent and not answered yet (for tests and teardown checks).
  std::size_t waitingCalls() const;

  struct Core;

 private:
  class End;

  std::shared_ptr<Core> _core;
  std::unique_ptr<End> _runner;
  std::unique_ptr<End> _app;
};

}  // namespace halvyn
