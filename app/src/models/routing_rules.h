#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/application_routing_rule.h"
#include "models/json.h"
#include "models/routing_action.h"

namespace halvyn {

// Rule times keep microseconds: the backend writes them and a round trip must not lose them.
using RoutingTime = std::chrono::sys_time<std::chrono::microseconds>;

// ISO 8601 date-time; a text without a zone counts as local time. Nothing when it does not read.
std::optional<RoutingTime> parseRoutingTime(std::string_view text);
// UTC, milliseconds always and microseconds when not zero, ending in "Z".
std::string formatRoutingTime(RoutingTime time);

// One domain rule: covers `domain` and every host below it.
struct AccountDomainRule {
  std::int64_t id = 0;
  std::string domain;  // trimmed, lower-cased, never empty
  std::string displayDomain;
  RoutingAction action = RoutingAction::proxy;
  std::optional<RoutingTime> createdAt;
  std::optional<RoutingTime> updatedAt;

  // Throws std::runtime_error("invalid routing rule").
  static AccountDomainRule fromJson(const Json& value);
  Json toJson() const;

  bool operator==(const AccountDomainRule&) const = default;
};

// The routing state of one account or of the guest. The application rules never travel in JSON;
// the shell adds them with withApplicationRules.
struct AccountRoutingSnapshot {
  RoutingAction defaultAction = RoutingAction::proxy;
  std::int64_t revision = 0;
  std::vector<AccountDomainRule> rules;  // stored order
  std::vector<ApplicationRoutingRule> applicationRules;

  static const AccountRoutingSnapshot& empty();

  // The empty snapshot for anything but an object; one bad rule fails the whole read with
  // "invalid routing rule".
  static AccountRoutingSnapshot fromJson(const Json& value);
  Json toJson() const;

  // Matching order: more dots first, then the longer domain, then code-unit order, so a rule for
  // a subdomain wins over the rule for its parent.
  std::vector<AccountDomainRule> sortedRules() const;
  AccountRoutingSnapshot withApplicationRules(std::vector<ApplicationRoutingRule> rules) const;
  // The rule that applies to `host`, or nothing. Throws when the IDNA service is unavailable.
  std::optional<AccountDomainRule> match(std::string_view host) const;

  bool operator==(const AccountRoutingSnapshot&) const = default;
};

// A typed domain in the form a rule would store, shown before the rule is added.
struct RoutingDomainPreview {
  std::string domain;
  std::string displayDomain;

  // Throws std::runtime_error("invalid routing preview") for anything but an object.
  static RoutingDomainPreview fromJson(const Json& value);

  bool operator==(const RoutingDomainPreview&) const = default;
};

// The canonical ASCII form of a host name, "" when it has none (IDNA refuses it, or blanks).
// Throws std::runtime_error("IDNA processor unavailable: ...") when ICU cannot be set up.
std::string normalizeRoutingHost(std::string_view host);

// Local-network and system names and addresses, which a guest cannot route.
bool _isSystemSafetyHost(std::string_view host);

// Lower case as Unicode defines it (ASCII texts take a fast path).
std::string lowerText(std::string_view text);
std::string upperText(std::string_view text);

// Ordering of UTF-8 texts by their UTF-16 code units (the order of QString comparison).
bool utf16Less(std::string_view a, std::string_view b);
// The same order as a three-way comparison: negative, zero or positive.
int utf16Compare(std::string_view a, std::string_view b);

}  // namespace halvyn
