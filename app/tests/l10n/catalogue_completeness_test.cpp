// Checks the shipped language tables: every language holds exactly the master keys, each text
// keeps the placeholders of its English text, and nothing is left untranslated by mistake.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "l10n/translation_catalogue.h"
#include "l10n/translations.h"

namespace halvyn {
namespace {

// Sorted, because a translation may put its placeholders in another order. Repeats are kept, so
// using {count} twice differs from using it once.
std::vector<std::string> placeholdersOf(const std::string& text) {
  static const QRegularExpression placeholder(QStringLiteral("\\{[A-Za-z]+\\}"));
  std::vector<std::string> names;
  auto matches = placeholder.globalMatch(QString::fromStdString(text));
  while (matches.hasNext()) names.push_back(matches.next().captured().toStdString());
  std::sort(names.begin(), names.end());
  return names;
}

// English texts that are also the right text in a language: names, protocol words and the
// example address.
const std::map<std::string, std::set<std::string>>& sameAsEnglish() {
  static const std::set<std::string> everywhere = {"TUN", "https://example.com/subscription"};
  // Built once, on first use. Entries are English texts, not keys, so one entry covers every key
  // with that text.
  static const std::map<std::string, std::set<std::string>> allowed = [] {
    std::map<std::string, std::set<std::string>> lists = {
        {"es",
         {"Original", "Plan", "Proxy", "Streaming", "Plus", "Popular", "General", "Error", "Global",
          "Indonesia", "Hong Kong, China", "Hong Kong", "Ultra"}},
        {"pt",
         {"Proxy", "{count} online", "Download", "Upload", "Streaming", "Plus", "Popular",
          "Premium", "Status", "Global", "Taiwan", "Hong Kong, China", "Hong Kong", "Ultra", "OK"}},
        {"id", {"Port",      "Node",      "Proxy",    "Debug", "{count} online", "Streaming",
                "Game",      "Plus",      "Premium",  "Valid", "Status",         "Email",
                "Info",      "Domain",    "OS: {os}", "Mode",  "Global",         "Taiwan",
                "Indonesia", "Hong Kong", "Ultra",    "OK"}},
        {"zh", {}},
    };
    // Adds the shared texts to each list, so Chinese, whose own list is empty, still allows those
    // two.
    for (auto& [language, words] : lists) words.insert(everywhere.begin(), everywhere.end());
    return lists;
  }();
  return allowed;
}

// The tables are loaded once for the whole suite and shared by its tests, which only read them.
class ShippedCatalogue : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { _tables = new TranslationTables(loadBuiltInTranslationTables()); }
  static void TearDownTestSuite() {
    delete _tables;
    _tables = nullptr;
  }

  // Any code besides the four named here gives the Chinese table, so callers must pass one of the
  // five codes.
  static const Json& table(const std::string& language) {
    if (language == "en") return _tables->en;
    if (language == "es") return _tables->es;
    if (language == "pt") return _tables->pt;
    if (language == "id") return _tables->id;
    return _tables->zh;
  }

  // Keeps the order in which the table is iterated; the tests compare the first key and the whole
  // list, not just the set.
  static std::vector<std::string> masterKeys() {
    std::vector<std::string> keys;
    for (const auto& [key, text] : _tables->zh.items()) keys.push_back(key);
    return keys;
  }

  static TranslationTables* _tables;
};

TranslationTables* ShippedCatalogue::_tables = nullptr;

// The master list is the Chinese table; it must be there and start where the catalogue starts.
TEST_F(ShippedCatalogue, MasterListIsTheWholeCatalogue) {
  const auto keys = masterKeys();
  // front() below needs a key, so an empty table ends the test here.
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front(), "Created: {days} days");
  EXPECT_EQ(keys.size(), _englishText().size());
}

TEST_F(ShippedCatalogue, EveryLanguageHoldsExactlyTheMasterKeys) {
  const auto keys = masterKeys();
  // The set finds keys a language has beyond the master list; the list is walked afterwards to
  // find those it lacks.
  const std::set<std::string> master(keys.begin(), keys.end());
  for (const char* language : {"en", "es", "pt", "id", "zh"}) {
    SCOPED_TRACE(language);
    // A table that is not an object ends the whole test, so later languages are not looked at.
    ASSERT_TRUE(table(language).is_object());
    std::set<std::string> present;
    for (const auto& [key, text] : table(language).items()) {
      EXPECT_TRUE(text.is_string()) << key;
      EXPECT_TRUE(master.count(key)) << "not a master key: " << key;
      present.insert(key);
    }
    for (const auto& key : keys) EXPECT_TRUE(present.count(key)) << "missing: " << key;
  }
}

TEST_F(ShippedCatalogue, TranslationsKeepThePlaceholdersOfTheEnglishText) {
  const TranslationCatalog& english = _englishText();
  // English is left out because it is the side compared against.
  for (const char* language : {"es", "pt", "id", "zh"}) {
    for (const auto& [key, text] : table(language).items()) {
      const std::string* englishText = english.find(key);
      if (englishText == nullptr || !text.is_string()) continue;  // reported above
      // For example, "Creado hace {days} días" and "Created: {days} days" both give the single
      // entry {days}.
      EXPECT_EQ(placeholdersOf(text.get<std::string>()), placeholdersOf(*englishText))
          << language << ": " << key;
    }
  }
}

