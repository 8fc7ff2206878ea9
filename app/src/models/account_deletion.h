#pragma once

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

}  // namespace halvyn
