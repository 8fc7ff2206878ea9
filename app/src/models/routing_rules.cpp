/*
 * Reads and writes an account's routing rules as JSON, finds the rule that covers a host, and
 * supplies the time, case and ordering helpers this needs. A snapshot is built by
 * AccountRoutingSnapshot::fromJson, which hands each entry to AccountDomainRule::fromJson. To
 * answer a lookup, match() brings the host into lower-case ASCII form with normalizeRoutingHost
 * and takes the first hit in sortedRules(), so the order made there decides which rule wins. The
 * IDNA processor, the null value and the empty snapshot are function-local statics, built on first
 * use and shared from then on.
 */
#include "models/routing_rules.h"

#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <QDateTime>
#include <QString>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "base/codec/ip_literal.h"
#include "models/iso_date_time.h"
#include "models/json_readers.h"

namespace halvyn {
namespace {

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string upperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

const Json& member(const Json& object, const char* key) {
  // Static because a reference to it is returned. A member that is found is returned as a
  // reference into `object` and is valid only while that object lives.
  static const Json kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// "X else Y": the first key that is present at all (null counts as absent).
const Json& memberOr(const Json& object, const char* key, const char* fallbackKey) {
  const Json& first = member(object, key);
  return first.is_null() ? member(object, fallbackKey) : first;
}

// The UTS #46 processor, made once. Options: nontransitional processing (so "ß" and the final
// sigma keep their own ACE form, as current browsers resolve them), the bidi and CONTEXTJ checks
// that UTS #46 asks of a registrable name; STD3 rules are off, so a logged host with "_" still
// matches its rule (the guest preview checks its own alphabet).
const UIDNA* idnaProcessor() {
  struct Holder {
    UIDNA* idna = nullptr;
    UErrorCode status = U_ZERO_ERROR;
    Holder() {
      idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                                 UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                             &status);
    }
    ~Holder() {
      if (idna) uidna_close(idna);
    }
  };
  // The holder is built a single time, so a failed opening is not tried again: its status is kept
  // and every later call throws as well, out through normalizeRoutingHost() and match().
  static const Holder holder;
  if (U_FAILURE(holder.status) || !holder.idna) {
    throw std::runtime_error(std::string("IDNA processor unavailable: ") +
                             u_errorName(holder.status));
  }
  return holder.idna;
}

std::size_t dotCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '.'));
}

// Decodes the code point at `i` of valid UTF-8; -1 for a broken sequence.
long decodeAt(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int extra;
  long cp;
  if (b < 0x80) return b;
  if ((b & 0xE0) == 0xC0) {
    extra = 1;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    extra = 3;
    cp = b & 0x07;
  } else {
    return -1;
  }
  // The last byte of the sequence sits at i + extra, so a text cut off inside a character gives -1
  // instead of a read past its end.
  if (i + extra >= s.size()) return -1;
  for (int k = 1; k <= extra; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits: for "é", bytes C3 A9, cp starts as 0x03 and becomes
    // 0x03 << 6 | 0x29 = 0xE9.
    cp = cp << 6 | (c & 0x3F);
  }
  return cp;
}

}  // namespace

std::string_view apiValue(RoutingAction action) {
  return action == RoutingAction::direct ? "DIRECT" : "PROXY";
}

RoutingAction parseRoutingAction(const Json& value) {
  const std::string text = value.is_null() ? std::string() : jsonTextForm(value);
  return upperAscii(trimText(text)) == "DIRECT" ? RoutingAction::direct : RoutingAction::proxy;
}

