/*
 * Turns loosely typed JSON into plain C++ values, and formats sizes, dates and latencies. The
 * text-based readers share one path: jsonTextForm gives a value's text, trimText cuts the white
 * space, and parseIntegerText or a comparison of words interprets the rest. Key lookups differ in
 * what stops them: firstPresent takes the first value that is not null even if it is blank, while
 * firstNonEmptyOf goes on past blank ones. Depending on the reader, unusable input gives the
 * fallback, a zero or an empty result.
 */
#include "models/json_readers.h"

#include <QDateTime>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "models/iso_date_time.h"

namespace halvyn {

namespace {

// Length in bytes of a white-space character at `pos` (ASCII or one of Unicode's spaces), or 0.
std::size_t spaceAt(std::string_view s, std::size_t pos) {
  // pos must lie inside s. The cast matters because a plain char may be signed, and a byte such as
  // 0xc2 would then compare as negative.
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto match = [&](std::initializer_list<unsigned char> bytes) {
    if (pos + bytes.size() > s.size()) return false;
    std::size_t i = pos;
    for (auto b : bytes) {
      if (static_cast<unsigned char>(s[i++]) != b) return false;
    }
    return true;
  };
  if (c == 0xc2 && (match({0xc2, 0x85}) || match({0xc2, 0xa0}))) return 2;
  if (c == 0xe1 && match({0xe1, 0x9a, 0x80})) return 3;  // U+1680
  if (c == 0xe2 && pos + 2 < s.size() && static_cast<unsigned char>(s[pos + 1]) == 0x80) {
    const auto t = static_cast<unsigned char>(s[pos + 2]);
    if ((t >= 0x80 && t <= 0x8a) || t == 0xa8 || t == 0xa9 || t == 0xaf) return 3;  // U+2000..
  }
  if (c == 0xe2 && match({0xe2, 0x81, 0x9f})) return 3;  // U+205F
  if (c == 0xe3 && match({0xe3, 0x80, 0x80})) return 3;  // U+3000
  if (c == 0xef && match({0xef, 0xbb, 0xbf})) return 3;  // U+FEFF
  return 0;
}

// Length of a white-space character that ends just before `end`, or 0.
std::size_t spaceBefore(std::string_view s, std::size_t end) {
  for (std::size_t width = 1; width <= 3 && width <= end; ++width) {
    // A width counts only if the space found there fills it exactly, so the final byte 0xa0 of a
    // letter encoded as 0xc3 0xa0 is not taken for a space.
    if (spaceAt(s, end - width) == width) return width;
  }
  return 0;
}

bool isSeparatorAt(std::string_view s, std::size_t pos, std::size_t* width) {
  if (s[pos] == ',') {
    *width = 1;
    return true;
  }
  *width = spaceAt(s, pos);
  return *width > 0;
}

// Splits at every run of commas and white space; empty pieces at either end are kept.
std::vector<std::string> splitAtSeparators(std::string_view text) {
  // "1, 2," gives "1", "2" and an empty piece; an empty text gives one empty piece.
  std::vector<std::string> pieces;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t width = 0;
    if (isSeparatorAt(text, pos, &width)) {
      pieces.push_back(current);
      current.clear();
      pos += width;
      while (pos < text.size() && isSeparatorAt(text, pos, &width)) pos += width;
      continue;
    }
    current.push_back(text[pos++]);
  }
  pieces.push_back(current);
  return pieces;
}

// Covers digits up to base 16; the caller must reject those at or above its own base. -1 marks any
// other character.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string trimText(std::string_view text) { return std::string(trimTextView(text)); }

std::string_view trimTextView(std::string_view text) {
  // Every white-space character is below '!' or a multi-byte sequence (whose bytes are all above
  // 0x7F), so text between two visible ASCII characters has nothing to trim.
  const auto visibleAscii = [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80;
  };
  if (text.empty() || (visibleAscii(text.front()) && visibleAscii(text.back()))) return text;
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    const auto width = spaceAt(text, begin);
    if (width == 0) break;
    begin += width;
  }
  while (end > begin) {
    const auto width = spaceBefore(text.substr(0, end), end);
    if (width == 0) break;
    end -= width;
  }
  return text.substr(begin, end - begin);
}

