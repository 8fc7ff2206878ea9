#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <string>

#include "models/connection_review.h"
#include "models/messages_info.h"
#include "models/release_update_info.h"
#include "models/routing_rules.h"
#include "models/traffic_snapshot.h"

namespace halvyn {

// One usage batch as the backend takes it.
struct UsageReportInput {
  std::string nodeName;
  std::int64_t uploadBytes = 0;    // negative values go out as 0
  std::int64_t downloadBytes = 0;  // likewise
  RoutingTime recordedAt{};        // sent in UTC with milliseconds
  std::string nonce;               // left out when empty
  std::string deviceId;            // blank: this computer's device id
};

// The client's own reports and the public content: release check, feedback, live traffic,
// usage reports and the portal announcement.
class ClientReportsApiClient {
 public:
  virtual ~ClientReportsApiClient() = default;

  // GET "<api root>/releases/check-update". A refusal is a plain failure carrying the backend's
  // message (else the status), not a HALVYNApiError; a malformed answer fails with
  // "invalid release update response".
  virtual QCoro::Task<ReleaseUpdateInfo> checkReleaseUpdate(std::int64_t currentBuild,
                                                            std::string currentVersion) = 0;
  // POST "/client/feedback".
  virtual QCoro::Task<void> submitClientFeedback(std::string accessToken,
                                                 ClientFeedbackSubmission submission) = 0;
  // GET "/client/live-traffic". Fails with "invalid live traffic response".
  virtual QCoro::Task<TrafficSnapshot> fetchLiveTraffic(std::string accessToken) = 0;
  // POST "/client/usage/report".
  virtual QCoro::Task<void> reportUsage(std::string accessToken, UsageReportInput report) = 0;
  // GET "/portal-content".
  virtual QCoro::Task<PortalContent> fetchPortalContent() = 0;
};

// The release check's refusal: the backend's message, else the HTTP status in decimal.
class ReleaseCheckError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace halvyn
