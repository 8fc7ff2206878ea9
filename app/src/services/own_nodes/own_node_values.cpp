/*
 * Reads loosely written values from imported text and decoded documents: base64 bodies, numbers,
 * flags, lists, endpoints and share links. The functions share no state and answer unreadable
 * input with an empty result, zero, false or the caller's fallback, or keep the text as written.
 * Most conversions of Json values pass through textForm, and integers in text through readDecimal.
 * parseShareUrl only splits a link and leaves its parts encoded; queryPairs decodes the query
 * afterwards, and queryValue looks up the pairs.
 */
#include "services/own_nodes/own_node_values.h"

#include <limits>

#include "base/codec/base64.h"
#include "base/codec/utf8.h"
#include "models/json_readers.h"
#include "services/own_nodes/own_node_tree.h"

namespace halvyn {

namespace {

// The range from tab to carriage return covers the five control characters 9 to 13. No locale is
// involved, and bytes above ASCII do not match.
bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Changes A to Z only, so the bytes of multi-byte UTF-8 characters stay intact.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Characters no host name may carry; bytes above ASCII pass (internationalised names).
bool isForbiddenHostChar(char c) {
  // Where char is signed, byte 0xC3 is -61 and would pass for a control character; the unsigned
  // form keeps it above 0x20.
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return true;
  switch (c) {
    case '<':
    case '>':
    case '"':
    case '{':
    case '}':
    case '|':
    case '\\':
    case '^':
    case '`':
    case '[':
    case ']':
    case ':':
    case '/':
    case '?':
    case '#':
    case '@':
      return true;
    default:
      return false;
  }
}

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> _decodeBase64(std::string_view text) {
  // Most texts tried here are not base64 at all (a list of links): refuse them before copying.
  for (char c : text) {
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '-' || c == '_' ||
                          c == '=';
    if (!alphabet && !isAsciiSpace(c)) return std::nullopt;
  }
  std::string compact;
  // Padding adds at most three characters, so the copy never has to grow. "aGk" becomes "aGk=" and
  // decodes to "hi".
  compact.reserve(text.size() + 3);
  for (char c : text) {
    if (isAsciiSpace(c)) continue;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
    compact.push_back(c);
  }
  if (compact.empty()) return std::nullopt;
  while (compact.size() % 4 != 0) compact.push_back('=');
  auto decoded = base64Decode(compact);
  if (!decoded || !isStrictUtf8(*decoded)) return std::nullopt;
  return decoded;
}

std::optional<Json> _decodeJsonBase64(std::string_view text) {
  const auto decoded = _decodeBase64(text);
  if (!decoded) return std::nullopt;
  // Runs under the default ImportDocumentLimits, so an embedded body is bounded just as a whole
  // document is.
  auto json = parseImportJson(trimText(*decoded));
  if (!json || !json->is_object()) return std::nullopt;
  return _plainMap(*json);
}

std::int64_t _asInt(const Json& value) {
  // Numbers are converted directly, without a detour through text. Lists and maps reach
  // readDecimal as JSON text, which starts with a bracket or brace, and so give 0.
  if (value.is_number()) return truncatingInt(value).value_or(0);
  if (value.is_null()) return 0;
  std::int64_t parsed = 0;
  return readDecimal(textForm(value), &parsed) ? parsed : 0;
}

bool _asBool(const Json& value, bool fallback) {
  if (value.is_boolean()) return value.get<bool>();
  // Numbers are let through so that 1 and 0 work as flags; 2 matches no word and gives the
  // fallback, as do null, lists and maps.
  if (!value.is_string() && !value.is_number()) return fallback;
  std::string text = trimText(textForm(value));
  for (auto& c : text) c = asciiLower(c);
  if (text == "true" || text == "1" || text == "yes") return true;
  if (text == "false" || text == "0" || text == "no") return false;
  return fallback;
}

std::vector<std::string> _splitValues(std::string_view text) {
  return _stringList(Json(std::string(text)));
}

std::vector<std::string> _stringValues(const Json& value) {
  if (value.is_null()) return {};
  // Only a single value is split. The string "a, b" gives "a" and "b", while the list ["a, b"]
  // gives the one element "a, b".
  if (!value.is_array()) return _splitValues(textForm(value));
  std::vector<std::string> out;
  for (const auto& element : value) {
    if (element.is_null()) continue;
    auto text = trimText(textForm(element));
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

std::vector<std::int64_t> _intValues(const Json& value) {
  std::vector<std::int64_t> out;
  for (const auto& piece : _stringValues(value)) {
    std::int64_t parsed = 0;
    // Dropped pieces leave no gap: "1, x, 3" gives 1 and 3, so positions in the result need not
    // match the input.
    if (readDecimal(piece, &parsed)) out.push_back(parsed);
  }
  return out;
}

std::optional<ImportEndpoint> _parseEndpoint(std::string_view text) {
  const std::string trimmed = trimText(text);
  if (trimmed.empty()) return std::nullopt;
  std::string_view view = trimmed;
  ImportEndpoint endpoint;
  std::string_view portText;
  // The closing bracket ends the host, so colons inside it are harmless. In "[::1]:443" it stands
  // at 4: the host is the three characters from 1, and the port text starts at 6. A bracketed host
  // without a port is refused.
  if (view.front() == '[') {
    const auto close = view.find(']');
    if (close == std::string_view::npos || close + 1 >= view.size() || view[close + 1] != ':') {
      return std::nullopt;
    }
    endpoint.host = std::string(view.substr(1, close - 1));
    portText = view.substr(close + 2);
  } else {
    // The last colon splits, so an address without brackets also works: "::1:443" gives host "::1"
    // and port 443.
    const auto colon = view.rfind(':');
    if (colon == std::string_view::npos || colon < 1) return std::nullopt;
    endpoint.host = std::string(view.substr(0, colon));
    portText = view.substr(colon + 1);
  }
  std::int64_t port = 0;
  // An unreadable port does not lose the endpoint: "host:abc" still gives the host, with port 0.
  endpoint.port = readDecimal(portText, &port) ? port : 0;
  return endpoint;
}

// Without a "/" find returns npos, and substr then takes the whole text.
std::string _stripCidr(std::string_view text) { return trimText(text.substr(0, text.find('/'))); }

std::vector<std::pair<std::string, std::string>> _pluginOptions(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> options;
  if (text.find(';') == std::string_view::npos) return options;
  // Skips the leading plugin name. A trailing ";" puts `start` at the end of the text, which find
  // and substr both accept; the piece is then empty and ignored.
  std::size_t start = text.find(';') + 1;
  while (true) {
    const auto end = text.find(';', start);
    const std::string_view piece =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The first "=" splits, so values may contain more of them. "p;mode=ws;tls;path=/a=b" gives
    // mode "ws" and path "/a=b"; "tls" has no "=" and is dropped.
    const auto equals = piece.find('=');
    if (equals != std::string_view::npos && equals >= 1) {
      std::string key(piece.substr(0, equals));
      std::string value(piece.substr(equals + 1));
      bool replaced = false;
      for (auto& option : options) {
        if (option.first == key) {
          option.second = std::move(value);
          replaced = true;
          break;
        }
      }
      if (!replaced) options.emplace_back(std::move(key), std::move(value));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return options;
}

std::string _nameFromUri(std::string_view line, std::string_view fallback) {
  const auto hash = line.find('#');
  if (hash != std::string_view::npos && hash + 1 < line.size()) {
    // Trimmed after decoding, so a name made only of escaped spaces, such as "#%20", counts as
    // missing and gives the fallback.
    std::string name = trimText(percentDecoded(line.substr(hash + 1)));
    if (!name.empty()) return name;
  }
  return std::string(fallback);
}

Json _plainMap(const Json& value) { return value.is_object() ? value : Json::object(); }

std::string percentDecoded(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape needs two characters after the "%". Each failure returns the whole original text,
    // never a half-decoded one: "%41%zz" stays as it is although "%41" alone gives 4 * 16 + 1 =
    // 65, "A".
    if (i + 2 >= text.size()) return std::string(text);
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::string(text);
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // Checked on the complete output, since one character may be spread over several escapes:
  // "%C3%A9" is valid only as a pair.
  if (!isStrictUtf8(out)) return std::string(text);
  return out;
}

// Writes to `out` only on success, so a caller's preset value survives a failure.
bool readDecimal(std::string_view raw, std::int64_t* out) {
  const std::string text = trimText(raw);
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  if (pos >= text.size()) return false;
  // Accumulate as a negative number so that the minimum of the range fits.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c < '0' || c > '9') return false;
    const int digit = c - '0';
    // Tests the bound before multiplying, because signed overflow is undefined. Division truncates
    // toward zero, which gives the exact lower bound for a negative value. With
    // -922337203685477580 so far, a next digit 8 reaches the minimum exactly, while 9 is refused.
    if (value < (kMin + digit) / 10) return false;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart in 64 bits, so negating it would overflow:
    // 9223372036854775808 reads only with a minus sign.
    if (value == kMin) return false;
    value = -value;
  }
  *out = value;
  return true;
}

std::string textForm(const Json& value) {
  // Containers may hold bytes that are not UTF-8, on which dump would throw by default; `replace`
  // substitutes them.
  if (value.is_object() || value.is_array()) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return jsonTextForm(value);
}

// Keys are tried in the order given, and a null moves on to the next one. The pointer leads into
// `map`, so it is valid only while that object lives unchanged.
const Json* presentValue(const Json& map, std::initializer_list<std::string_view> keys) {
  if (!map.is_object()) return nullptr;
  for (const auto key : keys) {
    const auto found = map.find(key);
    if (found != map.end() && !found->is_null()) return &*found;
  }
  return nullptr;
}

std::string presentText(const Json& map, std::initializer_list<std::string_view> keys,
                        std::string_view fallback) {
  const Json* value = presentValue(map, keys);
  return value ? textForm(*value) : std::string(fallback);
}

// Unlike presentValue, this also passes over text, numbers and lists to reach a later key that
// holds an object.
const Json* mapValue(const Json& map, std::initializer_list<std::string_view> keys) {
  if (!map.is_object()) return nullptr;
  for (const auto key : keys) {
    const auto found = map.find(key);
    if (found != map.end() && found->is_object()) return &*found;
  }
  return nullptr;
}

std::size_t utf16Length(std::string_view text) {
  // Counts lead bytes, and four-byte leads twice: "a", "é" and an emoji take 1 + 2 + 4 bytes and
  // give 1 + 1 + 2 = 4 units.
  std::size_t units = 0;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u & 0xc0) != 0x80) ++units;  // a continuation byte adds nothing
    if (u >= 0xf0) ++units;           // four-byte sequences are surrogate pairs
  }
  return units;
}

std::optional<ShareUrl> parseShareUrl(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  ShareUrl url;
  const std::string_view scheme = text.substr(0, colon);
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) {
    return std::nullopt;
  }
  for (char c : scheme) {
    if (!isSchemeChar(c)) return std::nullopt;
    url.scheme.push_back(asciiLower(c));
  }
  std::string_view rest = text.substr(colon + 1);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  // Without "//" there is no authority: "x:abc" gives path "abc" and an empty host.
  if (rest.substr(0, 2) != "//") {
    url.path = std::string(rest);
    return url;
  }
  rest.remove_prefix(2);
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) url.path = std::string(rest.substr(slash));
  // Taking the last "@" lets a password contain one: "u:p@ss@h:1" gives user info "u:p@ss" and
  // host "h".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userInfo = std::string(authority.substr(0, at));
    url.hasUserInfo = true;
    authority = authority.substr(at + 1);
  }
  std::string_view portText;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inside = authority.substr(1, close - 1);
    for (char c : inside) {
      // Only hex digits, ":" and "." are accepted, so an address with a "%" zone suffix refuses
      // the whole link.
      if (!(hexValue(c) >= 0 || c == ':' || c == '.')) return std::nullopt;
      url.host.push_back(asciiLower(c));
    }
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
      hasPort = true;
    }
  } else {
    std::string_view host = authority;
    // An IPv6 address needs brackets here, unlike in _parseEndpoint: "::1" leaves ":" as the host,
    // and a colon is forbidden there. An empty host is not refused.
    if (const auto portColon = authority.rfind(':'); portColon != std::string_view::npos) {
      host = authority.substr(0, portColon);
      portText = authority.substr(portColon + 1);
      hasPort = true;
    }
    for (char c : host) {
      if (isForbiddenHostChar(c)) return std::nullopt;
      url.host.push_back(asciiLower(c));
    }
  }
  if (hasPort && !portText.empty()) {
    // Nine digits at most keep the sum below far from overflow. "h:" without digits is accepted
    // and leaves `port` unset; whether the number is a usable port is not judged here.
    if (!allDigits(portText) || portText.size() > 9) return std::nullopt;
    std::int64_t port = 0;
    for (char c : portText) port = port * 10 + (c - '0');
    url.port = port;
  }
  return url;
}