std::optional<RoutingTime> parseRoutingTime(std::string_view text) {
  using namespace std::chrono;
  const auto parsed = parseIsoDateTime(text, {.lowercaseT = true});
  if (!parsed) return std::nullopt;
  const std::int64_t days = daysFromCivil({parsed->year, parsed->month, parsed->day});
  // A time in microseconds holds about 292,000 years either side of 1970; a year beyond that is
  // refused rather than wrapped into another date.
  constexpr std::int64_t kMaxDays = std::numeric_limits<std::int64_t>::max() / 86'400'000'000 - 1;
  if (days > kMaxDays || days < -kMaxDays) return std::nullopt;
  const sys_seconds wallSeconds = sys_seconds(seconds(days * 86400)) + hours(parsed->hour) +
                                  minutes(parsed->minute) + seconds(parsed->second);
  sys_seconds utcSeconds;
  if (parsed->hasZone) {
    // The offset is how far the wall clock runs ahead of UTC, hence the subtraction: 12:00 with an
    // offset of 120 minutes is 10:00 UTC.
    utcSeconds = wallSeconds - minutes(parsed->offsetMinutes);
  } else {
    // Local wall time: let Qt apply the zone rules of that date.
    const QDateTime local(QDate(parsed->year, parsed->month, parsed->day),
                          QTime(parsed->hour, parsed->minute, parsed->second), Qt::LocalTime);
    if (!local.isValid()) return std::nullopt;
    utcSeconds = sys_seconds(seconds(local.toSecsSinceEpoch()));
  }
  // Both branches work in whole seconds, so the fraction is added once here, after the zone is
  // settled.
  return RoutingTime(utcSeconds) + microseconds(parsed->microsecond);
}

std::string formatRoutingTime(RoutingTime time) {
  using namespace std::chrono;
  // floor, not a plain cast, keeps the time of day from going negative before 1970: one
  // microsecond before the epoch falls on day -1 and prints as 1969-12-31T23:59:59.999999Z.
  const sys_days dayPart = floor<days>(time);
  const CivilDate date = civilFromDays(dayPart.time_since_epoch().count());
  const auto inDay = time - dayPart;
  const auto h = duration_cast<hours>(inDay);
  const auto m = duration_cast<minutes>(inDay - h);
  const auto s = duration_cast<seconds>(inDay - h - m);
  const long fraction = static_cast<long>((inDay - h - m - s).count());
  const long long y = date.year;
  char buffer[64];
  int n;
  // Years of up to four digits are padded to four; others get a sign and at least six digits, so
  // 12345 becomes +012345 and -5 becomes -000005.
  if (y >= 0 && y <= 9999) {
    n = std::snprintf(buffer, sizeof buffer, "%04lld", y);
  } else {
    n = std::snprintf(buffer, sizeof buffer, "%c%06lld", y < 0 ? '-' : '+', y < 0 ? -y : y);
  }
  n += std::snprintf(buffer + n, sizeof buffer - n, "-%02d-%02dT%02d:%02d:%02d.%03ld", date.month,
                     date.day, static_cast<int>(h.count()), static_cast<int>(m.count()),
                     static_cast<int>(s.count()), fraction / 1000);
  // Milliseconds are written in any case, the other three digits only when they are not zero:
  // 120000 microseconds gives .120 and 123456 gives .123456.
  if (fraction % 1000 != 0) {
    n += std::snprintf(buffer + n, sizeof buffer - n, "%03ld", fraction % 1000);
  }
  std::snprintf(buffer + n, sizeof buffer - n, "Z");
  return buffer;
}

AccountDomainRule AccountDomainRule::fromJson(const Json& value) {
  if (!value.is_object()) throw std::runtime_error("invalid routing rule");
  const Json& domainValue = member(value, "domain");
  const std::string domain =
      lowerText(trimText(domainValue.is_null() ? std::string() : jsonTextForm(domainValue)));
  // The domain is the one member a rule cannot do without: missing, null or blank, it makes the
  // rule invalid. A missing action, by contrast, reads as proxy.
  if (domain.empty()) throw std::runtime_error("invalid routing rule");
  AccountDomainRule rule;
  rule.id = _toInt(member(value, "id"));
  rule.domain = domain;
  const Json& display = memberOr(value, "displayDomain", "display_domain");
  // Falls back to the lower-cased domain only when both spellings of the key are absent or null; a
  // display name sent as an empty string stays empty.
  rule.displayDomain = display.is_null() ? domain : trimText(jsonTextForm(display));
  rule.action = parseRoutingAction(member(value, "action"));
  const auto readTime = [](const Json& v) -> std::optional<RoutingTime> {
    if (v.is_null()) return std::nullopt;
    // A time that cannot be parsed is dropped like an absent one, without rejecting the rule.
    return parseRoutingTime(jsonTextForm(v));
  };
  rule.createdAt = readTime(memberOr(value, "createdAt", "created_at"));
  rule.updatedAt = readTime(memberOr(value, "updatedAt", "updated_at"));
  return rule;
}

