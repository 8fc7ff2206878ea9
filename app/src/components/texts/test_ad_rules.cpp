/*
 * Builds the request addresses and event body for promotions and reads the server's answer into a
 * list ready to show. Addresses take scheme, host and port from the base URL and place the path
 * under /api/v1. parseTestAdAnswer separates two kinds of bad input: a malformed answer throws
 * TestAdFormatError, while an item that merely can't be shown is skipped. What remains is active
 * at the given moment, unique by id and sorted by priority.
 */
#include "components/texts/test_ad_rules.h"

#include <QUrlQuery>
#include <algorithm>
#include <cmath>
#include <set>

#include "common/json_parse.h"
#include "models/json.h"
#include "services/local_stores/iso_time.h"

namespace halvyn {

namespace {

QUrl parsedBase(const std::string& baseUrl) {
  std::string base = baseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return QUrl(QString::fromStdString(base));
}

// The text form of a value: texts as they are, null and absent as empty, the rest as JSON.
std::string textOf(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return "";
  if (found->is_string()) return found->get<std::string>();
  return found->dump();
}

// Fractions are cut towards zero, so 3.9 gives 3. Doubles near or beyond the 64-bit range are
// pinned to its ends first, because casting such a value to an integer is undefined.
std::int64_t integerPart(const Json& number) {
  if (number.is_number_integer()) return number.get<std::int64_t>();
  const double value = std::trunc(number.get<double>());
  if (!std::isfinite(value)) return value > 0 ? INT64_MAX : INT64_MIN;
  if (value >= 9.2e18) return INT64_MAX;
  if (value <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(value);
}

// Absent, null, empty and unreadable times all come back as none, and parseTestAdAnswer then skips
// the item.
std::optional<std::int64_t> timeOf(const Json& object, const char* key) {
  const std::string text = textOf(object, key);
  if (text.empty()) return std::nullopt;
  const auto parsed = parseCacheTime(text);
  if (!parsed) return std::nullopt;
  return parsed->toMSecsSinceEpoch();
}

// A missing or wrongly typed enabled, interval or transition keeps the default of TestAdRotation.
// Effect and order are set whenever a rotation object exists: an unknown effect becomes fade, and
// an order other than "random" turns random off.
TestAdRotation parseRotation(const Json& data) {
  TestAdRotation rotation;
  const auto found = data.find("rotation");
  if (found == data.end() || !found->is_object()) return rotation;
  const Json& r = *found;
  if (auto enabled = r.find("enabled"); enabled != r.end() && enabled->is_boolean()) {
    rotation.enabled = enabled->get<bool>();
  }
  if (auto interval = r.find("interval_seconds"); interval != r.end() && interval->is_number()) {
    // Clamped while still in seconds, so the multiplication can't overflow: 1 becomes 3000 ms and
    // 600 becomes 120000 ms.
    rotation.interval = Millis(std::clamp<std::int64_t>(integerPart(*interval), 3, 120) * 1000);
  }
  if (auto transition = r.find("transition_ms"); transition != r.end() && transition->is_number()) {
    rotation.transition = Millis(std::clamp<std::int64_t>(integerPart(*transition), 0, 2000));
  }
  // The type test must come first: r is const, and operator[] on a const object requires the key
  // to exist.
  const std::string effect =
      r.value("effect", Json()).is_string() ? r["effect"].get<std::string>() : std::string();
  rotation.effect = effect == "none"    ? TestAdEffect::none
                    : effect == "slide" ? TestAdEffect::slide
                                        : TestAdEffect::fade;
  rotation.random = r.value("order", Json()).is_string() && r["order"] == "random";
  return rotation;
}

// A path from the root is resolved like an API request, so it also ends up under /api/v1. Other
// text must be a full URL, and strict mode makes a malformed one invalid instead of repairing it.
QUrl mediaUrlOf(const std::string& text, const std::string& baseUrl) {
  if (!text.empty() && text.front() == '/') return testAdRequestUrl(baseUrl, text);
  return QUrl(QString::fromStdString(text), QUrl::StrictMode);
}

}  // namespace

// A path in the base URL is dropped. The given path needs its leading slash, since the prefix is
// simply put in front: "/test-ads/click" becomes "/api/v1/test-ads/click", and a path already
// under /api/v1/ stays as it is.
QUrl testAdRequestUrl(const std::string& baseUrl, const std::string& path) {
  const QUrl base = parsedBase(baseUrl);
  std::string full = path;
  if (full.rfind("/api/v1/", 0) != 0) full = "/api/v1" + full;
  QUrl url;
  url.setScheme(base.scheme());
  url.setHost(base.host());
  url.setPort(base.port());
  // The query is split off and set separately, because setPath would encode the "?" as part of the
  // path.
  const auto query = full.find('?');
  url.setPath(QString::fromStdString(full.substr(0, query)));
  if (query != std::string::npos) url.setQuery(QString::fromStdString(full.substr(query + 1)));
  return url;
}

std::string testAdOrigin(const std::string& baseUrl) {
  const QUrl base = parsedBase(baseUrl);
  if (base.scheme().isEmpty() || base.host().isEmpty()) return baseUrl;
  std::string origin = base.scheme().toStdString() + "://" + base.host().toStdString();
  // The port is written only when it differs from the scheme's default: https with 443 omits it,
  // with 8443 keeps it. For other schemes an explicit port is kept.
  const int defaultPort = base.scheme() == QLatin1String("https")  ? 443
                          : base.scheme() == QLatin1String("http") ? 80
                                                                   : -1;
  if (base.port() != -1 && base.port() != defaultPort) {
    origin += ":" + std::to_string(base.port());
  }
  return origin;
}

QUrl testAdClickUrl(const std::string& baseUrl, std::int64_t id, const std::string& platform) {
  QUrl url = testAdRequestUrl(baseUrl, "/test-ads/click");
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("id"), QString::number(id));
  query.addQueryItem(QStringLiteral("platform"), QString::fromStdString(platform));
  url.setQuery(query);
  return url;
}

std::string testAdEventBody(std::int64_t id, const std::string& type, const std::string& platform) {
  Json body = Json::object();
  body["id"] = id;
  body["type"] = type;
  body["platform"] = platform;
  return body.dump();
}

TestAdAnswer parseTestAdAnswer(std::string_view text, const std::string& baseUrl,
                               std::int64_t nowMs) {
  // Text that doesn't parse becomes null and fails the object test below, so it throws like an
  // answer of the wrong type.
  const Json document = parseJson<Json>(text).value_or(Json());
  if (!document.is_object()) throw TestAdFormatError("invalid promotion answer");
  Json data = Json::object();
  if (auto found = document.find("data"); found != document.end() && !found->is_null()) {
    if (!found->is_object()) throw TestAdFormatError("invalid promotion answer");
    data = *found;
  }
  Json elements = Json::array();
  // An "items" array takes precedence even when empty; the single "item" is read only without such
  // an array.
  if (auto items = data.find("items"); items != data.end() && items->is_array()) {
    elements = *items;
  } else if (auto item = data.find("item"); item != data.end()) {
    elements.push_back(*item);
  }

  TestAdAnswer answer;
  answer.rotation = parseRotation(data);
  std::set<std::int64_t> seen;
  for (const Json& element : elements) {
    if (!element.is_object()) continue;
    const auto idValue = element.find("id");
    // An id of the wrong type, such as the text "7", rejects the whole answer, while a missing or
    // null id only skips this item.
    if (idValue != element.end() && !idValue->is_number() && !idValue->is_null()) {
      throw TestAdFormatError("invalid promotion id");
    }
    if (idValue == element.end() || !idValue->is_number()) continue;
    const std::int64_t id = integerPart(*idValue);
    if (id <= 0) continue;
    // Only a literal true passes; a missing field, 1 or "true" skips the item.
    if (element.value("enabled", Json()) != Json(true)) continue;
    const QUrl media = mediaUrlOf(textOf(element, "media_url"), baseUrl);
    if (!media.isValid() || media.scheme() != QLatin1String("https") || media.host().isEmpty()) {
      continue;
    }
    const auto startsAt = timeOf(element, "starts_at");
    const auto endsAt = timeOf(element, "ends_at");
    if (!startsAt || !endsAt) continue;
    std::int64_t priority = 0;
    if (auto found = element.find("priority"); found != element.end() && !found->is_null()) {
      // Reached only by items that passed the checks above, so a bad priority on a disabled item
      // doesn't throw.
      if (!found->is_number()) throw TestAdFormatError("invalid promotion priority");
      priority = integerPart(*found);
    }
    TestAdItem item{id, media, textOf(element, "alt_text"), *startsAt, *endsAt, priority};
    if (!item.activeAt(nowMs)) continue;
    // Ids are recorded after the activity check, so an expired entry doesn't block a later active
    // one with the same id. Among active duplicates the first wins.
    if (!seen.insert(id).second) continue;
    answer.items.push_back(std::move(item));
  }
  // Higher priority first, then higher id. Ids 3 and 9 with priority 1 and id 5 with priority 2
  // come out as 5, 9, 3.
  std::stable_sort(answer.items.begin(), answer.items.end(),
                   [](const TestAdItem& a, const TestAdItem& b) {
                     if (a.priority != b.priority) return a.priority > b.priority;
                     return a.id > b.id;
                   });
  return answer;
}

}  // namespace halvyn
