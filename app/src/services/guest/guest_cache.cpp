/*
 * Stores the text of one guest grant under a single key and rebuilds the grant from it on demand.
 * Loading parses and verifies that text against the caller's identity, and a failure of either
 * step deletes the entry and yields nullopt.
 */
#include "services/guest/guest_cache.h"

#include <QLoggingCategory>

#include "common/json_parse.h"

namespace halvyn {

namespace {
Q_LOGGING_CATEGORY(lcGuest, "halvyn.guest")
}

QCoro::Task<void> GuestAccessCache::save(GuestAuthorization authorization) {
  co_await _secrets->write(kKey, authorization.responseText());
}

QCoro::Task<std::optional<GuestAuthorization>> GuestAccessCache::load(
    GuestAccessIdentity identity) {
  const std::optional<std::string> text = co_await _secrets->read(kKey);
  if (!text || text->empty()) co_return std::nullopt;
  std::optional<GuestAuthorization> grant;
  std::string failure;
  try {
    grant.emplace(GuestAuthorization::fromJson(parseJsonOrThrow(*text), identity, *_verifier));
  } catch (const std::exception& e) {
    // C++ forbids co_await in a catch handler, so the message is carried out and the entry removed
    // afterwards.
    failure = e.what();
  }
  if (grant) co_return grant;
  qCInfo(lcGuest) << "Cached guest authorization dropped:" << failure.c_str();
  co_await _secrets->remove(kKey);
  co_return std::nullopt;
}

QCoro::Task<void> GuestAccessCache::clear() { co_await _secrets->remove(kKey); }

}  // namespace halvyn
