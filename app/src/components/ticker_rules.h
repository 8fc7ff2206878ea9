#pragma once

#include <QColor>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvyn {

// One short message of the backend's ticker.
struct TickerItem {
  std::int64_t id = 0;  // always above 0
  std::int64_t revision = 1;
  std::string category = "info";
  std::string text;  // trimmed, never empty

  // "12:3": a dismissal hides this revision only; a newer one shows again.
  std::string dismissKey() const;
  bool operator==(const TickerItem&) const = default;
};

// How the ticker moves from one message to the next.
enum class TickerEffect { fade, slideUp, slideLeft, none };

// An accepted answer of the active-messages request.
struct TickerAnswer {
  std::vector<TickerItem> items;
  std::chrono::seconds interval{6};
  TickerEffect effect = TickerEffect::fade;
};

// The active-messages URL: the API base without trailing "/", "/api/v1" unless it already ends
// so, then "/ticker-messages/active", with the normalised language as the only query.
QUrl tickerActiveUrl(std::string_view baseUrl, std::string_view languageCode);

// Reads the body of a 200 answer; nothing when the answer is to be ignored as a whole.
std::optional<TickerAnswer> parseTickerAnswer(std::string_view body);

// The chip's label of a category (or "close") in the language; unknown names read as "info".
std::string tickerLabel(std::string_view name, std::string_view languageCode);
QColor tickerAccent(std::string_view category);

// The stored dismissals: {"scope": ..., "keys": [...]} as text.
std::string encodeTickerDismissals(const std::string& scope, const std::vector<std::string>& keys);
// The keys of `record` when it is a record of `scope`; nothing otherwise (no record, another
// scope, bad JSON).
std::optional<std::vector<std::string>> decodeTickerDismissals(std::string_view record,
                                                               const std::string& scope);

}  // namespace halvyn
