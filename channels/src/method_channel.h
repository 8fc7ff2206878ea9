#pragma once

#include <QCoro/QCoroTask>
#include <stdexcept>
#include <string>

#include "channel_messenger.h"
#include "channel_value.h"

namespace halvyn {

// The other side answered a call with an error. what() is the error's message.
class ChannelError : public std::runtime_error {
 public:
  ChannelError(std::string channel, std::string method, std::string code, std::string message,
               ChannelValue details);

  const std::string& channel() const { return _channel; }
  const std::string& method() const { return _method; }
  const std::string& code() const { return _code; }
  const ChannelValue& details() const { return _details; }

 private:
  std::string _channel;
  std::string _method;
  std::string _code;
  ChannelValue _details;
};

// The other side has no handler for the channel, or its handler does not know the method.
class ChannelNotImplemented : public std::runtime_error {
 public:
  ChannelNotImplemented(std::string channel, std::string method);

  const std::string& channel() const { return _channel; }
  const std::string& method() const { return _method; }

 private:
  std::string _channel;
  std::string _method;
};

// One named channel on a messenger: calls to the other side as tasks, and this side's handler.
class MethodChannel {
 public:
  MethodChannel(Messenger& messenger, std::string name);
  // Removes the handler this channel set.
  ~MethodChannel();
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  const std::string& name() const { return _name; }

  // Calls `method` and resolves with the answer's value; fails with ChannelError for an error
  // answer and with ChannelNotImplemented when the other side does not handle the method. The
  // task may outlive this object.
  QCoro::Task<ChannelValue> call(std::string method, ChannelValue argument = {}) const;

  // Sends `method` without waiting for an answer; whatever comes back is dropped.
  void send(std::string method, ChannelValue argument = {}) const;

  // Handles the calls the other side makes on this channel; an empty handler removes it.
  void setCallHandler(Messenger::CallHandler handler);

 private:
  static QCoro::Task<ChannelValue> callOn(Messenger* messenger, std::string channel,
                                          std::string method, ChannelValue argument);

  Messenger& _messenger;
  std::string _name;
  bool _handlerSet = false;
};

}  // namespace halvyn
