/*
 * Checks the path from a language code to a displayed text. A code is first normalized to one of
 * five languages, then the key is looked up in that language's catalogue, and last the
 * placeholders of the text found are filled. The catalogues are built from raw tables in which
 * Chinese sets the keys and their order. Small sample tables show the build rules, so those tests
 * do not depend on the shipped texts.
 */
#include "l10n/translations.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "l10n/translation_catalogue.h"

namespace halvyn {
namespace {

// Blanks, case and the choice of "_" or "-" do not matter, and only the part before the separator
// counts. That part must match in full: "pt-" gives "pt", while "ptx" and "-es" fall back to
// English.
TEST(AppLanguage, NormalizesEveryIncomingCode) {
  struct Case {
    std::optional<std::string_view> code;
    const char* expected;
  };
  const Case cases[] = {
      {" ZH_cn\t", "zh"}, {"pt_BR", "pt"}, {"ID", "id"}, {"es-419", "es"},
      {"es", "es"},       {"esp", "en"},   {"in", "en"}, {"zh-Hant-TW", "zh"},
      {"en-US", "en"},    {"fr", "en"},    {"", "en"},   {std::nullopt, "en"},
      {"ptx", "en"},      {"pt-", "pt"},   {"  ", "en"}, {"-es", "en"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeAppLanguage(c.code), c.expected) << std::string(c.code.value_or("<none>"));
  }
}

// Codes are normalized here too, so "zh_CN" gets the Chinese name and an unsupported or absent
// code reads "English".
TEST(AppLanguage, DisplayNamesAreInTheirOwnLanguage) {
  EXPECT_EQ(appLanguageDisplayName("en"), "English");
  EXPECT_EQ(appLanguageDisplayName("es"), "Español");
  EXPECT_EQ(appLanguageDisplayName("pt-BR"), "Português");
  EXPECT_EQ(appLanguageDisplayName("id"), "Bahasa Indonesia");
  EXPECT_EQ(appLanguageDisplayName("zh_CN"), "中文");
  EXPECT_EQ(appLanguageDisplayName("de"), "English");
  EXPECT_EQ(appLanguageDisplayName(std::nullopt), "English");
}

TEST(Translate, LooksUpTheLanguageThenEnglishThenTheKey) {
  EXPECT_EQ(t("zh", "Overview"), "控制台");
  EXPECT_EQ(t("fr", "Overview"), "Dashboard");
  EXPECT_EQ(t("en", "Overview"), "Dashboard");
  EXPECT_EQ(t(" ES ", "Overview"), "Panel");
  EXPECT_EQ(t("pt", "Overview"), "Painel");
  EXPECT_EQ(t("id", "Overview"), "Dasbor");
  // A key without an entry comes back unchanged, so a missing text shows its key and not a blank.
  for (const char* language : {"en", "es", "pt", "id", "zh", "xx"}) {
    EXPECT_EQ(t(language, "Not a catalogue text"), "Not a catalogue text") << language;
  }
}

TEST(Translate, FillsPlaceholders) {
  EXPECT_EQ(t("es", "Created: {days} days", {{"days", 3}}), "Creado hace 3 días");
  // Without a value the placeholder stays as written.
  EXPECT_EQ(t("zh", "Created: {days} days"), "已创建：{days} 天");
  // A value without a placeholder changes nothing.
  EXPECT_EQ(t("zh", "Created: {days} days", {{"node", "x"}}), "已创建：{days} 天");
  // Every occurrence is replaced, and values may be numbers or flags.
  EXPECT_EQ(t("en", "{a}/{a} {b} {c} {d}", {{"a", 1}, {"b", 2.5}, {"c", true}, {"d", -7LL}}),
            "1/1 2.5 true -7");
  // Reals take the app's one text form of numbers: a whole real keeps its point.
  EXPECT_EQ(t("en", "{a} {b} {c} {d}", {{"a", 2.0}, {"b", -0.0}, {"c", 1e21}, {"d", 1e-7}}),
            "2.0 -0.0 1e+21 1e-7");
  // The key has no placeholders here; they are in the translated text, so filling has to follow
  // the lookup.
  EXPECT_EQ(t("zh", "Testing progress", {{"done", 2}, {"total", 10}}), "测试中... 2/10");
}

// Values are applied in list order to the text as it stands by then. With node first, "{name}" is
// put in and the next value turns it into "Tokyo"; with name first, there is nothing to replace
// yet and "{name}" remains.
TEST(Translate, AppliesValuesOneAfterAnother) {
  EXPECT_EQ(t("en", "Selected node: {node}", {{"node", "{name}"}, {"name", "Tokyo"}}),
            "Selected node: Tokyo");
  EXPECT_EQ(t("en", "Selected node: {node}", {{"name", "Tokyo"}, {"node", "{name}"}}),
            "Selected node: {name}");
}

// Small tables that show the build rules without the shipped data.
TranslationTables sampleTables() {
  TranslationTables tables;
  tables.zh = Json::parse(R"({"Overview": "控制台", "Retry": "重试", "Save": "保存"})");
  // English lacks "Retry" and "Save" on purpose: it may have gaps, the other languages may not.
  tables.en = Json::parse(R"({"Overview": "Dashboard", "Not a master key": "x"})");
  tables.es = Json::parse(R"({"Save": "Guardar", "Overview": "Panel", "Retry": "Reintentar",
                              "Spare": "sobra"})");
  tables.pt = Json::parse(R"({"Overview": "Painel", "Retry": "Repetir", "Save": "Salvar"})");
  tables.id = Json::parse(R"({"Overview": "Dasbor", "Retry": "Ulangi", "Save": "Simpan"})");
  return tables;
}

TEST(TranslationCatalogBuild, FollowsTheChineseKeysInOrder) {
  const TranslationCatalogs catalogs = buildTranslationCatalogs(sampleTables());
  std::vector<std::string> languages;
  for (const auto& [code, catalog] : catalogs.entries()) languages.push_back(code);
  EXPECT_EQ(languages, (std::vector<std::string>{"en", "es", "pt", "id", "zh"}));

  const std::vector<std::string> master = {"Overview", "Retry", "Save"};
  // Spanish lists "Save" first and has a spare key, yet its catalogue follows the Chinese order
  // and drops the spare.
  for (const auto& [code, catalog] : catalogs.entries()) EXPECT_EQ(catalog.keys(), master) << code;

  const TranslationCatalog& english = *catalogs.find("en");
  EXPECT_EQ(*english.find("Overview"), "Dashboard");
  // Where English has no text, the key itself becomes the text.
  EXPECT_EQ(*english.find("Retry"), "Retry");
  EXPECT_EQ(english.find("Not a master key"), nullptr);
  EXPECT_EQ(catalogs.find("es")->find("Spare"), nullptr);
  EXPECT_EQ(*catalogs.find("es")->find("Save"), "Guardar");
}

TEST(TranslationCatalogBuild, FailsWholeWhenALanguageMissesAKey) {
  TranslationTables tables = sampleTables();
  tables.id.erase("Save");
  try {
    // Caught by hand because the message matters: it has to name both the table and the key.
    buildTranslationCatalogs(tables);
    FAIL() << "build should fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Translation table id has no text for \"Save\"");
  }

  tables = sampleTables();
  // A key whose value is not a string fails the build just as a missing key does.
  tables.pt["Retry"] = 5;  // not a text
  EXPECT_THROW(buildTranslationCatalogs(tables), std::runtime_error);

  tables = sampleTables();
  tables.es = Json::array();
  EXPECT_THROW(buildTranslationCatalogs(tables), std::runtime_error);
}

}  // namespace
}  // namespace halvyn
