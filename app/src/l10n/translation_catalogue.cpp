/*
 * Turns the JSON tables bundled with the app into lookup catalogues that share one key list, taken
 * from the Chinese table. There are two separate caches: `appTranslationCatalogs` builds the whole
 * set into one static, while `appTranslationCatalog` fills one slot per language on demand, so
 * neither reuses what the other has built. Both apply the same rules: English falls back to the
 * key itself, and the Spanish, Portuguese and Indonesian tables are checked against the English
 * keys. A failed build is logged and rethrown, leaving its cache entry empty for a later attempt.
 */
#include "l10n/translation_catalogue.h"

#include <QFile>
#include <QLoggingCategory>
#include <atomic>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "common/json_parse.h"

Q_LOGGING_CATEGORY(lcL10n, "halvyn.l10n")

namespace halvyn {

// The first text added for a key wins; a repeat changes neither the text nor the listing, which
// keeps `_keys` free of duplicates and the same size as `_texts`. The key is copied into the map
// first because it is moved into `_keys` afterwards.
void TranslationCatalog::add(std::string key, std::string text) {
  auto [it, inserted] = _texts.try_emplace(key, std::move(text));
  if (inserted) _keys.push_back(std::move(key));
}

// The pointer refers into the map's own node, so it stays valid while this catalogue lives and is
// not moved from or assigned to.
const std::string* TranslationCatalog::find(std::string_view key) const {
  auto it = _texts.find(key);
  return it == _texts.end() ? nullptr : &it->second;
}

// Appending can move the stored pairs, so pointers from `find` must not be kept across a later
// `add`. A language added twice is not refused; `find` then returns the earlier entry.
void TranslationCatalogs::add(std::string language, TranslationCatalog catalog) {
  _entries.emplace_back(std::move(language), std::move(catalog));
}

const TranslationCatalog* TranslationCatalogs::find(std::string_view language) const {
  for (const auto& [code, catalog] : _entries) {
    if (code == language) return &catalog;
  }
  return nullptr;
}

namespace {

// A shipped table as a hash over its string members.
TranslationCatalog tableCatalog(const Json& table, std::string_view language) {
  if (!table.is_object()) {
    throw std::runtime_error("Translation table " + std::string(language) + " is not an object");
  }
  TranslationCatalog catalog;
  for (const auto& [key, value] : table.items()) {
    // A member that is not a string counts as absent: in the Chinese table it makes no master key,
    // and in a table that must be complete it triggers the missing-text error.
    if (value.is_string()) catalog.add(key, value.get<std::string>());
  }
  return catalog;
}

// Walking the English keys rather than the table gives the result the master order and leaves out
// the table's extra keys. The first key without a text aborts with an error naming it.
TranslationCatalog overMasterKeys(const TranslationCatalog& english, const Json& table,
                                  std::string_view language) {
  const TranslationCatalog texts = tableCatalog(table, language);
  TranslationCatalog catalog;
  for (const auto& key : english.keys()) {
    const std::string* text = texts.find(key);
    if (text == nullptr) {
      throw std::runtime_error("Translation table " + std::string(language) +
                               " has no text for \"" + key + "\"");
    }
    catalog.add(key, *text);
  }
  return catalog;
}

}  // namespace

TranslationCatalogs buildTranslationCatalogs(const TranslationTables& tables) {
  TranslationCatalog chinese = tableCatalog(tables.zh, "zh");
  const TranslationCatalog englishTable = tableCatalog(tables.en, "en");

  TranslationCatalog english;
  for (const auto& key : chinese.keys()) {
    const std::string* text = englishTable.find(key);
    // A key such as "Cancel" that the English table lacks gets the text "Cancel", so English has a
    // text for each master key.
    english.add(key, text != nullptr ? *text : key);
  }

  TranslationCatalogs catalogs;
  // These three read `english`, so they must be built before it is moved into the result below.
  TranslationCatalog spanish = overMasterKeys(english, tables.es, "es");
  TranslationCatalog portuguese = overMasterKeys(english, tables.pt, "pt");
  TranslationCatalog indonesian = overMasterKeys(english, tables.id, "id");
  catalogs.add("en", std::move(english));
  catalogs.add("es", std::move(spanish));
  catalogs.add("pt", std::move(portuguese));
  catalogs.add("id", std::move(indonesian));
  catalogs.add("zh", std::move(chinese));
  return catalogs;
}

namespace {

Json loadTable(const char* language) {
  const QString path = QStringLiteral(":/l10n/%1.json").arg(QLatin1String(language));
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw std::runtime_error("Translation table " + std::string(language) + " is missing");
  }
  const QByteArray bytes = file.readAll();
  // The view borrows the storage of `bytes`, which therefore has to outlive the parse.
  std::optional<Json> table =
      parseJson(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  if (!table) {
    throw std::runtime_error("Translation table " + std::string(language) + " is not valid JSON");
  }
  return std::move(*table);
}

const TranslationCatalogs& builtCatalogs() {
  // A failed build leaves the static unset, so every later lookup throws the same way.
  static const TranslationCatalogs catalogs = [] {
    try {
      return buildTranslationCatalogs(loadBuiltInTranslationTables());
    } catch (const std::exception& e) {
      qCCritical(lcL10n) << "Text catalogue unavailable:" << e.what();
      throw;
    }
  }();
  return catalogs;
}

}  // namespace

TranslationTables loadBuiltInTranslationTables() {
  TranslationTables tables;
  tables.en = loadTable("en");
  tables.es = loadTable("es");
  tables.pt = loadTable("pt");
  tables.id = loadTable("id");
  tables.zh = loadTable("zh");
  return tables;
}

const TranslationCatalogs& appTranslationCatalogs() { return builtCatalogs(); }

const TranslationCatalog& _englishText() { return appTranslationCatalog("en"); }

namespace {

constexpr std::string_view kCatalogLanguages[] = {"en", "es", "pt", "id", "zh"};
constexpr std::size_t kEnglishSlot = 0;

// A slot goes from null to a finished catalogue once and never changes again, which is why
// returned references can be kept. Writes happen under the mutex; readers may look without it.
std::atomic<const TranslationCatalog*> gBuiltCatalogs[std::size(kCatalogLanguages)];
std::mutex gBuildingCatalogs;

// One language's catalogue from the shipped tables, with the checks of buildTranslationCatalogs:
// the Chinese table's keys are the master list, English fills them from its own table, and the
// other three must have a text for every one. Runs with gBuildingCatalogs held.
const TranslationCatalog& builtCatalogLocked(std::size_t slot) {
  // Relaxed is enough here: slots are stored with the same mutex held, so the lock already orders
  // this read. The check also catches a catalogue that another thread finished while this one
  // waited.
  if (const TranslationCatalog* catalog = gBuiltCatalogs[slot].load(std::memory_order_relaxed)) {
    return *catalog;
  }
  const std::string language(kCatalogLanguages[slot]);
  TranslationCatalog catalog;
  if (language == "zh") {
    catalog = tableCatalog(loadTable("zh"), "zh");
  } else if (slot == kEnglishSlot) {
    // This Chinese catalogue only supplies the keys and is dropped afterwards; the "zh" slot stays
    // empty until that language is asked for.
    const TranslationCatalog chinese = tableCatalog(loadTable("zh"), "zh");
    const TranslationCatalog englishTable = tableCatalog(loadTable("en"), "en");
    for (const auto& key : chinese.keys()) {
      const std::string* text = englishTable.find(key);
      catalog.add(key, text != nullptr ? *text : key);
    }
  } else {
    // The recursion goes one level deep and relies on the lock already being held; locking again
    // here would deadlock, as std::mutex is not recursive. An English catalogue built on the way
    // stays cached even if this language then fails.
    catalog =
        overMasterKeys(builtCatalogLocked(kEnglishSlot), loadTable(language.c_str()), language);
  }
  // Kept for the life of the process, as the other built-in tables are.
  const auto* kept = new TranslationCatalog(std::move(catalog));
  // Release pairs with the acquire load in `appTranslationCatalog`, so a thread that sees the
  // pointer also sees the filled catalogue.
  gBuiltCatalogs[slot].store(kept, std::memory_order_release);
  return *kept;
}

}  // namespace

// The code must match exactly: "pt" is found, while "PT" or "pt-br" throws std::invalid_argument
// before any table is read.
const TranslationCatalog& appTranslationCatalog(std::string_view language) {
  std::size_t slot = 0;
  while (slot < std::size(kCatalogLanguages) && kCatalogLanguages[slot] != language) ++slot;
  if (slot == std::size(kCatalogLanguages)) {
    throw std::invalid_argument("No app language " + std::string(language));
  }
  if (const TranslationCatalog* catalog = gBuiltCatalogs[slot].load(std::memory_order_acquire)) {
    return *catalog;
  }
  const std::lock_guard<std::mutex> lock(gBuildingCatalogs);
  try {
    return builtCatalogLocked(slot);
  } catch (const std::exception& e) {
    qCCritical(lcL10n) << "Text catalogue unavailable:" << e.what();
    throw;
  }
}

}  // namespace halvyn
