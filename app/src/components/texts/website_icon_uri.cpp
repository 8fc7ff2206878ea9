/*
 * Builds the address of a website's icon from a rule's domain, or gives nothing when the text does
 * not look like a public host name. The domain is trimmed and lower-cased, cut at its dots and
 * checked label by label, and only then joined to the service base. The check is also what lets
 * the host go into the query unescaped.
 */
#include "components/texts/website_icon_uri.h"

#include <array>
#include <vector>

#include "models/json_readers.h"
#include "models/routing_rules.h"

namespace halvyn {

namespace {

// 1 to 63 letters, digits and hyphens, not beginning or ending with a hyphen.
bool isHostLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  for (char c : label) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return false;
  }
  return true;
}

bool isWholeNumber(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> websiteFaviconUri(std::string_view domain,
                                             std::string_view serviceBase) {
  const std::string host = lowerText(trimText(domain));
  if (host.size() >= 254) return std::nullopt;
  // The labels are views into `host`, which must stay alive and unchanged while they are used. A
  // trailing or double dot yields an empty label, which isHostLabel refuses.
  std::vector<std::string_view> labels;
  std::string_view rest(host);
  while (true) {
    const std::size_t dot = rest.find('.');
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (labels.size() < 2) return std::nullopt;
  for (std::string_view label : labels) {
    if (!isHostLabel(label)) return std::nullopt;
  }
  const std::string_view last = labels.back();
  // An all-digit last label marks an IPv4 address such as 10.0.0.1.
  if (isWholeNumber(last)) return std::nullopt;
  constexpr std::array<std::string_view, 8> kReserved = {
      "localhost", "local", "internal", "invalid", "test", "lan", "home", "onion"};
  for (std::string_view reserved : kReserved) {
    if (last == reserved) return std::nullopt;
  }
  if (!serviceBase.starts_with("https://")) return std::nullopt;
  std::string base(serviceBase);
  while (base.ends_with('/')) base.pop_back();
  // The host holds only letters, digits, hyphens and dots: nothing to escape in the query.
  return base + "/s2/favicons?domain=" + host + "&sz=64";
}

}  // namespace halvyn