TEST_F(ShippedCatalogue, NothingIsLeftInEnglishByMistake) {
  const TranslationCatalog& english = _englishText();
  for (const char* language : {"es", "pt", "id", "zh"}) {
    // at() throws for a language without a list, so a language added to this loop needs an entry
    // in sameAsEnglish() too.
    const auto& allowed = sameAsEnglish().at(language);
    for (const auto& [key, text] : table(language).items()) {
      const std::string* englishText = english.find(key);
      if (englishText == nullptr || !text.is_string()) continue;
      if (text.get<std::string>() == *englishText) {
        EXPECT_TRUE(allowed.count(*englishText)) << language << " keeps English: " << key;
      }
      // An empty text differs from the English one and would pass the check above, so it is tested
      // separately.
      EXPECT_FALSE(text.get<std::string>().empty()) << language << ": " << key;
    }
  }
}

TEST_F(ShippedCatalogue, BuildsIntoTheAppCatalogues) {
  const TranslationCatalogs& catalogs = appTranslationCatalogs();
  ASSERT_EQ(catalogs.entries().size(), 5u);
  for (const auto& [code, catalog] : catalogs.entries()) {
    // Compares lists, so the order of the keys must match the master table as well as their
    // content.
    EXPECT_EQ(catalog.keys(), masterKeys()) << code;
  }
  // The symbolic keys read as their English text.
  EXPECT_EQ(*_englishText().find("Package share links"), "{count} shared links");
  // The space at the end belongs to both key and text; trimming either would break this.
  EXPECT_EQ(*_englishText().find("Based on "), "Based on ");
}

TEST_F(ShippedCatalogue, EachLanguageBuiltOnItsOwnMatchesTheWholeBuild) {
  // The running app builds one language at a time, as `t` first asks for it.
  for (const auto& [code, whole] : appTranslationCatalogs().entries()) {
    const TranslationCatalog& alone = appTranslationCatalog(code);
    // Must hold before the loop, which dereferences what find() returns for each key.
    ASSERT_EQ(alone.keys(), whole.keys()) << code;
    for (const auto& key : whole.keys()) {
      EXPECT_EQ(*alone.find(key), *whole.find(key)) << code << ": " << key;
    }
    // The same address on a second call shows that the catalogue is kept, not built again.
    EXPECT_EQ(&appTranslationCatalog(code), &alone) << "built once: " << code;
  }
  // A code with a region is refused with an exception; it does not fall back to "en".
  EXPECT_THROW(appTranslationCatalog("en-US"), std::invalid_argument);
}

TEST(ShippedTexts, SampleRowsReadAsPublished) {
  struct Row {
    const char* key;
    std::array<const char*, 5> texts;  // en, es, pt, id, zh
  };
  // A key need not be its English text: "Overview" reads "Dashboard".
  const Row rows[] = {
      {"Overview", {"Dashboard", "Panel", "Painel", "Dasbor", "控制台"}},
      {"Error", {"Error", "Error", "Erro", "Kesalahan", "错误"}},
      {"Created: {days} days",
       {"Created: {days} days", "Creado hace {days} días", "Criado há {days} dias",
        "Dibuat: {days} hari lalu", "已创建：{days} 天"}},
      {"Connection lost",
       {"Connection lost. Reconnecting automatically",
        "Se perdió la conexión. Reconectando automáticamente",
        "A conexão foi perdida. Reconectando automaticamente",
        "Koneksi terputus. Menghubungkan kembali secara otomatis", "连接已断开，正在自动重新连接"}},
      {"Request timed out",
       {"Request timed out", "Se agotó el tiempo de espera de la solicitud",
        "A solicitação expirou", "Waktu permintaan habis", "请求超时，请重试"}},
      {"Selected node: {node}",
       {"Selected node: {node}", "Nodo seleccionado: {node}", "Nó selecionado: {node}",
        "Node yang dipilih: {node}", "已选择节点：{node}"}},
      {"Chinese",
       {"Simplified Chinese", "Chino simplificado", "Chinês simplificado", "Cina Sederhana",
        "简体中文"}},
      {"Automatic scene description",
       {"Balances reliability and performance with automatic protocol selection.",
        "Equilibra fiabilidad y rendimiento con selección automática de protocolo.",
        "Equilibra confiabilidade e desempenho com seleção automática de protocolo.",
        "Menyeimbangkan keandalan dan kinerja dengan pemilihan protokol otomatis.",
        "自动选择稳定协议，兼顾可靠性和性能。"}},
  };
  // Must stay in the order of Row::texts, since one index is used for both.
  const char* languages[] = {"en", "es", "pt", "id", "zh"};
  for (const auto& row : rows) {
    // Goes through t(), so the lookup by language and key is tested along with the texts.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(t(languages[i], row.key), row.texts[i]) << row.key;
  }
}

}  // namespace
}  // namespace halvyn
