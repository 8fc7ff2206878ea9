/*
 * Pins down the text rules behind the sign-in page, mostly as tables whose rows are run through
 * one function and compared with an exact answer, so a change of wording fails here too. Rows do
 * not depend on each other. Several break two rules at once, which fixes the rule that answers
 * first.
 */
#include "pages/sign_in/sign_in_rules.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "services/api/api_error.h"

namespace halvyn::test {
namespace {

// Text is needed before the @ and between it and a later dot, but not after that dot:
// "user@example." passes, "a@.com" fails.
TEST(SignInRulesTest, EmailShape) {
  struct Case {
    const char* text;
    bool looks;
  } cases[] = {
      {"a@b.c", true},   {"user@example.", true}, {"@example.com", false},
      {"a@.com", false}, {"name", false},         {"a@b", false},
      {"a.b@c.d", true}, {"a@@b.c", true},        {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeEmail(c.text), c.looks) << c.text;
}

// Length counts code points: ten é are twenty bytes, pass the minimum and fail only on character
// types. 257 letters are reported as too long and "1234567890" as too common, though each also has
// a single type.
TEST(SignInRulesTest, PasswordRule) {
  struct Case {
    std::string password;
    std::optional<std::string> error;
  } cases[] = {
      {"abcdefgh1", "Password must be at least 10 characters"},
      // Nine letters and one emoji are ten code points (and two character classes).
      {"abcdefghi\xF0\x9F\x98\x80", std::nullopt},
      {std::string(257, 'a'), "Password must be at most 256 characters"},
      {std::string(256, 'a'), "Password must use at least two character types"},
      {"abcdefghij", "Password must use at least two character types"},
      {"abcde fghij", std::nullopt},
      {"ABCDEFGHIj", std::nullopt},
      {"1234567890", "Password is too common"},
      {"  Password123 ", "Password is too common"},
      {"HALVYN1234", "Password is too common"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "Password must use at least two character types"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accountPasswordValidationError(c.password), c.error) << c.password;
  }
}

// Some codes have a fixed text that wins over the server's words; otherwise the trimmed message is
// shown, then the code if the message is empty. Blank errors and thrown values that are no
// exception class, such as 42, end in "Login failed".
TEST(SignInRulesTest, FailureTexts) {
  struct Case {
    std::exception_ptr failure;
    std::string text;
  } cases[] = {
      {std::make_exception_ptr(
           HALVYNApiError("AUTH_GENERATED_ACCOUNT_RECOVERY_REQUIRED", "server words", "", 403)),
       "This generated account cannot receive email verification codes. Wait before trying "
       "again or ask your channel administrator to reset its credentials."},
      {std::make_exception_ptr(HALVYNApiError("AUTH_ACCOUNT_DISABLED", "x", "", 403)),
       "Account is disabled"},
      {std::make_exception_ptr(HALVYNApiError("AUTH_LOGIN_LOCKED", "  Locked for now ", "", 429)),
       "Locked for now"},
      {std::make_exception_ptr(HALVYNApiError("AUTH_BAD", "", "", 401)), "AUTH_BAD"},
      {std::make_exception_ptr(std::runtime_error("authentication session changed")),
       "authentication session changed"},
      {std::make_exception_ptr(std::runtime_error("Bad state: session gone ")), "session gone"},
      {std::make_exception_ptr(std::runtime_error("Bad state:  ")), "Bad state:"},
      {std::make_exception_ptr(std::runtime_error("  ")), "Login failed"},
      {std::make_exception_ptr(42), "Login failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(loginErrorText(c.failure), c.text);
}

TEST(SignInRulesTest, SendCodeLabelCountsDown) {
  // Zero means no wait is left, so the label is the action again.
  EXPECT_EQ(sendCodeLabel("en", 0), "Send code");
  EXPECT_EQ(sendCodeLabel("en", 60), "60s");
  EXPECT_EQ(sendCodeLabel("en", 1), "1s");
}

}  // namespace
}  // namespace halvyn::test
