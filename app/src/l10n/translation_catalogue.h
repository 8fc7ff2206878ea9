#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "models/json.h"

namespace halvyn {

// Key to text for one language, keeping the master key order for listings.
class TranslationCatalog {
 public:
  void add(std::string key, std::string text);

  // The text of `key`, or null when this catalogue has none.
  const std::string* find(std::string_view key) const;

  // Keys in master order.
  const std::vector<std::string>& keys() const { return _keys; }
  std::size_t size() const { return _keys.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::vector<std::string> _keys;
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> _texts;
};

// The five catalogues in the order "en", "es", "pt", "id", "zh".
class TranslationCatalogs {
 public:
  void add(std::string language, TranslationCatalog catalog);

  // The catalogue of a normalised language code, or null.
  const TranslationCatalog* find(std::string_view language) const;
  const std::vector<std::pair<std::string, TranslationCatalog>>& entries() const {
    return _entries;
  }

 private:
  std::vector<std::pair<std::string, TranslationCatalog>> _entries;
};

// The language tables as they ship: each a JSON object from key to text. The Chinese table's keys
// are the master list; the English table holds the English texts that differ from their keys (it
// may also hold those that do not).
struct TranslationTables {
  Json en;
  Json es;
  Json pt;
  Json id;
  Json zh;
};

// Builds the five catalogues over the master keys. A Spanish, Portuguese or Indonesian table
// without a text for one master key (or a table that is not an object) fails the whole build with
// std::runtime_error; further keys of those tables are not taken over.
TranslationCatalogs buildTranslationCatalogs(const TranslationTables& tables);

// The tables compiled into the app. Throws when one is missing or is not valid JSON.
TranslationTables loadBuiltInTranslationTables();

// The app's catalogues and the English catalogue, built once on first use. Both throw (and retry
// on the next call) when the built-in tables are incomplete.
const TranslationCatalogs& appTranslationCatalogs();
const TranslationCatalog& _englishText();

// The catalogue of one normalised app language as `t` reads it, built from the built-in tables
// on its first use: a running app holds only the languages it has shown (the English one is
// every language's fallback), not all five. Throws (and retries on the next call) when the
// tables it needs are missing, broken or incomplete, as appTranslationCatalogs does.
const TranslationCatalog& appTranslationCatalog(std::string_view language);

}  // namespace halvyn
