/*
 * Turns raw node data (region texts, latencies, load, tags, timestamps) into the short strings and
 * flags that describe a node. A place name goes through two stages: regionFlagCode reduces free
 * text to a two-letter code, and regionLabel turns that code into a name in the user's language.
 * Lifetimes are also split, with privateNodeLifetimeAt computing the numbers and
 * privateNodeLifetimeItems wording them. The current time is passed in and the tables are
 * constant, so the functions keep no state between calls and need no set order.
 */
#include "components/texts/node_texts.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <QString>
#include <algorithm>
#include <array>
#include <mutex>

#include "components/texts/date_texts.h"
#include "l10n/translations.h"

namespace halvyn {

namespace {

// `equal` must be the whole text, since a short code also occurs inside longer words ("us" in
// "russia"). `contains` words may stand anywhere. Both are compared with lowered text, so new
// entries must be lower case. Unused slots are null and skipped.
struct RegionWords {
  const char* code;
  const char* equal;
  std::array<const char*, 4> contains;
};

// Tested in this order: the first row that matches decides ("Taiwan, China" is TW).
constexpr RegionWords kRegionWords[] = {
    {"HK", "hk", {"hong kong", "香港"}},
    {"JP", "jp", {"tokyo", "japan", "日本"}},
    {"SG", "sg", {"singapore", "新加坡"}},
    {"US", "us", {"los angeles", "united states", "silicon valley", "美国"}},
    {"KR", "kr", {"korea", "seoul", "韩国"}},
    {"TW", "tw", {"taiwan", "台湾"}},
    {"CN", "cn", {"china", "中国"}},
    {"DE", "de", {"germany", "deutschland", "德国"}},
    {"ID", "id", {"indonesia", "印度尼西亚", "印尼"}},
    {"BR", "br", {"brazil", "brasil", "巴西"}},
};

// The position in `names` is the number languageIndex returns, so the two must change together.
struct RegionName {
  const char* code;
  const char* names[5];  // en, es, pt, id, zh
};

// Codes without a row here, such as CN and ID, get their name from platformRegionName.
constexpr RegionName kRegionNames[] = {
    {"JP", {"Japan", "Japón", "Japão", "Jepang", "日本"}},
    {"HK", {"Hong Kong", "Hong Kong", "Hong Kong", "Hong Kong", "香港"}},
    {"US", {"United States", "Estados Unidos", "Estados Unidos", "Amerika Serikat", "美国"}},
    {"SG", {"Singapore", "Singapur", "Cingapura", "Singapura", "新加坡"}},
    {"TW", {"Taiwan", "Taiwán", "Taiwan", "Taiwan", "台湾"}},
    {"KR", {"South Korea", "Corea del Sur", "Coreia do Sul", "Korea Selatan", "韩国"}},
    {"DE", {"Germany", "Alemania", "Alemanha", "Jerman", "德国"}},
    {"BR", {"Brazil", "Brasil", "Brasil", "Brasil", "巴西"}},
};

// English is column 0 and also serves any language not listed.
int languageIndex(const std::string& language) {
  if (language == "es") return 1;
  if (language == "pt") return 2;
  if (language == "id") return 3;
  if (language == "zh") return 4;
  return 0;
}

const char* platformLocaleOf(const std::string& language) {
  if (language == "es") return "es-ES";
  if (language == "pt") return "pt-BR";
  if (language == "id") return "id-ID";
  if (language == "zh") return "zh-CN";
  return "en-US";
}

// The platform's name of a region in a language; empty when it has none.
std::string platformRegionName(const std::string& language, const std::string& code) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale display = icu::Locale::forLanguageTag(platformLocaleOf(language), status);
  if (U_FAILURE(status)) return {};
  // The empty language makes this a locale that carries just the country, which is the part
  // getDisplayCountry names.
  const icu::Locale region("", code.c_str());
  icu::UnicodeString name;
  region.getDisplayCountry(display, name);
  std::string out;
  name.toUTF8String(out);
  return trimmedText(out);
}

}  // namespace

std::string regionFlagCode(std::string_view text) {
  const QString raw = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed();
  const std::string lowered = raw.toLower().toStdString();
  for (const auto& row : kRegionWords) {
    if (lowered == row.equal) return row.code;
    for (const char* word : row.contains) {
      if (word && lowered.find(word) != std::string::npos) return row.code;
    }
  }
  // Two ASCII letters that no row knows are taken as a code as they stand: " fr " becomes "FR",
  // while "f1" or two Chinese characters give an empty result.
  if (raw.size() == 2 && std::all_of(raw.begin(), raw.end(),
                                     [](QChar c) { return c.unicode() < 128 && c.isLetter(); })) {
    return raw.toUpper().toStdString();
  }
  return {};
}

