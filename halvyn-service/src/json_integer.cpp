/*
 * Reads a JSON value as a 64-bit integer, accepting whole reals and turning other kinds of
 * non-null value into an exception.
 */
#include "json_integer.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace halvyn::service {

std::int64_t jsonIntegerField(const nlohmann::json* value, const char* field) {
  if (value == nullptr || value->is_null()) return 0;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    // 3.0 gives 3; 3.5 truncates to 3, differs from the original and ends in the exception, as NaN
    // and 1e19 do.
    double number = value->get<double>();
    // Range first: converting a double outside int64 is undefined.
    if (std::isfinite(number) && number >= -9.2e18 && number <= 9.2e18 &&
        number == static_cast<double>(static_cast<std::int64_t>(number))) {
      return static_cast<std::int64_t>(number);
    }
  }
  throw std::runtime_error(std::string("json: cannot unmarshal ") + value->type_name() +
                           " into field " + field + " of type int");
}

}  // namespace halvyn::service
