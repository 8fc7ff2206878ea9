/*
 * Reads built on the virtual get(): each typed one checks the JSON type of the copy it gets before
 * converting, so a mismatch gives nothing instead of an exception.
 */
#include "base/store/preferences_store.h"

namespace halvyn {

std::shared_ptr<const PreferencesStore::Json> PreferencesStore::getShared(
    const std::string& key) const {
  std::optional<Json> value = get(key);
  if (!value) return nullptr;
  return std::make_shared<const Json>(std::move(*value));
}

std::optional<std::string> PreferencesStore::getString(const std::string& key) const {
  auto value = get(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> PreferencesStore::getBool(const std::string& key) const {
  auto value = get(key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::int64_t> PreferencesStore::getInt(const std::string& key) const {
  auto value = get(key);
  // No rounding: a stored 3.0 is a floating-point value and reads as nothing.
  if (!value || !value->is_number_integer()) return std::nullopt;
  return value->get<std::int64_t>();
}

}  // namespace halvyn
