/*
 * Holds the ticker's rules that need no widget: the request address, the reading of the answer,
 * labels and colours by category, and the stored form of dismissals. An answer passes through
 * parseTickerAnswer, which tells apart faults that spoil the whole answer, elements to skip and
 * settings that fall back to defaults. The category it keeps is later looked up by tickerLabel and
 * tickerAccent, and each item's dismissKey is the kind of text that the dismissal record stores.
 * The functions share no changing state, so they need no order of calls.
 */
#include "components/ticker_rules.h"

#include <QUrlQuery>
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/json_parse.h"
#include "l10n/translations.h"

namespace halvyn {

namespace {

using Json = nlohmann::ordered_json;

std::string trimmed(std::string_view text) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// A value's text form: texts as they are, anything else as compact JSON.
std::string textOf(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The integer part of a JSON number, held within the 64-bit range.
std::int64_t integerPart(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
  }
  // Fractions are cut towards zero: 6.9 gives 6 and -1.5 gives -1.
  const double v = std::trunc(value.get<double>());
  // The limit lies a little below 2^63 (about 9.223e18), so the cast below gets only values that
  // fit; casting a larger double would be undefined behaviour.
  if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// A number, or absent / null as `fallback`; anything else is a type error (nothing).
std::optional<std::int64_t> numberOr(const Json& object, const char* name, std::int64_t fallback) {
  // Callers must tell the two outcomes apart: the fallback lets reading go on, while an empty
  // result makes parseTickerAnswer drop the answer. The text "12" counts as a wrong type, not as
  // 12.
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_number()) return std::nullopt;
  if (it->is_number_float() && !std::isfinite(it->get<double>())) return std::nullopt;
  return integerPart(*it);
}

// Unknown names and values that are not text read as fade, so a new effect on the server does not
// spoil the answer.
TickerEffect effectOf(const Json& value) {
  if (!value.is_string()) return TickerEffect::fade;
  const auto& name = value.get_ref<const std::string&>();
  if (name == "slide_up") return TickerEffect::slideUp;
  if (name == "slide_left") return TickerEffect::slideLeft;
  if (name == "none") return TickerEffect::none;
  return TickerEffect::fade;
}

}  // namespace

std::string TickerItem::dismissKey() const {
  return std::to_string(id) + ":" + std::to_string(revision);
}

QUrl tickerActiveUrl(std::string_view baseUrl, std::string_view languageCode) {
  std::string base(baseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  constexpr std::string_view kApi = "/api/v1";
  // The slashes are gone by now, so a base ending in "/api/v1/" also matches and the prefix is not
  // doubled. The size test comes first because compare would throw for a start position past the
  // end.
  if (base.size() < kApi.size() || base.compare(base.size() - kApi.size(), kApi.size(), kApi)) {
    base += kApi;
  }
  QUrl url(QString::fromStdString(base + "/ticker-messages/active"));
  QUrlQuery query;
  query.addQueryItem("lang", QString::fromStdString(normalizeAppLanguage(languageCode)));
  url.setQuery(query);
  return url;
}

std::optional<TickerAnswer> parseTickerAnswer(std::string_view body) {
  // A body that cannot be parsed becomes a null value, which the object test below refuses.
  const Json document = parseJson<Json>(body).value_or(Json());
  if (!document.is_object()) return std::nullopt;
  const auto data = document.find("data");
  if (data == document.end() || !data->is_object()) return std::nullopt;

  TickerAnswer answer;
  const auto settingsIt = data->find("settings");
  // Settings that are missing or of another type become an empty object, so the answer keeps its
  // default interval and effect.
  const Json settings =
      settingsIt != data->end() && settingsIt->is_object() ? *settingsIt : Json::object();
  if (const auto interval = settings.find("interval_seconds"); interval != settings.end()) {
    if (interval->is_number_float() && !std::isfinite(interval->get<double>())) {
      return std::nullopt;
    }
    // Held between 3 and 60 seconds: 90 becomes 60, and 2.9 is cut to 2 and raised to 3. A value
    // that is not a number leaves the default of 6.
    if (interval->is_number()) {
      answer.interval =
          std::chrono::seconds(std::clamp<std::int64_t>(integerPart(*interval), 3, 60));
    }
  }
  if (const auto effect = settings.find("effect"); effect != settings.end()) {
    answer.effect = effectOf(*effect);
  }

  const auto itemsIt = data->find("items");
  // An answer without a list of items is still accepted, with its settings and no messages; only a
  // missing `data` object is refused.
  if (itemsIt == data->end() || !itemsIt->is_array()) return answer;
  for (const Json& element : *itemsIt) {
    if (!element.is_object()) continue;
    const auto id = numberOr(element, "id", 0);
    if (!id) return std::nullopt;  // an id of the wrong type spoils the whole answer
    TickerItem item;
    item.id = *id;
    const auto text = element.find("text");
    if (text != element.end() && !text->is_null()) item.text = trimmed(textOf(*text));
    // A missing or null id was read as 0, so it is skipped here and does not fail the answer. As
    // this comes before the revision is read, a skipped element cannot spoil the answer through
    // its revision.
    if (item.id <= 0 || item.text.empty()) continue;
    const auto revision = numberOr(element, "revision", 1);
    if (!revision) return std::nullopt;
    item.revision = *revision;
    const auto category = element.find("category");
    // Unknown categories are kept as sent; tickerLabel and tickerAccent give them the look of
    // "info".
    if (category != element.end() && !category->is_null()) item.category = textOf(*category);
    answer.items.push_back(std::move(item));
  }
  return answer;
}

std::string tickerLabel(std::string_view name, std::string_view languageCode) {
  struct Row {
    std::string_view name;
    std::string_view texts[5];  // en, es, pt, id, zh
  };
  static constexpr Row kRows[] = {
      {"info", {"Notice", "Aviso", "Aviso", "Info", "提示"}},
      {"announcement", {"News", "Anuncio", "Anúncio", "Pengumuman", "公告"}},
      {"tip", {"Tip", "Consejo", "Dica", "Tips", "技巧"}},
      {"maintenance", {"Maintenance", "Mantenimiento", "Manutenção", "Pemeliharaan", "维护"}},
      {"promotion", {"Offer", "Oferta", "Oferta", "Promo", "活动"}},
      {"close", {"Close", "Cerrar", "Fechar", "Tutup", "关闭"}},
  };
  // The position of the language in kAppLanguages is used as the column, so that list must keep
  // the order of the texts above and hold no more than five entries. A language not found there
  // stays at column 0, English.
  const std::string language = normalizeAppLanguage(languageCode);
  std::size_t column = 0;
  for (std::size_t i = 0; i < std::size(kAppLanguages); ++i) {
    if (kAppLanguages[i] == language) column = i;
  }
  // The "info" row stands until a name matches, so it must remain the first one.
  const Row* row = &kRows[0];
  for (const Row& candidate : kRows) {
    if (candidate.name == name) row = &candidate;
  }
  return std::string(row->texts[column]);
}

QColor tickerAccent(std::string_view category) {
  if (category == "announcement") return QColor::fromRgba(0xFF7B5CE0);
  if (category == "tip") return QColor::fromRgba(0xFF1F9D6B);
  if (category == "maintenance") return QColor::fromRgba(0xFFD97A0B);
  if (category == "promotion") return QColor::fromRgba(0xFFD6336C);
  // The colour for "info" and for names not listed above. The values are written as alpha, red,
  // green, blue, with full alpha.
  return QColor::fromRgba(0xFF2F7DE1);
}

std::string encodeTickerDismissals(const std::string& scope, const std::vector<std::string>& keys) {
  Json record = Json::object();
  record["scope"] = scope;
  record["keys"] = keys;
  return record.dump();
}

std::optional<std::vector<std::string>> decodeTickerDismissals(std::string_view record,
                                                               const std::string& scope) {
  const Json document = parseJson<Json>(record).value_or(Json());
  if (!document.is_object()) return std::nullopt;
  const auto storedScope = document.find("scope");
  const auto keys = document.find("keys");
  // Compared as a JSON string, so a stored scope of another type does not match. A record of
  // another scope gives nothing, which keeps its dismissals from hiding messages here.
  if (storedScope == document.end() || *storedScope != Json(scope)) return std::nullopt;
  if (keys == document.end() || !keys->is_array()) return std::nullopt;
  std::vector<std::string> result;
  // An empty list gives an empty vector, not nothing: the record was valid and held no dismissals.
  for (const Json& key : *keys) result.push_back(textOf(key));
  return result;
}

}  // namespace halvyn
