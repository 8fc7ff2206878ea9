#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "base/async/clock.h"

namespace halvyn {

// The service refused a latency measurement: the same target was tested too often within its
// window. The message is the catalogue text whose "{seconds}" the screens fill in.
class NodeLatencyRejectedException : public std::runtime_error {
 public:
  static constexpr const char* kMessage =
      "Testing too frequently. Please try again in {seconds} seconds.";

  explicit NodeLatencyRejectedException(Millis retryAfter)
      : std::runtime_error(kMessage), _retryAfter(retryAfter) {}

  Millis retryAfter() const { return _retryAfter; }
  // The English text with the seconds filled in, for logs and stored results.
  std::string text() const {
    std::string filled = kMessage;
    const std::string placeholder = "{seconds}";
    filled.replace(filled.find(placeholder), placeholder.size(),
                   std::to_string(retryAfterSeconds()));
    return filled;
  }
  // Whole seconds to wait, rounded up: 1 ms and 1000 ms give 1, 1001 ms gives 2; none gives 0.
  std::int64_t retryAfterSeconds() const {
    const std::int64_t ms = _retryAfter.count();
    return ms <= 0 ? 0 : (ms + 999) / 1000;
  }

 private:
  Millis _retryAfter;
};

}  // namespace halvyn
