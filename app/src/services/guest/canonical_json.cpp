#include "services/guest/canonical_json.h"

#include <QString>
#include <algorithm>
#include <vector>

#include "models/json_readers.h"

namespace halvyn {

namespace {

// Keys are compared as UTF-16, not as UTF-8 bytes: the two orders differ for characters beyond
// U+FFFF against those from U+E000 to U+FFFF, and the backend sorts the way UTF-16 does.
struct KeyEntry {
  QString utf16;
  const std::string* key;
  const Json* value;
};

void encode(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      std::vector<KeyEntry> entries;
      entries.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) {
        entries.push_back({QString::fromStdString(it.key()), &it.key(), &it.value()});
      }
      std::stable_sort(entries.begin(), entries.end(),
                       [](const KeyEntry& a, const KeyEntry& b) { return a.utf16 < b.utf16; });
      out += '{';
      bool first = true;
      for (const auto& entry : entries) {
        if (!first) out += ',';
        first = false;
        out += Json(*entry.key).dump(-1, ' ', false, Json::error_handler_t::strict);
        out += ':';
        encode(*entry.value, out);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        encode(element, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::number_float:
      // Manifests carry no reals in practice; this is the app's one defined text for them.
      out += formatJsonDouble(value.get<double>());
      return;
    default:
      // Texts (only quote, backslash and control characters escaped, non-ASCII kept),
      // integers, booleans and null as the standard encoding writes them.
      out += value.dump(-1, ' ', false, Json::error_handler_t::strict);
      return;
  }
}

}  // namespace

std::string encodeCanonicalGuestJson(const Json& value) {
  std::string out;
  encode(value, out);
  return out;
}

}  // namespace halvyn
