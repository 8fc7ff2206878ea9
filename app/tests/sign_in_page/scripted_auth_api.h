/*
 * Stands in for the backend so that a test decides when and how a password-reset request ends. The
 * two operations the dialog needs pass their arguments to scripted calls, which the test inspects
 * and then completes, fails or abandons. Any other operation fails the test and throws.
 */
#pragma once

// The backend client as the password-reset dialog uses it, for the dialog's widget tests.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "services/api/auth_operations.h"
#include "support/scripted_call.h"

namespace halvyn::test {

// The backend client as the dialog uses it: the code request and the reset are scripted; the
// dialog must call nothing else.
class ScriptedAuthApi final : public AuthApiClient {
 public:
  QCoro::Task<void> sendAuthCode(std::string email, std::string purpose) override {
    co_await sendCode.callback()(std::move(email), std::move(purpose));
  }
  QCoro::Task<void> resetPassword(std::string code, std::string email,
                                  std::string newPassword) override {
    co_await reset.callback()(std::move(code), std::move(email), std::move(newPassword));
  }

  // With no co_await or co_return the body is a plain function, so it throws at the call itself,
  // before a task exists.
  QCoro::Task<AuthSession> login(std::string, std::string, std::string) override {
    throw unexpected();
  }
  QCoro::Task<AuthSession> loginRevokingDevice(std::string, std::string, std::string,
                                               std::string) override {
    throw unexpected();
  }
  QCoro::Task<AuthSession> registerAccount(std::string, std::string, std::string,
                                           std::string) override {
    throw unexpected();
  }
  QCoro::Task<RegistrationEmailStatus> checkRegistrationEmail(std::string) override {
    throw unexpected();
  }
  QCoro::Task<void> logout(std::optional<std::string>) override { throw unexpected(); }
  QCoro::Task<AuthSession> refreshToken(std::string) override { throw unexpected(); }
  QCoro::Task<void> validateCurrentSession(std::string) override { throw unexpected(); }
  QCoro::Task<void> changePassword(std::string, std::string, std::string) override {
    throw unexpected();
  }
  QCoro::Task<std::string> createBrowserHandoff(std::string, std::string) override {
    throw unexpected();
  }
  QCoro::Task<void> deleteAccount(std::string, std::string) override { throw unexpected(); }

  ScriptedCall<void, std::string, std::string> sendCode;
  ScriptedCall<void, std::string, std::string, std::string> reset;

 private:
  // The failure is recorded here, so the test fails even if the caller catches the exception.
  // Returning the error lets each override throw it and need no return value.
  static std::logic_error unexpected() {
    ADD_FAILURE() << "the reset dialog called another backend operation";
    return std::logic_error("unexpected call");
  }
};

}  // namespace halvyn::test
