#pragma once

#include <QByteArray>
#include <stdexcept>
#include <string>

#include "channel_value.h"

namespace halvyn {

// The binary form of channel values, method calls and replies.
//
// A value is one tag byte followed by its payload:
//   0 null, 1 false, 2 true,
//   3 int32 (4 bytes, little endian), 4 int64 (8 bytes, little endian),
//   5 double (8 bytes, the IEEE 754 bits, little endian),
//   6 string, 7 bytes: a size then that many bytes,
//   8 list: a count then the values,
//   9 map: a count then, per entry, a size and the key's bytes, then the value.
// Sizes and counts are unsigned LEB128 numbers of at most 32 bits.
//
// A method call is the method name as a string value followed by the argument value. A reply is a
// status byte: 0 success followed by the value; 1 error followed by the code and the message as
// string values and the details value; 2 not implemented (nothing follows).

class ChannelCodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MethodCall {
  std::string method;
  ChannelValue argument;

  friend bool operator==(const MethodCall&, const MethodCall&) = default;
};

// One answer to a method call.
struct ChannelReply {
  enum class Kind { Success, Error, NotImplemented };

  Kind kind = Kind::NotImplemented;
  ChannelValue value;    // success
  std::string code;      // error
  std::string message;   // error
  ChannelValue details;  // error

  static ChannelReply success(ChannelValue value = {});
  static ChannelReply error(std::string code, std::string message, ChannelValue details = {});
  static ChannelReply notImplemented();

  friend bool operator==(const ChannelReply&, const ChannelReply&) = default;
};

void PrintTo(const ChannelReply& reply, std::ostream* out);

// Nesting deeper than this is refused when decoding.
inline constexpr int kChannelMaxDepth = 64;

QByteArray encodeChannelValue(const ChannelValue& value);
// Throws ChannelCodecError on a truncated or malformed input or on bytes after the value.
ChannelValue decodeChannelValue(const QByteArray& bytes);

QByteArray encodeMethodCall(const MethodCall& call);
MethodCall decodeMethodCall(const QByteArray& bytes);

QByteArray encodeChannelReply(const ChannelReply& reply);
ChannelReply decodeChannelReply(const QByteArray& bytes);

}  // namespace halvyn
