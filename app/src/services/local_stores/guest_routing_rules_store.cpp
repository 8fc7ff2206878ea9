/*
 * Turns what a guest types into domain rules and keeps the resulting snapshot in the preferences.
 * upsertRule passes the text through preview, which cuts out the host, normalises it and refuses
 * what is not a public name, before any rule is built. Each change copies the rules and ends in
 * nextRevision, so the caller's snapshot stays as it was and the revision rises by one. Nothing is
 * stored until the caller hands the result to save; load gives back the stored snapshot or the
 * empty one.
 */
#include "services/local_stores/guest_routing_rules_store.h"

#include <QString>
#include <algorithm>

#include "base/codec/ip_literal.h"
#include "models/json_readers.h"
#include "services/local_stores/routing_rules_cache.h"

namespace halvyn {

namespace {

// Tests decoded characters, not bytes, so Unicode blanks such as a no-break space inside the text
// are found too.
bool hasWhiteSpace(std::string_view text) {
  const QString wide = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  return std::any_of(wide.begin(), wide.end(), [](QChar c) { return c.isSpace(); });
}

// The URI rule for schemes: a letter first, then letters, digits, plus, minus or dot.
bool isSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The host of an absolute http or https URI; refuses user information, a bad port and a
// missing host.
std::string hostOfWebAddress(std::string_view uri) {
  // The first delimiter must be the colon that ends the scheme. In "example.org/a:b" the slash
  // comes first, so there is no scheme and the text is refused.
  const std::size_t schemeEnd = uri.find_first_of(":/?#");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0 || uri[schemeEnd] != ':') {
    throw RoutingDomainError();
  }
  std::string scheme;
  for (std::size_t i = 0; i < schemeEnd; ++i) {
    const char c = uri[i];
    if (!isSchemeChar(c, i == 0)) throw RoutingDomainError();
    // Lower-cased so that "HTTPS" passes the comparison below.
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (scheme != "http" && scheme != "https") throw RoutingDomainError();
  std::string_view rest = uri.substr(schemeEnd + 1);
  if (rest.substr(0, 2) != "//") throw RoutingDomainError();
  rest.remove_prefix(2);
  // Without a path, query or fragment the search gives npos, and substr then takes the whole rest.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) throw RoutingDomainError();

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    // A bracketed IPv6 literal is never a routing domain.
    throw RoutingDomainError();
  }
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // An empty port passes, whether there was no colon or nothing after it. The port is only checked
  // for digits and then dropped: "example.org:8443" gives "example.org".
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw RoutingDomainError();
  }
  if (host.empty()) throw RoutingDomainError();
  return std::string(host);
}

// One label holds 1 to 63 lower-case letters, digits or inner hyphens. Capitals fail here, so the
// host has to be normalised first.
bool isHostLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Shared last step of every change. The revision goes up even when the rules came out the same:
// deleting an unknown id from revision 7 still gives 8.
AccountRoutingSnapshot nextRevision(const AccountRoutingSnapshot& snapshot,
                                    std::vector<AccountDomainRule> rules, RoutingAction action) {
  AccountRoutingSnapshot next;
  next.defaultAction = action;
  next.revision = snapshot.revision + 1;
  next.rules = std::move(rules);
  return next;
}

}  // namespace

QCoro::Task<AccountRoutingSnapshot> GuestRoutingRulesStore::load() {
  std::optional<Json> stored;
  try {
    co_await _preferences->open();
    stored = _preferences->get(kKey);
  } catch (const std::exception&) {
    // A failure to open or read counts as nothing stored, so the caller gets the empty snapshot
    // instead of an exception.
    stored.reset();
  }
  std::optional<AccountRoutingSnapshot> snapshot;
  if (stored) snapshot = routingSnapshotFromStored(*stored);
  co_return snapshot ? std::move(*snapshot) : AccountRoutingSnapshot::empty();
}

QCoro::Task<void> GuestRoutingRulesStore::save(AccountRoutingSnapshot snapshot,
                                               std::function<bool()> isCurrent) {
  co_await _preferences->open();
  // Asked after the wait, because the caller's state may have changed while the store opened. An
  // empty function means the write is unconditional.
  if (isCurrent && !isCurrent()) co_return;
  Json text = routingSnapshotText(snapshot);
  co_await _preferences->set(kKey, std::move(text));
}

