/*
 * Checks what is typed into the account forms and turns failures and countdowns into the texts to
 * show. The functions keep no state, so they can be called in any order. Validation and failure
 * messages come back untranslated for the caller, while sendCodeLabel translates its label itself.
 */
#include "pages/sign_in/sign_in_rules.h"

#include <QChar>
#include <QString>
#include <algorithm>
#include <array>

#include "l10n/translations.h"
#include "services/api/api_error.h"

namespace halvyn {

namespace {

// Passwords refused as too common, in lower case: a run of digits, and common words or keyboard
// runs (the product word among them) followed by digits.
constexpr std::array<std::string_view, 6> kCommonPasswords = {
    "1234567890", "password123", "qwerty12345", "admin123456", "abcd123456", "halvyn1234"};

// Strips ASCII white space from both ends. In "  ab " the first other character is at 2 and the
// last at 3, so 3 - 2 + 1 = 2 characters are kept; a text of white space alone gives an empty
// string.
std::string trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

bool looksLikeEmail(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const auto dot = text.find('.', at);
  return dot != std::string_view::npos && dot > at + 1;
}

std::optional<std::string> accountPasswordValidationError(std::string_view password) {
  const QString text = QString::fromUtf8(password.data(), static_cast<qsizetype>(password.size()));
  // Length is counted in code points, so an emoji stored as two UTF-16 units counts once.
  const QList<uint> codePoints = text.toUcs4();
  if (codePoints.size() < 10) return "Password must be at least 10 characters";
  if (codePoints.size() > 256) return "Password must be at most 256 characters";
  // Compared without case or outer white space, so "Password123" is refused as well.
  const std::string common = text.trimmed().toLower().toStdString();
  if (std::find(kCommonPasswords.begin(), kCommonPasswords.end(), common) !=
      kCommonPasswords.end()) {
    return "Password is too common";
  }
  bool lower = false, upper = false, digit = false, other = false;
  for (uint codePoint : codePoints) {
    switch (QChar::category(static_cast<char32_t>(codePoint))) {
      case QChar::Letter_Lowercase:
        lower = true;
        break;
      case QChar::Letter_Uppercase:
        upper = true;
        break;
      case QChar::Number_DecimalDigit:
        digit = true;
        break;
      // Spaces, punctuation and letters without case land here. "correcthorse" has one type and is
      // refused; "correct horse" has two and passes.
      default:
        other = true;
        break;
    }
  }
  if (int(lower) + int(upper) + int(digit) + int(other) < 2) {
    return "Password must use at least two character types";
  }
  return std::nullopt;
}

// A null failure, or one that is not a std::exception, leaves the text empty and ends as "Login
// failed". A leading state prefix is dropped: "Bad state: no session" shows as "no session".
std::string loginErrorText(const std::exception_ptr& failure) {
  std::string text;
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const HALVYNApiError& error) {
    if (error.code() == "AUTH_GENERATED_ACCOUNT_RECOVERY_REQUIRED") {
      return "This generated account cannot receive email verification codes. Wait before trying "
             "again or ask your channel administrator to reset its credentials.";
    }
    if (error.code() == "AUTH_ACCOUNT_DISABLED") return "Account is disabled";
    text = error.toString();
  } catch (const std::exception& error) {
    text = error.what();
  } catch (...) {
  }
  text = trimmed(text);
  constexpr std::string_view kStatePrefix = "Bad state: ";
  if (text.starts_with(kStatePrefix)) {
    std::string rest = trimmed(std::string_view(text).substr(kStatePrefix.size()));
    if (!rest.empty()) text = std::move(rest);
  }
  return text.empty() ? "Login failed" : text;
}

std::string sendCodeLabel(std::string_view language, int cooldownSeconds) {
  if (cooldownSeconds < 1) return t(language, "Send code");
  return std::to_string(cooldownSeconds) + "s";
}

}  // namespace halvyn
