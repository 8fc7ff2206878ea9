/*
 * Hides an announcement once its digest equals the stored one. Both coroutines trim first, so they
 * hash the same text, and only the latest dismissal is remembered because there is a single key.
 */
#include "services/local_stores/homepage_announcement_dismissal_store.h"

#include "base/crypto/crypto.h"
#include "models/json.h"
#include "models/json_readers.h"

namespace halvyn {

std::string HomepageAnnouncementDismissalStore::digest(std::string_view announcement) {
  return crypto::sha256Hex(trimText(announcement));
}

QCoro::Task<std::string> HomepageAnnouncementDismissalStore::visibleAnnouncement(
    std::string announcement) const {
  // Copied before the first wait, so nothing after it goes through this.
  PreferencesStore* preferences = _preferences;
  std::string trimmed = trimText(announcement);
  if (trimmed.empty()) co_return std::string();
  co_await preferences->open();
  // Without a stored digest the empty default matches no 64-digit digest.
  const std::string dismissed = preferences->getString(kDigestKey).value_or("");
  if (dismissed == digest(trimmed)) co_return std::string();
  co_return trimmed;
}

QCoro::Task<void> HomepageAnnouncementDismissalStore::dismiss(std::string announcement) const {
  PreferencesStore* preferences = _preferences;
  const std::string trimmed = trimText(announcement);
  if (trimmed.empty()) co_return;
  co_await preferences->open();
  std::string key = kDigestKey;
  Json value = digest(trimmed);
  co_await preferences->set(std::move(key), std::move(value));
}

}  // namespace halvyn
