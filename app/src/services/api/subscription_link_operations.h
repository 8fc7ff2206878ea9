#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/json.h"
#include "models/subscription_link_info.h"

namespace halvyn {

// The account's share links: subscription URLs another device can import. A link is addressed
// by "/me/subscription/links/<id>"; every change answers with the whole new link.
class SubscriptionLinksApiClient {
 public:
  virtual ~SubscriptionLinksApiClient() = default;

  // GET "/me/subscription/links". Fails with "invalid subscription links response".
  virtual QCoro::Task<std::vector<SubscriptionLinkInfo>> fetchSubscriptionLinks(
      std::string accessToken) = 0;
  // The single-link operations fail with "invalid share link response".
  virtual QCoro::Task<SubscriptionLinkInfo> createSubscriptionLink(std::string accessToken,
                                                                   std::string alias) = 0;
  virtual QCoro::Task<SubscriptionLinkInfo> updateSubscriptionLink(
      std::string accessToken, SubscriptionLinkInfo link, SubscriptionLinkUpdateInput input) = 0;
  virtual QCoro::Task<SubscriptionLinkInfo> regenerateSubscriptionLink(
      std::string accessToken, SubscriptionLinkInfo link) = 0;
  virtual QCoro::Task<SubscriptionLinkInfo> setSubscriptionLinkActive(std::string accessToken,
                                                                      SubscriptionLinkInfo link,
                                                                      bool active) = 0;
  virtual QCoro::Task<void> deleteSubscriptionLink(std::string accessToken,
                                                   std::int64_t linkId) = 0;
};

// The body of an update: the action, the five alias members, then the end time (with the
// whole minutes from the link's start, its creation or `nowMs` when it lies after that) and the
// traffic allowance, as the edit asks.
Json subscriptionLinkUpdateBody(const SubscriptionLinkInfo& link,
                                const SubscriptionLinkUpdateInput& input, std::int64_t nowMs);

}  // namespace halvyn
