/*
 * Counts sufficiently long sessions in the preferences and answers whether to prompt now, which
 * takes enough sessions and a long enough gap since the last prompt.
 */
#include "services/local_stores/connection_review_prompt.h"

#include <string>

#include "models/json.h"
#include "services/local_stores/iso_time.h"

namespace halvyn {

QCoro::Task<bool> ConnectionReviewPromptController::recordCompletedSession(Millis duration) {
  if (duration < kMinimumSessionDuration) co_return false;
  // Copied to locals so that nothing after a co_await reads `this`; the store and clock must still
  // outlive the call.
  PreferencesStore* preferences = _preferences;
  const Clock* clock = _clock;
  co_await preferences->open();
  const std::int64_t count = preferences->getInt(kSessionCountKey).value_or(0) + 1;
  {
    std::string key = kSessionCountKey;
    Json value = count;
    co_await preferences->set(std::move(key), std::move(value));
  }
  // The count is not reset after a prompt, so from then on only the interval holds prompts back.
  if (count < kRequiredMeaningfulSessions) co_return false;

  const QDateTime now = clock->nowUtc();
  const auto last = parseCacheTime(preferences->getString(kLastPromptKey).value_or(""));
  if (last) {
    // A prompt time in the future counts as recent until the clock has passed it by the interval.
    const std::int64_t elapsed = now.toMSecsSinceEpoch() - last->toMSecsSinceEpoch();
    if (elapsed < 0 || elapsed < kPromptInterval.count()) co_return false;
  }
  std::string key = kLastPromptKey;
  Json value = formatCacheTime(now);
  co_await preferences->set(std::move(key), std::move(value));
  co_return true;
}

}  // namespace halvyn
