/*
 * Implements the backend refusal error: the text it reports, and the questions callers ask about
 * its code and detail.
 */
#include "models/api_error.h"

#include <algorithm>
#include <array>

#include "common/json_parse.h"
#include "models/json.h"
#include "models/json_readers.h"

namespace halvyn {

// `_text` is built from `_code` and `_message`, so it must stay declared after them. Storing it
// lets `what()` return a pointer that lives as long as the error.
HALVYNApiError::HALVYNApiError(std::string code, std::string message, std::string detail,
                               int statusCode)
    : _code(std::move(code)),
      _message(std::move(message)),
      _detail(std::move(detail)),
      _statusCode(statusCode),
      _text(toString()) {}

// Only the code decides, compared exactly; a 401 status with some other code does not count.
bool HALVYNApiError::isUnauthorized() const {
  static constexpr std::array kCodes = {"AUTH_401",
                                        "401",
                                        "AUTH_REFRESH_EXPIRED",
                                        "AUTH_REFRESH_INVALID",
                                        "AUTH_SESSION_REVOKED",
                                        "AUTH_ACCOUNT_DISABLED"};
  return std::any_of(kCodes.begin(), kCodes.end(), [&](const char* code) { return _code == code; });
}

// A blank detail, broken JSON or a non-object gives 0, while {"device_limit": 3} passes the 3 to
// `_toInt`.
std::int64_t HALVYNApiError::deviceLimit() const {
  if (trimText(_detail).empty()) return 0;
  const std::optional<Json> parsed = parseJson(_detail);
  if (!parsed || !parsed->is_object()) return 0;
  const auto found = parsed->find("device_limit");
  return found == parsed->end() ? 0 : _toInt(*found);
}

}  // namespace halvyn
