#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "models/app_enums.h"

namespace halvyn {

// The connection that just ended, as the review dialog describes it.
struct ConnectionReviewSession {
  std::string nodeName;  // empty when no node was selected
  Millis duration{0};
  ProxyMode proxyMode = ProxyMode::rule;
  ProtocolScene protocolScene = ProtocolScene::automatic;

  bool operator==(const ConnectionReviewSession&) const = default;
};

// The review the user sends.
struct ClientFeedbackSubmission {
  std::int64_t rating = 0;           // stars, 1 to 5
  std::vector<std::string> reasons;  // the reason tags picked
  std::string comment;               // trimmed; may be empty
  ConnectionReviewSession session;

  bool operator==(const ClientFeedbackSubmission&) const = default;
};

}  // namespace halvyn
