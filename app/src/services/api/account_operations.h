#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/account_records.h"
#include "models/device_session_info.h"
#include "models/invite_info.h"
#include "models/json.h"
#include "models/messages_info.h"

namespace halvyn {

// The account page's cards and the notification list: messages, signed-in devices, the referral
// programme and the wallet. Every call carries the access token; a malformed answer fails with
// the operation's message and never yields a half-filled record.
class AccountApiClient {
 public:
  virtual ~AccountApiClient() = default;

  // GET "/me/messages". Fails with "invalid messages response".
  virtual QCoro::Task<MessagesInfo> fetchMessages(std::string accessToken) = 0;
  // POST "/me/messages/read"; an empty list marks every message read.
  virtual QCoro::Task<void> markMessagesRead(std::string accessToken,
                                             std::vector<std::int64_t> messageIds) = 0;
  // GET "/me/sessions"; brings the backend's name of this device in step with this computer's.
  // Fails with "invalid device sessions response".
  virtual QCoro::Task<DeviceSessionsInfo> fetchDeviceSessions(std::string accessToken) = 0;
  // POST "/me/sessions": signs a device out by device id, else by session id.
  virtual QCoro::Task<void> revokeDeviceSession(std::string accessToken, std::string deviceId,
                                                std::optional<std::int64_t> sessionId) = 0;
  // GET "/me/invite". Fails with "invalid invite response".
  virtual QCoro::Task<InviteInfo> fetchInvite(std::string accessToken) = 0;
  // GET "/me/wallet". Fails with "invalid wallet response".
  virtual QCoro::Task<WalletInfo> fetchWallet(std::string accessToken) = 0;
};

// One device session of an answer; nothing when the value is no object, or has no id above 0
// and neither a device id nor a name.
std::optional<DeviceSessionInfo> deviceSessionFromJson(const Json& value);

}  // namespace halvyn
