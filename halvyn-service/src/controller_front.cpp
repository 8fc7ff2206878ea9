/*
 * Takes the decisions the HTTP front needs before it acts on a request. The bearer is compared
 * first, then the request target is reduced to one canonical path for routing. A latency body is
 * parsed into a normalised target, whose key the limiter looks up; a refusal's remaining wait goes
 * into the answer sent back. A reload's file name is checked against the permitted folder before
 * the file is read. Only the limiter keeps state between calls, under its own mutex.
 */
#include "controller_front.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "common/json_parse.h"
#include "json_integer.h"
#include "runtime_state.h"

namespace halvyn::service {

namespace {

// The character goes in as unsigned char because std::tolower is undefined for negative values,
// which bytes above 0x7F can be.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trimSpace(std::string_view text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool authorized(std::string_view authorization, std::string_view secret) {
  if (secret.empty()) return false;
  std::string expected = "Bearer " + std::string(secret);
  std::string_view given = trimSpace(authorization);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must be
  // turned away first.
  if (given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::string latencyTargetKey(std::string_view host, int port) {
  std::string_view text = host;
  // make_address does not take the URL form "[::1]", so the brackets come off before parsing.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  std::string name;
  boost::system::error_code error;
  boost::asio::ip::address address = boost::asio::ip::make_address(std::string(text), error);
  if (!error) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    name = address.to_string();
  } else {
    name = lower(host);
    // "node.example." is the same name as "node.example" to every resolver.
    while (name.size() > 1 && name.back() == '.') name.pop_back();
  }
  return name + ":" + std::to_string(port);
}

// The caller must hold _mutex. Entries are in age order, so the loop stops at the first one still
// inside its window. An age of exactly 10 s counts as over, which agrees with the < in allow.
void LatencyRateLimiter::forgetExpired(Clock::time_point now) {
  while (!_byAge.empty() && now - _byAge.front().first >= kLatencyRateWindow) {
    auto found = _lastByTarget.find(_byAge.front().second);
    // A target allowed again later has a later entry of its own.
    if (found != _lastByTarget.end() && found->second == _byAge.front().first) {
      _lastByTarget.erase(found);
    }
    _byAge.pop_front();
  }
}

std::optional<LatencyRateLimiter::Clock::duration> LatencyRateLimiter::allow(std::string_view host,
                                                                             int port) {
  std::string key = latencyTargetKey(host, port);
  Clock::time_point now = _now();
  // The key is built before locking, so parsing an address does not hold up other callers.
  std::lock_guard lock(_mutex);
  forgetExpired(now);
  auto found = _lastByTarget.find(key);
  if (found != _lastByTarget.end()) {
    Clock::duration passed = now - found->second;
    // A target allowed at 0 s and asked for again at 4 s is refused with 6 s left.
    if (passed < kLatencyRateWindow) return kLatencyRateWindow - passed;
  }
  // Both containers get the same time, which forgetExpired compares to tell a current entry from
  // an older one. The map copies the key first because the next line moves it away.
  _lastByTarget[key] = now;
  _byAge.emplace_back(now, std::move(key));
  return std::nullopt;
}

std::size_t LatencyRateLimiter::trackedTargets() {
  Clock::time_point now = _now();
  std::lock_guard lock(_mutex);
  // Without this, targets whose window ended since the last call would still be counted.
  forgetExpired(now);
  return _lastByTarget.size();
}

LatencyResponse rateLimitedResponse(std::chrono::steady_clock::duration wait) {
  LatencyResponse response;
  response.error = "RATE_LIMITED";
  response.code = "RATE_LIMITED";
  response.message =
      "\xE6\xB5\x8B\xE9\x80\x9F\xE8\xBF\x87\xE4\xBA\x8E\xE9\xA2\x91\xE7\xB9\x81"
      "\xEF\xBC\x8C\xE8\xAF\xB7\xE7\xA8\x8D\xE5\x90\x8E\xE5\x86\x8D\xE8\xAF\x95";
  // The cast drops fractions, so a wait under one millisecond is reported as 0.
  response.retryAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  return response;
}

LatencyTarget parseLatencyRequest(std::string_view body) {
  nlohmann::json document = parseJsonOrThrow<nlohmann::json>(body);
  std::string host;
  std::int64_t port = 0;
  std::int64_t timeoutMs = 0;
  // A null document counts as one with no members: the empty host and the zeros go to
  // normalizeLatencyTarget, which also gets them for members left out.
  if (!document.is_null()) {
    if (!document.is_object()) {
      throw std::runtime_error(std::string("json: cannot unmarshal ") + document.type_name() +
                               " into a latency request");
    }
    for (auto it = document.begin(); it != document.end(); ++it) {
      // Two spellings of one name can both be present. Members come in byte order, capitals first,
      // so "host" overrides "Host"; a null host leaves the earlier value.
      std::string name = lower(it.key());
      if (name == "host") {
        if (it->is_string()) {
          host = it->get<std::string>();
        } else if (!it->is_null()) {
          throw std::runtime_error(std::string("json: cannot unmarshal ") + it->type_name() +
                                   " into field host of type string");
        }
      } else if (name == "port") {
        port = jsonIntegerField(&*it, "port");
      } else if (name == "timeoutms") {
        timeoutMs = jsonIntegerField(&*it, "timeoutMs");
      }
    }
  }
  return normalizeLatencyTarget(host, port, timeoutMs);
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Escapes that do not read as two hex digits stay as they are.
std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hexDigit(text[i + 1]);
      int low = hexDigit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // Decoding is a single pass: "%252F" becomes "%2F" and not "/".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> canonicalRequestPath(std::string_view target) {
  // The query is cut off before decoding, so an escaped "%3F" stays part of the path.
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) return std::nullopt;
  if (path.front() != '/') {
    // Absolute form, "http://host:port/path": routed on its path as the core would.
    std::size_t scheme = path.find("://");
    // This refuses "*" and "host:443", neither of which holds a path.
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    for (char c : path.substr(0, scheme)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        return std::nullopt;
      }
    }
    std::size_t start = path.find('/', scheme + 3);
    path = start == std::string_view::npos ? std::string_view("/") : path.substr(start);
  }
  // Decoding comes before splitting, so escaped dots and slashes act as plain ones:
  // "/a/%2e%2e/configs" becomes "/configs". The segments are views into this string, which must
  // stay unchanged while they are used.
  std::string decoded = percentDecode(path);
  std::vector<std::string_view> segments;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/../configs" is "/configs".
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string canonical;
  for (std::string_view segment : segments) canonical.append("/").append(segment);
  return canonical.empty() ? std::string("/") : canonical;
}

bool configReloadPathAllowed(const std::string& file, const std::string& allowedDirectory) {
  if (allowedDirectory.empty()) return true;
  std::error_code error;
  std::filesystem::path absoluteFile = std::filesystem::absolute(pathFromUtf8(file), error);
  if (error) return false;
  std::filesystem::path absoluteDirectory =
      std::filesystem::absolute(pathFromUtf8(allowedDirectory), error);
  if (error) return false;
  // Normalising keeps a trailing separator, as in "/state/", while parent_path gives "/state";
  // stripping it lets the two compare equal.
  auto cleaned = [](const std::filesystem::path& path) {
    std::string text = pathToUtf8(path.lexically_normal());
    while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    return lower(text);
  };
  // The file is normalised before its parent is taken, so "/state/x/../a.yaml" passes for
  // "/state", while "/state/x/a.yaml" does not.
  return cleaned(absoluteFile.lexically_normal().parent_path()) == cleaned(absoluteDirectory);
}

}  // namespace halvyn::service
