// The promotion banner's behaviour over a virtual clock: loading, rotation with its pause and
// resume, windows that end, impressions, clicks, dismissal and the image bounds.
#include "components/test_ad_state.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include "models/json.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn::test {
namespace ad_state_test {

const std::string kBase = "https://api.halvyn.test";

// Encodes a real picture in memory, so that the banner's decoding is tested too. The format is
// named because a buffer has no file name to derive it from.
std::string png(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::blue);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

// A task that is finished from the start, so a single drain can carry a load through to its
// images.
QCoro::Task<HttpResponse> answer(HttpResponse response) { co_return response; }

// The window ends a day after the clock's start unless a test shortens it. The image address comes
// from the id, so each promotion has its own.
Json ad(std::int64_t id, std::int64_t priority, const std::string& ends = "2026-01-02T00:00:00Z") {
  return {{"id", id},
          {"enabled", true},
          {"priority", priority},
          {"media_url", "https://cdn.halvyn.test/" + std::to_string(id) + ".png"},
          {"starts_at", "2025-12-31T00:00:00Z"},
          {"ends_at", ends}};
}

class TestAdStateTest : public ::testing::Test {
 protected:
  TestAdStateTest() {
    services.timers = &clock;
    services.dismissedOrigins = dismissed;
    // Plays both the API and the image host. It reads the fixture's members on every request, so a
    // test can change the server's answer between two loads.
    services.send = [this](HttpRequest request) {
      const std::string path = request.url.path().toStdString();
      // Stored as method, address and, if there is one, body, separated by spaces; events() and
      // loads() depend on this form.
      requests.push_back(request.method + " " + request.url.toString().toStdString() +
                         (request.body ? " " + *request.body : ""));
      HttpResponse response;
      response.statusCode = 200;
      // Images are sent with this header too and are still shown, so decoding does not depend on
      // the content type.
      response.headers = {{"Content-Type", "application/json"}};
      if (path == "/api/v1/test-ads/active") {
        response.statusCode = activeStatus;
        response.body = Json{{"data", {{"items", items}, {"rotation", rotation}}}}.dump();
      } else if (request.url.host() == QLatin1String("cdn.halvyn.test")) {
        response.body = imageBody;
        // Stands in for the client's own size limit, which a request has to ask for. The throw
        // comes from the call itself, before there is a task.
        if (request.maxBodyBytes &&
            static_cast<std::int64_t>(imageBody.size()) > *request.maxBodyBytes) {
          throw std::runtime_error("body too large");
        }
      }
      // Event posts match neither branch and get an empty answer with status 200.
      return answer(std::move(response));
    };
    services.openUrl = [this](QUrl url) { opened.push_back(url.toString().toStdString()); };
  }

  // Replaces the page before it and lets the first load and its images finish. Services must be
  // set before the call, and older references end here.
  TestAdState& make() {
    state = std::make_unique<TestAdState>(services, kBase, "windows");
    state->_syncActivity();
    drainEvents();
    return *state;
  }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& request : requests) {
      // Cuts each POST down to its JSON body, which starts at the first brace. A POST without a
      // body would throw here.
      if (request.rfind("POST", 0) == 0) out.push_back(request.substr(request.find('{')));
    }
    return out;
  }
  // Counts requests for the active list, including those that the server answers with an error.
  int loads() const {
    int count = 0;
    for (const auto& request : requests)
      count += request.find("/test-ads/active") != std::string::npos;
    return count;
  }

  VirtualClock clock;  // 2026-01-01T00:00:00Z
  std::shared_ptr<std::set<std::string>> dismissed = std::make_shared<std::set<std::string>>();
  TestAdServices services;
  // Listed with the lower priority first, so that showing id 2 at the start proves the sorting.
  Json items = Json::array({ad(1, 5), ad(2, 9)});
  Json rotation = Json::object();
  int activeStatus = 200;
  std::string imageBody = png(440, 100);
  std::vector<std::string> requests;
  std::vector<std::string> opened;
  // Declared last and therefore destroyed first, while the clock and the members used by the
  // service callbacks still exist.
  std::unique_ptr<TestAdState> state;
};

