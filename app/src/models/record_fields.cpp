/*
 * Reads members of JSON objects without throwing on a wrong shape, and maps the case of text.
 * Lookups return references, either into the given object or to a static fallback, so the object
 * must outlive the result.
 */
#include "models/record_fields.h"

#include <QString>
#include <algorithm>

#include "models/json_readers.h"

namespace halvyn::fields {

namespace {

bool isAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

const Json& member(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

bool hasKey(const Json& object, std::string_view key) {
  return object.is_object() && object.find(key) != object.end();
}

const Json& nestedObject(const Json& object, std::string_view key) {
  static const Json kEmpty = Json::object();
  const Json& value = member(object, key);
  return value.is_object() ? value : kEmpty;
}

std::string firstNonEmptyText(std::initializer_list<const Json*> candidates,
                              const std::string& fallback) {
  // Order is priority. The string "null" is skipped like a real null, and the pointers themselves
  // must not be null.
  for (const Json* candidate : candidates) {
    if (candidate->is_null()) continue;  // its text form "null" never qualifies
    auto text = trimText(jsonTextForm(*candidate));
    if (!text.empty() && text != "null") return text;
  }
  return fallback;
}

std::string lowerCased(std::string text) {
  // Other text goes through QString, since mapping single bytes can't change multi-byte UTF-8
  // letters.
  if (!isAscii(text)) return QString::fromStdString(text).toLower().toStdString();
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string upperCased(std::string text) {
  if (!isAscii(text)) return QString::fromStdString(text).toUpper().toStdString();
  for (auto& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

Json optionalInt(const std::optional<std::int64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace halvyn::fields
