#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/json_parse.h"
#include "models/json.h"

namespace halvyn {

// Bounds for an imported document once decoded. A YAML alias repeats its anchor's whole value,
// so a small text can stand for an enormous tree; every repetition counts against these.
struct ImportDocumentLimits {
  int maxDepth = static_cast<int>(kJsonNestingLimit);
  std::size_t maxNodes = 1'000'000;
  std::size_t maxTextBytes = 16u << 20;  // keys and scalars together
};

// The error of a document past the limits, raised by the YAML reader.
inline constexpr std::string_view kImportDocumentTooLarge =
    "Configuration is too large or too deeply nested";

// A JSON document decoded strictly within the limits; nothing for anything else. Objects keep
// their member order and a repeated member keeps its first place with the last value. Building
// is linear in the text, however many members an object has.
std::optional<Json> parseImportJson(std::string_view text, const ImportDocumentLimits& limits = {});

// The first YAML document as JSON: every scalar as its text, null for YAML's nulls, keys in their
// text form, aliases expanded. Nothing for a text that is not YAML. Throws OwnNodeImportException
// (kImportDocumentTooLarge) for a document past the limits, an alias bomb among them.
std::optional<Json> readImportYaml(std::string_view text, const ImportDocumentLimits& limits = {});

}  // namespace halvyn