TEST_F(TestAdStateTest, ShowsTheHighestPriorityFirstAndRotatesWithOneImpressionPerSlide) {
  auto& banner = make();
  ASSERT_TRUE(banner.visible());
  EXPECT_EQ(banner.currentId(), 2);
  ASSERT_NE(banner.image(banner.current()->mediaUrl), nullptr);
  EXPECT_TRUE(events().empty());  // nothing was drawn yet
  banner.frameDrawn();
  banner.frameDrawn();
  EXPECT_EQ(events(),
            std::vector<std::string>{R"({"id":2,"type":"impression","platform":"windows"})"});

  // The empty rotation settings give the default of 8000 ms per slide.
  clock.advance(Millis(8000));
  EXPECT_EQ(banner.currentId(), 1);
  EXPECT_TRUE(banner.transitioning());
  banner.open();  // ignored while the slide moves in
  EXPECT_TRUE(opened.empty());
  // The end of the movement is reported with the serial of the slide it belongs to.
  banner.transitionFinished(banner.slideSerial());
  banner.frameDrawn();
  clock.advance(Millis(8000));
  EXPECT_EQ(banner.currentId(), 2);
  banner.frameDrawn();
  // Showings of 2, 1 and 2 again: a promotion that comes round once more counts as a new
  // impression, while repeated frames do not.
  EXPECT_EQ(events().size(), 3u);
}

TEST_F(TestAdStateTest, APauseKeepsTheSlideAndItsRemainingTime) {
  auto& banner = make();
  banner.frameDrawn();
  clock.advance(Millis(3000));
  banner.setResumed(false);
  EXPECT_FALSE(banner.visible());
  // 3000 of the 8000 ms are used up, and the pause keeps the other 5000.
  EXPECT_EQ(banner.slideRemaining(), Millis(5000));
  clock.advance(Millis(60000));  // nothing runs while inactive
  EXPECT_EQ(banner.currentId(), 2);
  const int loadsBefore = loads();

  banner.setResumed(true);
  drainEvents();
  // Coming back fetches the list again, but the unchanged answer must not restart the slide.
  EXPECT_EQ(loads(), loadsBefore + 1);
  banner.frameDrawn();
  EXPECT_EQ(events().size(), 1u);  // the same showing, reported once
  // Together with the next step this uses exactly the 5000 ms kept by the pause; a restarted slide
  // would need 8000.
  clock.advance(Millis(4999));
  EXPECT_EQ(banner.currentId(), 2);
  clock.advance(Millis(1));
  EXPECT_EQ(banner.currentId(), 1);
}

TEST_F(TestAdStateTest, OneOrUnrotatedPromotionsHaveNoSlideTimer) {
  items = Json::array({ad(1, 5)});
  auto& single = make();
  EXPECT_EQ(single.currentId(), 1);
  clock.advance(Millis(20000));
  // Two slide times have passed and the serial is still that of the first slide, so a lone
  // promotion is not replaced by itself.
  EXPECT_EQ(single.slideSerial(), 1);

  items = Json::array({ad(1, 5), ad(2, 9)});
  rotation = {{"enabled", false}};
  auto& still = make();
  clock.advance(Millis(20000));
  // With rotation off, the promotion of highest priority simply stays.
  EXPECT_EQ(still.currentId(), 2);
}

TEST_F(TestAdStateTest, AWindowThatEndsRemovesItsPromotionAndReloads) {
  items = Json::array({ad(1, 5), ad(2, 9, "2026-01-01T00:00:05Z")});
  auto& banner = make();
  EXPECT_EQ(banner.currentId(), 2);
  const int before = loads();
  // The reload still names the ended promotion; it is no longer active and is left out.
  clock.advance(Millis(5000));
  // The clock stands exactly at the window's end, which no longer belongs to the window, so the
  // next promotion takes over.
  EXPECT_EQ(banner.currentId(), 1);
  EXPECT_EQ(banner.items().size(), 1u);
  EXPECT_EQ(loads(), before + 1);
}

TEST_F(TestAdStateTest, RefreshWithTheSameAnswerLeavesTheSlideAlone) {
  auto& banner = make();
  banner.frameDrawn();
  clock.advance(Millis(7000));
  const std::int64_t serial = banner.slideSerial();
  // The 60 s reload comes after 8 s slides; a reload in the middle of one keeps its timer.
  banner._load();
  drainEvents();
  EXPECT_EQ(banner.slideSerial(), serial);
  // 7000 and 1000 ms make up one whole slide, so the change comes on time only if the reload left
  // the timer alone.
  clock.advance(Millis(1000));
  EXPECT_EQ(banner.currentId(), 1);

  // The current promotion with a new image is a new showing.
  items[0]["media_url"] = "https://cdn.halvyn.test/1-new.png";
  // Reports the present showing before the count is taken, so that the increase below can only
  // come from the new image.
  banner.frameDrawn();
  const auto reported = events().size();
  banner._load();
  drainEvents();
  EXPECT_EQ(banner.currentId(), 1);
  // Rotating to promotion 1 accounts for one step of the serial; anything beyond it comes from the
  // reload with the changed address.
  EXPECT_GT(banner.slideSerial(), serial + 1);
  EXPECT_TRUE(banner.transitioning());
  banner.frameDrawn();
  EXPECT_EQ(events().size(), reported + 1);
}

