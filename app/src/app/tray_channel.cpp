/*
 * Connects the shell's tray port to the runner's method channel and converts values in both
 * directions. An incoming call has its argument turned into a QVariant and goes to the installed
 * handler, whose task is then awaited by a tracked coroutine that replies with success or an error
 * code. An outgoing call converts its argument the other way and waits for the channel to finish.
 * Neither direction hands a result value back to its caller.
 */
#include "app/tray_channel.h"

#include <stdexcept>

#include "method_channel.h"

namespace halvyn {

namespace {

// The outcome is collected first and sent after the try block, so an exception thrown while
// replying cannot be mistaken for a handler failure and answered a second time.
QCoro::Task<void> answerCall(QCoro::Task<void> handling, PendingReply reply) {
  std::string code;
  std::string message;
  try {
    // std::invalid_argument derives from std::exception, so its catch has to come first or it
    // would be reported as "failed".
    co_await handling;
  } catch (const std::invalid_argument& error) {
    code = "invalid-arguments";
    message = error.what();
  } catch (const std::exception& error) {
    code = "failed";
    message = error.what();
  } catch (...) {
    code = "failed";
    message = "unknown failure";
  }
  // An empty code means success, since each catch sets a non-empty one.
  if (code.empty()) {
    reply.success();
  } else {
    reply.error(code, message);
  }
}

}  // namespace

QVariant toQVariant(const ChannelValue& value) {
  switch (value.kind()) {
    case ChannelKind::Null:
      return {};
    case ChannelKind::Bool:
      return value.asBool();
    case ChannelKind::Int32:
      return static_cast<int>(value.asInt32());
    case ChannelKind::Int64:
      // The cast fixes the type as qlonglong, which toChannelValue recognises as LongLong and
      // turns back into a 64-bit integer.
      return static_cast<qlonglong>(value.asInt64());
    case ChannelKind::Double:
      return value.asDouble();
    case ChannelKind::String:
      return QString::fromStdString(value.asString());
    case ChannelKind::Bytes: {
      const auto& bytes = value.asBytes();
      return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                        static_cast<qsizetype>(bytes.size()));
    }
    case ChannelKind::List: {
      QVariantList list;
      for (const auto& item : value.asList()) list.push_back(toQVariant(item));
      return list;
    }
    case ChannelKind::Map: {
      QVariantMap map;
      // QVariantMap sorts by key, so the entries' original order is not kept.
      for (const auto& [key, item] : value.asMap()) {
        map.insert(QString::fromStdString(key), toQVariant(item));
      }
      return map;
    }
  }
  // Reached only for a kind outside the cases above, which then reads as null.
  return {};
}

ChannelValue toChannelValue(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return {};
  switch (value.metaType().id()) {
    case QMetaType::Bool:
      return value.toBool();
    case QMetaType::Int:
      return ChannelValue::int32(value.toInt());
    case QMetaType::LongLong:
      return ChannelValue::int64(value.toLongLong());
    case QMetaType::Double:
      return value.toDouble();
    case QMetaType::QString:
      return value.toString().toStdString();
    case QMetaType::QVariantList: {
      ChannelList list;
      for (const auto& item : value.toList()) list.push_back(toChannelValue(item));
      return list;
    }
    case QMetaType::QVariantMap: {
      ChannelMap map;
      const QVariantMap source = value.toMap();
      for (auto it = source.begin(); it != source.end(); ++it) {
        map.set(it.key().toStdString(), toChannelValue(it.value()));
      }
      return map;
    }
    default:
      // A type without its own case travels as text: an unsigned 7 arrives as the string "7".
      return value.toString().toStdString();
  }
}

MessengerTrayChannel::~MessengerTrayChannel() {
  // Only an object that installed a handler clears the channel. The messenger is held by raw
  // pointer and must outlive this object.
  if (_handlerSet) _messenger->setCallHandler(kChannel, {});
}

void MessengerTrayChannel::setHandler(Handler handler) {
  // Recorded before the handler is moved into the lambda below, after which its state says
  // nothing.
  _handlerSet = static_cast<bool>(handler);
  if (!handler) {
    _messenger->setCallHandler(kChannel, {});
    return;
  }
  // The lambda owns the handler and a copy of the tracker and does not capture this, so a call
  // under way needs nothing from this object.
  _messenger->setCallHandler(kChannel, [handler = std::move(handler), tasks = _tasks](
                                           MethodCall call, PendingReply reply) mutable {
    tasks.start(
        answerCall(handler(std::move(call.method), toQVariant(call.argument)), std::move(reply)),
        "tray call");
  });
}

QCoro::Task<void> MessengerTrayChannel::invoke(std::string method, QVariant argument) {
  // Lives in the coroutine frame, and so stays valid until the awaited call ends.
  MethodChannel channel(*_messenger, kChannel);
  auto call = channel.call(std::move(method), toChannelValue(argument));
  co_await std::move(call);
}

}  // namespace halvyn
