/*
 * Reads meaning out of raw response headers and bodies, and looks up host routes. Text decoding
 * runs from the Content-Type value through parseContentType to charsetOf, whose choice both
 * httpBodyIsUtf8 and decodeHttpBody follow, so the two agree on what is UTF-8. Decoded text comes
 * out as UTF-8 whichever charset was chosen, or HttpBodyDecodeError is thrown. Malformed
 * Content-Range values give an empty optional instead of an exception. HostMap normalizes names on
 * both add and find, so its keys match regardless of case.
 */
#include "services/http/http_types.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "base/codec/utf8.h"
#include "services/http/http_body_charset.h"
#include "services/http/http_errors.h"

namespace halvyn {

namespace {

// The cast comes first because std::tolower is undefined for negative values other than EOF, which
// a plain char above 0x7F can be.
char lowerAscii(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = lowerAscii(c);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

std::string_view trimAscii(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The whole trimmed text must be one decimal number: empty text and overflow set the error, "12x"
// leaves end short of the text, and "-5" parses but fails the sign test.
std::optional<std::int64_t> parseNonNegative(std::string_view text) {
  text = trimAscii(text);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

enum class Charset { utf8, latin1, ascii };

constexpr std::array kUtf8Names = {"utf-8", "utf8", "csutf8"};
constexpr std::array kAsciiNames = {"us-ascii",       "ascii",           "us",
                                    "iso646-us",      "ibm367",          "cp367",
                                    "csascii",        "iso-ir-6",        "ansi_x3.4-1968",
                                    "ansi_x3.4-1986", "iso_646.irv:1991"};

template <std::size_t N>
bool oneOf(const std::string& name, const std::array<const char*, N>& names) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
}

// Media type and charset parameter of a Content-Type value.
std::pair<std::string, std::optional<std::string>> parseContentType(std::string_view value) {
  std::string mediaType;
  std::optional<std::string> charset;
  std::size_t pos = value.find(';');
  mediaType = lowerAscii(trimAscii(value.substr(0, pos)));
  // Each pass takes the parameter between two semicolons; when charset is repeated, the last one
  // wins.
  while (pos != std::string_view::npos) {
    const std::size_t next = value.find(';', pos + 1);
    std::string_view param = value.substr(
        pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    const auto eq = param.find('=');
    if (eq != std::string_view::npos &&
        equalsIgnoreCase(trimAscii(param.substr(0, eq)), "charset")) {
      std::string_view v = trimAscii(param.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      charset = lowerAscii(trimAscii(v));
    }
    pos = next;
  }
  return {mediaType, charset};
}

std::string latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Values 0x80 to 0xFF take two UTF-8 bytes: the top two bits go in the lead byte, the low
      // six in the next. 0xE9 becomes 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Drops one trailing dot, so "Example.COM." and "example.com" share a key.
std::string normalizeMapHost(std::string host) {
  host = lowerAscii(host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

}  // namespace

// When a name occurs more than once, the first match in iteration order is returned.
std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<HttpContentRange> HttpResponseHead::contentRange() const {
  auto value = header("content-range");
  if (!value) return std::nullopt;
  std::string_view text = trimAscii(*value);
  if (text.size() < 6 || !equalsIgnoreCase(text.substr(0, 6), "bytes ")) return std::nullopt;
  text.remove_prefix(6);
  const auto dash = text.find('-');
  const auto slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
    return std::nullopt;
  }
  auto first = parseNonNegative(text.substr(0, dash));
  auto last = parseNonNegative(text.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  HttpContentRange range{*first, *last, std::nullopt};
  const auto totalText = trimAscii(text.substr(slash + 1));
  if (totalText != "*") {
    auto total = parseNonNegative(totalText);
    // Positions are inclusive and count from zero, so last must stay below total: 99 of 100
    // passes, 100 of 100 does not.
    if (!total || *total <= *last) return std::nullopt;
    range.total = total;
  }
  return range;
}

std::string HttpResponse::text() const { return decodeHttpBody(body, contentType()); }

namespace {

// The charset a body of this Content-Type is decoded by.
Charset charsetOf(std::string_view contentType) {
  auto [mediaType, charsetName] = parseContentType(contentType);
  if (!charsetName) return mediaType == "application/json" ? Charset::utf8 : Charset::latin1;
  if (oneOf(*charsetName, kUtf8Names)) return Charset::utf8;
  if (oneOf(*charsetName, kAsciiNames)) return Charset::ascii;
  // Unrecognized charset names land here along with Latin-1 itself; it maps every byte, so these
  // bodies never raise a decode error.
  return Charset::latin1;
}

}  // namespace

bool httpBodyIsUtf8(std::string_view contentType) {
  return charsetOf(contentType) == Charset::utf8;
}

std::string decodeHttpBody(std::string_view body, std::string_view contentType) {
  switch (charsetOf(contentType)) {
    case Charset::utf8:
      if (!isStrictUtf8(body)) throw HttpBodyDecodeError("Invalid UTF-8 in response body");
      return std::string(body);
    case Charset::ascii:
      // ASCII is a subset of UTF-8, so once no byte exceeds 0x7F the body needs no conversion.
      if (std::any_of(body.begin(), body.end(),
                      [](char c) { return static_cast<unsigned char>(c) > 0x7F; })) {
        throw HttpBodyDecodeError("Invalid US-ASCII in response body");
      }
      return std::string(body);
    case Charset::latin1:
      break;
  }
  return latin1ToUtf8(body);
}

void HostMap::add(const std::string& host, std::uint16_t port, std::string address) {
  (*_routes)[normalizeMapHost(host)] = Route{std::move(address), port};
}

std::optional<HostMap::Route> HostMap::find(const std::string& host) const {
  auto found = _routes->find(normalizeMapHost(host));
  if (found == _routes->end()) return std::nullopt;
  return found->second;
}

}  // namespace halvyn
