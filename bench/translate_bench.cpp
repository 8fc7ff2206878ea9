// Text lookup cost: every label of every screen goes through t(), so a lookup must stay a hash
// probe or two; the catalogue build runs once per process.
#include <benchmark/benchmark.h>

#include "l10n/translation_catalogue.h"
#include "l10n/translations.h"

namespace {

void BM_TranslateKey(benchmark::State& state) {
  halvyn::t("zh", "Overview");  // builds the catalogues outside the timed loop
  for (auto _ : state) benchmark::DoNotOptimize(halvyn::t("zh", "Overview"));
}
BENCHMARK(BM_TranslateKey);

void BM_TranslateWithValues(benchmark::State& state) {
  halvyn::t("zh", "Overview");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        halvyn::t("es", "Guest access is active until {date}. {traffic}, {bandwidth}.",
                  {{"date", "2026-01-01"}, {"traffic", "10 GB"}, {"bandwidth", "50 Mbps"}}));
  }
}
BENCHMARK(BM_TranslateWithValues);

void BM_TranslateUnknownKey(benchmark::State& state) {
  halvyn::t("zh", "Overview");
  for (auto _ : state) benchmark::DoNotOptimize(halvyn::t("pt-BR", "Not in any table"));
}
BENCHMARK(BM_TranslateUnknownKey);

void BM_BuildCatalogues(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        halvyn::buildTranslationCatalogs(halvyn::loadBuiltInTranslationTables()));
  }
}
BENCHMARK(BM_BuildCatalogues)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
