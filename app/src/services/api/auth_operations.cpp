// Sign-in, registration, renewal and the account's security operations of HALVYNApi.
#include "services/api/auth_operations.h"

#include <algorithm>

#include "models/json_readers.h"
#include "services/api/halvyn_api.h"

namespace halvyn {

namespace {

constexpr const char* kClientVersion = HALVYN_VERSION;
// handoffOf refuses a ticket of any other length.
constexpr std::size_t kHandoffTicketLength = 43;

// The text form of a member, with absent and null both empty. Not trimmed: tokens are used as
// the backend sent them.
std::string tokenText(const Json& data, const char* key) {
  const Json value = HALVYNApi::_member(data, key);
  if (value.is_null()) return {};
  return HALVYNApi::_textForm(value);
}

// Leaving out the token suits calls made before sign-in; passing no body leaves the body option
// unset.
HALVYNApi::RequestOptions post(std::optional<Json> body, std::optional<std::string> token = {}) {
  HALVYNApi::RequestOptions options;
  options.method = "POST";
  options.body = std::move(body);
  options.token = std::move(token);
  return options;
}

// Leaves the method and the other options at their defaults.
HALVYNApi::RequestOptions withToken(std::string token) {
  HALVYNApi::RequestOptions options;
  options.token = std::move(token);
  return options;
}

bool isBase64UrlCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Compared as QString so that letters outside ASCII also match without regard to case.
bool emailsMatch(const std::string& a, const std::string& b) {
  return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

// The coroutines here are free functions that take the client as a shared_ptr by value, so their
// frame keeps it alive while they are suspended. The other arguments are taken by value for the
// same reason: a reference could dangle after the first co_await.
QCoro::Task<Json> deviceBodyOf(std::shared_ptr<HALVYNApi> self) {
  auto loadingDevice = self->deviceIdentity();
  const ClientDeviceIdentity device = co_await std::move(loadingDevice);
  // Awaited before the body is built; if the identity or the proof fails, the exception leaves
  // here and no request goes out without them.
  auto signing = self->_guestProof(0);
  Json proof = co_await std::move(signing);
  Json body = Json::object();
  body["device_id"] = device.id();
  body["device_name"] = device.deviceName();
  body["platform"] = device.platform();
  body["os_version"] = device.osVersion();
  body["app_version"] = kClientVersion;
  body["guest_proof"] = std::move(proof);
  co_return body;
}

// Only the code is trimmed; the e-mail and the password go out exactly as given.
QCoro::Task<Json> loginBodyOf(std::shared_ptr<HALVYNApi> self, std::string email,
                              std::string password, std::string code) {
  auto describing = deviceBodyOf(self);
  Json device = co_await std::move(describing);
  Json body = Json::object();
  body["email"] = email;
  body["password"] = password;
  const std::string trimmedCode = trimText(code);
  // A blank code is left out altogether, so the backend sees no "code" member instead of an empty
  // one.
  if (!trimmedCode.empty()) body["code"] = trimmedCode;
  body["device"] = std::move(device);
  co_return body;
}

QCoro::Task<AuthSession> sessionFromLoginData(std::shared_ptr<HALVYNApi> self, Json data) {
  if (!data.is_object()) throw ApiStateError("invalid auth response");
  AuthSession session;
  session.accessToken = tokenText(data, "access_token");
  const std::string refresh = tokenText(data, "refresh_token");
  // Checked before the user is fetched, because that request needs the token.
  if (session.accessToken.empty()) throw ApiStateError("missing access token");
  // Stays unset when the backend sent no refresh token, so callers can tell that the session
  // cannot be renewed with one.
  if (!refresh.empty()) session.refreshToken = refresh;
  // The login answer is not used for the user's data. If this request fails, the whole sign-in
  // fails and the new tokens are not returned.
  auto fetching = self->fetchCurrentUser(session.accessToken);
  session.user = co_await std::move(fetching);
  co_return session;
}

// Shared by login and registration, whose answers are read in the same way.
QCoro::Task<AuthSession> signIn(std::shared_ptr<HALVYNApi> self, std::string path, Json body) {
  auto requesting = self->_request(std::move(path), post(std::move(body)));
  Json data = co_await std::move(requesting);
  auto reading = sessionFromLoginData(self, std::move(data));
  co_return co_await std::move(reading);
}

QCoro::Task<AuthSession> loginOf(std::shared_ptr<HALVYNApi> self, std::string email,
                                 std::string password, std::string code,
                                 std::optional<std::string> revokeDeviceId) {
  auto building = loginBodyOf(self, std::move(email), std::move(password), std::move(code));
  Json body = co_await std::move(building);
  std::string path = "/auth/login";
  // The presence of the device id chooses the endpoint, not its content; an empty id still goes to
  // "/auth/login-revoke". The rest of the body is the same for both.
  if (revokeDeviceId) {
    body["revoke_device_id"] = *revokeDeviceId;
    path = "/auth/login-revoke";
  }
  auto signingIn = signIn(self, path, std::move(body));
  co_return co_await std::move(signingIn);
}

// The e-mail, code and invite are trimmed, but the password is not, since spaces may belong to it.
// A blank invite is still sent, as an empty string.
QCoro::Task<AuthSession> registerOf(std::shared_ptr<HALVYNApi> self, std::string code,
                                    std::string email, std::string invite, std::string password) {
  auto describing = deviceBodyOf(self);
  Json device = co_await std::move(describing);
  Json body = Json::object();
  body["email"] = trimText(email);
  body["password"] = password;
  body["code"] = trimText(code);
  body["invite"] = trimText(invite);
  body["device"] = std::move(device);
  auto signingIn = signIn(self, "/auth/register", std::move(body));
  co_return co_await std::move(signingIn);
}

// Discards the answer; a failed request still reaches the caller as the exception of _request.
QCoro::Task<void> sendOnly(std::shared_ptr<HALVYNApi> self, std::string path,
                           HALVYNApi::RequestOptions options) {
  auto requesting = self->_request(std::move(path), std::move(options));
  co_await std::move(requesting);
}

QCoro::Task<void> logoutOf(std::shared_ptr<HALVYNApi> self, std::optional<std::string> token) {
  // Without a token there is no session to end on the server.
  if (!token || token->empty()) co_return;
  auto requesting = self->_request("/auth/logout", post(std::nullopt, std::move(token)));
  co_await std::move(requesting);
}

QCoro::Task<RegistrationEmailStatus> checkEmailOf(std::shared_ptr<HALVYNApi> self,
                                                  std::string email) {
  Json body = Json::object();
  body["email"] = trimText(email);
  auto requesting = self->_request("/auth/check-email", post(std::move(body)));
  const Json data = co_await std::move(requesting);
  const Json valid = HALVYNApi::_member(data, "valid");
  const Json available = HALVYNApi::_member(data, "available");
  // Both flags must be real JSON booleans: the text "true" or the number 1 is refused here, unlike
  // in _requiredBool. The members can be read before this check because _member gives null for a
  // non-object.
  if (!data.is_object() || !valid.is_boolean() || !available.is_boolean()) {
    throw ApiStateError("invalid registration email status response");
  }
  co_return RegistrationEmailStatus{valid.get<bool>(), available.get<bool>()};
}

QCoro::Task<AuthSession> refreshOf(std::shared_ptr<HALVYNApi> self, std::string refreshToken) {
  // The refresh token travels as the request's token, not in a body.
  auto requesting = self->_request("/auth/refresh", post(std::nullopt, refreshToken));
  const Json data = co_await std::move(requesting);
  if (!data.is_object()) throw ApiStateError("invalid auth response");
  AuthSession session;
  session.accessToken = tokenText(data, "access_token");
  // A renewal that does not rotate the refresh token keeps the one that was sent.
  session.refreshToken = HALVYNApi::_member(data, "refresh_token").is_null()
                             ? refreshToken
                             : tokenText(data, "refresh_token");
  if (session.accessToken.empty()) throw ApiStateError("missing access token");
  const Json user = HALVYNApi::_member(data, "user");
  // Without a user object the id and e-mail stay empty, which refreshAuthSessionWithCommit reads
  // as "not named". No user is fetched here, so the session is marked partial and the caller has
  // to complete it.
  session.user = partialUserFromRenewal(user.is_object() ? user : Json::object());
  session.userIsPartial = true;
  co_return session;
}

QCoro::Task<void> validateOf(std::shared_ptr<HALVYNApi> self, std::string token) {
  auto requesting = self->_request("/me/session/current", withToken(std::move(token)));
  const Json data = co_await std::move(requesting);
  // Only the shape of the answer is checked; a session the backend rejects shows up as a failure
  // of the request itself.
  if (!data.is_object()) throw ApiStateError("invalid current session response");
}

QCoro::Task<std::string> handoffOf(std::shared_ptr<HALVYNApi> self, std::string token,
                                   std::string redirectTo) {
  Json body = Json::object();
  body["redirect_to"] = redirectTo;
  auto requesting = self->_request("/client/browser-handoff", post(std::move(body), token));
  const Json data = co_await std::move(requesting);
  if (!data.is_object()) throw ApiStateError("invalid browser handoff response");
  const Json ticketValue = HALVYNApi::_member(data, "ticket");
  std::string ticket =
      ticketValue.is_null() ? std::string() : trimText(HALVYNApi::_textForm(ticketValue));
  // A missing ticket is empty text by now and fails on its length. The ticket is trimmed first, so
  // surrounding spaces do not count, but a wrong character inside refuses the whole ticket.
  if (ticket.size() != kHandoffTicketLength ||
      !std::all_of(ticket.begin(), ticket.end(), isBase64UrlCharacter)) {
    throw ApiStateError("invalid browser handoff ticket");
  }
  co_return ticket;
}

}  // namespace

// Fills in the id and e-mail only; the other fields keep their defaults, so the result must not be
// taken for a full profile.
UserInfo partialUserFromRenewal(const Json& user) {
  UserInfo partial;
  partial.id = tokenText(user, "id");
  partial.email = tokenText(user, "email");
  return partial;
}

QCoro::Task<GuestAccessIdentity> HALVYNApi::_guestIdentity() { return _guestProofs->identity(); }

QCoro::Task<GuestMonitoringContext> HALVYNApi::_guestMonitoringContext() {
  return _guestProofs->monitoringContext();
}

QCoro::Task<Json> HALVYNApi::_guestProof(std::int64_t localCacheVersion) {
  return _guestProofs->signedRequest(localCacheVersion);
}

QCoro::Task<Json> HALVYNApi::_deviceBody() { return deviceBodyOf(shared_from_this()); }

QCoro::Task<Json> HALVYNApi::_loginBody(std::string email, std::string password, std::string code) {
  return loginBodyOf(shared_from_this(), std::move(email), std::move(password), std::move(code));
}

QCoro::Task<AuthSession> HALVYNApi::_authSessionFromLoginData(Json data) {
  return sessionFromLoginData(shared_from_this(), std::move(data));
}

// Like the other public operations here, this is a plain function that hands shared_from_this() to
// a coroutine. The client must therefore be owned by a shared_ptr; otherwise shared_from_this()
// throws std::bad_weak_ptr.
QCoro::Task<AuthSession> HALVYNApi::login(std::string email, std::string password,
                                          std::string code) {
  return loginOf(shared_from_this(), std::move(email), std::move(password), std::move(code),
                 std::nullopt);
}

QCoro::Task<AuthSession> HALVYNApi::loginRevokingDevice(std::string email, std::string password,
                                                        std::string code,
                                                        std::string revokeDeviceId) {
  return loginOf(shared_from_this(), std::move(email), std::move(password), std::move(code),
                 std::move(revokeDeviceId));
}

// The code comes before the e-mail, and all four parameters are strings, so the compiler will not
// notice a swapped argument.
QCoro::Task<AuthSession> HALVYNApi::registerAccount(std::string code, std::string email,
                                                    std::string invite, std::string password) {
  return registerOf(shared_from_this(), std::move(code), std::move(email), std::move(invite),
                    std::move(password));
}

QCoro::Task<void> HALVYNApi::sendAuthCode(std::string email, std::string purpose) {
  Json body = Json::object();
  body["email"] = trimText(email);
  body["purpose"] = trimText(purpose);
  return sendOnly(shared_from_this(), "/auth/send-code", post(std::move(body)));
}

QCoro::Task<RegistrationEmailStatus> HALVYNApi::checkRegistrationEmail(std::string email) {
  return checkEmailOf(shared_from_this(), std::move(email));
}

// No token or an empty one completes without a request and counts as success.
QCoro::Task<void> HALVYNApi::logout(std::optional<std::string> accessToken) {
  return logoutOf(shared_from_this(), std::move(accessToken));
}

QCoro::Task<AuthSession> HALVYNApi::refreshToken(std::string refreshToken) {
  return refreshOf(shared_from_this(), std::move(refreshToken));
}

QCoro::Task<void> HALVYNApi::validateCurrentSession(std::string accessToken) {
  return validateOf(shared_from_this(), std::move(accessToken));
}

// The new password is sent untrimmed, as in registration, so that the same text works at the next
// login. The code comes first among the parameters here too.
QCoro::Task<void> HALVYNApi::resetPassword(std::string code, std::string email,
                                           std::string newPassword) {
  Json body = Json::object();
  body["email"] = trimText(email);
  body["new_password"] = newPassword;
  body["code"] = trimText(code);
  return sendOnly(shared_from_this(), "/auth/reset-password", post(std::move(body)));
}

QCoro::Task<void> HALVYNApi::changePassword(std::string accessToken, std::string currentPassword,
                                            std::string newPassword) {
  Json body = Json::object();
  body["current_password"] = currentPassword;
  body["new_password"] = newPassword;
  return sendOnly(shared_from_this(), "/me/security/password",
                  post(std::move(body), std::move(accessToken)));
}

QCoro::Task<void> HALVYNApi::deleteAccount(std::string accessToken, std::string password) {
  return sendOnly(shared_from_this(), "/me/account/delete",
                  post(accountDeletionRequestBody(password), std::move(accessToken)));
}

QCoro::Task<std::string> HALVYNApi::createBrowserHandoff(std::string accessToken,
                                                         std::string redirectTo) {
  return handoffOf(shared_from_this(), std::move(accessToken), std::move(redirectTo));
}

// Renews the tokens, hands them to the commit hook with the best user known so far, and only then
// fetches the full user. That order matters: the renewal may have replaced the refresh token, so a
// failed user request must not cost the caller the new one. After each await the session is
// checked again, because the user may have signed out or switched accounts meanwhile.
QCoro::Task<AuthSession> refreshAuthSessionWithCommit(std::shared_ptr<HALVYNApiClient> client,
                                                      std::string refreshToken,
                                                      std::optional<UserInfo> currentUser,
                                                      AuthRenewalHooks hooks) {
  // A missing hook counts as still current. Capturing by reference is sound because hooks is a
  // by-value parameter and lives in the coroutine frame across the awaits.
  auto stillCurrent = [&hooks] { return !hooks.isCurrent || hooks.isCurrent(); };
  auto renewing = client->refreshToken(refreshToken);
  AuthSession renewed = co_await std::move(renewing);
  // Thrown before the commit, so tokens of a session that has been replaced are not stored over
  // the new one.
  if (!stillCurrent()) throw ApiStateError("authentication session changed");
  // A renewal that already carries the full user is returned at once, without calling the commit
  // hook.
  if (!renewed.userIsPartial) co_return renewed;

  // Keep the user already held unless the renewal names someone else.
  const UserInfo& partial = renewed.user;
  // An empty field is no contradiction: with id "7" held, a renewal naming id "7" and no e-mail
  // keeps the held user, and so does one naming neither. Id "8" or a different e-mail drops the
  // held user for the partial one, so one account's data is not shown under another's tokens.
  const bool sameUser = currentUser && (partial.id.empty() || partial.id == currentUser->id) &&
                        (partial.email.empty() || emailsMatch(partial.email, currentUser->email));
  AuthSession committed;
  committed.accessToken = renewed.accessToken;
  // Without a new refresh token the one that was sent stays in use.
  committed.refreshToken = renewed.refreshToken ? renewed.refreshToken : refreshToken;
  committed.user = sameUser ? *currentUser : partial;
  committed.userIsPartial = false;
  // Awaited to its end before the user is requested; if it throws, the exception goes to the
  // caller and no user is fetched.
  if (hooks.commit) {
    auto committing = hooks.commit(committed);
    co_await std::move(committing);
  }
  if (!stillCurrent()) throw ApiStateError("authentication session changed");

  std::optional<UserInfo> fetched;
  // Kept as a pointer so that the same failure can be rethrown, inspected by type and passed to
  // the hook below.
  std::exception_ptr failure;
  try {
    auto fetching = client->fetchCurrentUser(committed.accessToken);
    fetched = co_await std::move(fetching);
  } catch (...) {
    failure = std::current_exception();
  }
  if (fetched) {
    if (!stillCurrent()) throw ApiStateError("authentication session changed");
    AuthSession result = committed;
    // Only the user is replaced and the tokens stay as committed. The commit hook has not seen
    // this fuller user; it reaches the caller through the return value alone.
    result.user = std::move(*fetched);
    co_return result;
  }
  // For a session that is no longer current there is nothing to fall back to, so the original
  // failure goes out and the hook is not told.
  if (!stillCurrent()) std::rethrow_exception(failure);
  try {
    // Rethrown only to look at its type. An unauthorized answer leaves the function, while others,
    // such as a time-out, fall through and the renewed session is kept.
    std::rethrow_exception(failure);
  } catch (const HALVYNApiError& error) {
    // A revoked session must reach the caller; the committed tokens are worthless then.
    if (error.isUnauthorized()) throw;
  } catch (...) {
  }
  // The call still succeeds, with the held or partial user; the hook is the only way the caller
  // learns that the full user could not be fetched.
  if (hooks.reportDeferredRefresh) hooks.reportDeferredRefresh(failure);
  co_return committed;
}

}  // namespace halvyn
