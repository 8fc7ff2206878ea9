#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/serial_queue.h"
#include "base/store/preferences_store.h"
#include "models/auth_session.h"
#include "services/auth/auth_secure_store.h"

namespace halvyn {

// Keeps the signed-in session across restarts: the tokens in the secret store, the user record
// and a few markers in the preferences. Fails closed: a store that may hold a half-written or
// revoked session reports no session rather than an old or mixed one.
//
// One object, owned by the app root. load, save and clear run one after another in call order;
// a save or clear supersedes every earlier one that has not finished, even one not yet begun.
class PersistedAuthStorage {
 public:
  static constexpr const char* kInvalidatedKey = "halvyn.auth.invalidated";
  static constexpr const char* kUserIdKey = "halvyn.auth.user_id";
  static constexpr const char* kUserKey = "halvyn.auth.user";
  static constexpr const char* kSavedAtKey = "halvyn.auth.saved_at";
  static constexpr const char* kAccessTokenKey = "halvyn.auth.access_token";
  static constexpr const char* kRefreshTokenKey = "halvyn.auth.refresh_token";
  static constexpr const char* kLastLoginAccountKey = "halvyn.auth.last_login_account";

  // Answers whether the session being saved is still the caller's current one.
  using IsCurrent = std::function<bool()>;

  // The stores and the clock must outlive every operation started on this object.
  PersistedAuthStorage(PreferencesStore* preferences, AuthSecureStore* secrets, const Clock* clock);

  QCoro::Task<std::optional<PersistedAuth>> load();
  // With `isCurrent`, the store stays invalidated unless the whole save ran while it held.
  QCoro::Task<void> save(AuthSession session, IsCurrent isCurrent = {});
  QCoro::Task<void> clear();

  QCoro::Task<std::string> loadLastLoginAccount();
  QCoro::Task<void> saveLastLoginAccount(std::string account);
  // Forgets the remembered account (that account was deleted).
  QCoro::Task<void> forgetLastLoginAccount();

 private:
  struct State {
    PreferencesStore* preferences;
    AuthSecureStore* secrets;
    const Clock* clock;
    std::uint64_t writeGeneration = 0;
    // The session the last save wrote whole, while nothing else has written since: saving it
    // again changes nothing stored.
    std::optional<AuthSession> stored;
  };

  static QCoro::Task<std::optional<PersistedAuth>> runLoad(std::shared_ptr<State> state);
  static QCoro::Task<void> runSave(std::shared_ptr<State> state, AuthSession session,
                                   IsCurrent isCurrent, std::uint64_t generation);
  static QCoro::Task<void> runClear(std::shared_ptr<State> state, std::uint64_t generation);
  static QCoro::Task<std::optional<PersistedAuth>> _failClosedLoad(std::shared_ptr<State> state);
  static QCoro::Task<void> _removeLegacyTokens(PreferencesStore* preferences);

  std::shared_ptr<State> _state;
  SerialQueue _writeQueue;
};

}  // namespace halvyn