TEST_F(TestAdStateTest, AFailedLoadHidesTheBanner) {
  auto& banner = make();
  ASSERT_TRUE(banner.visible());
  activeStatus = 503;
  // The regular refresh meets the 503 and clears the list instead of keeping the old promotions on
  // show.
  clock.advance(TestAdState::kRefreshInterval);
  EXPECT_FALSE(banner.visible());
  EXPECT_TRUE(banner.items().empty());
  activeStatus = 200;
  // The refresh goes on after a failure, so the banner returns without outside help.
  clock.advance(TestAdState::kRefreshInterval);
  EXPECT_TRUE(banner.visible());
}

TEST_F(TestAdStateTest, AClickOpensTheClickAddressOrReportsWhyItCouldNot) {
  std::vector<std::string> failures;
  services.openFailed = [&failures](std::exception_ptr failure) {
    try {
      // The failure arrives as an exception pointer and has to be thrown again to read its text.
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      failures.push_back(error.what());
    }
  };
  auto& banner = make();
  banner.open();
  EXPECT_EQ(opened, std::vector<std::string>{
                        "https://api.halvyn.test/api/v1/test-ads/click?id=2&platform=windows"});
  EXPECT_TRUE(failures.empty());

  // No browser: the click is reported, and the banner stays on its slide.
  state.reset();
  services.openUrl = [](QUrl) { throw std::runtime_error("cannot start the browser"); };
  // A new page is needed for the changed openUrl to be tested.
  auto& again = make();
  again.open();
  EXPECT_EQ(failures, std::vector<std::string>{"cannot start the browser"});
  EXPECT_TRUE(again.visible());
  EXPECT_EQ(again.currentId(), 2);
}

TEST_F(TestAdStateTest, DismissalHidesEveryBannerOfTheOriginForTheRun) {
  auto& banner = make();
  banner.dismiss();
  drainEvents();
  EXPECT_FALSE(banner.active());
  EXPECT_EQ(events().back(), R"({"id":2,"type":"dismiss","platform":"windows"})");
  // The set is keyed by origin, not by promotion, so one dismissal covers everything from this
  // host.
  EXPECT_EQ(dismissed->count("https://api.halvyn.test"), 1u);

  const int before = loads();
  auto& again = make();  // the page shown once more
  EXPECT_FALSE(again.active());
  // A dismissed origin is not even asked for its list.
  EXPECT_EQ(loads(), before);
  // The new origin is not in the set. The fake server looks only at the path, so it offers the
  // same promotions under this host.
  again.setBaseUrl("https://api2.halvyn.test");  // another API host shows it again
  drainEvents();
  EXPECT_TRUE(again.visible());
}

TEST_F(TestAdStateTest, ImagesAreBoundedInBytesAndPixels) {
  struct Case {
    const char* what;
    std::string body;
    bool shown;
  };
  // Only the width exceeds the pixel bound in the second case; the third is one byte too long and
  // is no image either.
  const std::vector<Case> cases = {
      {"small image", png(440, 100), true},
      {"too many pixels", png(TestAdState::kMaxImageSide + 1, 8), false},
      {"too many bytes", std::string(TestAdState::kMaxImageBytes + 1, 'x'), false},
      {"not an image", "<html>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    imageBody = c.body;
    auto& banner = make();
    // The promotion stays current even when its image cannot be used.
    ASSERT_NE(banner.current(), nullptr);
    const QUrl url = banner.current()->mediaUrl;
    EXPECT_EQ(banner.image(url) != nullptr, c.shown);
    // Tells a refused image from one that is still loading, since both have no picture to return.
    EXPECT_EQ(banner.imageFailed(url), !c.shown);
  }
}

}  // namespace ad_state_test
}  // namespace halvyn::test