Json AccountDomainRule::toJson() const {
  Json out = Json::object();
  out["id"] = id;
  out["domain"] = domain;
  out["displayDomain"] = displayDomain;
  out["action"] = std::string(apiValue(action));
  // Unset times are left out rather than written as null; fromJson() reads a missing key back as
  // unset.
  if (createdAt) out["createdAt"] = formatRoutingTime(*createdAt);
  if (updatedAt) out["updatedAt"] = formatRoutingTime(*updatedAt);
  return out;
}

const AccountRoutingSnapshot& AccountRoutingSnapshot::empty() {
  static const AccountRoutingSnapshot kEmpty;
  return kEmpty;
}

AccountRoutingSnapshot AccountRoutingSnapshot::fromJson(const Json& value) {
  if (!value.is_object()) return empty();
  const Json& preferences = member(value, "preferences");
  // When "preferences" is an object, the default action is looked up in it alone; a
  // "defaultAction" beside it is then ignored.
  const Json& settings = preferences.is_object() ? preferences : value;
  AccountRoutingSnapshot snapshot;
  const Json& defaultAction = member(settings, "defaultAction");
  snapshot.defaultAction = parseRoutingAction(
      defaultAction.is_null() ? member(settings, "default_action") : defaultAction);
  const Json& ownRevision = member(value, "revision");
  // The outer revision wins over the one in the settings: {"revision": 5, "preferences":
  // {"revision": 3}} gives 5.
  snapshot.revision = _toInt(ownRevision.is_null() ? member(settings, "revision") : ownRevision);
  const Json& rules = member(value, "rules");
  if (rules.is_array()) {
    snapshot.rules.reserve(rules.size());
    // An invalid rule throws out of this loop, so one bad entry rejects the whole snapshot rather
    // than being skipped. A "rules" member that is not an array just leaves the list empty.
    for (const Json& rule : rules) snapshot.rules.push_back(AccountDomainRule::fromJson(rule));
  }
  return snapshot;
}

Json AccountRoutingSnapshot::toJson() const {
  Json out = Json::object();
  out["defaultAction"] = std::string(apiValue(defaultAction));
  out["revision"] = revision;
  Json list = Json::array();
  for (const auto& rule : rules) list.push_back(rule.toJson());
  out["rules"] = std::move(list);
  return out;
}

std::vector<AccountDomainRule> AccountRoutingSnapshot::sortedRules() const {
  // Sorting moves these small entries, with the dots counted once per rule, and not the rules
  // themselves. The pointers lead into `rules`, which must stay unchanged until the copies are
  // made below.
  struct Keyed {
    std::size_t dots;
    const AccountDomainRule* rule;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(rules.size());
  for (const auto& rule : rules) keyed.push_back({dotCount(rule.domain), &rule});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // More dots means more labels, so "mail.example.com" comes before "example.com". Length and
    // then UTF-16 order settle ties, and the stable sort keeps rules with equal domains in their
    // stored order.
    if (a.dots != b.dots) return a.dots > b.dots;
    const auto& da = a.rule->domain;
    const auto& db = b.rule->domain;
    if (da.size() != db.size()) return da.size() > db.size();
    return utf16Less(da, db);
  });
  std::vector<AccountDomainRule> sorted;
  sorted.reserve(keyed.size());
  for (const auto& k : keyed) sorted.push_back(*k.rule);
  return sorted;
}

AccountRoutingSnapshot AccountRoutingSnapshot::withApplicationRules(
    std::vector<ApplicationRoutingRule> applicationRulesIn) const {
  // The members are copied one by one, so a member added to the snapshot has to be added here too,
  // or it would fall back to its default in the copy.
  AccountRoutingSnapshot copy;
  copy.defaultAction = defaultAction;
  copy.revision = revision;
  copy.rules = rules;
  copy.applicationRules = std::move(applicationRulesIn);
  return copy;
}

