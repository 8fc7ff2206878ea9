#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace halvyn {

// Whether a text has the rough shape of an e-mail address: its first "@" is not the first
// character and a "." follows it with at least one character between them.
bool looksLikeEmail(std::string_view text);

// The client's password rule, shared by registration, password change and password reset: none
// for an acceptable password, else one English message (a translation key).
std::optional<std::string> accountPasswordValidationError(std::string_view password);

// The English text (a translation key or the server's own words) a failed sign-in, registration,
// code request or e-mail check shows.
std::string loginErrorText(const std::exception_ptr& failure);

// The label of a "Send code" button: the translated label, or the seconds left followed by "s".
std::string sendCodeLabel(std::string_view language, int cooldownSeconds);

}  // namespace halvyn
