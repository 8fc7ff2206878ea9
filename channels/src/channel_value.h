#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace halvyn {

class ChannelValue;

using ChannelList = std::vector<ChannelValue>;
using ChannelBytes = std::vector<std::uint8_t>;

// A string-keyed map that keeps its keys in insertion order. Keys are compared exactly.
class ChannelMap {
 public:
  using Entry = std::pair<std::string, ChannelValue>;

  ChannelMap() = default;
  ChannelMap(std::initializer_list<Entry> entries);

  // Sets `key`, replacing an earlier value in its place.
  ChannelMap& set(std::string key, ChannelValue value);
  const ChannelValue* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  std::size_t size() const;
  bool empty() const;

  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;

  friend bool operator==(const ChannelMap& a, const ChannelMap& b);

 private:
  std::vector<Entry> _entries;
};

enum class ChannelKind { Null, Bool, Int32, Int64, Double, String, Bytes, List, Map };

const char* channelKindName(ChannelKind kind);

// One value that crosses a channel. 32-bit and 64-bit integers are distinct kinds: a value keeps
// the kind it was made with, also through the codec. Strings are UTF-8 by convention but carry
// any bytes, so that a receiver can refuse a text that is not valid UTF-8 itself.
class ChannelValue {
 public:
  ChannelValue() = default;
  ChannelValue(std::nullptr_t) {}
  ChannelValue(bool value) : _value(value) {}
  ChannelValue(int value) : _value(std::int32_t(value)) {}
  ChannelValue(long value) : _value(std::int64_t(value)) {}
  ChannelValue(long long value) : _value(std::int64_t(value)) {}
  ChannelValue(double value) : _value(value) {}
  ChannelValue(const char* text) : _value(std::string(text)) {}
  ChannelValue(std::string text) : _value(std::move(text)) {}
  ChannelValue(std::string_view text) : _value(std::string(text)) {}
  ChannelValue(const QString& text) : _value(text.toStdString()) {}
  ChannelValue(ChannelBytes bytes) : _value(std::move(bytes)) {}
  ChannelValue(ChannelList list) : _value(std::move(list)) {}
  ChannelValue(ChannelMap map) : _value(std::move(map)) {}
  // Unsigned numbers must pick their kind explicitly.
  ChannelValue(unsigned) = delete;
  ChannelValue(unsigned long) = delete;
  ChannelValue(unsigned long long) = delete;

  static ChannelValue int32(std::int32_t value) { return ChannelValue(int(value)); }
  static ChannelValue int64(std::int64_t value) { return ChannelValue((long long)value); }

  ChannelKind kind() const { return ChannelKind(_value.index()); }
  bool isNull() const { return kind() == ChannelKind::Null; }
  bool isBool() const { return kind() == ChannelKind::Bool; }
  bool isInt32() const { return kind() == ChannelKind::Int32; }
  bool isInt64() const { return kind() == ChannelKind::Int64; }
  bool isInteger() const { return isInt32() || isInt64(); }
  bool isDouble() const { return kind() == ChannelKind::Double; }
  bool isString() const { return kind() == ChannelKind::String; }
  bool isBytes() const { return kind() == ChannelKind::Bytes; }
  bool isList() const { return kind() == ChannelKind::List; }
  bool isMap() const { return kind() == ChannelKind::Map; }

  // Typed access; each throws std::logic_error when the value is of another kind.
  bool asBool() const;
  std::int32_t asInt32() const;
  std::int64_t asInt64() const;
  double asDouble() const;
  const std::string& asString() const;
  const ChannelBytes& asBytes() const;
  const ChannelList& asList() const;
  const ChannelMap& asMap() const;

  // Lenient access for readers of arguments: none when the value is of another kind.
  std::optional<bool> toBool() const;
  // Either integer kind; a 32-bit one is taken with its sign.
  std::optional<std::int64_t> toInteger() const;
  std::optional<std::string> toString() const;
  const ChannelList* list() const { return std::get_if<ChannelList>(&_value); }
  const ChannelMap* map() const { return std::get_if<ChannelMap>(&_value); }
  // The value under `key` when this is a map holding it.
  const ChannelValue* get(std::string_view key) const;

  // Compares kind and contents; doubles compare by their bits, so a NaN equals the same NaN.
  friend bool operator==(const ChannelValue& a, const ChannelValue& b);

  // A readable form for logs and test output: null, true, 5 (int32), 5L (int64), 1.5, "text",
  // bytes[3], [..], {"key": ..}.
  std::string debugText() const;

 private:
  std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string, ChannelBytes,
               ChannelList, ChannelMap>
      _value;
};

void PrintTo(const ChannelValue& value, std::ostream* out);

}  // namespace halvyn