std::string formatJsonDouble(double value) {
  // NaN and the infinities have no exponent part, which the parsing below depends on.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Zero lies below 1e-6 and would otherwise come out in exponent form.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same value: 1080.0
  // becomes "1.08e+03", hence digits "108" and exponent 3.
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string sci(buffer, end);
  const bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  const auto ePos = sci.find('e');
  std::string digits = sci.substr(0, ePos);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::stoi(sci.substr(ePos + 1));
  const double magnitude = std::fabs(value);
  std::string out = negative ? "-" : "";
  // Plain notation covers magnitudes from 1e-6 up to, but not including, 1e21; 0.00000015 comes
  // out as "1.5e-7".
  if (magnitude >= 1e21 || magnitude < 1e-6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exponent >= 0 ? "e+" : "e-";
    out += std::to_string(std::abs(exponent));
    return out;
  }
  if (exponent >= 0) {
    // 1080.0 has intDigits 4, so "108" gains one zero and ".0"; 1234.5 has digits "12345", split
    // after the fourth.
    const auto intDigits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= intDigits) {
      out += digits + std::string(intDigits - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, intDigits) + "." + digits.substr(intDigits);
    }
  } else {
    // 0.00015 has digits "15" and exponent -4, so three zeros go between the point and the digits.
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  return out;
}

std::string jsonTextForm(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      // Strings bypass dump(), which would add quotes and escapes.
      return value.get_ref<const std::string&>();
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return formatJsonDouble(value.get<double>());
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    default:
      return value.dump();
  }
}

// *out is written only on success. A bare sign or a bare "0x" has no digits and fails.
bool parseIntegerText(std::string_view raw, std::int64_t* out) {
  const std::string text = trimText(raw);
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  int base = 10;
  if (pos + 1 < text.size() && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
    base = 16;
    pos += 2;
  }
  if (pos >= text.size()) return false;
  // Accumulate as a negative number so that the minimum of the range fits.
  std::int64_t value = 0;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  for (; pos < text.size(); ++pos) {
    const int digit = digitValue(text[pos]);
    if (digit < 0 || digit >= base) return false;
    // Tests for overflow before it can happen; for a negative quotient, division rounds up to the
    // smallest value that still fits. With value -922337203685477580 in base 10, digit 8 has that
    // same limit and gives the minimum exactly, while digit 9 has the limit -922337203685477579
    // and is refused.
    if (value < (kMin + digit) / base) return false;
    value = value * base - digit;
  }
  if (!negative) {
    // 9223372036854775808 without a minus sign reaches kMin, which has no positive counterpart in
    // 64 bits.
    if (value == kMin) return false;
    value = -value;
  }
  *out = value;
  return true;
}

bool _toBool(const Json& value, bool fallback) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_float()) return fallback;
  if (!(value.is_string() || value.is_number_integer() || value.is_number_unsigned())) {
    return fallback;
  }
  // Integers are compared by their text too, so 1 and 0 decide while 7 gives the fallback. Case
  // and outer white space do not count: " YES " is true.
  std::string text = trimText(jsonTextForm(value));
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "true" || text == "1" || text == "yes") return true;
  if (text == "false" || text == "0" || text == "no") return false;
  return fallback;
}

// Reals are rounded here but cut in truncatingInt: 2.7 gives 3 here and 2 there. A text must hold
// a whole integer, so "2.5" gives the fallback.
std::int64_t _toInt(const Json& value, std::int64_t fallback) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d)) return fallback;
    const double rounded = std::round(d);  // halves away from zero
    // As a double this limit is 2^63, one past the largest integer. The test must precede the
    // cast, which is undefined for values out of range; infinities are clamped here too.
    if (rounded >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (rounded <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(rounded);
  }
  if (value.is_string()) {
    std::int64_t parsed = 0;
    if (parseIntegerText(value.get_ref<const std::string&>(), &parsed)) return parsed;
  }
  return fallback;
}

std::int64_t _toInt64(const Json& value) { return _toInt(value, 0); }

std::optional<std::int64_t> truncatingInt(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // Infinities give nothing here, whereas _toInt clamps them.
    if (!std::isfinite(d)) return std::nullopt;
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    std::int64_t parsed = 0;
    if (parseIntegerText(value.get_ref<const std::string&>(), &parsed)) return parsed;
  }
  return std::nullopt;
}