RoutingDomainPreview GuestRoutingRulesStore::preview(std::string_view input) {
  std::string text = trimText(input);
  if (text.empty() || hasWhiteSpace(text)) throw RoutingDomainError();
  if (text.find("://") == std::string::npos) text = "https://" + text;

  const std::string host = normalizeRoutingHost(hostOfWebAddress(text));
  if (host.empty() || host.size() >= 254) throw RoutingDomainError();
  // The labels are views into host, which must outlive them.
  std::vector<std::string_view> labels;
  std::string_view rest = host;
  while (true) {
    const std::size_t dot = rest.find('.');
    // At the last label dot is npos, and substr takes all that is left. Two dots in a row give an
    // empty label, which isHostLabel refuses.
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (labels.size() < 2) throw RoutingDomainError();
  if (!std::all_of(labels.begin(), labels.end(), isHostLabel)) throw RoutingDomainError();
  // Four numeric labels pass the label check, so an IPv4 literal has to be caught separately.
  if (parseIpLiteral(host) || _isSystemSafetyHost(host)) throw RoutingDomainError();
  return RoutingDomainPreview{host, host};
}

AccountRoutingSnapshot GuestRoutingRulesStore::upsertRule(const AccountRoutingSnapshot& snapshot,
                                                          std::string_view input,
                                                          RoutingAction action) const {
  // Throws before anything is built, so a bad input yields no new snapshot.
  const RoutingDomainPreview domain = preview(input);
  const RoutingTime time = now();
  const auto found =
      std::find_if(snapshot.rules.begin(), snapshot.rules.end(),
                   [&domain](const auto& rule) { return rule.domain == domain.domain; });
  std::int64_t id = 0;
  if (found != snapshot.rules.end()) {
    id = found->id;
  } else {
    // A new rule gets the highest id plus one: ids 2 and 5 give 6, and an empty list gives 1.
    for (const auto& rule : snapshot.rules) id = std::max(id, rule.id);
    id += 1;
  }
  AccountDomainRule added;
  added.id = id;
  added.domain = domain.domain;
  added.displayDomain = domain.displayDomain;
  added.action = action;
  // A rule found without a creation time gets the current time.
  added.createdAt = found != snapshot.rules.end() && found->createdAt ? found->createdAt : time;
  added.updatedAt = time;

  std::vector<AccountDomainRule> rules;
  for (const auto& rule : snapshot.rules) {
    if (rule.domain != domain.domain) rules.push_back(rule);
  }
  rules.push_back(std::move(added));
  return nextRevision(snapshot, std::move(rules), snapshot.defaultAction);
}

// Matches by id alone; the other fields of rule are not looked at, so an outdated copy of the rule
// still works.
AccountRoutingSnapshot GuestRoutingRulesStore::deleteRule(const AccountRoutingSnapshot& snapshot,
                                                          const AccountDomainRule& rule) const {
  std::vector<AccountDomainRule> rules;
  for (const auto& kept : snapshot.rules) {
    if (kept.id != rule.id) rules.push_back(kept);
  }
  return nextRevision(snapshot, std::move(rules), snapshot.defaultAction);
}

AccountRoutingSnapshot GuestRoutingRulesStore::moveRule(const AccountRoutingSnapshot& snapshot,
                                                        const AccountDomainRule& rule,
                                                        RoutingAction action) const {
  const RoutingTime time = now();
  std::vector<AccountDomainRule> rules = snapshot.rules;
  // The rule keeps its place in the list, unlike in upsertRule, which puts it at the end.
  for (auto& moved : rules) {
    if (moved.id != rule.id) continue;
    moved.action = action;
    moved.updatedAt = time;
  }
  return nextRevision(snapshot, std::move(rules), snapshot.defaultAction);
}

AccountRoutingSnapshot GuestRoutingRulesStore::setDefaultAction(
    const AccountRoutingSnapshot& snapshot, RoutingAction action) const {
  return nextRevision(snapshot, snapshot.rules, action);
}

RoutingTime GuestRoutingRulesStore::now() const {
  return RoutingTime(std::chrono::milliseconds(_clock->nowMs()));
}

}  // namespace halvyn