// Splits on "&" and "=" before decoding, so an escaped "%26" stays part of its value.
// "a=1&&b=x%20y&a=2" gives a "2", then b "x y": empty pieces are skipped, and a repeated key keeps
// its first place.
std::vector<std::pair<std::string, std::string>> ShareUrl::queryPairs(bool lowerKeys) const {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  const std::string_view all = query;
  while (start <= all.size()) {
    const auto end = all.find('&', start);
    const std::string_view piece =
        all.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) {
      const auto equals = piece.find('=');
      std::string key = percentDecoded(piece.substr(0, equals));
      // A key without "=" is kept with an empty value, whereas _pluginOptions drops it.
      std::string value = equals == std::string_view::npos
                              ? std::string()
                              : percentDecoded(piece.substr(equals + 1));
      // Lowered before the search for duplicates, so "Key" and "key" merge into one pair.
      if (lowerKeys) {
        for (auto& c : key) c = asciiLower(c);
      }
      bool replaced = false;
      for (auto& pair : pairs) {
        if (pair.first == key) {
          pair.second = std::move(value);
          replaced = true;
          break;
        }
      }
      if (!replaced) pairs.emplace_back(std::move(key), std::move(value));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pairs;
}

std::optional<std::string> queryValue(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      std::initializer_list<std::string_view> keys) {
  // The order of `keys` decides, not that of the pairs: asked for "a" then "b", pairs b=1 and a=2
  // give "2". An empty value counts as present.
  for (const auto key : keys) {
    for (const auto& pair : pairs) {
      if (pair.first == key) return pair.second;
    }
  }
  return std::nullopt;
}

}  // namespace halvyn