namespace {

// The elements of a list as their text forms, or the pieces of a text split at commas and white
// space; nothing for any other value.
std::vector<std::string> listPieces(const Json& value) {
  std::vector<std::string> pieces;
  if (value.is_array()) {
    for (const auto& element : value) pieces.push_back(jsonTextForm(element));
  } else if (value.is_string()) {
    pieces = splitAtSeparators(value.get_ref<const std::string&>());
  }
  return pieces;
}

}  // namespace

std::vector<std::int64_t> _intList(const Json& value) {
  const std::vector<std::string> pieces = listPieces(value);
  std::vector<std::int64_t> out;
  out.reserve(pieces.size());
  for (const auto& piece : pieces) {
    std::int64_t parsed = 0;
    // An unreadable piece becomes 0 instead of being dropped, so later elements keep their
    // positions: "1,x,3" gives 1, 0, 3.
    out.push_back(parseIntegerText(piece, &parsed) ? parsed : 0);
  }
  return out;
}

std::vector<std::string> _stringList(const Json& value) {
  std::vector<std::string> out;
  const std::vector<std::string> pieces = listPieces(value);
  for (const auto& piece : pieces) {
    auto trimmed = trimText(piece);
    // Blank pieces are dropped, so "a, b," gives just "a" and "b".
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> _stringMap(const Json& value) {
  if (!value.is_object()) return {};
  std::vector<std::pair<std::string, std::string>> entries;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto key = trimText(it.key());
    auto text = trimText(jsonTextForm(it.value()));
    bool replaced = false;
    // Keys that are equal after trimming share one entry: the later value wins, but the entry
    // keeps its first position.
    for (auto& entry : entries) {
      if (entry.first == key) {
        entry.second = text;
        replaced = true;
        break;
      }
    }
    if (!replaced) entries.emplace_back(std::move(key), std::move(text));
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& entry : entries) {
    // Filtering waits until the merge is done, so a later blank value removes an earlier one:
    // {"a": "1", " a ": ""} gives no entry.
    if (entry.first.empty() || entry.second.empty() || entry.second == "null") continue;
    out.push_back(std::move(entry));
  }
  return out;
}

std::string _firstNonEmpty(const std::vector<Json>& candidates, const std::string& fallback) {
  for (const auto& candidate : candidates) {
    auto text = trimText(jsonTextForm(candidate));
    // The text "null" counts as missing, whether it comes from a null value or from a string. The
    // fallback is returned untrimmed.
    if (!text.empty() && text != "null") return text;
  }
  return fallback;
}

const Json& firstPresent(const Json& object, std::initializer_list<std::string_view> keys) {
  // The result refers either into object or to this static null, so a caller must keep object
  // alive while using it.
  static const Json kNull;
  if (!object.is_object()) return kNull;
  for (auto key : keys) {
    auto found = object.find(key);
    if (found != object.end() && !found->is_null()) return *found;
  }
  return kNull;
}

std::string firstNonEmptyOf(const Json& object, std::initializer_list<std::string_view> keys,
                            const std::string& fallback) {
  // Applies the rule of _firstNonEmpty to the members in place, without copying them into a list.
  if (!object.is_object()) return fallback;
  for (auto key : keys) {
    auto found = object.find(key);
    if (found == object.end()) continue;
    auto text = trimText(jsonTextForm(*found));
    if (!text.empty() && text != "null") return text;
  }
  return fallback;
}

std::string textField(const Json& object, std::initializer_list<std::string_view> keys,
                      const std::string& fallback) {
  const Json& value = firstPresent(object, keys);
  // The fallback stands in only for an absent or null value; a present but blank text gives an
  // empty result, unlike in firstNonEmptyOf.
  if (value.is_null()) return trimText(fallback);
  return trimText(jsonTextForm(value));
}

std::string _formatBytes(std::int64_t bytes) {
  if (bytes <= 0) return "0 B";
  static const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double number = static_cast<double>(bytes);
  int unit = 0;
  while (number >= 1024 && unit < 4) {
    number /= 1024;
    ++unit;
  }
  char buffer[64];
  // Bytes and numbers from 100 up have no decimals: 1536 gives "1.5 KB" and 153600 gives "150 KB".
  if (unit == 0 || number >= 100) {
    // Adding 0.5 and flooring rounds halves up, where printf may round an exact half to even:
    // 102912 bytes, or 100.5 KB, print as "101 KB".
    std::snprintf(buffer, sizeof buffer, "%.0f %s", std::floor(number + 0.5), kUnits[unit]);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1f %s", std::floor(number * 10 + 0.5) / 10,
                  kUnits[unit]);
  }
  return buffer;
}