std::string regionLabel(std::string_view language, std::string_view region,
                        std::string_view countryCode) {
  std::string fallback = trimmedText(region);
  if (fallback.empty()) fallback = "Default route";
  // A given country code decides alone, and the region text is searched just when it is empty.
  // "Tokyo 01" without a country code gives JP, which reads "Japón" in Spanish.
  const std::string code =
      regionFlagCode(countryCode.empty() ? std::string_view(fallback) : countryCode);
  if (!code.empty()) {
    const std::string normalized = normalizeAppLanguage(language);
    for (const auto& row : kRegionNames) {
      if (code == row.code) return row.names[languageIndex(normalized)];
    }
    const std::string name = platformRegionName(normalized, code);
    if (!name.empty()) return name;
  }
  return t(language, fallback);
}

std::string latencyLabel(std::string_view language, std::int64_t latencyMs, bool available) {
  const LatencyStatus status = latencyStatusOf(latencyMs, available);
  switch (status) {
    case LatencyStatus::excellent:
    case LatencyStatus::usable:
    case LatencyStatus::slow:
    case LatencyStatus::verySlow:
      return std::to_string(latencyMs) + " ms";
    case LatencyStatus::untested:
      return "-- ms";
    case LatencyStatus::unavailable:
      return t(language, "Maintenance");
    case LatencyStatus::cancelled:
      return t(language, "Cancelled");
    // Leaves the switch for the return below, which also catches a value outside the named ones.
    case LatencyStatus::failed:
      break;
  }
  return t(language, "Failed");
}

int latencyBarCount(LatencyStatus status) {
  switch (status) {
    case LatencyStatus::excellent:
      return 4;
    case LatencyStatus::usable:
      return 3;
    case LatencyStatus::slow:
      return 2;
    case LatencyStatus::verySlow:
      return 1;
    // Untested, unavailable, cancelled and failed nodes light no bar.
    default:
      return 0;
  }
}

std::string nodeLoadText(std::int64_t loadPercent) {
  return loadPercent < 0 ? "--" : std::to_string(loadPercent) + "%";
}

// Both conditions are needed: the tag on an available node does not lock it, and an unavailable
// node without the tag is down for another reason.
bool nodeIsGuestLocked(const NodeInfo& node) {
  return !node.available &&
         std::find(node.tags.begin(), node.tags.end(), "guest-locked") != node.tags.end();
}

PrivateNodeLifetimeInfo privateNodeLifetimeAt(const NodeInfo& node, std::int64_t nowMs) {
  PrivateNodeLifetimeInfo info;
  if (!node.isPrivateNode()) return info;
  constexpr std::int64_t kDayMs = 86'400'000;
  if (const auto created = parseMomentMs(trimmedText(node.createdAt))) {
    // Full days are counted, so 47 hours give 1. A creation time ahead of `nowMs` gives 0 instead
    // of a negative age.
    info.createdDays = std::max<std::int64_t>(0, (nowMs - *created) / kDayMs);
  }
  if (const auto expires = parseMomentMs(trimmedText(node.expiresAt))) {
    const std::int64_t leftMs = *expires - nowMs;
    const std::int64_t seconds = leftMs / 1000;  // whole seconds, cut towards zero
    // A started day counts as a whole one: 86,400 seconds left are 1 day, 86,401 are 2. Past times
    // give zero or less, which the next line raises to 0.
    const std::int64_t days = seconds > 0 ? (seconds + 86'399) / 86'400 : -((-seconds) / 86'400);
    info.remainingDays = std::max<std::int64_t>(0, days);
    // Tested on milliseconds, so a node with 500 ms left is still marked although its remaining
    // days are 0. The limit is 3 × 86,400,000 ms, inclusive, and an expired node is not marked.
    info.expiresSoon = leftMs > 0 && leftMs <= 259'200'000;
  }
  return info;
}

std::vector<PrivateNodeLifetimeItem> privateNodeLifetimeItems(std::string_view language,
                                                              const PrivateNodeLifetimeInfo& info) {
  std::vector<PrivateNodeLifetimeItem> items;
  // Tests whether a value is present, not its size, so an age of 0 days still gets its item.
  if (info.createdDays) {
    items.push_back({t(language, "Created: {days} days", {{"days", *info.createdDays}}), false});
  }
  if (info.remainingDays) {
    items.push_back(
        {t(language, "Days remaining: {days}", {{"days", *info.remainingDays}}), false});
  }
  if (info.expiresSoon) items.push_back({t(language, "Expires soon"), true});
  return items;
}

std::string latencyTestProgressText(std::string_view language, int done, int total) {
  if (total <= 0) return t(language, "Testing...");
  return t(language, "Testing progress",
           {{"done", std::to_string(done)}, {"total", std::to_string(total)}});
}

std::string latencyTestOutcomeText(std::string_view language, int failed, int total) {
  // Checked before the total, so a run with no failures reads as completed even when `total` is 0.
  if (failed <= 0) return t(language, "Speed test completed");
  if (total <= 1) return t(language, "Speed test failed");
  return t(language, "Speed test completed: {failed} of {total} nodes failed",
           {{"failed", std::to_string(failed)}, {"total", std::to_string(total)}});
}

}  // namespace halvyn
