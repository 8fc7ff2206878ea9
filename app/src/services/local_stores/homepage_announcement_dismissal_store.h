#pragma once

#include <QCoro/QCoroTask>
#include <string>
#include <string_view>

#include "base/store/preferences_store.h"

namespace halvyn {

// Remembers the homepage announcement the user dismissed, by the digest of its trimmed text, so a
// new announcement shows again while white space around the same text changes nothing.
class HomepageAnnouncementDismissalStore {
 public:
  static constexpr const char* kDigestKey = "halvyn.homepage_announcement.dismissed_digest";

  explicit HomepageAnnouncementDismissalStore(PreferencesStore* preferences)
      : _preferences(preferences) {}

  // Lower-case hexadecimal SHA-256 of the trimmed announcement's UTF-8 bytes.
  static std::string digest(std::string_view announcement);

  // The trimmed announcement, or empty when it is empty or was dismissed. Never writes.
  QCoro::Task<std::string> visibleAnnouncement(std::string announcement) const;
  // Stores the digest of the trimmed announcement; an empty one changes nothing.
  QCoro::Task<void> dismiss(std::string announcement) const;

 private:
  PreferencesStore* _preferences;
};

}  // namespace halvyn
