// The pure rules of the routing views: status keys, the website icon request, the picker's
// search and pick order, and the application icon cache.
#include <gtest/gtest.h>

#include "components/texts/routing_rules_texts.h"
#include "components/texts/website_icon_uri.h"
#include "pages/routing_rules/application_icon.h"
#include "support/test_support.h"

namespace halvyn {
namespace {

using test::runTask;

// Checks the routing view's rules that need no widget on screen. The text rules run over tables of
// input and expected result, where `nullopt` means that no icon is requested. The icon cache gets
// a loader that notes each path it is asked for, so the test can tell a load from a cached answer.
// The pixel conversion is checked by decoding its PNG again. The tests share no state and can run
// in any order.
TEST(RoutingTexts, StatusKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"syncing", "Syncing rules"},
      {"synced", "Rules synced"},
      {"local", "Using local rules"},
      {"offline-cache", "Using offline rules"},
      {"stale-cache", "Using cached rules"},
      {"saved-local-apply-failed", "Saved online; local apply failed"},
      {"idle", "Rules not loaded"},
      {"", "Rules not loaded"},
  };
  for (const auto& [status, key] : cases) EXPECT_EQ(routingStatusKey(status), key) << status;
  // 720 is the first width with two columns; 719 still stacks them.
  EXPECT_FALSE(routingColumnsSideBySide(719));
  EXPECT_TRUE(routingColumnsSideBySide(720));
}

TEST(WebsiteIconUri, OnlyPublicHostNamesAskOverHttps) {
  // 63 characters is the longest label DNS allows, so the pair tests both sides of that limit.
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  std::string long254;
  while (long254.size() < 250) long254 += "abcdefghi.";
  // The loop stops at 250 characters after 25 rounds of ten, and these four make 254, one over the
  // 253 a DNS name may have. Each label is valid by itself, so only the total length can refuse
  // it.
  long254 += "coma";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  News.Example.COM ", "https://www.google.com/s2/favicons?domain=news.example.com&sz=64"},
      {"a.b.c.example", "https://www.google.com/s2/favicons?domain=a.b.c.example&sz=64"},
      {"my-site.org", "https://www.google.com/s2/favicons?domain=my-site.org&sz=64"},
      {label63 + ".com", "https://www.google.com/s2/favicons?domain=" + label63 + ".com&sz=64"},
      {"intranet", std::nullopt},
      {"192.168.1.10", std::nullopt},
      {"printer.local", std::nullopt},
      {"nas.lan", std::nullopt},
      {"x.onion", std::nullopt},
      {"under_score.com", std::nullopt},
      {label64 + ".com", std::nullopt},
      {long254, std::nullopt},
      {"-start.com", std::nullopt},
      {"end-.com", std::nullopt},
      {"double..dot.com", std::nullopt},
      {"trailing.com.", std::nullopt},
      {"https://example.com/path", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [domain, uri] : cases) EXPECT_EQ(websiteFaviconUri(domain), uri) << domain;
  EXPECT_EQ(long254.size(), 254u);
  // The slash at the end of the base is not doubled in the address.
  EXPECT_EQ(websiteFaviconUri("example.com", "https://icons.a.test/"),
            "https://icons.a.test/s2/favicons?domain=example.com&sz=64");
  // A base without HTTPS gives no address, even for a public name.
  EXPECT_EQ(websiteFaviconUri("example.com", "http://icons.a.test"), std::nullopt);
}

WindowsApplicationInfo app(std::string name, std::string path, std::string process) {
  return {std::move(name), std::move(path), std::move(process), false};
}

