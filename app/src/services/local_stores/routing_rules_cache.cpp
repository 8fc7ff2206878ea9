/*
 * Keeps one routing snapshot per account as JSON text in the preferences and the active one in
 * memory. Both load() and save() return early on a blank e-mail, then wait for the preferences to
 * open and build the key from the normalised e-mail. What save() writes with
 * routingSnapshotText(), load() reads back with routingSnapshotFromStored().
 */
#include "services/local_stores/routing_rules_cache.h"

#include <QString>

#include "common/json_parse.h"
#include "models/json_readers.h"

namespace halvyn {

std::string routingSnapshotText(const AccountRoutingSnapshot& snapshot) {
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would make dump()
  // throw.
  return snapshot.toJson().dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<AccountRoutingSnapshot> routingSnapshotFromStored(const Json& stored) {
  Json decoded = stored;
  if (decoded.is_string()) {
    const std::string text = decoded.get<std::string>();
    if (trimText(text).empty()) return std::nullopt;
    auto parsed = parseJson(text);
    if (!parsed) return std::nullopt;
    decoded = std::move(*parsed);
  }
  if (decoded.is_null()) return std::nullopt;
  try {
    return AccountRoutingSnapshot::fromJson(decoded);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string RoutingRulesCache::normalizeEmail(std::string_view email) {
  const std::string trimmed = trimText(email);
  // QString lower-cases letters outside ASCII as well.
  return QString::fromUtf8(trimmed.data(), static_cast<qsizetype>(trimmed.size()))
      .toLower()
      .toStdString();
}

std::string RoutingRulesCache::keyForEmail(std::string_view email) {
  return kKeyPrefix + normalizeEmail(email);
}

QCoro::Task<std::optional<AccountRoutingSnapshot>> RoutingRulesCache::load(std::string email) {
  if (normalizeEmail(email).empty()) co_return std::nullopt;
  co_await _preferences->open();
  const std::optional<Json> stored = _preferences->get(keyForEmail(email));
  if (!stored) co_return std::nullopt;
  std::optional<AccountRoutingSnapshot> snapshot = routingSnapshotFromStored(*stored);
  if (snapshot) _active = *snapshot;
  co_return snapshot;
}

QCoro::Task<void> RoutingRulesCache::save(std::string email, AccountRoutingSnapshot snapshot,
                                          std::function<bool()> isCurrent) {
  if (normalizeEmail(email).empty()) co_return;
  co_await _preferences->open();
  // isCurrent may turn false during either wait, so it is asked here and again after the write.
  if (isCurrent && !isCurrent()) co_return;
  std::string key = keyForEmail(email);
  Json text = routingSnapshotText(snapshot);
  co_await _preferences->set(std::move(key), std::move(text));
  // The value is already stored at this point; a false answer only leaves the active snapshot as
  // it was.
  if (isCurrent && !isCurrent()) co_return;
  _active = std::move(snapshot);
}

}  // namespace halvyn
