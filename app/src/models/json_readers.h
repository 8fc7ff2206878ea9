#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/json.h"

namespace halvyn {

// Lenient readers shared by every record: none fails, a value of the wrong type gives the
// default. Absent and null read alike (pass a null Json for an absent key).

// The text form of a value: texts as they are, integers in decimal, reals in their shortest
// round-trip form (1080.0, 1e+21, 1e-7), booleans as true/false, null as "null".
std::string jsonTextForm(const Json& value);
// The text form of a real number alone.
std::string formatJsonDouble(double value);

std::string trimText(std::string_view text);
// The same text without leading and trailing spaces, as a view of `text`.
std::string_view trimTextView(std::string_view text);

// True for an optional sign followed by decimal digits, or by "0x" and hexadecimal digits, after
// trimming, within the signed 64-bit range; the value goes to `out`.
bool parseIntegerText(std::string_view text, std::int64_t* out);

bool _toBool(const Json& value, bool fallback = false);
std::int64_t _toInt(const Json& value, std::int64_t fallback = 0);
std::int64_t _toInt64(const Json& value);
// An integer as it is, a real number cut toward zero (clamped to the 64-bit range), an integer
// text parsed; nothing for anything else (a non-finite real included).
std::optional<std::int64_t> truncatingInt(const Json& value);
std::vector<std::int64_t> _intList(const Json& value);
std::vector<std::string> _stringList(const Json& value);
std::vector<std::pair<std::string, std::string>> _stringMap(const Json& value);
std::string _firstNonEmpty(const std::vector<Json>& candidates, const std::string& fallback = "");

// "First present": the first value under `keys` that is neither absent nor null (even an empty
// text or a value of the wrong type), else null.
const Json& firstPresent(const Json& object, std::initializer_list<std::string_view> keys);
// "First non-empty": the values of all `keys`, in order, through _firstNonEmpty.
std::string firstNonEmptyOf(const Json& object, std::initializer_list<std::string_view> keys,
                            const std::string& fallback = "");
// A text field: the trimmed text form of the first present value, or the trimmed default.
std::string textField(const Json& object, std::initializer_list<std::string_view> keys,
                      const std::string& fallback = "");

std::string _formatBytes(std::int64_t bytes);
std::string _dateOnly(const std::string& text);

enum class LatencyStatus {
  untested,
  excellent,
  usable,
  slow,
  verySlow,
  failed,
  cancelled,
  unavailable
};
enum class LatencyQuality { untested, excellent, good, fair, slow, failed, cancelled, unavailable };

bool latencyIsMeasured(LatencyStatus status);
LatencyStatus latencyStatusOf(std::int64_t latencyMs);
LatencyStatus latencyStatusOf(std::int64_t latencyMs, bool available);
LatencyQuality latencyQualityOf(std::int64_t latencyMs, bool available);

// "LatencyStatus.excellent", "LatencyQuality.good".
std::string toString(LatencyStatus status);
std::string toString(LatencyQuality quality);

}  // namespace halvyn
