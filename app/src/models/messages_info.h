#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/json.h"
#include "models/user_info.h"

namespace halvyn {

// One notification message of the account.
struct MessageInfo {
  std::int64_t id = 0;  // greater than 0
  std::string title;    // in the backend's primary language
  std::string content;
  std::string titleEn;  // may be empty
  std::string contentEn;
  std::string level;
  std::string kind;  // system alerts are recognised by it
  std::string createdAt;
  std::string updatedAt;
  bool read = false;

  MessageInfo copyWith(bool newRead) const;

  // The title and body for a language: the backend's English text for English readers, the
  // built-in text of a system alert when one applies, else the backend's text in the best
  // language it sent.
  std::string localizedTitle(std::string_view languageCode) const;
  std::string localizedContent(std::string_view languageCode) const;

  bool operator==(const MessageInfo&) const = default;
};

struct MessagesInfo {
  std::int64_t unreadCount = 0;
  std::vector<MessageInfo> items;  // in the backend's order

  bool operator==(const MessagesInfo&) const = default;
};

// The public portal's content.
struct PortalContent {
  std::string announcement;  // trimmed; empty when there is none

  static const PortalContent& empty();
  // "announcement" of an object in its text form (null counts as empty), trimmed; anything else
  // is the empty content.
  static PortalContent fromJson(const Json& value);

  bool operator==(const PortalContent&) const = default;
};

struct QueuedSubscriptionNoticePreferences {
  // Where the shell keeps the identities of dismissed queued-plan notices (a list of texts).
  static constexpr const char* kDismissedKey = "halvyn.dismissed_queued_plan_notices";

  // A digest of the account, its next queued plan, that plan's start and the whole queue, so a
  // dismissed notice shows again for a new queue; empty without a user or a queued plan.
  static std::string identity(const std::optional<UserInfo>& user);
};

}  // namespace halvyn
