/*
 * Turns loosely typed JSON values into text, integers, reals and booleans for the other HALVYNApi
 * operations. JSON numbers are read directly; other values go through their trimmed text form and
 * a parser that must consume all of it. Readers that take a list use the first present value,
 * meaning one that is not null, blank or the text "null", and do not move on to the next if that
 * one is unreadable. The required readers throw ApiStateError with no usable value, while the
 * optional ones fall back only when nothing is present.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include "models/json_readers.h"
#include "services/api/halvyn_api.h"

namespace halvyn {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An optional sign followed by decimal digits.
std::optional<std::int64_t> decimalInteger(const std::string& text) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  // Empty text and a lone sign hold no number.
  if (pos == text.size()) return std::nullopt;
  for (std::size_t i = pos; i < text.size(); ++i) {
    // Refuses "12.0", "1e3" and a second sign as in "+-5".
    if (!isDigit(text[i])) return std::nullopt;
  }
  std::int64_t value = 0;
  // std::from_chars takes a leading minus but no plus, so "+42" is parsed as "42". The minus goes
  // in with the digits, which lets the smallest 64-bit value through; negating afterwards would
  // overflow on it.
  const std::string digits = (negative ? "-" : "") + text.substr(pos);
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Digits beyond the 64-bit range, such as "9223372036854775808", end here with an error and give
  // nothing.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A decimal real ("1", "-2.5", ".5", "1e3") or "Infinity"/"NaN" with an optional sign.
std::optional<double> decimalReal(const std::string& text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // The two words are matched exactly, including case.
  if (rest == "Infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (rest == "NaN") return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  // Counts digits on both sides of the dot, so "1." and ".5" pass and "." does not. It also stops
  // "inf" and "nan", which std::from_chars would accept.
  std::size_t digits = 0;
  while (i < rest.size() && isDigit(rest[i])) ++i, ++digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && isDigit(rest[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    const std::size_t exponentStart = i;
    while (i < rest.size() && isDigit(rest[i])) ++i;
    // "1e" and "1e+" are refused, since an exponent needs at least one digit.
    if (i == exponentStart) return std::nullopt;
  }
  if (i != rest.size()) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (end != rest.data() + rest.size() ||
      (error != std::errc() && error != std::errc::result_out_of_range)) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// The value must already be known to be a JSON integer. Unsigned values above the signed maximum
// give nothing, because the cast would turn them negative.
std::optional<std::int64_t> integerValue(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  return value.get<std::int64_t>();
}

// Truncated toward zero; nothing for a non-finite or out-of-range real.
std::optional<std::int64_t> truncated(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double t = std::trunc(value);
  // The limit is 2^63, which a double holds exactly while the largest int64 is not representable.
  // The lower bound is therefore allowed and the upper one excluded; casting a value outside them
  // is undefined.
  if (t < -9.2233720368547758e18 || t >= 9.2233720368547758e18) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

// The pointer refers into the given vector and is valid only while that lives.
const Json* firstPresentOf(const std::vector<Json>& values) {
  for (const auto& value : values) {
    if (HALVYNApi::_isPresent(value)) return &value;
  }
  return nullptr;
}

}  // namespace

// A non-object and a missing key both read as null, so callers can chain lookups without checking
// the container first.
Json HALVYNApi::_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? Json() : *found;
}

std::string HALVYNApi::_textForm(const Json& value) { return jsonTextForm(value); }

bool HALVYNApi::_isPresent(const Json& value) {
  if (value.is_null()) return false;
  const std::string text = trimText(jsonTextForm(value));
  return !text.empty() && text != "null";
}

// Given null, "  " and " Ann ", the result is "Ann".
std::string HALVYNApi::_firstText(const std::vector<Json>& values, const std::string& fallback) {
  const Json* value = firstPresentOf(values);
  return value ? trimText(jsonTextForm(*value)) : fallback;
}

std::string HALVYNApi::_firstText(const Json& object, std::initializer_list<std::string_view> keys,
                                  const std::string& fallback) {
  std::vector<Json> values;
  values.reserve(keys.size());
  // The order of the keys is their precedence.
  for (const auto key : keys) values.push_back(_member(object, key));
  return _firstText(values, fallback);
}

std::string HALVYNApi::_requiredText(const std::vector<Json>& values, const std::string& message) {
  std::string text = _firstText(values);
  // A present value has non-blank text, so an empty result means that none was present.
  if (text.empty()) throw ApiStateError(message);
  return text;
}

std::int64_t HALVYNApi::_requiredInt(const Json& value, const std::string& message) {
  std::optional<std::int64_t> result;
  if (value.is_number_integer()) {
    result = integerValue(value);
  } else if (value.is_number_float()) {
    // A JSON 3.9 is cut to 3, yet the text "3.9" fails, because text has to be a whole number.
    result = truncated(value.get<double>());
  } else if (_isPresent(value)) {
    result = decimalInteger(trimText(jsonTextForm(value)));
  }
  if (!result) throw ApiStateError(message);
  return *result;
}

std::int64_t HALVYNApi::_requiredInt64(const std::vector<Json>& values,
                                       const std::string& message) {
  const Json* value = firstPresentOf(values);
  std::optional<std::int64_t> result;
  if (!value) {
    // nothing present
  } else if (value->is_number_integer()) {
    result = integerValue(*value);
  } else if (value->is_number_float()) {
    const double d = value->get<double>();
    // Stricter than _requiredInt: 3.0 is read as 3, but 3.5 and negative numbers throw. Zero is
    // accepted.
    if (std::isfinite(d) && d >= 0 && std::trunc(d) == d) result = truncated(d);
  } else {
    result = decimalInteger(trimText(jsonTextForm(*value)));
  }
  if (!result || *result < 0) throw ApiStateError(message);
  return *result;
}

std::int64_t HALVYNApi::_optionalInt(const Json& value, std::int64_t fallback) {
  // The fallback covers absent values only; a present but unreadable one throws, with a message
  // fixed to the shop plans answer.
  if (!_isPresent(value)) return fallback;
  std::optional<std::int64_t> result;
  if (value.is_number_integer()) {
    result = integerValue(value);
  } else if (value.is_number_float()) {
    result = truncated(value.get<double>());
  } else {
    result = decimalInteger(trimText(jsonTextForm(value)));
  }
  if (!result) throw ApiStateError("invalid shop plans response");
  return *result;
}

bool HALVYNApi::_requiredBool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  // Numbers and text share this path, so 1, "1" and " YES " all mean true. Null and blank match
  // neither group and throw.
  std::string text = trimText(jsonTextForm(value));
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "true" || text == "1" || text == "yes") return true;
  if (text == "false" || text == "0" || text == "no") return false;
  throw ApiStateError("invalid release update response");
}

// Nothing present gives no value, while unreadable text throws. The result can be infinite or NaN,
// since decimalReal accepts those words.
std::optional<double> HALVYNApi::_nullableDouble(const std::vector<Json>& values,
                                                 const std::string& message) {
  const Json* value = firstPresentOf(values);
  if (!value) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  const auto parsed = decimalReal(trimText(jsonTextForm(*value)));
  if (!parsed) throw ApiStateError(message);
  return parsed;
}

double HALVYNApi::_requiredDouble(const Json& value, const std::string& message) {
  if (value.is_number()) return value.get<double>();
  if (_isPresent(value)) {
    if (const auto parsed = decimalReal(trimText(jsonTextForm(value)))) return *parsed;
  }
  throw ApiStateError(message);
}

// A result of 0 can mean either that nothing was present or that the value was zero.
std::int64_t HALVYNApi::_firstInt64(const std::vector<Json>& values) {
  const Json* value = firstPresentOf(values);
  return value ? _toInt64(*value) : 0;
}

}  // namespace halvyn
