#pragma once

#include <QCoro/QCoroTask>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "models/account_deletion.h"
#include "models/account_records.h"
#include "models/auth_session.h"
#include "models/json.h"
#include "models/user_info.h"

namespace halvyn {

class HALVYNApiClient;

// The one operation the account deletion flow needs.
class AccountDeletionApiClient {
 public:
  virtual ~AccountDeletionApiClient() = default;
  // POST "/me/account/delete" with accountDeletionRequestBody(password).
  virtual QCoro::Task<void> deleteAccount(std::string accessToken, std::string password) = 0;
};

// Sign-in, registration, session renewal and the account's security operations.
class AuthApiClient : public AccountDeletionApiClient {
 public:
  // Every sign-in sends the device record with a freshly signed guest proof and answers with the
  // whole user, fetched with the new token.
  virtual QCoro::Task<AuthSession> login(std::string email, std::string password,
                                         std::string code) = 0;
  virtual QCoro::Task<AuthSession> loginRevokingDevice(std::string email, std::string password,
                                                       std::string code,
                                                       std::string revokeDeviceId) = 0;
  // "register" in the backend's words.
  virtual QCoro::Task<AuthSession> registerAccount(std::string code, std::string email,
                                                   std::string invite, std::string password) = 0;
  // Purposes: "register", "login", "password_reset".
  virtual QCoro::Task<void> sendAuthCode(std::string email, std::string purpose) = 0;
  virtual QCoro::Task<RegistrationEmailStatus> checkRegistrationEmail(std::string email) = 0;
  // Sends nothing without a token.
  virtual QCoro::Task<void> logout(std::optional<std::string> accessToken) = 0;
  // New tokens; the user is the partly known one the answer names.
  virtual QCoro::Task<AuthSession> refreshToken(std::string refreshToken) = 0;
  virtual QCoro::Task<void> validateCurrentSession(std::string accessToken) = 0;
  virtual QCoro::Task<void> resetPassword(std::string code, std::string email,
                                          std::string newPassword) = 0;
  virtual QCoro::Task<void> changePassword(std::string accessToken, std::string currentPassword,
                                           std::string newPassword) = 0;
  // A one-time ticket (43 base64url characters) that opens the website signed in.
  virtual QCoro::Task<std::string> createBrowserHandoff(std::string accessToken,
                                                        std::string redirectTo) = 0;
};

// The caller's side of a token renewal.
struct AuthRenewalHooks {
  // Adopts and stores the renewed session; awaited before the user is fetched.
  std::function<QCoro::Task<void>(AuthSession)> commit;
  // Told when the user could not be fetched after the new tokens were committed.
  std::function<void(std::exception_ptr)> reportDeferredRefresh;
  // True while the session the renewal started from is still the caller's.
  std::function<bool()> isCurrent;
};

// Renews the tokens, commits them before anything else can fail, then fetches the whole user.
// Fails with "authentication session changed" when the caller's session changed meanwhile; a
// failed user fetch after the commit costs only the user (unless the session was revoked).
QCoro::Task<AuthSession> refreshAuthSessionWithCommit(std::shared_ptr<HALVYNApiClient> client,
                                                      std::string refreshToken,
                                                      std::optional<UserInfo> currentUser,
                                                      AuthRenewalHooks hooks);

// The user of a renewal answer: id and e-mail, everything else empty.
UserInfo partialUserFromRenewal(const Json& user);

}  // namespace halvyn