std::string _dateOnly(const std::string& text) {
  if (text.empty()) return text;
  const auto parsed = parseIsoDateTime(text);
  // A text the parser rejects is returned unchanged.
  if (!parsed) return text;
  // Calendar arithmetic in the proleptic Gregorian calendar of ISO 8601, which has a year 0
  // (QDate has none), for every year the scanner reads; Qt only supplies the zone's offset.
  CivilDate date{parsed->year, parsed->month, parsed->day};
  if (parsed->hasTime && parsed->hasZone) {
    // A time with a zone is an instant: its date is the one on this machine's calendar.
    const std::int64_t utc = daysFromCivil(date) * 86400 + parsed->hour * 3600 +
                             parsed->minute * 60 + parsed->second - parsed->offsetMinutes * 60;
    // The offset is asked for this very instant, so daylight saving time on that date counts.
    // 2024-01-31T23:30-02:00 is 01:30 UTC on the next day, so a machine on UTC gives 2024-02-01.
    const std::int64_t offset = QDateTime::fromSecsSinceEpoch(utc, Qt::LocalTime).offsetFromUtc();
    const std::int64_t local = utc + offset;
    // Floors the day for times before 1970: -1 and -86400 both give day -1, where plain division
    // would turn -1 into day 0.
    date = civilFromDays(local >= 0 ? local / 86400 : -((-local - 1) / 86400) - 1);
  }
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "-%02d-%02d", date.month, date.day);
  return isoYearText(date.year) + buffer;
}

bool latencyIsMeasured(LatencyStatus status) {
  switch (status) {
    case LatencyStatus::excellent:
    case LatencyStatus::usable:
    case LatencyStatus::slow:
    case LatencyStatus::verySlow:
      return true;
    default:
      return false;
  }
}

LatencyStatus latencyStatusOf(std::int64_t latencyMs) {
  // Zero and negative codes are sorted out first, since they would pass the test for 100. The
  // limits are inclusive: 100 is excellent, 101 is usable.
  if (latencyMs == 0) return LatencyStatus::untested;
  if (latencyMs < -1) return LatencyStatus::cancelled;
  if (latencyMs == -1) return LatencyStatus::failed;
  if (latencyMs <= 100) return LatencyStatus::excellent;
  if (latencyMs <= 200) return LatencyStatus::usable;
  if (latencyMs <= 400) return LatencyStatus::slow;
  return LatencyStatus::verySlow;
}

LatencyStatus latencyStatusOf(std::int64_t latencyMs, bool available) {
  // Unavailability overrides the number, even a measured one.
  return available ? latencyStatusOf(latencyMs) : LatencyStatus::unavailable;
}

// Uses the limits of latencyStatusOf under other names: 300 is LatencyStatus::slow but
// LatencyQuality::fair, and LatencyQuality::slow starts at 401. Equal names in the two enums
// therefore do not mean equal ranges.
LatencyQuality latencyQualityOf(std::int64_t latencyMs, bool available) {
  if (!available) return LatencyQuality::unavailable;
  if (latencyMs == 0) return LatencyQuality::untested;
  if (latencyMs < -1) return LatencyQuality::cancelled;
  if (latencyMs == -1) return LatencyQuality::failed;
  if (latencyMs <= 100) return LatencyQuality::excellent;
  if (latencyMs <= 200) return LatencyQuality::good;
  if (latencyMs <= 400) return LatencyQuality::fair;
  return LatencyQuality::slow;
}

std::string toString(LatencyStatus status) {
  // Indexed by the enum's numeric value, so the names must stay in its declaration order.
  static const char* kNames[] = {"untested", "excellent", "usable",    "slow",
                                 "verySlow", "failed",    "cancelled", "unavailable"};
  return std::string("LatencyStatus.") + kNames[static_cast<int>(status)];
}

std::string toString(LatencyQuality quality) {
  // A value inserted into LatencyQuality needs its name at the same index here.
  static const char* kNames[] = {"untested", "excellent", "good",      "fair",
                                 "slow",     "failed",    "cancelled", "unavailable"};
  return std::string("LatencyQuality.") + kNames[static_cast<int>(quality)];
}

}  // namespace halvyn
