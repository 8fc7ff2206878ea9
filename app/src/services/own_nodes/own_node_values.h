#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/json.h"

namespace halvyn {

// Small readers that the share-link and document readers of the own-node import share. Imported
// text is hostile: none of these throws on any input.

// Lenient base64: white space dropped, the URL-safe alphabet mapped to the standard one, padding
// added; the bytes must be strict UTF-8. Nothing for an empty text or anything that does not
// decode.
std::optional<std::string> _decodeBase64(std::string_view text);
// _decodeBase64, then a JSON object; nothing otherwise.
std::optional<Json> _decodeJsonBase64(std::string_view text);

// A number cut toward zero, else the trimmed text form read as a decimal integer; 0 otherwise.
std::int64_t _asInt(const Json& value);
// A boolean as it is, else "true"/"1"/"yes" and "false"/"0"/"no" in any case; else `fallback`.
bool _asBool(const Json& value, bool fallback = false);
// Pieces between runs of commas and white space, trimmed, empty ones dropped.
std::vector<std::string> _splitValues(std::string_view text);
// A list's present elements as trimmed text (empty ones dropped), or _splitValues of a value's
// text form; empty for null.
std::vector<std::string> _stringValues(const Json& value);
// _stringValues read as decimal integers; pieces that do not read are dropped.
std::vector<std::int64_t> _intValues(const Json& value);

struct ImportEndpoint {
  std::string host;
  std::int64_t port = 0;  // 0 when the port text does not read
};
// "host:port" or "[v6]:port"; nothing without a host or a ":" before the port.
std::optional<ImportEndpoint> _parseEndpoint(std::string_view text);
// The text before the first "/", trimmed ("10.0.0.2/32" gives "10.0.0.2").
std::string _stripCidr(std::string_view text);
// "plugin;key=value;..." as its key/value pairs in order (a later key replaces an earlier one);
// empty unless there is at least one ";".
std::vector<std::pair<std::string, std::string>> _pluginOptions(std::string_view text);

// The link's "#" name, percent-decoded and trimmed, else `fallback`.
std::string _nameFromUri(std::string_view line, std::string_view fallback);

// An object as it is; anything else as an empty object. Documents are decoded with text keys
// already (the YAML reader writes every key in its text form).
Json _plainMap(const Json& value);

// %XX escapes decoded. A text whose escapes are malformed, or decode to bytes that are not UTF-8,
// is kept as written: one broken value must not cost the rest of the import.
std::string percentDecoded(std::string_view text);

// An optional sign and decimal digits within the 64-bit range, after trimming.
bool readDecimal(std::string_view text, std::int64_t* out);

// The text form of a value (numbers as JSON writes them, 443 as "443"); maps and lists as
// compact JSON. Never throws, even for text that is not UTF-8.
std::string textForm(const Json& value);

// The first of `keys` that `map` holds with a value other than null; nullptr when none (or when
// `map` is no object).
const Json* presentValue(const Json& map, std::initializer_list<std::string_view> keys);
// The text form of the first present value, else `fallback`.
std::string presentText(const Json& map, std::initializer_list<std::string_view> keys,
                        std::string_view fallback = "");
// The object under the first of `keys` that holds an object, else nullptr.
const Json* mapValue(const Json& map, std::initializer_list<std::string_view> keys);

// Length in UTF-16 code units, as the text limits count characters.
std::size_t utf16Length(std::string_view text);

// A share link split into its parts. Parsing fails only for a scheme that is not one, a port
// that is not decimal, or a host with characters no host may hold.
struct ShareUrl {
  std::string scheme;    // lower case
  std::string userInfo;  // as written, before the last "@" of the authority
  bool hasUserInfo = false;
  std::string host;  // IPv6 without its brackets; ASCII lower case
  std::optional<std::int64_t> port;
  std::string path;
  std::string query;  // as written, without "?"
  std::string fragment;

  // The query's values by key, percent-decoded ("+" stays "+": keys and passwords carry it).
  // With `lowerKeys` keys are compared lower-cased. A repeated key: the later value wins.
  std::vector<std::pair<std::string, std::string>> queryPairs(bool lowerKeys) const;
};
std::optional<ShareUrl> parseShareUrl(std::string_view text);

// The value of `key` among `pairs` (the first of `keys` present), or nothing.
std::optional<std::string> queryValue(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      std::initializer_list<std::string_view> keys);

}  // namespace halvyn
