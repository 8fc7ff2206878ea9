/*
 * Stores, restores and erases the signed-in session across two stores, with an invalidated flag in
 * the preferences deciding whether what is stored may be used. load, save and clear each queue one
 * coroutine on _writeQueue, so their steps don't interleave. save and clear also take a new
 * writeGeneration when called, and a running one compares its number after its waits and stops
 * once a newer call exists. The last-login account methods use neither the queue nor the
 * generation.
 */
#include "services/auth/persisted_auth_storage.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <stdexcept>

#include "models/json_readers.h"
#include "services/auth/stored_user_record.h"

Q_LOGGING_CATEGORY(lcAuthStorage, "halvyn.auth")

namespace halvyn {

namespace {

std::string localIsoTime(const Clock* clock) {
  // The text is local time without a zone offset, so it can't be turned back into an exact instant
  // without knowing the zone it was written in.
  return QDateTime::fromMSecsSinceEpoch(clock->nowMs(), Qt::LocalTime)
      .toString(Qt::ISODateWithMs)
      .toStdString();
}

std::optional<std::string> storedText(const PreferencesStore* preferences, const char* key) {
  return preferences->getString(key);
}

}  // namespace

PersistedAuthStorage::PersistedAuthStorage(PreferencesStore* preferences, AuthSecureStore* secrets,
                                           const Clock* clock)
    : _state(std::make_shared<State>(State{preferences, secrets, clock})) {}

QCoro::Task<std::optional<PersistedAuth>> PersistedAuthStorage::load() {
  auto state = _state;
  // A load takes no generation number, so it waits its turn but doesn't supersede a save or clear
  // queued before it.
  return _writeQueue.run([state] { return runLoad(state); });
}

QCoro::Task<void> PersistedAuthStorage::save(AuthSession session, IsCurrent isCurrent) {
  // The number is taken now, not when the save runs, so that a later call supersedes this one
  // even before it begins.
  const auto generation = ++_state->writeGeneration;
  auto state = _state;
  // The lambda is not a coroutine: it only calls runSave, whose parameters are values. They live
  // in runSave's own frame, so the work doesn't depend on how long the lambda exists.
  return _writeQueue.run([state, session = std::move(session), isCurrent = std::move(isCurrent),
                          generation] { return runSave(state, session, isCurrent, generation); });
}

QCoro::Task<void> PersistedAuthStorage::clear() {
  const auto generation = ++_state->writeGeneration;
  auto state = _state;
  return _writeQueue.run([state, generation] { return runClear(state, generation); });
}

// These are the same key names as in the secret store, but looked up in the preferences, where
// older sessions kept their tokens.
QCoro::Task<void> PersistedAuthStorage::_removeLegacyTokens(PreferencesStore* preferences) {
  co_await preferences->remove(kAccessTokenKey);
  co_await preferences->remove(kRefreshTokenKey);
}

QCoro::Task<void> PersistedAuthStorage::runSave(std::shared_ptr<State> state, AuthSession session,
                                                IsCurrent isCurrent, std::uint64_t generation) {
  PreferencesStore* preferences = state->preferences;
  AuthSecureStore* secrets = state->secrets;
  const bool guarded = static_cast<bool>(isCurrent);
  // This must be asked again after every wait, because another call can raise writeGeneration
  // during any of them. A save with number 4 stops at its next check once a clear has taken 5.
  // Without isCurrent only the number counts.
  auto ownsWrite = [&state, &isCurrent, generation] {
    return generation == state->writeGeneration && (!isCurrent || isCurrent());
  };

  co_await preferences->open();
  if (!ownsWrite()) co_return;
  // The session refresh hands the same session back every minute; it is stored already.
  if (state->stored == session) co_return;
  // Until this save is whole, what is stored is not known to be any session.
  state->stored.reset();
  if (guarded) {
    // Until the save is whole, nothing stored may be taken for a session.
    try {
      // The flag is raised before any token is touched. If the program ends halfway through, the
      // next load finds the flag and reports no session instead of a mix of old and new values.
      co_await preferences->set(kInvalidatedKey, true);
    } catch (const StoreError&) {
      throw std::runtime_error("Authentication invalidation could not be persisted");
    }
  }

  if (!ownsWrite()) co_return;
  // A session without a refresh token removes the stored one; otherwise the old login's refresh
  // token would stay beside the new access token.
  if (session.refreshToken && !session.refreshToken->empty()) {
    co_await secrets->write(kRefreshTokenKey, *session.refreshToken);
  } else {
    co_await secrets->remove(kRefreshTokenKey);
  }
  if (!ownsWrite()) co_return;
  co_await secrets->write(kAccessTokenKey, session.accessToken);
  if (!ownsWrite()) co_return;
  co_await _removeLegacyTokens(preferences);
  if (!ownsWrite()) co_return;
  co_await preferences->set(kUserIdKey, session.user.id);
  if (!ownsWrite()) co_return;
  // The replace handler swaps invalid UTF-8 for a replacement character. The default handler would
  // throw and leave the save unfinished over a damaged nickname.
  co_await preferences->set(
      kUserKey, _encodeUser(session.user).dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!ownsWrite()) co_return;
  co_await preferences->set(kSavedAtKey, localIsoTime(state->clock));
  if (!ownsWrite()) co_return;
  try {
    // This must remain the last store write of a normal save: it is what makes the new session
    // loadable, so everything else has to be in place first.
    co_await preferences->set(kInvalidatedKey, false);
  } catch (const StoreError&) {
    throw std::runtime_error("Authentication persistence could not be completed");
  }
  // Remembering the session enables the early return for an identical save, so it happens only
  // when every write was made and this save still owns the store.
  if (ownsWrite()) state->stored = session;
  if (guarded && !ownsWrite()) {
    // The session was replaced while the flag was being cleared: leave no usable session.
    try {
      co_await preferences->set(kInvalidatedKey, true);
    } catch (const std::exception& error) {
      qCWarning(lcAuthStorage) << "Could not invalidate an abandoned session:" << error.what();
    }
  }
}

QCoro::Task<void> PersistedAuthStorage::runClear(std::shared_ptr<State> state,
                                                 std::uint64_t generation) {
  PreferencesStore* preferences = state->preferences;
  AuthSecureStore* secrets = state->secrets;
  auto current = [&state, generation] { return generation == state->writeGeneration; };
  // This runs before the first ownership check, so even a superseded clear makes the next save
  // write everything again.
  state->stored.reset();

  co_await preferences->open();
  if (!current()) co_return;
  try {
    co_await preferences->set(kInvalidatedKey, true);
  } catch (const StoreError&) {
    throw std::runtime_error("Authentication invalidation could not be persisted");
  }

  // A secret that can't be removed doesn't stop the remaining removals. The first such error is
  // kept and rethrown at the end, so the caller still learns of it.
  std::exception_ptr firstFailure;
  for (const char* key : {kAccessTokenKey, kRefreshTokenKey}) {
    if (!current()) co_return;
    try {
      co_await secrets->remove(key);
    } catch (...) {
      if (!firstFailure) firstFailure = std::current_exception();
    }
  }
  // The token keys appear again because this loop clears their old copies in the preferences. The
  // last-login account is not listed, so it survives signing out.
  for (const char* key : {kAccessTokenKey, kRefreshTokenKey, kUserIdKey, kUserKey, kSavedAtKey}) {
    if (!current()) co_return;
    co_await preferences->remove(key);
  }
  // The flag stays set either way; only a later complete save clears it.
  if (firstFailure) std::rethrow_exception(firstFailure);
}

QCoro::Task<std::optional<PersistedAuth>> PersistedAuthStorage::runLoad(
    std::shared_ptr<State> state) {
  PreferencesStore* preferences = state->preferences;
  AuthSecureStore* secrets = state->secrets;
  // A load can move or invalidate what is stored.
  state->stored.reset();

  co_await preferences->open();
  // A missing flag reads as false, so a store that never had one can still be loaded. When it is
  // set, old plain tokens are dropped too, so they can't be migrated later.
  if (preferences->getBool(kInvalidatedKey).value_or(false)) {
    co_await _removeLegacyTokens(preferences);
    co_return std::nullopt;
  }
  const std::optional<std::string> userId = storedText(preferences, kUserIdKey);

  std::optional<std::string> accessToken;
  std::optional<std::string> refreshToken;
  // C++ doesn't allow co_await inside a catch block, so the handler only records the failure and
  // the cleanup is awaited after it. `migrated` below serves the same purpose.
  bool readFailed = false;
  try {
    accessToken = co_await secrets->read(kAccessTokenKey);
    refreshToken = co_await secrets->read(kRefreshTokenKey);
  } catch (const std::exception& error) {
    qCWarning(lcAuthStorage) << "Stored session unreadable, discarding it:" << error.what();
    readFailed = true;
  }
  if (readFailed) co_return co_await _failClosedLoad(state);

  const std::optional<std::string> legacyAccess = storedText(preferences, kAccessTokenKey);
  const std::optional<std::string> legacyRefresh = storedText(preferences, kRefreshTokenKey);
  // Plain tokens are used only when the secret store has no access token; otherwise that one wins
  // and the plain copies are just removed below.
  if ((!accessToken || accessToken->empty()) && legacyAccess && !legacyAccess->empty()) {
    // Tokens of earlier versions were kept in the clear: move them into the secret store.
    bool migrated = true;
    try {
      co_await secrets->write(kAccessTokenKey, *legacyAccess);
      if (legacyRefresh && !legacyRefresh->empty()) {
        co_await secrets->write(kRefreshTokenKey, *legacyRefresh);
      }
    } catch (const std::exception& error) {
      qCWarning(lcAuthStorage) << "Could not move the stored session:" << error.what();
      migrated = false;
    }
    if (!migrated) co_return co_await _failClosedLoad(state);
    accessToken = legacyAccess;
    refreshToken = legacyRefresh;
  }
  // Removal comes after the secret store has accepted the tokens. If the program stops in between,
  // the plain copies are still there and the next load repeats the move.
  co_await _removeLegacyTokens(preferences);

  if (!accessToken || accessToken->empty() || !userId) co_return std::nullopt;
  PersistedAuth result;
  result.accessToken = *accessToken;
  result.refreshToken = refreshToken;
  // The user may come back empty when the record is missing, unreadable or belongs to another id.
  // The tokens are still returned as a session.
  result.user = _decodeUser(storedText(preferences, kUserKey), *userId);
  co_return result;
}

QCoro::Task<std::optional<PersistedAuth>> PersistedAuthStorage::_failClosedLoad(
    std::shared_ptr<State> state) {
  // Every step is attempted whatever the others do: the store must end up holding no session.
  PreferencesStore* preferences = state->preferences;
  try {
    co_await _removeLegacyTokens(preferences);
  } catch (const std::exception& error) {
    qCWarning(lcAuthStorage) << "Could not remove legacy session keys:" << error.what();
  }
  try {
    co_await preferences->set(kInvalidatedKey, true);
  } catch (const std::exception& error) {
    qCWarning(lcAuthStorage) << "Could not invalidate the stored session:" << error.what();
  }
  // Errors are ignored here because the flag was set first: once it is stored, later loads report
  // no session even if a token could not be removed.
  for (const char* key : {kAccessTokenKey, kRefreshTokenKey}) {
    try {
      co_await state->secrets->remove(key);
    } catch (const std::exception&) {
    }
  }
  co_return std::nullopt;
}

QCoro::Task<std::string> PersistedAuthStorage::loadLastLoginAccount() {
  // The pointer is copied out before the first wait, so the rest of the coroutine doesn't touch
  // this object. The two methods below do the same.
  PreferencesStore* preferences = _state->preferences;
  co_await preferences->open();
  std::string account = trimText(preferences->getString(kLastLoginAccountKey).value_or(""));
  co_return account;
}

QCoro::Task<void> PersistedAuthStorage::saveLastLoginAccount(std::string account) {
  PreferencesStore* preferences = _state->preferences;
  const std::string trimmed = trimText(account);
  // A blank account is ignored, so it never overwrites the one remembered earlier.
  if (trimmed.empty()) co_return;
  co_await preferences->open();
  co_await preferences->set(kLastLoginAccountKey, trimmed);
}

QCoro::Task<void> PersistedAuthStorage::forgetLastLoginAccount() {
  PreferencesStore* preferences = _state->preferences;
  co_await preferences->open();
  if (preferences->get(kLastLoginAccountKey)) co_await preferences->remove(kLastLoginAccountKey);
}

}  // namespace halvyn
