#pragma once

#include <QUrl>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"

namespace halvyn {

// One promotion of the network test page's banner.
struct TestAdItem {
  std::int64_t id = 0;
  QUrl mediaUrl;  // absolute https address with a host
  std::string altText;
  std::int64_t startsAtMs = 0;
  std::int64_t endsAtMs = 0;
  std::int64_t priority = 0;

  // The window includes its start and excludes its end.
  bool activeAt(std::int64_t ms) const { return startsAtMs <= ms && ms < endsAtMs; }
  bool operator==(const TestAdItem&) const = default;
};

enum class TestAdEffect { none, fade, slide };

struct TestAdRotation {
  bool enabled = true;
  Millis interval{8'000};
  Millis transition{400};
  TestAdEffect effect = TestAdEffect::fade;
  bool random = false;  // else by priority

  bool operator==(const TestAdRotation&) const = default;
};

struct TestAdAnswer {
  std::vector<TestAdItem> items;  // active at the time given, highest priority first
  TestAdRotation rotation;
};

// An answer that cannot be used at all: the banner shows nothing until a later load succeeds.
class TestAdFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The API address of `path` on the base URL's scheme, host and port ("/api/v1" put in front
// unless the path already starts with "/api/v1/").
QUrl testAdRequestUrl(const std::string& baseUrl, const std::string& path);
// "scheme://host[:port]" of the base URL; the text itself when it has no scheme or host.
std::string testAdOrigin(const std::string& baseUrl);
// The click address: "/test-ads/click?id=..&platform=..".
QUrl testAdClickUrl(const std::string& baseUrl, std::int64_t id, const std::string& platform);
// {"id": id, "type": type, "platform": platform}.
std::string testAdEventBody(std::int64_t id, const std::string& type, const std::string& platform);

// Reads the answer of "/test-ads/active" (the body already decoded as UTF-8). Elements that do
// not qualify are skipped; a document of the wrong shape, or an id or priority of the wrong type,
// throws TestAdFormatError. Images must come over https: a plain-http image would let anyone on
// the path replace what the page shows.
TestAdAnswer parseTestAdAnswer(std::string_view text, const std::string& baseUrl,
                               std::int64_t nowMs);

}  // namespace halvyn
