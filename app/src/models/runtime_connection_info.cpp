/*
 * Turns one line of the core's log into a connection record, and stamps lines for the app's own
 * log. The log reader trims the line, splits it at the arrow and takes one of two paths: a success
 * names its chain after the arrow, a failure names its group before it. The small parsers then cut
 * endpoint, rule and chain, giving empty or zero parts for what does not read. A line is dropped
 * when its frame is wrong or its host is empty. No state is kept between lines.
 */
#include "models/runtime_connection_info.h"

#include <QDateTime>
#include <charconv>
#include <tuple>

#include "models/json_readers.h"

namespace halvyn {

namespace {

// Changes only the bytes A to Z, so the UTF-8 bytes of other letters pass through untouched and
// the locale plays no part.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Plain decimal digits, optionally surrounded by blanks.
std::optional<std::int64_t> integerText(std::string_view text) {
  const std::string trimmed = trimText(text);
  if (trimmed.empty()) return std::nullopt;
  std::int64_t value = 0;
  const char* end = trimmed.data() + trimmed.size();
  const auto [ptr, ec] = std::from_chars(trimmed.data(), end, value);
  // from_chars stops at the first character it cannot use, so the pointer test refuses "443x"; a
  // number too large for 64 bits sets `ec`. A leading minus is accepted, a plus is not.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::pair<std::string, std::int64_t> _parseMihomoEndpoint(std::string_view text) {
  const std::string value = lowerAscii(trimText(text));
  if (value.empty()) return {"", 0};
  const auto close = value.find(']');
  // "[::1]:443" closes at 4, so the three characters inside are the host and 443 the port. Empty
  // brackets close at 1 and are not taken here. A missing or unreadable port gives 0.
  if (value.front() == '[' && close != std::string::npos && close >= 2) {
    std::string host = value.substr(1, close - 1);
    std::int64_t port = 0;
    if (close + 1 < value.size() && value[close + 1] == ':') {
      port = integerText(std::string_view(value).substr(close + 2)).value_or(0);
    }
    return {host, port};
  }
  // A port is split off only at a lone colon: "example.com:443" gives both parts, while a bare
  // "fe80::1" has an earlier colon and stays whole with port 0. A text whose port does not read
  // stays whole too.
  const auto colon = value.rfind(':');
  if (colon != std::string::npos && colon > 0 &&
      value.substr(0, colon).find(':') == std::string::npos) {
    if (auto port = integerText(std::string_view(value).substr(colon + 1))) {
      return {value.substr(0, colon), *port};
    }
  }
  return {value, 0};
}

std::pair<std::string, std::string> _parseMihomoRule(std::string_view text) {
  const std::string value = trimText(text);
  if (value.empty()) return {"", ""};
  // Brackets are tried before the slash, so a slash inside the payload stays there: "A(b/c)" gives
  // "A" and "b/c". The length takes off the name and both brackets, here 6 - 1 - 2 = 3.
  const auto open = value.find('(');
  if (open != std::string::npos && open > 0 && value.back() == ')') {
    return {trimText(std::string_view(value).substr(0, open)),
            trimText(std::string_view(value).substr(open + 1, value.size() - open - 2))};
  }
  const auto slash = value.find('/');
  if (slash != std::string::npos && slash > 0) {
    return {trimText(std::string_view(value).substr(0, slash)),
            trimText(std::string_view(value).substr(slash + 1))};
  }
  return {value, ""};
}

std::vector<std::string> _parseMihomoChains(std::string_view text) {
  const std::string value = trimText(text);
  if (value.empty()) return {};
  const auto open = value.find('[');
  if (open != std::string::npos && open > 0 && value.back() == ']') {
    std::vector<std::string> chains;
    std::string member =
        trimText(std::string_view(value).substr(open + 1, value.size() - open - 2));
    std::string group = trimText(std::string_view(value).substr(0, open));
    // "Group[Node]" gives "Node", then "Group"; an empty side is left out, so the list may hold
    // one name or none.
    if (!member.empty()) chains.push_back(std::move(member));
    if (!group.empty()) chains.push_back(std::move(group));
    return chains;
  }
  return {value};
}

// Reads "[TCP] dial Group (match Type/payload) ..." into the group and "Type/payload". Both are
// empty without the dial mark; without the match part only the rule is.
std::pair<std::string, std::string> _parseFailedMihomoPrefix(std::string_view prefix) {
  constexpr std::string_view kDial = "] dial ";
  const auto dial = prefix.find(kDial);
  if (dial == std::string_view::npos) return {"", ""};
  std::string rest = trimText(prefix.substr(dial + kDial.size()));
  std::string rule;
  constexpr std::string_view kMatch = " (match ";
  const auto match = rest.find(kMatch);
  if (match != std::string::npos) {
    const auto from = match + kMatch.size();
    const auto close = rest.find(')', from);
    rule = trimText(std::string_view(rest).substr(
        from, close == std::string::npos ? std::string::npos : close - from));
    // The rule has been copied out by now, so the text can be cut back to what stands before it.
    rest.resize(match);
  }
  std::size_t start = 0;
  while (start < rest.size() && (rest[start] == ' ' || rest[start] == '\t')) ++start;
  std::size_t end = start;
  // The group is the first word; what follows it, such as a source address, is ignored.
  while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t' && rest[end] != '\n' &&
         rest[end] != '\r') {
    ++end;
  }
  return {rest.substr(start, end - start), rule};
}

bool _runtimeConnectionIPAddress(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    const auto part =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const auto value = integerText(part);
    if (!value || *value < 0 || *value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

std::optional<RuntimeConnectionInfo> RuntimeConnectionInfo::fromMihomoLog(std::string_view line,
                                                                          std::string id) {
  const std::string text = trimText(line);
  // The views below point into `text`, so it must stay alive and unchanged until the record is
  // built.
  const std::string_view view = text;
  if (!view.starts_with("[TCP]") && !view.starts_with("[UDP]")) return std::nullopt;
  constexpr std::string_view kArrow = " --> ";
  const auto arrow = view.find(kArrow);
  if (arrow == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = view.substr(0, arrow);
  const std::string_view rest = view.substr(arrow + kArrow.size());

  std::string_view target;
  std::string chainText;
  std::string fallbackRule;
  std::string error;
  constexpr std::string_view kError = " error: ";
  // The first error mark splits the line, so a second one stays inside the failure text. On the
  // success path the last " using " counts instead.
  const auto failed = rest.find(kError);
  if (failed == std::string_view::npos) {
    constexpr std::string_view kUsing = " using ";
    const auto using_ = rest.rfind(kUsing);
    if (using_ == std::string_view::npos) return std::nullopt;
    target = rest.substr(0, using_);
    chainText = trimText(rest.substr(using_ + kUsing.size()));
  } else {
    target = rest.substr(0, failed);
    error = trimText(rest.substr(failed + kError.size()));
    std::tie(chainText, fallbackRule) = _parseFailedMihomoPrefix(prefix);
  }

  std::string_view endpointText = target;
  std::string ruleText;
  constexpr std::string_view kMatch = " match ";
  constexpr std::string_view kNoMatch = " doesn't match any rule";
  // " doesn't match any rule" holds " match " itself, so it is looked for first: otherwise the
  // endpoint would end in "doesn't" and "any rule" would read as the rule.
  const auto noMatch = target.find(kNoMatch);
  const auto match = target.find(kMatch);
  if (noMatch != std::string_view::npos && (match == std::string_view::npos || noMatch < match)) {
    endpointText = target.substr(0, noMatch);
  } else if (match != std::string_view::npos) {
    endpointText = target.substr(0, match);
    ruleText = trimText(target.substr(match + kMatch.size()));
  }

  auto [host, port] = _parseMihomoEndpoint(endpointText);
  if (host.empty()) return std::nullopt;
  // A rule found after the arrow wins; the one from the dial prefix fills in only when there is
  // none. On success that fallback is empty, so an unmatched target gets an empty rule.
  auto [rule, payload] = _parseMihomoRule(ruleText.empty() ? fallbackRule : ruleText);

  RuntimeConnectionInfo info;
  info.id = std::move(id);
  if (_runtimeConnectionIPAddress(host)) {
    info.ip = std::move(host);
  } else {
    info.host = std::move(host);
  }
  info.port = port;
  info.chains = _parseMihomoChains(chainText);
  info.rule = std::move(rule);
  info.rulePayload = std::move(payload);
  info.metadata = Json{{"runtimeLog", text}};
  info.error = std::move(error);
  return info;
}

// The catalogue key and its values stay empty, so such a line carries only its message.
RuntimeLogEntry RuntimeLogEntry::at(std::int64_t nowMs, std::string level, std::string message,
                                    bool detailedOnly) {
  const QTime time = QDateTime::fromMSecsSinceEpoch(nowMs).toLocalTime().time();
  RuntimeLogEntry entry;
  entry.time = time.toString(QStringLiteral("HH:mm:ss")).toStdString();
  entry.level = std::move(level);
  entry.message = std::move(message);
  entry.detailedOnly = detailedOnly;
  return entry;
}

RuntimeLogEntry RuntimeLogEntry::now(std::string level, std::string message, bool detailedOnly) {
  return at(QDateTime::currentMSecsSinceEpoch(), std::move(level), std::move(message),
            detailedOnly);
}

}  // namespace halvyn
