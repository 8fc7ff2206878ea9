/*
 * Turns channel values, method calls and replies into bytes and back. A value is a tag byte
 * followed by its payload, and lists and maps nest further values after a count. A method call is
 * two values in a row, the name and the argument, while a reply starts with a status byte that
 * decides what follows. Writer and Reader mirror each other, so a change to the layout has to be
 * made in both. Malformed input throws ChannelCodecError, and the decode functions insist that the
 * whole message is used up.
 */
#include "channel_codec.h"

#include <cstring>
#include <ostream>

namespace halvyn {

ChannelReply ChannelReply::success(ChannelValue value) {
  ChannelReply reply;
  reply.kind = Kind::Success;
  reply.value = std::move(value);
  return reply;
}

ChannelReply ChannelReply::error(std::string code, std::string message, ChannelValue details) {
  ChannelReply reply;
  reply.kind = Kind::Error;
  reply.code = std::move(code);
  reply.message = std::move(message);
  reply.details = std::move(details);
  return reply;
}

// Relies on NotImplemented being the kind of a default-constructed reply.
ChannelReply ChannelReply::notImplemented() { return ChannelReply{}; }

// Has the signature GoogleTest looks for when it prints a value in a failed assertion.
void PrintTo(const ChannelReply& reply, std::ostream* out) {
  switch (reply.kind) {
    case ChannelReply::Kind::Success:
      *out << "success(" << reply.value.debugText() << ")";
      break;
    case ChannelReply::Kind::Error:
      *out << "error(" << reply.code << ", " << reply.message << ", " << reply.details.debugText()
           << ")";
      break;
    case ChannelReply::Kind::NotImplemented:
      *out << "not implemented";
      break;
  }
}

namespace {

// These numbers are the wire format: both ends must agree on them, so existing ones cannot be
// renumbered. Null and the two booleans are complete with the tag alone.
enum Tag : std::uint8_t {
  kNull = 0,
  kFalse = 1,
  kTrue = 2,
  kInt32 = 3,
  kInt64 = 4,
  kDouble = 5,
  kString = 6,
  kBytes = 7,
  kList = 8,
  kMap = 9,
};

enum ReplyStatus : std::uint8_t { kSuccess = 0, kError = 1, kNotImplemented = 2 };

class Writer {
 public:
  void byte(std::uint8_t value) { _out.append(char(value)); }

  // Writes seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes
  // AC 02. The do-while still writes one byte for 0. The 32-bit limit matches what Reader::size
  // accepts.
  void size(std::size_t value) {
    if (value > 0xFFFFFFFFu) throw ChannelCodecError("channel value too large to encode");
    do {
      std::uint8_t part = value & 0x7F;
      value >>= 7;
      if (value) part |= 0x80;
      byte(part);
    } while (value);
  }

  // Lowest byte first whatever the machine's byte order: int32 -2 is written as FE FF FF FF.
  void fixed(std::uint64_t bits, int count) {
    for (int i = 0; i < count; ++i) byte(std::uint8_t(bits >> (8 * i)));
  }

  // The length goes first, so the content may hold zero bytes. The string "hi" becomes 06 02 68
  // 69, its tag included.
  void raw(const void* data, std::size_t count) {
    size(count);
    _out.append(static_cast<const char*>(data), qsizetype(count));
  }

  void value(const ChannelValue& value) {
    switch (value.kind()) {
      case ChannelKind::Null:
        byte(kNull);
        break;
      case ChannelKind::Bool:
        byte(value.asBool() ? kTrue : kFalse);
        break;
      case ChannelKind::Int32:
        byte(kInt32);
        fixed(std::uint32_t(value.asInt32()), 4);
        break;
      case ChannelKind::Int64:
        byte(kInt64);
        fixed(std::uint64_t(value.asInt64()), 8);
        break;
      case ChannelKind::Double: {
        const double number = value.asDouble();
        std::uint64_t bits;
        // Copies the bit pattern, so NaN and -0.0 come through unchanged.
        std::memcpy(&bits, &number, sizeof bits);
        byte(kDouble);
        fixed(bits, 8);
        break;
      }
      case ChannelKind::String:
        byte(kString);
        raw(value.asString().data(), value.asString().size());
        break;
      case ChannelKind::Bytes:
        byte(kBytes);
        raw(value.asBytes().data(), value.asBytes().size());
        break;
      case ChannelKind::List:
        byte(kList);
        size(value.asList().size());
        for (const auto& item : value.asList()) this->value(item);
        break;
      case ChannelKind::Map:
        byte(kMap);
        size(value.asMap().size());
        for (const auto& [key, item] : value.asMap()) {
          // Keys carry no tag since they can only be strings: {"a": true} becomes 09 01 01 61 02.
          raw(key.data(), key.size());
          this->value(item);
        }
        break;
    }
  }

  // Moves the buffer out, so the writer is finished after this call.
  QByteArray take() { return std::move(_out); }

 private:
  QByteArray _out;
};

// Reads without copying the message, so the byte array must outlive the reader. _pos never passes
// _size, which keeps remaining() from wrapping round.
class Reader {
 public:
  explicit Reader(const QByteArray& bytes)
      : _data(reinterpret_cast<const std::uint8_t*>(bytes.constData())),
        _size(std::size_t(bytes.size())) {}

  bool atEnd() const { return _pos == _size; }
  std::size_t remaining() const { return _size - _pos; }

  std::uint8_t byte() {
    if (atEnd()) throw ChannelCodecError("channel message is truncated");
    return _data[_pos++];
  }