std::optional<AccountDomainRule> AccountRoutingSnapshot::match(std::string_view host) const {
  const std::string normalized = normalizeRoutingHost(host);
  if (normalized.empty()) return std::nullopt;
  // Rules that cover the same host are all suffixes of it, so the first hit in this order is the
  // most specific one. Their domains are compared as stored, which means they have to be in the
  // same lower-case ASCII form as the host.
  for (const auto& rule : sortedRules()) {
    if (rule.domain == normalized) return rule;
    // A suffix counts only at a label boundary: for "example.com", the host "a.example.com" has a
    // dot before the suffix and matches, while "notexample.com" has a "t" there and does not. The
    // size check keeps that index from going below zero.
    if (normalized.size() > rule.domain.size() && normalized.ends_with(rule.domain) &&
        normalized[normalized.size() - rule.domain.size() - 1] == '.') {
      return rule;
    }
  }
  return std::nullopt;
}

RoutingDomainPreview RoutingDomainPreview::fromJson(const Json& value) {
  if (!value.is_object()) throw std::runtime_error("invalid routing preview");
  RoutingDomainPreview preview;
  // Unlike a rule, a preview without a domain is accepted and carries an empty one, so the caller
  // has to check for it.
  const Json& domain = memberOr(value, "domain", "registrableDomain");
  preview.domain = domain.is_null() ? std::string() : trimText(jsonTextForm(domain));
  const Json& display = member(value, "displayDomain");
  preview.displayDomain = display.is_null() ? std::string() : trimText(jsonTextForm(display));
  return preview;
}

