/*
 * Implements the value type that crosses channels: a variant with checked access, lenient access,
 * comparison and a text form, plus the insertion-ordered map it can hold. The kind is the
 * variant's index cast to ChannelKind, so the enumerators and the variant's alternatives must keep
 * the same order. Values nest through lists and maps, and comparison and debugText recurse through
 * them.
 */
#include "channel_value.h"

#include <cstring>
#include <ostream>
#include <stdexcept>

namespace halvyn {

ChannelMap::ChannelMap(std::initializer_list<Entry> entries) {
  // Goes through set, so a repeated key keeps its first position and takes its last value: {a: 1,
  // b: 2, a: 3} becomes {a: 3, b: 2}.
  for (const auto& entry : entries) set(entry.first, entry.second);
}

// A linear search keeps keys unique without a second index, at a cost that grows with the map.
// Appending may reallocate the entries and so invalidate pointers from find and iterators.
ChannelMap& ChannelMap::set(std::string key, ChannelValue value) {
  for (auto& entry : _entries) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return *this;
    }
  }
  _entries.emplace_back(std::move(key), std::move(value));
  return *this;
}

// The pointer refers into the map and holds until the map is changed or destroyed.
const ChannelValue* ChannelMap::find(std::string_view key) const {
  for (const auto& entry : _entries) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

std::size_t ChannelMap::size() const { return _entries.size(); }
bool ChannelMap::empty() const { return _entries.empty(); }
std::vector<ChannelMap::Entry>::const_iterator ChannelMap::begin() const {
  return _entries.begin();
}
std::vector<ChannelMap::Entry>::const_iterator ChannelMap::end() const { return _entries.end(); }

// Order counts: the same entries inserted in another order compare unequal.
bool operator==(const ChannelMap& a, const ChannelMap& b) { return a._entries == b._entries; }

const char* channelKindName(ChannelKind kind) {
  // Without a default label, compilers that check enum switches can point out a kind added later
  // but not named here.
  switch (kind) {
    case ChannelKind::Null:
      return "null";
    case ChannelKind::Bool:
      return "bool";
    case ChannelKind::Int32:
      return "int32";
    case ChannelKind::Int64:
      return "int64";
    case ChannelKind::Double:
      return "double";
    case ChannelKind::String:
      return "string";
    case ChannelKind::Bytes:
      return "bytes";
    case ChannelKind::List:
      return "list";
    case ChannelKind::Map:
      return "map";
  }
  return "unknown";
}

namespace {

// Looks the alternative up by type, which works because the variant's types are all distinct. The
// result refers into the variant, so references from asString, asBytes, asList and asMap last only
// while the value is unchanged. Reading an int32 as a string throws "channel value is int32, not
// string".
template <typename T>
const T& expect(const auto& variant, ChannelKind have, const char* want) {
  if (const T* value = std::get_if<T>(&variant)) return *value;
  throw std::logic_error(std::string("channel value is ") + channelKindName(have) + ", not " +
                         want);
}

}  // namespace

bool ChannelValue::asBool() const { return expect<bool>(_value, kind(), "bool"); }
std::int32_t ChannelValue::asInt32() const { return expect<std::int32_t>(_value, kind(), "int32"); }
std::int64_t ChannelValue::asInt64() const { return expect<std::int64_t>(_value, kind(), "int64"); }
double ChannelValue::asDouble() const { return expect<double>(_value, kind(), "double"); }
const std::string& ChannelValue::asString() const {
  return expect<std::string>(_value, kind(), "string");
}
const ChannelBytes& ChannelValue::asBytes() const {
  return expect<ChannelBytes>(_value, kind(), "bytes");
}
const ChannelList& ChannelValue::asList() const {
  return expect<ChannelList>(_value, kind(), "list");
}
const ChannelMap& ChannelValue::asMap() const { return expect<ChannelMap>(_value, kind(), "map"); }

std::optional<bool> ChannelValue::toBool() const {
  if (const bool* value = std::get_if<bool>(&_value)) return *value;
  return std::nullopt;
}

// Doubles are not converted: 5.0 gives none, while both 5 and 5L give 5.
std::optional<std::int64_t> ChannelValue::toInteger() const {
  if (const auto* value = std::get_if<std::int32_t>(&_value)) return *value;
  if (const auto* value = std::get_if<std::int64_t>(&_value)) return *value;
  return std::nullopt;
}

// Returns a copy, and does not format other kinds: the number 5 gives none.
std::optional<std::string> ChannelValue::toString() const {
  if (const auto* value = std::get_if<std::string>(&_value)) return *value;
  return std::nullopt;
}

// Null means either not a map or no such key. A key that holds a null value gives a pointer to
// that value instead.
const ChannelValue* ChannelValue::get(std::string_view key) const {
  const ChannelMap* entries = map();
  return entries ? entries->find(key) : nullptr;
}

bool operator==(const ChannelValue& a, const ChannelValue& b) {
  // Must come first: it makes asDouble on b valid below, and it keeps int32 5 unequal to int64 5.
  if (a.kind() != b.kind()) return false;
  if (a.isDouble()) {
    const double x = a.asDouble(), y = b.asDouble();
    // Unlike the == operator on doubles, this tells 0.0 from -0.0. Lists and maps compare their
    // elements through this function, so the rule also holds for doubles inside them.
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  return a._value == b._value;
}

namespace {

// Escapes only quotes and backslashes, so a"b becomes "a\"b". Line breaks and bytes that are not
// valid UTF-8 pass through unchanged.
void appendQuoted(std::string& out, const std::string& text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string ChannelValue::debugText() const {
  switch (kind()) {
    case ChannelKind::Null:
      return "null";
    case ChannelKind::Bool:
      return asBool() ? "true" : "false";
    case ChannelKind::Int32:
      return std::to_string(asInt32());
    case ChannelKind::Int64:
      return std::to_string(asInt64()) + "L";
    case ChannelKind::Double: {
      std::string text = std::to_string(asDouble());
      return text;
    }
    case ChannelKind::String: {
      std::string out;
      appendQuoted(out, asString());
      return out;
    }
    case ChannelKind::Bytes:
      // Prints only the size, which keeps large payloads out of the text.
      return "bytes[" + std::to_string(asBytes().size()) + "]";
    case ChannelKind::List: {
      std::string out = "[";
      bool first = true;
      // Each item formats itself, so nested kinds stay visible: a list of int32 1, int64 1 and the
      // string 1 gives [1, 1L, "1"].
      for (const auto& item : asList()) {
        if (!first) out += ", ";
        first = false;
        out += item.debugText();
      }
      return out + "]";
    }
    case ChannelKind::Map: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : asMap()) {
        if (!first) out += ", ";
        first = false;
        appendQuoted(out, key);
        out += ": " + item.debugText();
      }
      return out + "}";
    }
  }
  return "?";
}

// GoogleTest finds this by argument-dependent lookup and prints values with it when an expectation
// fails.
void PrintTo(const ChannelValue& value, std::ostream* out) { *out << value.debugText(); }

}  // namespace halvyn