  std::size_t size() {
    std::uint64_t result = 0;
    for (int shift = 0;; shift += 7) {
      const std::uint8_t part = byte();
      // The fifth byte has room for only four more bits, 28 + 4 = 32. The mask also catches its
      // continuation bit, so the loop ends after five bytes at the latest.
      if (shift == 28 && (part & 0xF0)) throw ChannelCodecError("channel size is too large");
      result |= std::uint64_t(part & 0x7F) << shift;
      if (!(part & 0x80)) break;
    }
    return std::size_t(result);
  }

  std::uint64_t fixed(int count) {
    if (remaining() < std::size_t(count)) throw ChannelCodecError("channel message is truncated");
    std::uint64_t bits = 0;
    for (int i = 0; i < count; ++i) bits |= std::uint64_t(_data[_pos++]) << (8 * i);
    return bits;
  }

  std::string text() {
    const std::size_t count = size();
    // Compared with the rest, not as _pos + count, so that a huge count cannot overflow the sum.
    if (count > remaining()) throw ChannelCodecError("channel message is truncated");
    std::string out(reinterpret_cast<const char*>(_data + _pos), count);
    _pos += count;
    return out;
  }

  ChannelValue value(int depth) {
    // Bounds the recursion, so a short message of nested lists cannot exhaust the stack. The
    // outermost value has depth 0 and each list or map adds one.
    if (depth > kChannelMaxDepth) throw ChannelCodecError("channel value is nested too deeply");
    const std::uint8_t tag = byte();
    switch (tag) {
      case kNull:
        return {};
      case kFalse:
        return false;
      case kTrue:
        return true;
      case kInt32:
        return ChannelValue::int32(std::int32_t(std::uint32_t(fixed(4))));
      case kInt64:
        return ChannelValue::int64(std::int64_t(fixed(8)));
      case kDouble: {
        const std::uint64_t bits = fixed(8);
        double number;
        std::memcpy(&number, &bits, sizeof number);
        return number;
      }
      case kString:
        return text();
      case kBytes: {
        // Bytes share the layout of a string and differ only in the tag.
        const std::string raw = text();
        return ChannelBytes(raw.begin(), raw.end());
      }
      case kList: {
        const std::size_t count = size();
        // Every element takes at least one byte: a count beyond the rest is malformed and must
        // not make us reserve memory for it.
        if (count > remaining()) throw ChannelCodecError("channel message is truncated");
        ChannelList items;
        items.reserve(count);
        for (std::size_t i = 0; i < count; ++i) items.push_back(value(depth + 1));
        return items;
      }
      case kMap: {
        const std::size_t count = size();
        // An entry needs at least two bytes, a key length and a tag, so a count beyond the rest
        // cannot be genuine.
        if (count > remaining()) throw ChannelCodecError("channel message is truncated");
        ChannelMap entries;
        for (std::size_t i = 0; i < count; ++i) {
          std::string key = text();
          // Refused before its value is read, so a repeated key never has to be resolved in favour
          // of one entry.
          if (entries.contains(key)) throw ChannelCodecError("channel map repeats a key");
          ChannelValue item = value(depth + 1);
          entries.set(std::move(key), std::move(item));
        }
        return entries;
      }
      default:
        throw ChannelCodecError("channel value has an unknown tag " + std::to_string(tag));
    }
  }

  void expectEnd() {
    if (!atEnd()) throw ChannelCodecError("channel message has trailing bytes");
  }

 private:
  const std::uint8_t* _data;
  std::size_t _size;
  std::size_t _pos = 0;
};

}  // namespace

QByteArray encodeChannelValue(const ChannelValue& value) {
  Writer writer;
  writer.value(value);
  return writer.take();
}

// Empty input is an error, not null: null is encoded as one tag byte.
ChannelValue decodeChannelValue(const QByteArray& bytes) {
  Reader reader(bytes);
  ChannelValue value = reader.value(0);
  reader.expectEnd();
  return value;
}

QByteArray encodeMethodCall(const MethodCall& call) {
  Writer writer;
  writer.value(call.method);
  writer.value(call.argument);
  return writer.take();
}

MethodCall decodeMethodCall(const QByteArray& bytes) {
  Reader reader(bytes);
  ChannelValue method = reader.value(0);
  if (!method.isString()) throw ChannelCodecError("method call has no method name");
  // The argument is read here, after the name, in the order encodeMethodCall wrote them.
  MethodCall call{method.asString(), reader.value(0)};
  reader.expectEnd();
  return call;
}

QByteArray encodeChannelReply(const ChannelReply& reply) {
  Writer writer;
  switch (reply.kind) {
    case ChannelReply::Kind::Success:
      writer.byte(kSuccess);
      writer.value(reply.value);
      break;
    case ChannelReply::Kind::Error:
      writer.byte(kError);
      writer.value(reply.code);
      writer.value(reply.message);
      writer.value(reply.details);
      break;
    case ChannelReply::Kind::NotImplemented:
      writer.byte(kNotImplemented);
      break;
  }
  return writer.take();
}

ChannelReply decodeChannelReply(const QByteArray& bytes) {
  Reader reader(bytes);
  ChannelReply reply;
  switch (reader.byte()) {
    case kSuccess:
      reply = ChannelReply::success(reader.value(0));
      break;
    case kError: {
      // Read into locals one after the other, because the evaluation order of function arguments
      // is unspecified and the reads must follow the wire order.
      ChannelValue code = reader.value(0);
      ChannelValue message = reader.value(0);
      if (!code.isString() || !message.isString()) {
        throw ChannelCodecError("error reply needs a code and a message");
      }
      reply = ChannelReply::error(code.asString(), message.asString(), reader.value(0));
      break;
    }
    case kNotImplemented:
      reply = ChannelReply::notImplemented();
      break;
    default:
      throw ChannelCodecError("channel reply has an unknown status");
  }
  // Applies to each status, so even a "not implemented" reply with extra bytes is refused.
  reader.expectEnd();
  return reply;
}

}  // namespace halvyn
