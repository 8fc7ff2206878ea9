#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include "models/json.h"

namespace halvyn {

// The body of an account deletion request: the password as typed and the fixed confirmation.
Json accountDeletionRequestBody(const std::string& password);

// A failed account deletion, with an English message that is also a translation key.
class AccountDeletionFailure : public std::runtime_error {
 public:
  explicit AccountDeletionFailure(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

// The message (a translation key) for a refusal of the deletion by its backend code and status.
std::string accountDeletionErrorKey(const std::string& code, int statusCode);
// The message for any failure of the deletion: a deletion failure's own, a backend refusal's by
// its code, else the general one.
std::string accountDeletionErrorKeyFor(const std::exception_ptr& failure);

}  // namespace halvyn