std::string normalizeRoutingHost(std::string_view host) {
  const std::string trimmed = trimText(host);
  std::string_view text = trimmed;
  // One trailing dot, the root label of a fully qualified name, is dropped so that "example.com."
  // meets the rule for "example.com".
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty()) return {};
  const UIDNA* idna = idnaProcessor();
  std::string out(text.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length =
      uidna_nameToASCII_UTF8(idna, text.data(), static_cast<int32_t>(text.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow ICU returns the length it needs. The status has to be reset before the second
    // call, since ICU functions do nothing when handed a failed one.
    out.assign(static_cast<std::size_t>(length) + 1, '\0');
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    length = uidna_nameToASCII_UTF8(idna, text.data(), static_cast<int32_t>(text.size()),
                                    out.data(), static_cast<int32_t>(out.size()), &info, &status);
  }
  // Faults in the name itself, such as a label that is too long, are reported in info.errors while
  // the status still says success, so both are checked. The empty result makes match() find no
  // rule.
  if (U_FAILURE(status) || info.errors != 0) return {};
  out.resize(static_cast<std::size_t>(length));
  return lowerAscii(std::move(out));
}

bool _isSystemSafetyHost(std::string_view host) {
  // These are compared byte for byte, so the host must already be in lower case and without a
  // trailing dot.
  static constexpr std::string_view kNames[] = {"localhost", "local", "lan", "cn"};
  for (auto name : kNames) {
    if (host == name) return true;
  }
  // The leading dot makes the suffix a whole label: "site.cn" matches, "abcn" does not.
  static constexpr std::string_view kSuffixes[] = {".local", ".lan", ".cn"};
  for (auto suffix : kSuffixes) {
    if (host.ends_with(suffix)) return true;
  }
  const auto ip = parseIpLiteral(host);
  if (!ip) return false;
  const auto& b = ip->bytes;
  if (!ip->v6) {
    // Masks pick out the ranges that do not end on a byte: 100.64 to 100.127 share the top two
    // bits of the second byte, and 172.16 to 172.31 its top four, so 172.32 is outside.
    return b[0] == 127 || b[0] == 10 || (b[0] == 100 && (b[1] & 0xC0) == 64) ||
           (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
           (b[0] == 192 && b[1] == 168);
  }
  // Besides loopback, this covers the unique local addresses fc00::/7, where the mask takes in
  // both fc and fd, and the link-local fe80::/10.
  return ip->isLoopback() || (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

namespace {

// Code points that no case mapping touches and that node and group names are full of: the middle
// dot, general punctuation, CJK symbols, kana, ideographs, Hangul and emoji. Texts made only of
// these and ASCII change case without a trip through QString.
bool isCaseless(long cp) {
  return cp == 0xB7 || (cp >= 0x2000 && cp <= 0x206F) || (cp >= 0x3000 && cp <= 0x30FF) ||
         (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
         (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0x1F000 && cp <= 0x1FAFF) || (cp >= 0x20000 && cp <= 0x2FFFF);
}

// ASCII letters mapped by `ascii`, caseless code points copied; nothing when another code point
// needs the full Unicode mapping.
template <typename AsciiMap>
std::optional<std::string> simpleCaseMap(std::string_view text, AsciiMap ascii) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size();) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x80) {
      out[i] = ascii(out[i]);
      ++i;
      continue;
    }
    const long cp = decodeAt(out, i);
    // One letter such as "É", or one broken sequence, gives up the whole text: the caller then
    // maps it from the start through QString, so the partly changed copy is never seen.
    if (cp < 0 || !isCaseless(cp)) return std::nullopt;
    // decodeAt() has checked the continuation bytes, so the width read from the lead byte lands on
    // the start of the next character.
    i += c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  }
  return out;
}

}  // namespace

std::string lowerText(std::string_view text) {
  if (auto mapped = simpleCaseMap(text, [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      })) {
    return std::move(*mapped);
  }
  // QString puts U+FFFD in place of broken UTF-8, so on this path malformed input does not come
  // back with its original bytes.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
      .toLower()
      .toStdString();
}

std::string upperText(std::string_view text) {
  if (auto mapped = simpleCaseMap(text, [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      })) {
    return std::move(*mapped);
  }
  // The full mapping can change the length of a text, as with "ß", which becomes "SS"; the ASCII
  // path above keeps it.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
      .toUpper()
      .toStdString();
}

bool utf16Less(std::string_view a, std::string_view b) { return utf16Compare(a, b) < 0; }

// Gives UTF-8 texts the order their UTF-16 forms would have without converting them: it finds the
// first differing byte, decodes the code point around it in both texts and compares the two as
// UTF-16 units.
int utf16Compare(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t i = 0;
  // Names sorted together share long prefixes: skip equal words first.
  while (i + 8 <= common) {
    std::uint64_t x;
    std::uint64_t y;
    // memcpy allows reads at any alignment. The words are tested only for equality, so the
    // machine's byte order has no say in the result.
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) break;
    i += 8;
  }
  while (i < common && a[i] == b[i]) ++i;
  // One text is a prefix of the other, or they are equal: the shorter sorts first.
  if (i == common) return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  const std::size_t differs = i;
  // Back up to the first byte of the code point that differs.
  while (i > 0 && (static_cast<unsigned char>(a[i]) & 0xC0) == 0x80) --i;
  const long ca = decodeAt(a, i);
  const long cb = decodeAt(b, i);
  // With malformed UTF-8 there is no code point to compare, so the first differing bytes decide.
  if (ca < 0 || cb < 0) {
    return static_cast<unsigned char>(a[differs]) < static_cast<unsigned char>(b[differs]) ? -1 : 1;
  }
  // Code points above U+FFFF are surrogate pairs in UTF-16 and sort before U+E000..U+FFFF.
  const auto unit = [](long cp) { return cp >= 0x10000 ? 0xD800 + ((cp - 0x10000) >> 10) : cp; };
  // For example, U+1F600 has the first unit 0xD800 + (0xF600 >> 10) = 0xD83D and so sorts before
  // U+FF01, although its UTF-8 bytes are the greater. Two code points with the same first unit are
  // left to the line below, where their own order agrees with that of their second units.
  if (unit(ca) != unit(cb)) return unit(ca) < unit(cb) ? -1 : 1;
  return ca < cb ? -1 : 1;
}

}  // namespace halvyn
