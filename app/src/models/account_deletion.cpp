/*
 * Builds the account deletion request and maps its failures to messages that double as translation
 * keys. `accountDeletionErrorKeyFor` unpacks an exception and hands a backend refusal to
 * `accountDeletionErrorKey`, which chooses by code and status.
 */
#include "models/account_deletion.h"

#include <algorithm>
#include <cctype>

#include "models/api_error.h"

namespace halvyn {

Json accountDeletionRequestBody(const std::string& password) {
  Json body = Json::object();
  body["password"] = password;
  body["confirmation"] = "DELETE";
  return body;
}

std::string accountDeletionErrorKey(const std::string& code, int statusCode) {
  std::string key;
  // Leading spaces are skipped while the key is still empty and trailing ones removed below, so "
  // me_password_not_set " compares as "ME_PASSWORD_NOT_SET". The unsigned type keeps the character
  // functions defined for bytes above 127.
  for (unsigned char c : code) {
    if (!std::isspace(c) || !key.empty()) key.push_back(static_cast<char>(std::toupper(c)));
  }
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
  if (key == "ME_CURRENT_PASSWORD_INVALID") return "The current password is incorrect.";
  if (key == "ME_DELETE_CONFIRMATION_REQUIRED") return "Type DELETE exactly to confirm deletion.";
  if (key == "ME_PASSWORD_NOT_SET") {
    return "Your account does not have a password yet. Set one with \"Forgot password? Reset "
           "now\" on the sign-in screen, then try again.";
  }
  // The specific codes above take precedence over a 429 status.
  if (key == "ME_TOO_MANY_ATTEMPTS" || statusCode == 429 || key == "429") {
    return "Too many attempts. Wait a few minutes and try again.";
  }
  return "The account could not be deleted. Try again later or contact support.";
}

std::string accountDeletionErrorKeyFor(const std::exception_ptr& failure) {
  try {
    // Rethrowing a null pointer is undefined, so a null failure skips to the general message.
    if (failure) std::rethrow_exception(failure);
  } catch (const AccountDeletionFailure& deletion) {
    return deletion.message();
  } catch (const HALVYNApiError& error) {
    return accountDeletionErrorKey(error.code(), error.statusCode());
  } catch (...) {
  }
  return "The account could not be deleted. Try again later or contact support.";
}

}  // namespace halvyn
