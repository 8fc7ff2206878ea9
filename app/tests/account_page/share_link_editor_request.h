#pragma once

// The share-link editor's request the account page tests open it with: a subscribed user of a
// 200 GB plan, with 170 GB left or none.
#include <string>

#include "pages/account/share_link_dialogs.h"

namespace halvyn::test {

inline ShareLinkEditorRequest sampleShareLinkEditorRequest(const std::string& language,
                                                           bool trafficLeft = true) {
  ShareLinkEditorRequest request;
  request.language = language;
  request.title = "Create share link";
  request.confirmLabel = "Create share link";
  UserInfo user;
  user.id = "1001";
  user.expiredAt = "2026-06-15";
  user.totalTrafficBytes = 200LL * 1073741824;
  user.usedTrafficBytes = trafficLeft ? 30LL * 1073741824 : user.totalTrafficBytes;
  user.hasTotalTrafficData = true;
  user.trafficQuota.mode = TrafficMode::limited;
  user.subscription.kind = SubscriptionAccessKind::available;
  request.user = user;
  return request;
}

}  // namespace halvyn::test
