#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>

#include "base/async/clock.h"
#include "base/store/preferences_store.h"

namespace halvyn {

// Decides whether to ask for a review after a connection ended: from the third session of at
// least ten minutes on, at most once in 30 days. The counters live in the preferences and
// survive sign-out.
class ConnectionReviewPromptController {
 public:
  static constexpr const char* kSessionCountKey = "connection_review_meaningful_session_count";
  static constexpr const char* kLastPromptKey = "connection_review_last_prompt_at";
  static constexpr Millis kMinimumSessionDuration{600'000};
  static constexpr std::int64_t kRequiredMeaningfulSessions = 3;
  static constexpr Millis kPromptInterval{2'592'000'000};  // 30 days

  ConnectionReviewPromptController(PreferencesStore* preferences, const Clock* clock)
      : _preferences(preferences), _clock(clock) {}

  // Counts a session that lasted long enough and tells whether to show the review now; a true
  // answer has already stored the prompt time.
  QCoro::Task<bool> recordCompletedSession(Millis duration);

 private:
  PreferencesStore* _preferences;
  const Clock* _clock;
};

}  // namespace halvyn
