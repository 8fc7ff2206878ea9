// Manifest texts read in one pass against the parsed document: the records, or the parser's
// error, must be the same. Any difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_parse.h"
#include "models/client_manifest.h"

namespace {

struct Outcome {
  std::optional<halvyn::ClientManifest> manifest;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

template <class Read>
Outcome outcomeOf(Read read) {
  Outcome outcome;
  try {
    outcome.manifest = read();
  } catch (const halvyn::Json::parse_error& e) {
    outcome.error = e.what();
  } catch (const halvyn::Json::out_of_range& e) {
    // A number too large for a double ("1e999") is refused this way.
    outcome.error = e.what();
  } catch (const halvyn::JsonTextError& e) {
    outcome.error = e.what();
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvyn;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Outcome read = outcomeOf([&] { return ClientManifest::fromJsonText(text); });
  const Outcome parsed = outcomeOf([&] {
    if (!jsonNestingWithin(text)) {
      throw JsonTextError("JSON nests deeper than " + std::to_string(kJsonNestingLimit) +
                          " levels");
    }
    return ClientManifest::fromJson(Json::parse(text));
  });
  if (!(read == parsed)) std::abort();
  return 0;
}