TEST(ApplicationPickerRules, SearchAndPickOrder) {
  const std::vector<WindowsApplicationInfo> apps = {
      app("Firefox", "/usr/lib/firefox/firefox", "firefox"),
      app("Terminal", "/usr/bin/gnome-terminal", "gnome-terminal"),
      app("Steam", "/opt/games/steam", "steam"),
  };
  // Reduces a list to its names in order, so one comparison checks both which entries remain and
  // how they are sorted.
  const auto names = [](const std::vector<WindowsApplicationInfo>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.displayName);
    return out;
  };
  EXPECT_EQ(names(filterApplications(apps, "   ")), names(apps));
  EXPECT_EQ(names(filterApplications(apps, " FIRE")), std::vector<std::string>{"Firefox"});
  // "games" stands only in Steam's path, so the search must read more than the title.
  EXPECT_EQ(names(filterApplications(apps, "games")), std::vector<std::string>{"Steam"});
  EXPECT_EQ(names(filterApplications(apps, "gnome")), std::vector<std::string>{"Terminal"});
  EXPECT_TRUE(filterApplications(apps, "nothing").empty());

  // A picked program whose name matches a listed one in another case replaces it at the top.
  const auto picked = applicationsWithPicked(apps, app("steam", "/home/u/Steam", " STEAM "));
  // The two paths differ, so the match does not rest on them; three entries remain, not four.
  EXPECT_EQ(names(picked), (std::vector<std::string>{"steam", "Firefox", "Terminal"}));
}

TEST(ApplicationIconCache, OneLoadPerProgramAndTheOldestGoesFirst) {
  std::vector<std::string> asked;
  // The outer lambda notes the path as soon as it is called and passes on a task. The coroutine
  // inside captures nothing and takes its path by value, so it does not depend on a closure that
  // is already gone.
  ApplicationIconCache cache([&asked](std::string path) -> QCoro::Task<ApplicationIconCache::Icon> {
    asked.push_back(path);
    return [](std::string p) -> QCoro::Task<ApplicationIconCache::Icon> { co_return p; }(path);
  });
  const auto first = cache.icon("/usr/bin/Firefox");
  const auto again = cache.icon(" /usr/bin/firefox ");
  // Outer spaces and letter case do not count in the key, so both calls share one result and the
  // loader runs once.
  EXPECT_TRUE(first.sameAs(again));
  EXPECT_EQ(asked, std::vector<std::string>{"/usr/bin/Firefox"});  // the view's own path
  EXPECT_EQ(*runTask(again.task()), "/usr/bin/Firefox");

  // 255 further paths join the first one and fill the cache to its limit of 256.
  for (int i = 1; i < 256; ++i) cache.icon("/p/" + std::to_string(i));
  EXPECT_EQ(cache.size(), 256u);
  cache.icon("/usr/bin/firefox");  // read: no refresh
  cache.icon("/p/256");
  EXPECT_EQ(cache.size(), 256u);
  // The oldest entry goes although it was read just before. Had that read renewed it, "/p/1" would
  // have gone instead.
  EXPECT_FALSE(cache.contains("/usr/bin/firefox"));
  EXPECT_TRUE(cache.contains("/p/1"));
  // One load for the first path, 255 in the loop and one for "/p/256"; the repeated reads added
  // none.
  EXPECT_EQ(asked.size(), 257u);
}

TEST(ApplicationIconPixels, ExactlyOneIconOfBytesBecomesAPng) {
  // 32 by 32 pixels of four bytes make 4096; the last pixel starts at 1023 * 4 = 4092.
  std::vector<std::uint8_t> pixels(4096, 0);
  // The first pixel opaque red (blue, green, red, alpha), the last half-transparent blue.
  pixels[2] = 255;
  pixels[3] = 255;
  pixels[4092] = 255;
  pixels[4095] = 128;
  const auto png = applicationIconPng(pixels);
  ASSERT_TRUE(png);
  QImage image;
  ASSERT_TRUE(image.loadFromData(QByteArray::fromStdString(*png), "PNG"));
  EXPECT_EQ(image.size(), QSize(32, 32));
  EXPECT_EQ(image.pixel(0, 0), qRgba(255, 0, 0, 255));
  EXPECT_EQ(qAlpha(image.pixel(31, 31)), 128);
  // Blue comes back at its full 255 beside an alpha of 128, not scaled down by it.
  EXPECT_EQ(qBlue(image.pixel(31, 31)), 255);
  // One byte too few or too many is refused, not padded or cut.
  EXPECT_EQ(applicationIconPng(std::vector<std::uint8_t>(4095)), std::nullopt);
  EXPECT_EQ(applicationIconPng(std::vector<std::uint8_t>(4097)), std::nullopt);
}

}  // namespace
}  // namespace halvyn
