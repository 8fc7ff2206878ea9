#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <string>

#include "models/account_records.h"
#include "models/json.h"
#include "models/routing_rules.h"
#include "services/api/api_error.h"

namespace halvyn {

// The account's domain routing rules on the backend. Every change carries the revision the
// caller last saw and answers with the whole new rule set; a stale revision is refused with
// "ROUTING_REVISION_CONFLICT" (see isRoutingRevisionConflict).
class RoutingRulesApiClient {
 public:
  virtual ~RoutingRulesApiClient() = default;

  // GET "/me/routing-rules".
  virtual QCoro::Task<AccountRoutingSnapshot> fetchRoutingRules(std::string accessToken) = 0;
  // GET "/me/routing-rules/revision?knownRevision=<n>".
  virtual QCoro::Task<RoutingRevisionInfo> fetchRoutingRulesRevision(
      std::string accessToken, std::int64_t knownRevision) = 0;
  // POST "/me/routing-rules/rules": the domain as the caller gives it.
  virtual QCoro::Task<AccountRoutingSnapshot> upsertRoutingRule(std::string accessToken,
                                                                std::string domain,
                                                                RoutingAction action,
                                                                std::int64_t expectedRevision) = 0;
  // PATCH "/me/routing-rules/rules/<id>": the rule's new action.
  virtual QCoro::Task<AccountRoutingSnapshot> moveRoutingRule(std::string accessToken,
                                                              std::int64_t ruleId,
                                                              RoutingAction action,
                                                              std::int64_t expectedRevision) = 0;
  // DELETE "/me/routing-rules/rules/<id>", with a body.
  virtual QCoro::Task<AccountRoutingSnapshot> deleteRoutingRule(std::string accessToken,
                                                                std::int64_t ruleId,
                                                                std::int64_t expectedRevision) = 0;
  // PUT "/me/routing-rules/preferences".
  virtual QCoro::Task<AccountRoutingSnapshot> setRoutingDefaultAction(
      std::string accessToken, RoutingAction action, std::int64_t expectedRevision) = 0;
  // POST "/me/routing-rules/normalize": the text exactly as typed.
  virtual QCoro::Task<RoutingDomainPreview> previewRoutingDomain(std::string accessToken,
                                                                 std::string input) = 0;
};

// The backend's refusal of a change made against an outdated revision; the code is compared
// trimmed and in upper case.
bool isRoutingRevisionConflict(const HALVYNApiError& error);

}  // namespace halvyn
